"""The Windows release archive's program, taken out of the archive, under
Wine: a small list end to end, and the archive's nightly.cmd run as Task
Scheduler runs it.

These cases run only for the archive (tests/CMakeLists.txt, label release),
with the unpacked program and nightly.cmd beside it:

    run.py --wine --program UNPACKED/downloader.exe --tool .../fake_crane.exe \
        --silent-tool .../silent_tool.exe test_release
"""

import datetime
import pathlib
import re
import shutil
import subprocess
import tempfile
from typing import Optional

import program
from harness import TOOL_ENDINGS
from https_server import Reply, always
from test_copying import command, console, list_of
from test_windows import MISSING_TOOL, WINE_FILE_NOT_FOUND, UnderWine, windows_path

IMAGES = [b"team/app:1.2", b"team/broken:1", b"alpine"]

# How long nightly.cmd may take: it starts Wine's command shell, a date
# command and the program.
NIGHTLY_TIMEOUT = 120


class ReleasedProgram(UnderWine):
    def test_a_small_list_is_copied_and_the_failed_copy_reported(self):
        with self.serve(always(list_of(IMAGES))):
            run, starts = self.run_with_fake_tool({b"team/broken:1": "1"})
        out, err, _ = console([(b"team/app:1.2", "0", None),
                               (b"team/broken:1", "1", b"exit status 1"),
                               (b"alpine", "0", None)])
        self.assertRun(run, out, err, 0)
        self.assertEqual([start.args for start in starts], [command(image) for image in IMAGES])


class NightlyScript(UnderWine):
    """nightly.cmd as a task starts it: `cmd /c` with the folder of
    crane.exe as the working directory ("Start in"), while the program and
    the script lie in a folder of their own, where the log goes."""

    def test_its_status_counts_failed_copies_and_its_log_keeps_the_output(self):
        both_logged = console([(image, "0", None) for image in IMAGES])[2]
        one_failed_logged = console([(b"team/app:1.2", "0", None),
                                     (b"team/broken:1", "1", b"exit status 1"),
                                     (b"alpine", "0", None)])[2]
        no_tool_logged = console([(image, None, MISSING_TOOL + WINE_FILE_NOT_FOUND)
                                  for image in IMAGES])[2]
        cases = {
            # name: (list reply, tool endings, crane.exe there, status, log after its first line)
            "every copy done": (list_of(IMAGES), {}, True, 0, both_logged),
            "one copy failed": (list_of(IMAGES), {b"team/broken:1": "1"}, True, 1, one_failed_logged),
            # The task without "Start in": the program ends with 0 all the same.
            "no crane.exe where it starts": (list_of(IMAGES), {}, False, 1, no_tool_logged),
            # The program's own status comes through.
            "the list not found": (Reply(status=404), {}, True, 2, b"panic: failed to get list\n\n"),
        }
        for case, (reply, endings, with_tool, status, logged) in cases.items():
            with self.subTest(case), self.serve(always(reply)):
                done, mirror, log_name, log = self.run_nightly(endings, with_tool)
                report = (f"nightly.cmd ended with {done.returncode}\nstdout: {done.stdout!r}\n"
                          f"stderr: {done.stderr!r}\nlog {log_name}: {log!r}")
                self.assertEqual(done.returncode, status, report)
                self.assertEqual((done.stdout, done.stderr), (b"", b""), report)
                self.assertDatedName(log_name)
                first, _, rest = log.partition(b"\r\n")
                self.assertEqual(first, b'nightly.cmd: starting downloader.exe in "'
                                 + windows_path(mirror).encode() + b'"', report)
                if status == 2:
                    self.assertTrue(rest.startswith(logged), report)
                else:
                    self.assertEqual(rest, logged, report)

    def assertDatedName(self, name: str) -> None:
        found = re.fullmatch(r"downloader-(\d{4}-\d\d-\d\d)_\d{6}\.log", name)
        self.assertIsNotNone(found, f"the log is named {name!r}")
        today = datetime.date.today()
        self.assertIn(found.group(1), {str(today), str(today - datetime.timedelta(days=1))})

    def run_nightly(self, endings: dict[bytes, str],
                    with_tool: bool) -> tuple[subprocess.CompletedProcess, pathlib.Path, str, bytes]:
        """Runs nightly.cmd once; gives how it ended, the working directory,
        and the name and content of the one log it wrote."""
        script = self.site.program.parent / "nightly.cmd"
        if not script.is_file():
            self.fail(f"no nightly.cmd beside {self.site.program}: give run.py the unpacked archive")
        with tempfile.TemporaryDirectory(prefix="downloader-e2e-nightly-") as name:
            tools, mirror = pathlib.Path(name) / "tools", pathlib.Path(name) / "mirror"
            tools.mkdir()
            mirror.mkdir()
            shutil.copyfile(self.site.program, tools / "downloader.exe")
            shutil.copyfile(script, tools / "nightly.cmd")
            program.install_tool(mirror, self.fake_tool if with_tool else None)
            (mirror / TOOL_ENDINGS).write_bytes(b"".join(ending.encode() + b" " + image + b"\n"
                                                         for image, ending in endings.items()))
            done = subprocess.run(["wine", "cmd", "/c", windows_path(tools / "nightly.cmd")],
                                  cwd=mirror, stdin=subprocess.DEVNULL, capture_output=True,
                                  env=program.clean_environment(), timeout=NIGHTLY_TIMEOUT)
            logs = sorted((tools / "logs").iterdir()) if (tools / "logs").is_dir() else []
            self.assertEqual(len(logs), 1, f"nightly.cmd should write one log, wrote {logs}")
            return done, mirror, logs[0].name, logs[0].read_bytes()
