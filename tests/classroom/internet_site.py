#!/usr/bin/python3
"""The stand-in test site on the classroom's "internet" host.

Answers every GET with a small page and appends one line per request,
"CLIENT_ADDRESS PATH", to the log file, flushed at once so the test sees it.

Usage: internet_site.py ADDRESS PORT LOG_FILE
"""

import http.server
import sys
import threading


def main():
    address, port, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    log = open(log_path, "a", buffering=1)
    lock = threading.Lock()

    class Site(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with lock:
                log.write(f"{self.client_address[0]} {self.path}\n")
            body = b"<html><body>the online test</body></html>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    http.server.ThreadingHTTPServer.allow_reuse_address = True
    http.server.ThreadingHTTPServer((address, port), Site).serve_forever()


if __name__ == "__main__":
    main()
