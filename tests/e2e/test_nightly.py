"""nightly.cmd under Wine's command shell, started as Task Scheduler starts a
task's program: its statuses, its logs, its settings file and its lock.

    run.py --wine --program .../downloader.exe --tool .../fake_crane.exe \
        --silent-tool .../silent_tool.exe --powershell .../powershell_stand_in.exe \
        [--nightly packaging/windows/nightly.cmd] test_nightly

The script is the one beside the program (the unpacked release archive),
or the one --nightly names. It is copied with CR LF line ends, as the
archive holds it, into a folder whose name has blanks and parentheses, with
downloader.exe; the copy tool lies in a folder of its own.

Wine's own powershell.exe prints nothing; these cases put a stand-in in its
place (powershell_stand_in.c), which prints the time a case chooses, and
take Wine's wmic.exe away where a case wants no date at all. Wine has no
eventcreate.exe: a stand-in (eventcreate_stand_in.c) records the entries
that nightly.cmd writes to the Application event log.
"""

import base64
import contextlib
import dataclasses
import datetime
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
from typing import Optional

import namespace
import program
from harness import TOOL_ENDINGS, TOOL_RECORD, progress, tool_starts
from https_server import Reply, always
from proxies import HttpProxy
from test_copying import command, console, failure, list_of, name_of
from test_windows import MISSING_TOOL, WINE_FILE_NOT_FOUND, UnderWine, windows_path

SOURCE = pathlib.Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(SOURCE / "tests" / "readme"))
from test_readme import fenced_blocks  # noqa: E402
IMAGES = [b"team/app:1.2", b"team/broken:1", b"alpine"]
ONE_FAILED = {b"team/broken:1": "1"}

# nightly.cmd starts Wine's command shell, a date command and the program.
NIGHTLY_TIMEOUT = 120

# Where Wine keeps the programs that nightly.cmd asks for the date, and where
# Windows keeps eventcreate.exe.
POWERSHELL = pathlib.Path("drive_c/windows/system32/WindowsPowerShell/v1.0/powershell.exe")
WMIC = pathlib.Path("drive_c/windows/system32/wbem/wmic.exe")
EVENTCREATE = pathlib.Path("drive_c/windows/system32/eventcreate.exe")

# nightly.cmd's own statuses.
COPY_FAILED, LOG_FOLDER, SETTINGS, LOCKED, NO_PROGRAM = 10, 5, 13, 32, 126

# The time the stand-in PowerShell gives, unless a case chooses another.
NOW = "2032-03-01_020000"


# Wine's command shell, when it cannot start a program.
WINE_CANT_START = b"Can't recognize '"


@dataclasses.dataclass
class Event:
    """One entry that nightly.cmd wrote to the Application event log."""
    args: list[str]             # as eventcreate.exe got them

    def switch(self, name: str) -> str:
        return self.args[self.args.index(name) + 1]


@dataclasses.dataclass
class Night:
    """One run of nightly.cmd and what it left."""
    status: int
    stdout: bytes
    stderr: bytes
    logs: dict[str, bytes]      # the files of the log folder but the lock
    events: list[Event]

    def report(self) -> str:
        return (f"nightly.cmd ended with {self.status}\nstdout: {self.stdout!r}\n"
                f"stderr: {self.stderr!r}\nlogs: {self.logs!r}\nevents: {self.events!r}")

    def only_log(self) -> tuple[str, bytes]:
        logs = [(name, text) for name, text in self.logs.items() if name.endswith(".log")]
        if len(logs) != 1:
            raise AssertionError(f"nightly.cmd should leave one log\n{self.report()}")
        return logs[0]


def crlf(text: bytes) -> bytes:
    return text.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def started_line(folder: pathlib.Path) -> bytes:
    return b'nightly.cmd: starting downloader.exe in "' + windows_path(folder).encode() + b'"\r\n'


def ended_line(status: int) -> bytes:
    return f"nightly.cmd: ending with status {status}\r\n".encode()


def program_ended_line(status: int) -> bytes:
    """The line after the program's output: that it could be written shows
    that the log took all of that output."""
    return f"nightly.cmd: downloader.exe ended with status {status}\r\n".encode()


def logged(outcomes) -> bytes:
    """The program's output in the log, the tool's between its lines."""
    return console(outcomes)[2]


@contextlib.contextmanager
def full_disk(folder: pathlib.Path):
    """`folder` is a disk of its own, full, as a log disk that has filled
    up: a small one of the private network's mount table, filled."""
    folder.mkdir(parents=True, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,nr_inodes=64", "tmpfs", str(folder)], check=True)
    try:
        with open(folder / "filler.bin", "wb") as out:
            try:
                out.write(b"\0" * (64 * 1024))
            except OSError:
                pass  # full
        yield
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=True)


@contextlib.contextmanager
def read_only(folder: pathlib.Path):
    """`folder` cannot be written while the block runs, not even by root."""
    subprocess.run(["mount", "--bind", str(folder), str(folder)], check=True)
    try:
        subprocess.run(["mount", "-o", "remount,bind,ro", str(folder)], check=True)
        yield
    finally:
        subprocess.run(["umount", str(folder)], check=True)


