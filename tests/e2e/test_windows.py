"""The Windows build, downloader.exe, under Wine: what only Windows does, and
the Linux build's cases whose expected results differ there.

These cases run with run.py --wine; wine_suites.py says which cases of the
other modules run beside them. Names tell the three kinds of difference
apart: "wine" marks a case where Wine behaves unlike Windows in a way the
program cannot help, "windows" one where Windows itself differs from Linux,
and "not_yet_on_windows" an expected failure, a place where the Windows
program still falls short of what the Linux build does.
"""

import pathlib
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest
from contextlib import nullcontext
from typing import Optional
from unittest import mock

import program
import test_proxies
from harness import LIST_ADDRESS, EndToEndCase, free_port, progress, tool_starts
from https_server import Reply, always
from test_copying import REFUSED, command, console, failure, list_of, name_of

# The system's message texts in the expected results, as Wine words them.
# Windows words them otherwise, which the program cannot help:
#   2     "The system cannot find the file specified."
#   193   "%1 is not a valid Win32 application."
#   10061 "No connection could be made because the target machine actively refused it."
WINE_FILE_NOT_FOUND = b"File not found."
WINE_BAD_EXE_FORMAT = b"Bad EXE format for %1."
WINE_CONNECTION_REFUSED = "Connection refused."

ONE_IMAGE = Reply(body=b"team/app\n")
MISSING_TOOL = b"fork/exec ./crane.exe: "


class UnderWine(EndToEndCase):
    """A case that means nothing for the Linux build."""

    def setUp(self):
        super().setUp()
        if not program.launcher:
            self.fail("a case for the Windows build: run it with run.py --wine")


class TransportFailuresOnWindows(UnderWine):
    def test_each_failure_is_reported_with_its_cause_a_refusal_in_wines_wording(self):
        site = self.site
        serving = lambda **how: self.serve(always(ONE_IMAGE), **how)
        cases = {
            "name does not resolve": (site.list_host_unknown(),
                                      "dial tcp: lookup gitlab.com: no such host"),
            "nothing listening (wine's wording)": (
                nullcontext(), "dial tcp 127.0.0.1:443: connectex: " + WINE_CONNECTION_REFUSED),
            "self-signed certificate": (
                serving(certificate=site.self_signed),
                "tls: failed to verify certificate: x509: certificate signed by unknown authority"),
            "certificate for another name": (
                serving(certificate=site.other_name),
                "tls: failed to verify certificate: x509: certificate is valid for other.example,"
                " not gitlab.com"),
        }
        for name, (situation, cause) in cases.items():
            with self.subTest(name), situation:
                self.assertAborted(self.run_program(), f'Get "{LIST_ADDRESS}": {cause}')

    # Schannel hands the program no record of the bytes that failed the
    # handshake, so the HTTP answer in them goes unrecognised.
    @unittest.expectedFailure
    def test_plain_http_on_the_tls_port_not_yet_on_windows(self):
        with self.serve(always(ONE_IMAGE), plain=True):
            run = self.run_program()
        self.assertAborted(run, f'Get "{LIST_ADDRESS}": http: server gave HTTP response to HTTPS client')


class ProxyChoiceUnderWindows(UnderWine, test_proxies.ProxyChoice):
    """Windows compares variable names without regard to letter case, so
    HTTPS_PROXY and https_proxy are one variable there: the cases that give
    the two spellings different values do not apply."""

    TWO_SPELLINGS = {"HTTPS_PROXY before https_proxy", "an empty HTTPS_PROXY leaves https_proxy",
                     "NO_PROXY before no_proxy", "an empty NO_PROXY leaves no_proxy"}

    def check_choices(self, cases) -> None:
        super().check_choices({name: case for name, case in cases.items()
                               if name not in self.TWO_SPELLINGS})


