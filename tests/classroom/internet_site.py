#!/usr/bin/python3
"""The stand-in test site on the classroom's "internet" host: the kit's site
server, in a process of its own inside that host's network namespace, until
it is killed. Each request is logged as "CLIENT_ADDRESS PATH".

Usage: internet_site.py ADDRESS PORT LOG_FILE
"""

import sys

import zorvik_testkit as kit


def main():
    address, port, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    site = kit.SiteServer(port, body=b"<html><body>the online test</body></html>",
                          host=address, log_path=log_path)
    site.thread.join()


if __name__ == "__main__":
    main()