class NightlyCase(UnderWine):
    """Runs nightly.cmd from a tools folder of its own, with the fake copy
    tool as crane.exe in the mirror folder."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        prefix = pathlib.Path(os.environ.get("WINEPREFIX", "/nonexistent"))
        cls.powershell = prefix / POWERSHELL
        cls.wmic = prefix / WMIC
        cls.eventcreate = prefix / EVENTCREATE
        if program.powershell_program is None or not cls.powershell.is_file():
            raise namespace.Unavailable("the nightly.cmd cases need run.py --wine --powershell")
        if program.eventcreate_program is None or program.unended_tool is None:
            raise namespace.Unavailable("the nightly.cmd cases need run.py --eventcreate and --unended-tool")
        cls.wines_powershell = cls.powershell.read_bytes()
        shutil.copyfile(program.powershell_program, cls.powershell)
        shutil.copyfile(program.eventcreate_program, cls.eventcreate)

    @classmethod
    def tearDownClass(cls):
        cls.powershell.write_bytes(cls.wines_powershell)
        cls.eventcreate.unlink(missing_ok=True)
        super().tearDownClass()

    @property
    def script(self) -> pathlib.Path:
        script = program.nightly_script or self.site.program.parent / "nightly.cmd"
        if not script.is_file():
            self.fail(f"no nightly.cmd at {script}: give run.py --nightly, or the unpacked archive")
        return script

    def setUp(self):
        super().setUp()
        folder = tempfile.TemporaryDirectory(prefix="downloader-e2e-nightly-")
        self.addCleanup(folder.cleanup)
        root = pathlib.Path(folder.name)
        self.tools, self.mirror = root / "tools (x86)" / "downloader", root / "mirror folder"
        self.event_record = root / "events.txt"
        self.tools.mkdir(parents=True)
        self.mirror.mkdir()
        shutil.copyfile(self.site.program, self.tools / "downloader.exe")
        (self.tools / "nightly.cmd").write_bytes(crlf(self.script.read_bytes()))
        program.install_tool(self.mirror, self.fake_tool)

    @property
    def logs(self) -> pathlib.Path:
        return self.tools / "logs"

    def settings(self, *lines: str) -> None:
        (self.tools / "settings.cmd").write_bytes(crlf("\n".join(lines).encode() + b"\n"))

    def start(self, endings: Optional[dict[bytes, str]] = None, now: Optional[str] = NOW,
              start_in: Optional[pathlib.Path] = None,
              environment: Optional[dict[str, str]] = None) -> subprocess.Popen:
        """Starts nightly.cmd as a task with "Start in" `start_in` (by
        default the mirror folder) starts it, with `environment` added to
        the task's; the stand-in PowerShell gives the time `now`, or nothing."""
        (self.mirror / TOOL_ENDINGS).write_bytes(b"".join(
            ending.encode() + b" " + image + b"\n" for image, ending in (endings or {}).items()))
        extra = {"EVENTCREATE_STAND_IN_RECORD": windows_path(self.event_record), **(environment or {})}
        if now:
            extra["POWERSHELL_STAND_IN_NOW"] = now
        return subprocess.Popen(["wine", windows_path(self.tools / "nightly.cmd")],
                                cwd=start_in or self.mirror, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=program.clean_environment(extra))

    def finish(self, started: subprocess.Popen) -> Night:
        try:
            out, err = started.communicate(timeout=NIGHTLY_TIMEOUT)
        except subprocess.TimeoutExpired:
            started.kill()
            started.communicate()
            self.fail(f"nightly.cmd was still running after {NIGHTLY_TIMEOUT} seconds")
        logs = {path.name: path.read_bytes() for path in sorted(self.logs.iterdir())
                if path.name != "nightly.lock"} if self.logs.is_dir() else {}
        events, args = [], []
        if self.event_record.is_file():
            for line in self.event_record.read_text(encoding="utf-8").splitlines():
                if line == "end":
                    events.append(Event(args))
                    args = []
                else:
                    args.append(line)
            self.event_record.unlink()
        return Night(started.returncode, out, err, logs, events)

    def night(self, endings: Optional[dict[bytes, str]] = None, **options) -> Night:
        # Now and then, on a busy machine, Wine's command shell fails to
        # start a program that is there (downloader.exe, or the command
        # shell of a "for /f"), and says "Can't recognize" as if it were not.
        # Windows does not: such a night is run again once, from where it
        # began.
        logs = set(self.logs.iterdir()) if self.logs.is_dir() else set()
        record = self.mirror / TOOL_RECORD
        starts = record.read_bytes() if record.is_file() else None
        night = self.finish(self.start(endings, **options))
        if not any(WINE_CANT_START in text for text in (night.stdout, night.stderr, *night.logs.values())):
            return night
        for path in (set(self.logs.iterdir()) if self.logs.is_dir() else set()) - logs:
            path.unlink()
        self.event_record.unlink(missing_ok=True)
        if starts is None:
            record.unlink(missing_ok=True)
        else:
            record.write_bytes(starts)
        return self.finish(self.start(endings, **options))

    @contextlib.contextmanager
    def no_wmic(self):
        """No date from WMI: its program is put away while the block runs."""
        put_away = self.wmic.with_name("wmic.exe.put-away")
        self.wmic.rename(put_away)
        try:
            yield
        finally:
            put_away.rename(self.wmic)

    def move_tools(self, name: str) -> None:
        """The tools folder, nightly.cmd and all, moves to a folder `name`."""
        moved = self.tools.parent.parent / name / "downloader"
        moved.parent.mkdir()
        self.tools.rename(moved)
        self.tools = moved

    def tool_starts(self):
        record = self.mirror / TOOL_RECORD
        return tool_starts(record.read_bytes()) if record.is_file() else []

    def assertQuiet(self, night: Night, status: int) -> None:
        """The status, and nothing on the console: all went to the log."""
        self.assertEqual(night.status, status, night.report())
        self.assertEqual((night.stdout, night.stderr), (b"", b""), night.report())

    def assertStopped(self, night: Night, status: int, message: bytes) -> None:
        """The status, with `message` as standard error's last line."""
        self.assertEqual(night.status, status & 0xFF, night.report())
        self.assertEqual(night.stdout, b"", night.report())
        self.assertTrue(night.stderr.endswith(b"nightly.cmd: " + message + b"\r\n"), night.report())

    def assertAlerted(self, night: Night, status: int, reason: bytes, log: Optional[str]) -> None:
        """One entry in the Application event log, of the program's own
        source, that names the status, `reason` and the log (or none)."""
        self.assertEqual(len(night.events), 1, night.report())
        event = night.events[0]
        self.assertEqual([arg.lower() for arg in event.args[:6:2]], ["/l", "/so", "/t"], night.report())
        self.assertEqual((event.switch("/l"), event.switch("/so"), event.switch("/t")),
                         ("application", "downloader", "error"), night.report())
        self.assertEqual(event.switch("/id"), str(status if 1 <= status <= 1000 else 1000), night.report())
        where = windows_path(self.logs / log) if log else "none"
        hexadecimal = f"0x{status & 0xFFFFFFFF:X}"
        self.assertEqual(event.switch("/d"), f"nightly.cmd ended with status {status} ({hexadecimal}): "
                         + reason.decode().replace('"', "'") + f". Log: {where}.", night.report())