class HttpProxiesUnderWine(UnderWine, test_proxies.HttpProxies):
    test_a_proxy_that_is_not_listening = None   # replaced by the case below

    def test_a_proxy_that_is_not_listening_in_wines_wording(self):
        port = free_port()
        with self.serve(always(ONE_IMAGE)) as server:
            run = self.run_program(extra_environment={"HTTPS_PROXY": f"http://127.0.0.1:{port}"})
        self.assertAborted(run, f'Get "{LIST_ADDRESS}": proxyconnect tcp: dial tcp 127.0.0.1:{port}:'
                                f' connectex: {WINE_CONNECTION_REFUSED}')
        self.assertEqual(server.requests, [])


class HttpsProxiesUnderWine(UnderWine, test_proxies.HttpsProxies):
    # The program judges the list server's certificate itself, but leaves the
    # proxy's to Schannel: Windows's Schannel refuses this one in words of its
    # own, Wine's takes it.
    test_a_proxy_certificate_for_another_name_fails_on_the_way_to_the_proxy = None
    test_a_proxy_certificate_for_another_name_not_yet_on_windows = unittest.expectedFailure(
        test_proxies.HttpsProxies.test_a_proxy_certificate_for_another_name_fails_on_the_way_to_the_proxy)


# Exit codes that only Windows gives, around the cases the Linux build shares.
WINDOWS_OUTCOMES = [
    (b"team/first:1", "0", None),
    (b"team/one:1", "1", b"exit status 1"),
    (b"team/largest-decimal:1", "65535", b"exit status 65535"),
    (b"team/smallest-hex:1", "65536", b"exit status 0x10000"),
    (b"team/access-violation:1", "0xc0000005", b"exit status 0xc0000005"),
    (b"team/all-ones:1", "0xffffffff", b"exit status 0xffffffff"),
    (b"--help", None, REFUSED),
    (b"team/last:1", "0", None),
]


class CopyFailuresOnWindows(UnderWine):
    def test_exit_codes_from_65536_up_are_shown_in_hex_and_the_run_goes_on(self):
        images = [image for image, _, _ in WINDOWS_OUTCOMES]
        endings = {image: ending for image, ending, _ in WINDOWS_OUTCOMES if ending is not None}
        started = [command(image) for image, ending, _ in WINDOWS_OUTCOMES if ending is not None]
        out, err, both = console(WINDOWS_OUTCOMES)
        for streams in (program.PIPES, program.FILES, program.ONE_FILE):
            with self.subTest(streams), self.serve(always(list_of(images))):
                run, starts = self.run_with_fake_tool(endings, streams=streams)
                if streams == program.ONE_FILE:
                    self.assertRun(run, stdout=both, stderr=b"", status=0)
                else:
                    self.assertRun(run, stdout=out, stderr=err, status=0)
                self.assertEqual([start.args for start in starts], started)

    def test_a_crashing_tool_ends_with_its_exception_code_wine_adds_its_debuggers_report(self):
        """Wine starts its debugger for a crashing program whatever the error
        mode, and the debugger writes a report to the console; Windows, with
        the error mode the tool inherits, writes nothing."""
        images = [b"team/crash:1", b"team/after:1"]
        with self.serve(always(list_of(images))):
            run, starts = self.run_with_fake_tool({b"team/crash:1": "crash"})
        self.assertStatus(run, 0)
        self.assertEqual([start.args for start in starts], [command(image) for image in images])
        reported = failure(b"team/crash:1", b"exit status 0xc0000005")
        self.assertIn(reported, run.stderr, run.report())
        # Everything after the failure line is the next image's.
        self.assertTrue(run.stderr.endswith(reported + b"crane err: team/after:1\n"), run.report())
        self.assertTrue(run.stdout.endswith(progress(b"team/after:1", b"after:1")
                                            + b"crane out: team/after:1\n"), run.report())


