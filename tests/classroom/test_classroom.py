#!/usr/bin/python3
"""A whole lesson: one teacher PC and 30 student PCs switched on at once.

The classroom is built of network namespaces (classroomkit). The teacher host
runs the real zorvik-teacher, driven through its window; every student host
runs the real zorvik-student with the teacher's address stored, all released
by one barrier. Their chromium and mupdf are recording stand-ins, except on
three hosts that run the real headless Chromium and must end up on the
stand-in test site that the redirect page forwards to. The teacher PC may
restart mid-lesson (its login then runs the autostart entry), and the
students may find it by host name through their own /etc/hosts.
"""

import os
import subprocess

import classroomkit as ck
import zorvik_testkit as kit

STATUS = os.path.join(kit.TEACHER_DIR, "status")
ADDRESS = os.path.join(kit.TEACHER_DIR, "address")
PAGE = os.path.join(kit.TEACHER_DIR, "index.html")
REFRESH_LINE = f'<meta http-equiv="refresh" content="2; url={ck.TEST_ADDRESS}">'

# A classroom switched on at once must be on the page within this, counted
# from the barrier to the last browser started: "a few seconds".
LANDING_DEADLINE = 5.0
# The real headless Chromium: start-up, the page, its 2 s refresh, the site.
FORWARD_DEADLINE = 60.0
# The hosts that run the real Chromium: the first, one in the middle, the last.
REAL_CHROMIUM_HOSTS = (0, ck.STUDENT_COUNT // 2, ck.STUDENT_COUNT - 1)
# The student whose link to the teacher fails.
CUT_OFF_STUDENT = 7
# A server whose port refuses has ended within half a millisecond here; one
# still there this long after has not stopped.
SERVER_EXIT_AFTER_CLOSE = 1.0


class ClassroomTest(kit.XServerCase):
    SCREEN = (1280, 1024)
    classroom = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.classroom = ck.Classroom()

    @classmethod
    def tearDownClass(cls):
        cls.classroom.close()

    def setUp(self):
        kit.write_bytes(ADDRESS, ck.TEST_ADDRESS.encode() + b"\n")
        kit.write_bytes(STATUS, b"0\n")
        kit.write_bytes(PAGE, b"\n")
        self.classroom.forget()

    def tearDown(self):
        kit.stop_processes_named("zorvik-httpd")
        for student in self.classroom.students:
            student.stop_real_chromium()
            student.use_stand_in_chromium()
            student.make_reachable(ck.TEACHER_ADDRESS)

    # -- the teacher's side

    def teacher_port_answers(self):
        probe = subprocess.run(
            self.classroom.teacher.command("curl", "-s", "-o", "/dev/null", "--",
                                           f"{self.classroom.teacher.address}:8000"),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return probe.returncode == 0

    def open_console(self):
        console = self.classroom.teacher_program("zorvik-teacher")
        self.addCleanup(console.stderr_file.close)
        self.addCleanup(console.kill)
        return console, kit.ConsoleWindow.wait(self.xserver)

    def start_service(self):
        """Start through the window, then the console is closed."""
        console, window = self.open_console()
        window.start_service()
        kit.wait_until(self.teacher_port_answers, what="port 8000 of the teacher host")
        window.close()
        self.assertEqual(console.wait(), 0)
        self.assertEqual(console.stderr, "")
        self.assertEqual(kit.read_bytes(STATUS), b"1\n")

    def teacher_pc_restarts(self, new_address=None):
        """The teacher PC goes down in the middle of the lesson, its server
        with it, and comes up again (on another address, if given); the
        teacher logs in, which runs the autostart entry, and touches nothing."""
        kit.stop_processes_named("zorvik-httpd")
        kit.wait_until(lambda: not self.teacher_port_answers(), what="the teacher PC down")
        if new_address:
            self.classroom.teacher.change_address(new_address)
        login = self.classroom.teacher_logs_in()
        self.addCleanup(login.stderr_file.close)
        self.assertEqual((login.wait(), login.stderr), (0, ""))
        kit.wait_until(self.teacher_port_answers, what="port 8000 of the teacher host again")
        self.assertEqual(kit.read_bytes(STATUS), b"1\n")

    def find_teacher_by_name(self, address=ck.TEACHER_ADDRESS):
        """Every student PC stores the teacher PC's host name, mapped to the
        address in its own /etc/hosts."""
        for student in self.classroom.students:
            student.store_setting(ck.TEACHER_NAME)
            student.map_name(ck.TEACHER_NAME, address)
            self.addCleanup(student.unmap_names)
            self.addCleanup(student.store_setting, ck.TEACHER_ADDRESS)

    # -- the students' side

    def switch_on(self, students):
        """Starts the launchers of the students at one moment; returns the
        moment and {host: (exit status, standard error)} once all have ended."""
        launch = self.classroom.launch(students, self.xserver.name)
        released = launch.release()
        return released, launch.finish()

    def assert_ended_quietly(self, results):
        for name, (status, err) in results.items():
            self.assertEqual((name, status, err), (name, 0, ""))

    def assert_landed(self, student, released, page=REFRESH_LINE, teacher_pc=ck.TEACHER_ADDRESS):
        """chromium once with the page address, in time; no error picture;
        the stand-in got the page it was sent to (the redirect page, or the
        blanked one when the page argument is None)."""
        launches = kit.wait_until(student.chromium_launches, what=f"chromium on {student.name}")
        self.assertEqual([r["argv"] for r in launches], [kit.chromium_args(teacher_pc)],
                         student.name)
        self.assertLess(launches[0]["time"] - released, LANDING_DEADLINE, student.name)
        self.assertEqual(student.mupdf_launches(), [], student.name)
        if student.real_chromium:
            return
        fetched = kit.wait_until(student.pages_fetched, what=f"the page on {student.name}")
        self.assertEqual(len(fetched), 1, student.name)
        self.assertEqual(fetched[0].get("status"), 200, (student.name, fetched[0]))
        if page is None:
            self.assertEqual(fetched[0]["body"], "\n", student.name)
        else:
            self.assertIn(page, fetched[0]["body"].splitlines(), student.name)

    def all_land(self, students, teacher_pc=ck.TEACHER_ADDRESS):
        """Switches the students on at once: every launcher ends quietly and
        every student lands on the redirect page."""
        released, results = self.switch_on(students)
        self.assert_ended_quietly(results)
        for student in students:
            self.assert_landed(student, released, teacher_pc=teacher_pc)

    def assert_error_picture(self, student, released):
        launches = kit.wait_until(student.mupdf_launches, what=f"mupdf on {student.name}")
        self.assertEqual([r["argv"] for r in launches], [kit.MUPDF_ARGS], student.name)
        self.assertLess(launches[0]["time"] - released, LANDING_DEADLINE, student.name)
        self.assertEqual(student.chromium_launches(), [], student.name)

    # -- the lessons

    def test_thirty_students_switched_on_at_once_all_land(self):
        students = self.classroom.students
        for index in REAL_CHROMIUM_HOSTS:
            students[index].use_real_chromium()
        self.start_service()
        released, results = self.switch_on(students)
        self.assert_ended_quietly(results)
        for student in students:
            self.assert_landed(student, released)
        # The real browsers follow the page's refresh to the test site.
        forwarded = {students[i].address for i in REAL_CHROMIUM_HOSTS}
        kit.wait_until(lambda: forwarded <= {client for client, path
                                             in self.classroom.site_requests()
                                             if path == "/online-test"},
                       timeout=FORWARD_DEADLINE, what="the real browsers on the test site")
        # The stand-ins fetch the page only; nobody else reached the site.
        self.assertEqual({c for c, _ in self.classroom.site_requests()}, forwarded)

    def test_service_not_started_shows_the_error_picture_until_start(self):
        students = self.classroom.students
        released, results = self.switch_on(students)
        self.assert_ended_quietly(results)
        for student in students:
            self.assert_error_picture(student, released)
        self.start_service()
        self.classroom.forget()
        released, results = self.switch_on(students)
        self.assert_ended_quietly(results)
        for student in students:
            self.assert_landed(student, released)

    def test_teacher_unreachable_for_one_student(self):
        students = self.classroom.students
        cut_off = students[CUT_OFF_STUDENT]
        cut_off.make_unreachable(ck.TEACHER_ADDRESS)
        self.start_service()
        released, results = self.switch_on(students)
        self.assert_ended_quietly(results)
        self.assert_error_picture(cut_off, released)
        for student in students:
            if student is not cut_off:
                self.assert_landed(student, released)

    def test_stop_while_students_are_loading(self):
        students = self.classroom.students
        early, during, late = students[:10], students[10:20], students[20:]
        self.start_service()
        released, results = self.switch_on(early)
        self.assert_ended_quietly(results)
        for student in early:
            self.assert_landed(student, released)

        console, window = self.open_console()
        window.press_stop()
        kit.answer_box(self.xserver, "yes")
        self.xserver.wait_for_window("Внимание!")
        # The box says stopped once port 8000 refuses: those who switch on
        # while it is open get the error picture, not a blank page. The
        # server's process ends a moment after its port has closed.
        self.assertFalse(kit.port_open())
        kit.wait_until(lambda: not kit.pids_named("zorvik-httpd"), timeout=SERVER_EXIT_AFTER_CLOSE,
                       what="the server to end after its port closed")
        released, results = self.switch_on(during)
        self.assert_ended_quietly(results)
        for student in during:
            self.assert_error_picture(student, released)
        kit.answer_box(self.xserver, "ok")
        self.assertEqual(console.wait(), 0)
        self.assertEqual(console.stderr, "")

        released, results = self.switch_on(late)
        self.assert_ended_quietly(results)
        for student in late:
            self.assert_error_picture(student, released)
        self.assertEqual(kit.read_bytes(STATUS), b"0\n")
        self.assertEqual(kit.read_bytes(PAGE), b"\n")

    def test_restart_with_status_left_running_and_no_server(self):
        kit.write_bytes(STATUS, b"1\n")
        self.assertEqual(kit.pids_named("zorvik-httpd"), [])
        students = self.classroom.students
        released, results = self.switch_on(students)
        self.assert_ended_quietly(results)
        for student in students:
            self.assert_error_picture(student, released)
        # The console's Stop of such a state is its own test's matter
        # (test_teacher_window.cpp).

    def test_teacher_pc_restarts_mid_lesson_and_comes_back_by_itself(self):
        students = self.classroom.students
        self.start_service()
        self.all_land(students)
        self.teacher_pc_restarts()
        self.classroom.forget()
        self.all_land(students)

    def test_students_find_the_teacher_pc_by_its_host_name(self):
        self.find_teacher_by_name()
        self.start_service()
        self.all_land(self.classroom.students, teacher_pc=ck.TEACHER_NAME)

    def test_teacher_pc_comes_back_on_another_address_and_only_the_name_is_mapped_anew(self):
        students = self.classroom.students
        self.find_teacher_by_name()
        self.start_service()
        self.all_land(students, teacher_pc=ck.TEACHER_NAME)
        self.addCleanup(self.classroom.teacher.change_address, ck.TEACHER_ADDRESS)
        self.teacher_pc_restarts(new_address=ck.MOVED_TEACHER_ADDRESS)
        for student in students:
            student.map_name(ck.TEACHER_NAME, ck.MOVED_TEACHER_ADDRESS)
        self.classroom.forget()
        self.all_land(students, teacher_pc=ck.TEACHER_NAME)

if __name__ == "__main__":
    kit.main()