class StatusesAndLogs(NightlyCase):
    def test_its_status_counts_failed_copies_and_its_log_keeps_the_output(self):
        every_copy = [(image, "0", None) for image in IMAGES]
        one_failed = [(b"team/app:1.2", "0", None), (b"team/broken:1", "1", b"exit status 1"),
                      (b"alpine", "0", None)]
        no_tool = [(image, None, MISSING_TOOL + WINE_FILE_NOT_FOUND) for image in IMAGES]
        # A list line that holds the words of a failure line puts them in
        # its progress line and the tool's lines, which are no failure; nor
        # is a progress line that ends as a failure line does.
        wordy = b"team/app Failed to export it:1"
        like_a_failure = b"team/Failed to export it: exit status 1"
        # A tool whose last output has no line end: the program's failure
        # line follows it on the same line.
        unended = b"team/a:1"
        # (Its output begins as a drawn progress bar does, with "|".)
        glued = (progress(unended, name_of(unended)) + b"|#####     | 50% pull " + unended + b": UNAUTHORIZED"
                 + failure(unended, b"exit status 1"))
        log_name = f"downloader-{NOW}.log"
        cases = {
            # name: (list reply, tool endings, crane.exe, status, log between the first and last lines, event)
            "every copy done": (list_of(IMAGES), {}, self.fake_tool, 0, logged(every_copy), None),
            "one copy failed": (list_of(IMAGES), ONE_FAILED, self.fake_tool, COPY_FAILED, logged(one_failed),
                                b'a copy failed: the log holds a "Failed to export" line for it'),
            # The task without "Start in": the program ends with 0 all the same.
            "no crane.exe where it starts": (list_of(IMAGES), {}, None, COPY_FAILED, logged(no_tool),
                                             b'a copy failed: the log holds a "Failed to export" line for it'),
            "a failure line after output without a line end": (
                list_of([unended]), {}, program.unended_tool, COPY_FAILED, glued,
                b'a copy failed: the log holds a "Failed to export" line for it'),
            "the words of a failure inside a line": (list_of([wordy]), {}, self.fake_tool, 0,
                                                     logged([(wordy, "0", None)]), None),
            "a progress line that ends as a failure line": (
                list_of([like_a_failure]), {}, program.silent_program, 0,
                progress(like_a_failure, name_of(like_a_failure)), None),
            # The program's own status comes through.
            "the list not found": (Reply(status=404), {}, self.fake_tool, 2, None,
                                   b'the list could not be had: the log\'s "panic:" line says why'),
        }
        for case, (reply, endings, tool, status, between, reason) in cases.items():
            with self.subTest(case), self.serve(always(reply)):
                shutil.rmtree(self.logs, ignore_errors=True)
                (self.mirror / "crane.exe").unlink(missing_ok=True)
                if tool is not None:
                    program.install_tool(self.mirror, tool)
                night = self.night(endings)
                self.assertQuiet(night, status)
                name, log = night.only_log()
                self.assertEqual(name, log_name)
                self.assertTrue(log.startswith(started_line(self.mirror)), night.report())
                ending = program_ended_line(2 if status == 2 else 0) + ended_line(status)
                self.assertTrue(log.endswith(ending), night.report())
                middle = log[len(started_line(self.mirror)):-len(ending)]
                if between is None:
                    self.assertTrue(middle.startswith(b"panic: failed to get list\n\n"), night.report())
                else:
                    self.assertEqual(middle, between, night.report())
                if reason is None:
                    self.assertEqual(night.events, [], night.report())
                else:
                    self.assertAlerted(night, status, reason, log_name)

    def test_any_other_status_of_the_program_comes_through_named_as_its_own(self):
        # The fake tool, standing in for the program, ends as a program
        # ended with "End task" or taskkill /f does (1), as one that called
        # abort() (3), and as an access violation. The command shell holds
        # the status as a signed number; Wine hands its last 8 bits on.
        shutil.copyfile(self.fake_tool, self.tools / "downloader.exe")
        for ending, status, hexadecimal in (("1", 1, "0x1"), ("3", 3, "0x3"),
                                            ("0xc0000005", 0xC0000005 - 2**32, "0xC0000005")):
            with self.subTest(ending):
                shutil.rmtree(self.logs, ignore_errors=True)
                night = self.night({b"": ending})
                message = (f"downloader.exe itself ended with status {status} ({hexadecimal}), which is none"
                           ' of its statuses 0 and 2: README.txt, "Last Run Result", says what it means').encode()
                self.assertStopped(night, status, message)
                name, log = night.only_log()
                self.assertEqual(log, started_line(self.mirror) + b"crane out: \ncrane err: \n"
                                 + program_ended_line(status) + b"nightly.cmd: " + message + b"\r\n"
                                 + ended_line(status), night.report())
                self.assertAlerted(night, status, message, name)

    def test_a_failed_copy_is_counted_whatever_the_tools_folder_is_called(self):
        # Names an administrator may give the folder nightly.cmd lies in:
        # each character has a meaning of its own to the command shell.
        # settings.cmd, read from that folder, names the folder of crane.exe.
        system = self.tools.parent / "System32"
        system.mkdir()
        for name in ("R&D tools", "caret ^ tools", "O'Brien's tools", "tools!", "Ops! tools (old)!"):
            with self.subTest(name), self.serve(always(list_of(IMAGES))):
                self.move_tools(name)
                shutil.rmtree(self.logs, ignore_errors=True)
                self.settings(f'set "CRANE_FOLDER={windows_path(self.mirror)}"')
                night = self.night(ONE_FAILED, start_in=system)
                self.assertQuiet(night, COPY_FAILED)
                self.assertTrue(night.only_log()[1].startswith(started_line(self.mirror)), night.report())
                self.assertTrue(night.only_log()[1].endswith(ended_line(COPY_FAILED)), night.report())

    def test_a_variable_named_errorlevel_does_not_hide_the_programs_status(self):
        # A variable of that name, which some scripts set to "reset" the
        # status, from the task's environment or from settings.cmd; and one
        # named CD, which would stand for the working folder in the log.
        shadows = {"ERRORLEVEL": "0", "CD": "C:\\nowhere"}
        for case in ("in the task's environment", "set in settings.cmd"):
            with self.subTest(case), self.serve(always(Reply(status=404))):
                shutil.rmtree(self.logs, ignore_errors=True)
                if case.startswith("set"):
                    self.settings(*(f'set "{name}={value}"' for name, value in shadows.items()))
                    night = self.night()
                else:
                    self.settings("rem nothing")
                    night = self.night(environment=shadows)
                self.assertQuiet(night, 2)
                self.assertTrue(night.only_log()[1].startswith(started_line(self.mirror)), night.report())
                self.assertTrue(night.only_log()[1].endswith(ended_line(2)), night.report())

    def test_the_failure_check_uses_the_systems_find_not_one_in_the_working_folder(self):
        # A program called find.exe in the folder a command shell looks in
        # first, which finds nothing, prints nothing and ends with 0, as
        # some programs of that name would.
        shutil.copyfile(program.silent_program, self.mirror / "find.exe")
        for case, (endings, status) in {"no copy failed": ({}, 0), "a copy failed": (ONE_FAILED, COPY_FAILED)}.items():
            with self.subTest(case), self.serve(always(list_of(IMAGES))):
                shutil.rmtree(self.logs, ignore_errors=True)
                self.assertQuiet(self.night(endings), status)