class MissingToolOnWindows(UnderWine):
    IMAGES = [b"team/one:1", b"team/two:2"]

    def test_every_image_fails_to_start_with_the_systems_message_in_wines_wording(self):
        with tempfile.TemporaryDirectory(prefix="downloader-e2e-elsewhere-") as name:
            cases = {
                "no crane.exe": ({}, MISSING_TOOL + WINE_FILE_NOT_FOUND),
                "crane.exe not a program": ({"files": {"crane.exe": b"not a program\n"}},
                                            MISSING_TOOL + WINE_BAD_EXE_FORMAT),
                "crane.exe only on PATH and next to the program": (
                    self.tools_elsewhere(pathlib.Path(name)), MISSING_TOOL + WINE_FILE_NOT_FOUND),
                # The file system decides, and nothing is started.
                "PATHEXT without .exe": ({"pathext": ".COM;.BAT"},
                                         b'exec: "./crane.exe": file does not exist'),
            }
            for case, (options, reason) in cases.items():
                options = dict(options)
                with self.subTest(case), self.serve(always(list_of(self.IMAGES))), \
                        pathext_set(options.pop("pathext", None)):
                    run, starts = self.run_with_fake_tool(tool=None, **options)
                    self.assertRun(run, stdout=b"".join(progress(image, name_of(image))
                                                        for image in self.IMAGES),
                                   stderr=b"".join(failure(image, reason) for image in self.IMAGES),
                                   status=0)
                    self.assertEqual(starts, [])

    def test_pathext_without_exe_still_starts_a_tool_that_is_there(self):
        with self.serve(always(list_of(self.IMAGES))), pathext_set(".COM;.BAT"):
            run, starts = self.run_with_fake_tool()
        out, err, _ = console([(image, "0", None) for image in self.IMAGES])
        self.assertRun(run, stdout=out, stderr=err, status=0)
        self.assertEqual([start.args for start in starts], [command(image) for image in self.IMAGES])
        self.assertTrue(all(b"PATHEXT=.COM;.BAT" in start.environment for start in starts))

    def tools_elsewhere(self, folder: pathlib.Path) -> dict:
        """Run options for a copy of the program with the fake tool beside it
        and another on the Windows PATH (which Wine builds with WINEPATH in
        front): either one, if started, would leave a record."""
        beside, on_path = folder / "bin", folder / "path"
        for where in (beside, on_path):
            where.mkdir()
            shutil.copyfile(self.fake_tool, where / "crane.exe")
        shutil.copyfile(self.site.program, beside / "downloader.exe")
        return {"program_path": beside / "downloader.exe",
                "extra_environment": {"WINEPATH": windows_path(on_path)}}


class BatchFilesOnWindows(UnderWine):
    """Windows runs a batch file through the command interpreter, which would
    read a list line by rules of its own; the program never starts one, also
    where PATHEXT makes the name as written look like another file's."""

    IMAGES = [b"team/app:1&echo injected>injected.txt"]
    BATCH = b"@echo ran>batch-ran.txt\r\n"

    def test_a_batch_file_is_never_started_however_pathext_spells_its_name(self):
        for pathext in (".BAT", ".cmd", ".BAT/.", ".BAT\\.", ".cmd/.", ".bat/x/.."):
            path = b"./crane.exe" + pathext.lower().encode()
            reason = (b'exec: "' + path + b'": batch files are not started, since the command'
                      b" interpreter would read their arguments by its own rules")
            with self.subTest(pathext), self.serve(always(list_of(self.IMAGES))), pathext_set(pathext):
                run = self.run_program(tool=None, kept=("batch-ran.txt", "injected.txt"),
                                       files={"crane.exe.bat": self.BATCH, "crane.exe.cmd": self.BATCH})
                self.assertRun(run, stdout=b"".join(progress(image, name_of(image)) for image in self.IMAGES),
                               stderr=b"".join(failure(image, reason) for image in self.IMAGES),
                               status=0)
                self.assertEqual(run.files, {})


def pathext_set(value: Optional[str]):
    """The program started with PATHEXT set to `value` (None: as it is).
    Wine takes PATHEXT from its registry whatever the environment it is
    started with says, so a command shell in front sets it, as on Windows."""
    if value is None:
        return nullcontext()
    return mock.patch.object(program, "launcher", [*program.launcher, "cmd", "/c", "set",
                                                   f"PATHEXT={value}&&"])


def windows_path(path: pathlib.Path) -> str:
    """The path as a Windows program sees it: Wine shows the root as drive Z."""
    return "Z:" + str(path).replace("/", "\\")


