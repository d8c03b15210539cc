#!/usr/bin/python3
"""One user's part of the classroom run of test_package_install.py, run under
that user's own account with the installed programs, on an X server of its own.

    user_session.py teacher-start TEST_ADDRESS   save the address, start the service
    user_session.py student TEACHER_PC TEST_ADDRESS
                                                 type the teacher PC's address in the
                                                 launcher, which must reach the page
    user_session.py teacher-login                log in on the teacher PC: the installed
                                                 autostart entry's command, which must
                                                 bring the service back
    user_session.py teacher-stop                 stop the service

Exits 0 when the part went as a user would see it, with a traceback otherwise.
"""

import sys

import zorvik_testkit as kit


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def teacher_start(test_address):
    with kit.XServer(1280, 1024) as xs:
        console = kit.Program("zorvik-teacher")
        window = kit.ConsoleWindow.wait(xs)
        window.save_address(test_address)
        kit.wait_until(lambda: kit.read_bytes(f"{kit.TEACHER_DIR}/address")
                       == test_address.encode() + b"\n", what="the saved address")
        window.start_service()
        kit.wait_until(lambda: kit.port_open(8000), what="port 8000")
        status, _, body = kit.http_get("/")
        check(status == 200, f"GET / answered {status}")
        check(f'url={test_address}"'.encode() in body, f"the page does not forward: {body!r}")
        window.close()
        check(console.wait() == 0, f"zorvik-teacher: {console.stderr}")
        check(console.stderr == "", f"zorvik-teacher wrote: {console.stderr}")


def teacher_login():
    argv = kit.autostart_command(root="/")
    login = kit.Program(argv[0], args=argv[1:])
    check(login.wait() == 0, f"{argv}: {login.stderr}")
    check(login.stderr == "", f"{argv} wrote: {login.stderr}")
    kit.wait_until(lambda: kit.port_open(8000), what="port 8000 after the login")


def teacher_stop():
    with kit.XServer(1280, 1024) as xs:
        console = kit.Program("zorvik-teacher")
        kit.ConsoleWindow.wait(xs).stop_service()
        check(console.wait() == 0, f"zorvik-teacher: {console.stderr}")
        check(console.stderr == "", f"zorvik-teacher wrote: {console.stderr}")
        kit.wait_until(lambda: not kit.port_open(8000), what="the server to stop")


def student(teacher_pc, test_address):
    stand_ins = kit.Recorder(names=("mupdf",))
    stand_ins.add_fetching_browser()
    with kit.XServer(1280, 1024) as xs:
        launcher = kit.Program("zorvik-student", env=stand_ins.env())
        kit.LauncherWindow.wait(xs).save_address(teacher_pc)
        check(launcher.wait() == 0, f"zorvik-student: {launcher.stderr}")
    pages = kit.wait_until(stand_ins.pages, what="the browser to load the page")
    calls = stand_ins.calls("chromium")
    check(len(calls) == 1, f"the browser was started {len(calls)} times")
    check(calls[0]["argv"] == kit.chromium_args(teacher_pc),
          f"chromium got {calls[0]['argv']}")
    check(f'url={test_address}"' in pages[0].get("body", ""),
          f"the browser did not get the teacher's page: {pages[0]}")
    check(stand_ins.calls("mupdf") == [], "the error picture was shown")


if __name__ == "__main__":
    kit.require_sandbox()
    roles = {"teacher-start": teacher_start, "teacher-login": teacher_login,
             "teacher-stop": teacher_stop, "student": student}
    if len(sys.argv) < 2 or sys.argv[1] not in roles:
        sys.exit("usage: user_session.py teacher-start|teacher-login|student|teacher-stop ARG...")
    roles[sys.argv[1]](*sys.argv[2:])