class OwnLogs(NightlyCase):
    def test_runs_in_the_same_second_each_write_and_judge_a_log_of_their_own(self):
        with self.serve(always(list_of(IMAGES))):
            nights = [self.night(ONE_FAILED), self.night(), self.night()]
        self.assertEqual([night.status for night in nights], [COPY_FAILED, 0, 0], nights[-1].report())
        self.assertEqual(sorted(nights[-1].logs), [f"downloader-{NOW}-2.log", f"downloader-{NOW}-3.log",
                                                    f"downloader-{NOW}.log"])
        for name in nights[-1].logs:
            self.assertEqual(nights[-1].logs[name].count(b"nightly.cmd: starting"), 1, name)

    def test_the_date_is_written_in_the_invariant_culture(self):
        # The stand-in gives the Thai calendar's year, 2574 for 2031, to a
        # command that does not ask for the invariant culture.
        with self.serve(always(list_of(IMAGES))):
            night = self.night(now="2031-07-04_235959")
        self.assertQuiet(night, 0)
        self.assertEqual(night.only_log()[0], "downloader-2031-07-04_235959.log")

    def test_without_powershell_wmi_gives_the_date(self):
        with self.serve(always(list_of(IMAGES))):
            night = self.night(now=None)
        self.assertQuiet(night, 0)
        name = night.only_log()[0]
        found = re.fullmatch(r"downloader-(\d{4}-\d\d-\d\d)_\d{6}\.log", name)
        self.assertIsNotNone(found, f"the log is named {name!r}")
        today = datetime.date.today()
        self.assertIn(found.group(1), {str(today), str(today - datetime.timedelta(days=1))})

    def test_without_any_date_each_run_has_an_undated_log_of_its_own(self):
        with self.no_wmic(), self.serve(always(list_of(IMAGES))):
            nights = [self.night(ONE_FAILED, now=None), self.night(now=None)]
        self.assertEqual([night.status for night in nights], [COPY_FAILED, 0], nights[-1].report())
        self.assertEqual(sorted(nights[-1].logs), ["downloader-undated-1.log", "downloader-undated-2.log"])