class ToolSurroundingsOnWindows(UnderWine):
    MARK = {"DOWNLOADER_E2E_MARK": "a value with blanks=and an equals sign"}

    def test_tool_gets_the_programs_environment_and_empty_input(self):
        images = [b"team/one:1", b"team/two:2"]
        with self.serve(always(list_of(images))):
            run, starts = self.run_with_fake_tool(extra_environment=self.MARK,
                                                  stdin=b"team/not-for-the-tool\n")
        out, err, _ = console([(image, "0", None) for image in images])
        self.assertRun(run, stdout=out, stderr=err, status=0)
        # What Wine gives a program started with the same environment: the
        # program hands all of it on and adds nothing, as SystemRoot is
        # there. (The order is not compared: in a program started by another
        # Windows program, Wine puts its own entries back at the end.)
        expected = sorted(self.environment_seen_directly())
        self.assertIn(b"DOWNLOADER_E2E_MARK=" + self.MARK["DOWNLOADER_E2E_MARK"].encode(), expected)
        self.assertEqual(len(starts), len(images))
        for start in starts:
            with self.subTest(start.args[2]):
                self.assertEqual(sorted(start.environment), expected)
                self.assertEqual(start.stdin, b"")

    def environment_seen_directly(self) -> list[bytes]:
        with tempfile.TemporaryDirectory(prefix="downloader-e2e-direct-") as folder:
            subprocess.run([*program.launcher, str(self.fake_tool), "copy", "direct"], cwd=folder,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                           env=program.clean_environment(self.MARK), check=True)
            record = (pathlib.Path(folder) / "fake-crane-record.txt").read_bytes()
        (start,) = tool_starts(record)
        return start.environment


class CommandLinesOnWindows(UnderWine):
    def test_each_argument_is_quoted_only_as_far_as_needed(self):
        # (source reference, the tool's whole command line), as the system gives it
        prefix = "192.168.10.10:32362/korel/"
        cases = [
            (b"team/app:1.2", f"./crane.exe copy team/app:1.2 {prefix}app:1.2 --insecure"),
            (b"team/my app:1.2",
             f'./crane.exe copy "team/my app:1.2" "{prefix}my app:1.2" --insecure'),
            (b'x\\"y', f'./crane.exe copy x\\\\\\"y {prefix}x\\\\\\"y --insecure'),
            (b"C:\\my dir\\", f'./crane.exe copy "C:\\my dir\\\\" "{prefix}C:\\my dir\\\\" --insecure'),
        ]
        images = [image for image, _ in cases]
        with self.serve(always(list_of(images))):
            run, starts = self.run_with_fake_tool()
        out, err, _ = console([(image, "0", None) for image in images])
        self.assertRun(run, stdout=out, stderr=err, status=0)
        self.assertEqual([start.command_line for start in starts],
                         [line.encode() for _, line in cases])
        # And the tool reads back every argument as the program meant it.
        self.assertEqual([start.args for start in starts], [command(image) for image in images])


