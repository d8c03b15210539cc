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

import json
import os
import sys
import time

import zorvik_testkit as kit

TEACHER_TITLE = "Zorvik Учитель"
STUDENT_TITLE = "Zorvik Ученик"

# A stand-in for chromium that loads the page it is given, as the browser
# would, and records what it got.
FETCHING_BROWSER = """#!/usr/bin/python3
import json, sys, urllib.request
page = next(a[len("--app="):] for a in sys.argv[1:] if a.startswith("--app="))
with urllib.request.urlopen(page, timeout=10) as response:
    body = response.read().decode("utf-8", "replace")
with open({log!r}, "a") as f:
    f.write(json.dumps({{"argv": sys.argv[1:], "body": body}}) + "\\n")
"""


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def start_window(program, xs, title):
    process = kit.Program(program)
    window = xs.wait_for_window(title)
    time.sleep(0.1)
    return process, window


def teacher_start(test_address):
    with kit.XServer(1280, 1024) as xs:
        console, window = start_window("zorvik-teacher", xs, TEACHER_TITLE)
        # The field has the focus; Tab leads to Start, then to Save.
        kit.type_text(window, test_address)
        kit.key(window, "Tab", "Tab", "space")
        kit.answer_box(xs, "yes")
        kit.wait_until(lambda: kit.read_bytes(f"{kit.TEACHER_DIR}/address")
                       == test_address.encode() + b"\n", what="the saved address")
        kit.key(window, "Tab", "space")
        kit.answer_box(xs, "yes")
        kit.answer_box(xs, "ok")
        kit.wait_until(lambda: kit.port_open(8000), what="port 8000")
        status, _, body = kit.http_get("/")
        check(status == 200, f"GET / answered {status}")
        check(f'url={test_address}"'.encode() in body, f"the page does not forward: {body!r}")
        xs.close(window)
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
        console, window = start_window("zorvik-teacher", xs, TEACHER_TITLE)
        kit.key(window, "space")  # only Stop takes the focus in the running state
        kit.answer_box(xs, "yes")
        kit.answer_box(xs, "ok")
        check(console.wait() == 0, f"zorvik-teacher: {console.stderr}")
        check(console.stderr == "", f"zorvik-teacher wrote: {console.stderr}")
        kit.wait_until(lambda: not kit.port_open(8000), what="the server to stop")


def student(teacher_pc, test_address):
    stand_ins = kit.Recorder(names=("mupdf",))
    browser_log = os.path.join(stand_ins.dir, "chromium.log")
    kit.write_bytes(os.path.join(stand_ins.bin, "chromium"),
                    FETCHING_BROWSER.format(log=browser_log).encode(), 0o755)
    with kit.XServer(1280, 1024) as xs:
        launcher = kit.Program("zorvik-student", env=stand_ins.env())
        window = xs.wait_for_window(STUDENT_TITLE)
        time.sleep(0.1)
        # The field has the focus; Tab leads to the save button.
        kit.type_text(window, teacher_pc)
        kit.key(window, "Tab", "space")
        kit.answer_box(xs, "yes")
        check(launcher.wait() == 0, f"zorvik-student: {launcher.stderr}")
    kit.wait_until(lambda: os.path.exists(browser_log), what="the browser to load the page")
    with open(browser_log) as f:
        calls = [json.loads(line) for line in f]
    check(len(calls) == 1, f"the browser was started {len(calls)} times")
    check(calls[0]["argv"] == [f"--app=http://{teacher_pc}:8000/", "--window-size=1280,800"],
          f"chromium got {calls[0]['argv']}")
    check(f'url={test_address}"' in calls[0]["body"],
          f"the browser did not get the teacher's page: {calls[0]['body']!r}")
    check(stand_ins.calls("mupdf") == [], "the error picture was shown")


if __name__ == "__main__":
    kit.require_sandbox()
    roles = {"teacher-start": teacher_start, "teacher-login": teacher_login,
             "teacher-stop": teacher_stop, "student": student}
    if len(sys.argv) < 2 or sys.argv[1] not in roles:
        sys.exit("usage: user_session.py teacher-start|teacher-login|student|teacher-stop ARG...")
    roles[sys.argv[1]](*sys.argv[2:])