class Retention(NightlyCase):
    TODAY = datetime.date(2032, 3, 1)      # of NOW

    def lay_out(self, names: list[str]) -> None:
        self.logs.mkdir()
        for name in names:
            (self.logs / name).write_bytes(b"an old log\r\n")

    def dated(self, *ages: int) -> list[str]:
        """A log of each age, every other one with a suffix -N."""
        return [f"downloader-{self.TODAY - datetime.timedelta(days=age)}_{index:06}"
                + (f"-{index + 1}" if index % 2 else "") + ".log"
                for index, age in enumerate(ages)]

    def test_logs_older_than_the_days_kept_are_deleted(self):
        # Ages in days before today, 2032-03-01: the last day of February
        # is the 29th, and 60 days back lies in 2031. Files that a person
        # put there, old as they are, stay: a copy made in Explorer, notes,
        # names nightly.cmd never writes.
        old = self.TODAY - datetime.timedelta(days=400)
        others = ["downloader-20x2-01-01_000000.log", "notes.txt", f"downloader-{self.TODAY}_000000-2.log",
                  f"downloader-{old}_020000 - Copy.log", f"downloader-{old}_incident-notes.log",
                  f"downloader-{old}_020000-02.log", f"downloader-{old}_020000-1.log",
                  f"downloader-{old}_020000-x.log", f"downloader-{old}_0200000.log",
                  f"downloader-{old}_020000.log.txt", f"xdownloader-{old}_020000.log"]
        cases = {
            # name: (settings, ages kept, ages deleted)
            "60 days unless set": ((), [0, 1, 29, 59, 60, -1], [61, 62, 366, 3000]),
            "8 days, written with a leading zero": (('set "LOG_DAYS=08"',), [0, 8], [9, 60]),
            "8 days, written in quotes": (('set LOG_DAYS="8"',), [0, 8], [9, 60]),
            "0 keeps every log": (('set "LOG_DAYS=0"',), [0, 61, 3000], []),
        }
        for case, (settings, kept, deleted) in cases.items():
            with self.subTest(case), self.serve(always(list_of(IMAGES))):
                shutil.rmtree(self.logs, ignore_errors=True)
                self.settings(*settings)
                old, young = self.dated(*deleted), self.dated(*kept)
                self.lay_out(old + young + others)
                night = self.night()
                self.assertQuiet(night, 0)
                self.assertEqual(sorted(night.logs), sorted(young + others + [f"downloader-{NOW}.log"]))

    def test_without_a_date_the_newest_undated_logs_are_kept(self):
        self.settings('set "LOG_DAYS=3"')
        kept = ["downloader-undated-x.log", "downloader-undated-1 - Copy.log", "downloader-undated-01.log"]
        self.lay_out([f"downloader-undated-{number}.log" for number in (1, 2, 3, 5)] + kept)
        with self.no_wmic(), self.serve(always(list_of(IMAGES))):
            night = self.night(now=None)
        self.assertQuiet(night, 0)
        self.assertEqual(sorted(night.logs), sorted(["downloader-undated-5.log", "downloader-undated-6.log", *kept]))