class OddParentsOnWindows(UnderWine):
    """A parent may hand the program any value as a standard handle: Windows
    passes them on unchecked (tests/e2e/odd_parent.c is such a parent). One
    that names no stream counts as absent from the start: its lines are
    dropped, the tool gets no handle for it, and the run goes on."""

    IMAGES = [b"team/one:1", b"team/bad:2", b"team/three:3"]
    ENDINGS = {b"team/bad:2": "1"}

    def test_standard_handles_that_name_no_stream_count_as_absent(self):
        out, err, both = console([(image, self.ENDINGS.get(image, "0"),
                                   b"exit status 1" if image in self.ENDINGS else None)
                                  for image in self.IMAGES])
        # What the parent hands over (IN, OUT, ERR as odd_parent.c takes
        # them), what its own output and error then hold, and what the
        # tool's three standard handles lead to.
        cases = {
            "output names nothing": (("own", "nothing", "own"), b"", err, ["char", "none", "pipe"]),
            "error names nothing": (("own", "own", "nothing"), out, b"", ["char", "pipe", "none"]),
            "both name nothing": (("own", "nothing", "nothing"), b"", b"", ["char", "none", "none"]),
            # A value that names nothing at the start, but the program's own
            # next handle soon after (its list connection, for one).
            "output is the value of the next handle": (("own", "next", "own"), b"", err,
                                                       ["char", "none", "pipe"]),
            "output is an event": (("own", "event", "own"), b"", err, ["char", "none", "pipe"]),
            # Wine's GetFileType calls a section a disk file.
            "output is a section": (("own", "section", "own"), b"", err, ["char", "none", "pipe"]),
            "error is a folder": (("own", "own", "folder"), out, b"", ["char", "pipe", "none"]),
            "input names nothing": (("nothing", "own", "own"), out, err, ["char", "pipe", "pipe"]),
            # Still streams: kept, and given to the tool.
            "output's reader is gone": (("own", "deaf", "own"), b"", err, ["char", "pipe", "pipe"]),
            "error is output's own handle": (("own", "own", "same"), both, b"", ["char", "pipe", "pipe"]),
        }
        for case, (handed, stdout, stderr, tool_handles) in cases.items():
            with self.subTest(case), self.serve(always(list_of(self.IMAGES))), \
                    started_by_odd_parent(*handed):
                run, starts = self.run_with_fake_tool(self.ENDINGS)
                self.assertRun(run, stdout=stdout, stderr=stderr, status=0)
                self.assertEqual([start.args for start in starts],
                                 [command(image) for image in self.IMAGES])
                self.assertEqual([start.handles for start in starts],
                                 [tool_handles] * len(self.IMAGES))
                self.assertTrue(all(start.stdin == b"" for start in starts))


def started_by_odd_parent(stdin: str, stdout: str, stderr: str):
    """The program started by odd_parent.c, which hands it the standard
    handles named (own, none, nothing, event, section, deaf, folder, next,
    same)."""
    if program.odd_parent is None:
        raise AssertionError("no odd parent: give run.py --odd-parent")
    return mock.patch.object(program, "launcher",
                             [*program.launcher, str(program.odd_parent), stdin, stdout, stderr])


# Control sequences of the terminal: the console draws with them.
TERMINAL_CONTROL = re.compile(rb"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\r")


class ConsoleOnATerminal(UnderWine):
    """Under Wine a program has a console only when it is started from a
    terminal; there the lines go out through the console, which Wine shows
    on the terminal in its character set, UTF-8 here."""

    IMAGES = ["team/café:1", "チーム/画像:1"]

    def test_characters_reach_the_terminal_intact_and_invalid_bytes_as_replacement(self):
        if shutil.which("script") is None:
            self.skipTest("no `script` command here to give the program a terminal")
        # A byte that is not UTF-8 shows as U+FFFD only when the program
        # wrote to a console: a byte stream would reach the terminal as is.
        body = "".join(image + "\n" for image in self.IMAGES).encode() + b"team/caf\xe9:1\n"
        with self.serve(always(Reply(body=body))):
            shown = self.run_in_terminal()
        expected = "".join(progress(image.encode(), name_of(image.encode())).decode()
                           for image in [*self.IMAGES, "team/caf\ufffd:1"])
        self.assertEqual(shown, expected)

    def run_in_terminal(self) -> str:
        """What the terminal received from the program, its control sequences
        and carriage returns left out."""
        with tempfile.TemporaryDirectory(prefix="downloader-e2e-terminal-") as folder:
            shutil.copyfile(program.silent_program, pathlib.Path(folder) / "crane.exe")
            words = " ".join(shlex.quote(word) for word in [*program.launcher, str(self.site.program)])
            done = subprocess.run(["script", "--quiet", "--return", "--command", words, "/dev/null"],
                                  cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                                  env=program.clean_environment({"LC_ALL": "C.UTF-8"}))
        self.assertEqual(done.returncode, 0, done)
        return TERMINAL_CONTROL.sub(b"", done.stdout).decode("utf-8")