class Settings(NightlyCase):
    def test_the_tool_folder_is_a_setting_and_the_proxy_reaches_the_program_and_the_tool(self):
        # Started in the system folder, as a task created by command is;
        # every % of the settings file is written %%. The quotes go around
        # the whole, as settings.example.cmd says, or around the value, as
        # many administrators write it. (Wine's command shell, unlike
        # Windows's, would read the "%4" of "%40" as an argument of the
        # script when it takes those quotes off: no % there.)
        system = self.tools.parent / "System32"
        system.mkdir()
        spellings = {"quotes around the whole": ('set "{}={}"', "pa%40ss", b"pa@ss"),
                     "quotes around the value": ('set {}="{}"', "pa-ss", b"pa-ss")}
        for case, (spelling, password, decoded) in spellings.items():
            with self.subTest(case), HttpProxy() as proxy, self.serve(always(list_of(IMAGES))):
                shutil.rmtree(self.logs, ignore_errors=True)
                (self.mirror / TOOL_RECORD).unlink(missing_ok=True)
                address = f"http://mirror:{password}@127.0.0.1:{proxy.port}"
                self.settings("@echo off", "rem The folder of crane.exe, and the proxy.",
                              spelling.format("CRANE_FOLDER", windows_path(self.mirror)),
                              spelling.format("HTTPS_PROXY", address.replace("%", "%%")),
                              spelling.format("NO_PROXY", "192.168.10.10"))
                night = self.night(start_in=system)
                self.assertQuiet(night, 0)
                _, log = night.only_log()
                self.assertTrue(log.startswith(started_line(self.mirror)), night.report())
                self.assertEqual([request.line for request in proxy.requests], ["CONNECT gitlab.com:443 HTTP/1.1"])
                self.assertEqual(proxy.requests[0].header("Proxy-Authorization"),
                                 "Basic " + base64.b64encode(b"mirror:" + decoded).decode())
                starts = self.tool_starts()
                self.assertEqual([start.args for start in starts], [command(image) for image in IMAGES])
                for start in starts:
                    self.assertIn(b"HTTPS_PROXY=" + address.encode(), start.environment)
                    self.assertIn(b"NO_PROXY=192.168.10.10", start.environment)

    def test_the_example_settings_as_they_are_change_nothing(self):
        example = self.script.with_name("settings.example.cmd")
        (self.tools / "settings.cmd").write_bytes(crlf(example.read_bytes()))
        with self.serve(always(list_of(IMAGES))):
            night = self.night()
        self.assertQuiet(night, 0)
        self.assertEqual(night.only_log()[0], f"downloader-{NOW}.log")
        self.assertTrue(night.only_log()[1].startswith(started_line(self.mirror)), night.report())

    def test_a_settings_file_that_ends_with_exit_does_not_end_the_night_unseen(self):
        # Many command files end with "exit" (or "exit 1"), which ends the
        # command shell, not only settings.cmd: the night stops before the
        # program, and says so.
        message = (b'settings.cmd ends the command shell with "exit" and would end this run too:'
                   b' write "exit /b" there or take it out')
        for line in ("exit", "exit 1"):
            with self.subTest(line), self.serve(always(list_of(IMAGES))) as server:
                shutil.rmtree(self.logs, ignore_errors=True)
                self.settings("@echo off", 'set "LOG_DAYS=30"', line)
                night = self.night()
                self.assertStopped(night, 13, message)
                self.assertEqual(night.only_log()[1], b"nightly.cmd: " + message + b"\r\n" + ended_line(13))
                self.assertEqual(server.requests, [])
        # The same lines with "exit /b" end settings.cmd alone.
        with self.serve(always(list_of(IMAGES))):
            shutil.rmtree(self.logs, ignore_errors=True)
            self.settings("@echo off", 'set "LOG_DAYS=30"', "exit /b 1")
            self.assertQuiet(self.night(), 0)

    def test_a_settings_file_beyond_ascii_is_refused_and_the_start_in_folder_takes_such_a_name(self):
        # The folder of crane.exe named in a settings.cmd that Notepad saved
        # in UTF-8 (or as "Unicode"): the command shell would read it in its
        # own code page, so nightly.cmd refuses it and says how to save it.
        # A folder of such a name is the task's "Start in" instead.
        beyond = self.tools.parent / "\u00dcbung \u00f1"
        beyond.mkdir()
        program.install_tool(beyond, self.fake_tool)
        message = (b'settings.cmd holds a character beyond ASCII, which the command shell would misread:'
                   b' keep it to ASCII and save it as "ANSI" or "UTF-8", not "UTF-8 with BOM" or "Unicode"'
                   b' (README.txt, "Settings", says how to name a folder beyond ASCII)')
        line = f'set "CRANE_FOLDER={windows_path(beyond)}"\r\n'
        encodings = {"UTF-8": line.encode("utf-8"), "Unicode": line.encode("utf-16")}
        for case, text in encodings.items():
            with self.subTest(case), self.serve(always(list_of(IMAGES))) as server:
                shutil.rmtree(self.logs, ignore_errors=True)
                (self.tools / "settings.cmd").write_bytes(text)
                night = self.night()
                self.assertStopped(night, SETTINGS, message)
                name, log = night.only_log()
                self.assertEqual(log, b"nightly.cmd: " + message + b"\r\n" + ended_line(SETTINGS))
                self.assertAlerted(night, SETTINGS, message, name)
                self.assertEqual(server.requests, [])
        (self.tools / "settings.cmd").unlink()
        with self.serve(always(list_of(IMAGES))):
            shutil.rmtree(self.logs, ignore_errors=True)
            night = self.night(start_in=beyond)
        self.assertQuiet(night, 0)
        self.assertEqual(len(tool_starts((beyond / TOOL_RECORD).read_bytes())), len(IMAGES))

    def test_a_tool_folder_written_in_quotes_is_checked_like_any_other(self):
        # set CRANE_FOLDER="..." as many administrators write it, the
        # quotes around the value rather than around the whole.
        system = self.tools.parent / "System32"
        system.mkdir()
        missing = self.tools.parent / "no such folder"
        with self.serve(always(list_of(IMAGES))) as server:
            self.settings(f'set CRANE_FOLDER="{windows_path(missing)}"')
            night = self.night(start_in=system)
            self.assertStopped(night, SETTINGS, b'CRANE_FOLDER names no folder: "' + windows_path(missing).encode() + b'"')
            self.assertEqual(server.requests, [])

    def test_a_folder_that_settings_cmd_pushes_is_left_behind(self):
        # A pushd without its popd, as a snippet copied from elsewhere may
        # hold: the program still starts in the task's "Start in" folder.
        elsewhere = self.tools.parent / "elsewhere"
        elsewhere.mkdir(exist_ok=True)
        self.settings("@echo off", f'pushd "{windows_path(elsewhere)}"')
        with self.serve(always(list_of(IMAGES))):
            night = self.night()
        self.assertQuiet(night, 0)
        self.assertTrue(night.only_log()[1].startswith(started_line(self.mirror)), night.report())

    def test_a_tool_folder_the_task_starts_in_already_is_no_fault(self):
        # The same folder in capitals, with a backslash after it: the
        # working folder stays the same, and rightly so. (Wine's cd keeps
        # the capitals, Windows's may not.)
        self.settings(f'set "CRANE_FOLDER={windows_path(self.mirror).upper()}\\"')
        with self.serve(always(list_of(IMAGES))):
            night = self.night()
        self.assertQuiet(night, 0)
        self.assertTrue(night.only_log()[1].lower().startswith(started_line(self.mirror).lower()), night.report())

    def test_a_wrong_setting_stops_the_run_before_the_program(self):
        # A folder whose path is too long to be a command shell's working
        # folder (259 characters and more), which can be seen all the same.
        too_long = self.tools.parent / "/".join(["d" * 50] * 6)
        too_long.mkdir(parents=True)
        cases = {
            # name: (settings line, status, message)
            "no such tool folder": ('set "CRANE_FOLDER=Z:\\no such (folder)"', SETTINGS,
                                    b'CRANE_FOLDER names no folder: "Z:\\no such (folder)"'),
            "a network path": ('set "CRANE_FOLDER=\\\\server\\mirror"', SETTINGS,
                               b'CRANE_FOLDER is a network path and a command shell cannot start programs in one:'
                               b' "\\\\server\\mirror"'),
            "a folder it cannot change to": (f'set "CRANE_FOLDER={windows_path(too_long)}"', SETTINGS,
                                             b'cannot change to the folder CRANE_FOLDER names: "'
                                             + windows_path(too_long).encode() + b'"'),
            "days in quotes, and in words": ('set LOG_DAYS="sixty"', 13,
                                             b'LOG_DAYS is not a whole number of days: "sixty"'),
            "days with a blank": ("set LOG_DAYS=30 ", 13, b'LOG_DAYS is not a whole number of days: "30 "'),
            "days in words": ('set "LOG_DAYS=sixty"', 13, b'LOG_DAYS is not a whole number of days: "sixty"'),
        }
        for case, (line, status, message) in cases.items():
            with self.subTest(case), self.serve(always(list_of(IMAGES))) as server:
                shutil.rmtree(self.logs, ignore_errors=True)
                self.settings(line)
                night = self.night()
                self.assertStopped(night, status, message)
                self.assertEqual(night.only_log()[1], b"nightly.cmd: " + message + b"\r\n" + ended_line(status))
                self.assertEqual(server.requests, [])


class Faults(NightlyCase):
    def test_a_missing_program_ends_with_a_status_of_its_own(self):
        (self.tools / "downloader.exe").unlink()
        night = self.night()
        message = b'no downloader.exe in "' + windows_path(self.tools).encode() + b'\\"'
        self.assertStopped(night, NO_PROGRAM, message)
        name, log = night.only_log()
        self.assertEqual(log, b"nightly.cmd: " + message + b"\r\n" + ended_line(NO_PROGRAM))
        self.assertAlerted(night, NO_PROGRAM, message, name)

    def test_a_log_folder_that_cannot_be_written_ends_with_a_status_of_its_own(self):
        message = b'cannot write the log folder "' + windows_path(self.logs).encode() + b'"'
        for case in ("no log folder, none can be made", "a log folder that cannot be written"):
            with self.subTest(case), self.serve(always(list_of(IMAGES))) as server:
                if case.startswith("a log folder"):
                    self.logs.mkdir()
                with read_only(self.tools):
                    night = self.night()
                self.assertStopped(night, LOG_FOLDER, message)
                self.assertEqual(server.requests, [])
                self.assertEqual(night.logs, {})
                self.assertEqual(self.tool_starts(), [])
                self.assertAlerted(night, LOG_FOLDER, message, None)

    def test_a_log_disk_that_fills_up_does_not_hide_failed_copies(self):
        # The log can be made (an empty file needs no room), but the
        # program's output, its failure line among it, is lost.
        message = (b"the log could not take all of the program's output (a full disk?), so a failed copy"
                   b" may not show in it: \"" + windows_path(self.logs).encode() + b"\\downloader-"
                   + NOW.encode() + b'.log"')
        with full_disk(self.logs), self.serve(always(list_of(IMAGES))):
            night = self.night(ONE_FAILED)
        self.assertEqual(len(self.tool_starts()), len(IMAGES))
        self.assertStopped(night, LOG_FOLDER, message)

    def test_a_second_run_while_the_first_is_going_ends_at_once(self):
        with self.serve(always(list_of(IMAGES))):
            first = self.start({IMAGES[0]: "sleep:20"})
            self.wait_for_the_first_copy(first)
            second = self.night()
            still_going = first.poll() is None
            night = self.finish(first)
        self.assertTrue(still_going, "the first run ended before the second: the case shows nothing")
        self.assertStopped(second, LOCKED, self.locked_message(f"downloader-{NOW}.log"))
        self.assertAlerted(second, LOCKED, self.locked_message(f"downloader-{NOW}.log"), None)
        self.assertQuiet(night, 0)
        self.assertEqual(list(night.logs), [f"downloader-{NOW}.log"])
        self.assertEqual([start.args for start in self.tool_starts()], [command(image) for image in IMAGES])

    def locked_message(self, holder: str) -> bytes:
        return (b'another run is still going: it holds "' + windows_path(self.logs / "nightly.lock").encode()
                + b'" (its log: "' + windows_path(self.logs / holder).encode()
                + b'"); should it hang, end it with: taskkill /im downloader.exe /t /f')

    def wait_for_the_first_copy(self, first: subprocess.Popen) -> None:
        record = self.mirror / TOOL_RECORD
        deadline = time.monotonic() + NIGHTLY_TIMEOUT
        while not (record.is_file() and record.read_bytes().startswith(b"run\n")):
            if first.poll() is not None or time.monotonic() > deadline:
                self.fail(f"the first run did not start a copy\n{self.finish(first).report()}")
            time.sleep(0.2)


class Alerts(NightlyCase):
    def test_a_night_that_cannot_write_its_event_still_ends_with_its_own_status(self):
        # eventcreate.exe fails (as where the source is not registered and
        # the account may not register it), or is not there at all.
        line = (b'nightly.cmd: no entry in the Application event log ({}): register its source "downloader"'
                b' as README.txt, "Alerts", shows\r\n')
        for case in ("eventcreate fails", "no eventcreate"):
            with self.subTest(case), self.serve(always(list_of(IMAGES))):
                shutil.rmtree(self.logs, ignore_errors=True)
                if case == "no eventcreate":
                    self.eventcreate.unlink()
                    night = self.night(ONE_FAILED)
                    shutil.copyfile(program.eventcreate_program, self.eventcreate)
                    said = b"no eventcreate.exe"
                else:
                    night = self.night(ONE_FAILED, environment={"EVENTCREATE_STAND_IN_EXIT": "1"})
                    said = b"eventcreate ended with status 1"
                self.assertQuiet(night, COPY_FAILED)
                _, log = night.only_log()
                self.assertTrue(log.endswith(line.replace(b"{}", said) + ended_line(COPY_FAILED)), night.report())


class TaskCommands(UnderWine):
    """The README's commands for the task, as an administrator types them
    into a command shell: Wine's runs them, with the fake copy tool, which
    records its arguments, standing in for schtasks.exe and icacls.exe (a
    command shell looks in its working folder first)."""

    STAND_INS = ("schtasks", "icacls", "eventcreate", "taskkill")
    # The switches of each, those that take a value marked with "=".
    SWITCHES = {
        "schtasks": {"/create", "/delete", "/run", "/f", "/tn=", "/tr=", "/sc=", "/st=", "/ru=", "/rp="},
        "icacls": {"/grant=", "/grant:r=", "/inheritance:r"},
        "eventcreate": {"/l=", "/so=", "/t=", "/id=", "/d="},
        "taskkill": {"/im=", "/pid=", "/t", "/f"},
    }
    GRANT = re.compile(r"(EXAMPLE\\mirror-gmsa\$|BUILTIN\\Administrators|NT AUTHORITY\\SYSTEM)"
                       r":(\(OI\)\(CI\))?(R|RX|M|F)")

    def test_each_command_reaches_its_program_with_the_arguments_meant(self):
        blocks = [block for block in fenced_blocks((SOURCE / "README.md").read_text(encoding="utf-8"))
                  if block.mark == "bat task"]
        typed = [line.split()[0] for block in blocks for line in block.text.splitlines()
                 if line.split()[0] in self.STAND_INS]
        self.assertIn("schtasks", typed)
        with tempfile.TemporaryDirectory(prefix="downloader-e2e-task-") as name:
            folder = pathlib.Path(name)
            for stand_in in self.STAND_INS:
                shutil.copyfile(self.fake_tool, folder / f"{stand_in}.exe")
            for index, block in enumerate(blocks):
                (folder / f"block{index}.cmd").write_bytes(crlf(block.text.encode()))
                done = subprocess.run(["wine", "cmd", "/c", f"block{index}.cmd"], cwd=folder,
                                      stdin=subprocess.DEVNULL, capture_output=True,
                                      env=program.clean_environment(), timeout=NIGHTLY_TIMEOUT)
                self.assertEqual(done.returncode, 0, f"README line {block.line}: {done.stderr!r}")
            record = folder / TOOL_RECORD
            starts = tool_starts(record.read_bytes()) if record.is_file() else []
        called = [[arg.decode() for arg in start.args] for start in starts]
        self.assertEqual([pathlib.PureWindowsPath(args[0]).stem for args in called], typed)
        for args in called:
            with self.subTest(" ".join(args)):
                self.assertEqual(self.problems(args), [])

    def problems(self, args: list[str]) -> list[str]:
        """What is wrong with one program's arguments: a quote that the
        command shell left in, an unknown switch, a switch without its value,
        a task other than "downloader nightly", a grant of another kind, an
        event of another log or source, or with a type or ID eventcreate
        does not take, a program other than downloader.exe ended."""
        program_name, words = pathlib.PureWindowsPath(args[0]).stem, args[1:]
        known = self.SWITCHES[program_name]
        found = [f"{word!r} holds a quote" for word in words if '"' in word]
        values: dict[str, str] = {}
        index = 1 if program_name == "icacls" else 0    # icacls: the path first
        while index < len(words):
            switch = words[index].lower()
            if switch in known:
                index += 1
            elif switch + "=" in known and index + 1 < len(words):
                values.setdefault(switch, words[index + 1])
                index += 2
                while program_name == "icacls" and index < len(words) and not words[index].startswith("/"):
                    index += 1
            else:
                found.append(f"{words[index]!r} is no switch of {program_name} here")
                index += 1
        if program_name == "schtasks" and values.get("/tn") != "downloader nightly":
            found.append(f"the task is {values.get('/tn')!r}")
        if program_name == "schtasks" and "/tr" in values and not values["/tr"].endswith("\\nightly.cmd"):
            found.append(f"the task runs {values['/tr']!r}")
        if program_name == "icacls":
            grants = [word for word in words[1:] if not word.startswith("/")]
            found += [f"{grant!r} is no grant meant" for grant in grants if not self.GRANT.fullmatch(grant)]
        if program_name == "eventcreate":
            # The log and source nightly.cmd writes with, a type and an ID
            # that eventcreate takes.
            meant = {"/l": "application", "/so": "downloader"}
            found += [f"{switch} {values.get(switch)!r}" for switch, value in meant.items()
                      if (values.get(switch) or "").lower() != value]
            if (values.get("/t") or "").upper() not in {"ERROR", "WARNING", "INFORMATION"}:
                found.append(f"/t {values.get('/t')!r}")
            if not (values.get("/id") or "").isdigit() or not 1 <= int(values["/id"]) <= 1000:
                found.append(f"/id {values.get('/id')!r} is not from 1 to 1000")
        if program_name == "taskkill" and (values.get("/im") or "").lower() != "downloader.exe":
            found.append(f"taskkill ends {values.get('/im')!r}")
        return found
