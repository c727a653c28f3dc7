"""Copying each image with ./crane.exe: what the tool is given, where its
output lands among the program's lines, and how failed copies are reported.

The tool is the fake of tests/fake_tool: it records each start, writes
"crane out: SOURCE" to standard output and "crane err: SOURCE" to standard
error, and ends as the case asks.
"""

import os
import pathlib
import shutil
import signal
import tempfile
import time
from typing import Optional

import program
from harness import DESTINATION_PREFIX, EndToEndCase, progress
from https_server import Reply, always

REFUSED = b'refused: a reference beginning with "-" would be read as an option'


def name_of(image: bytes) -> bytes:
    return image.rsplit(b"/", 1)[-1]


def command(image: bytes) -> list[bytes]:
    """The tool's whole argument list for an image, argument 0 included."""
    return [b"./crane.exe", b"copy", image, DESTINATION_PREFIX + name_of(image), b"--insecure"]


def list_of(images: list[bytes]) -> Reply:
    return Reply(body=b"".join(image + b"\n" for image in images))


def failure(image: bytes, reason: bytes) -> bytes:
    return b"Failed to export " + image + b": " + reason + b"\n"


# An image, how the fake tool ends for it (None: the tool must not be
# started), and the reason of its failure line (None: no failure line).
Outcome = tuple[bytes, Optional[str], Optional[bytes]]

OUTCOMES: list[Outcome] = [
    (b"team/first:1", "0", None),
    (b"team/one:1", "1", b"exit status 1"),
    (b"team/max:1", "255", b"exit status 255"),
    (b"team/killed:1", "signal:9", b"signal: killed"),
    (b"--help", None, REFUSED),
    (b"-team/dash:1", None, REFUSED),
    (b"team/last:1", "0", None),
]


def console(outcomes: list[Outcome]) -> tuple[bytes, bytes, bytes]:
    """Standard output, standard error, and both in one file, in time order."""
    out, err, both = b"", b"", b""
    for image, ending, reason in outcomes:
        lines = [(1, progress(image, name_of(image)))]
        if ending is not None:
            lines += [(1, b"crane out: " + image + b"\n"), (2, b"crane err: " + image + b"\n")]
        if reason is not None:
            lines.append((2, failure(image, reason)))
        for stream, line in lines:
            out, err = (out + line, err) if stream == 1 else (out, err + line)
            both += line
    return out, err, both


class ToolArguments(EndToEndCase):
    def test_each_image_is_copied_once_in_list_order_with_its_arguments_unchanged(self):
        images = [
            b"team/app:1.2",
            b"team/my app:1",                   # a blank inside: still one argument
            b"team/tab\there:1",
            b"team/'single' \"double\":1",
            b"team/back\\slash\\:1",
            b"team/$(touch injected);*:1",      # nothing a shell would act on
            b"team/-dash:1",                    # a "-" after the start is no option
        ]
        with self.serve(always(list_of(images))):
            run, starts = self.run_with_fake_tool(kept=("injected",))
        out, err, _ = console([(image, "0", None) for image in images])
        self.assertRun(run, stdout=out, stderr=err, status=0)
        self.assertEqual([start.args for start in starts], [command(image) for image in images])
        self.assertNotIn("injected", run.files)


class LongCopies(EndToEndCase):
    def test_a_copy_that_takes_35_seconds_succeeds_and_the_next_image_follows(self):
        # The program waits for the tool as long as it runs.
        images = [b"team/slow:1", b"team/next:2"]
        with self.serve(always(list_of(images))):
            began = time.monotonic()
            run, starts = self.run_with_fake_tool({images[0]: "sleep:35"}, timeout=90)
            took = time.monotonic() - began
        out, err, _ = console([(image, "0", None) for image in images])
        self.assertRun(run, stdout=out, stderr=err, status=0)
        self.assertEqual([start.args for start in starts], [command(image) for image in images])
        # The tool did take its time: the case is not passed by a quick copy.
        self.assertGreaterEqual(took, 35, f"the run took {took:.1f} seconds")


class FailedCopies(EndToEndCase):
    def test_failures_are_reported_after_the_tools_output_and_the_run_goes_on(self):
        images = [image for image, _, _ in OUTCOMES]
        endings = {image: ending for image, ending, _ in OUTCOMES if ending is not None}
        started = [command(image) for image, ending, _ in OUTCOMES if ending is not None]
        out, err, both = console(OUTCOMES)
        # Pipes show each stream's order; files show that nothing waits in a
        # buffer of the program; one file shows how the two streams interleave.
        for streams in (program.PIPES, program.FILES, program.ONE_FILE):
            with self.subTest(streams), self.serve(always(list_of(images))):
                run, starts = self.run_with_fake_tool(endings, streams=streams)
                if streams == program.ONE_FILE:
                    self.assertRun(run, stdout=both, stderr=b"", status=0)
                else:
                    self.assertRun(run, stdout=out, stderr=err, status=0)
                self.assertEqual([start.args for start in starts], started)


class MissingTool(EndToEndCase):
    IMAGES = [b"team/one:1", b"team/two:2", b"team/three:3"]

    def test_every_image_fails_to_start_and_the_run_goes_to_the_end(self):
        with tempfile.TemporaryDirectory(prefix="downloader-e2e-elsewhere-") as name:
            elsewhere = self.tools_elsewhere(pathlib.Path(name))
            cases = {
                "no crane.exe": ({}, b"no such file or directory"),
                "crane.exe not executable": ({"files": {"crane.exe": program.SILENT_TOOL}},
                                             b"permission denied"),
                "crane.exe only on PATH and next to the program": (elsewhere,
                                                                   b"no such file or directory"),
            }
            every_progress_line = b"".join(progress(image, name_of(image)) for image in self.IMAGES)
            for case, (options, message) in cases.items():
                reason = b"fork/exec ./crane.exe: " + message
                failures = b"".join(failure(image, reason) for image in self.IMAGES)
                with self.subTest(case), self.serve(always(list_of(self.IMAGES))):
                    run, starts = self.run_with_fake_tool(tool=None, **options)
                    self.assertRun(run, stdout=every_progress_line, stderr=failures, status=0)
                    self.assertEqual(starts, [])

    def tools_elsewhere(self, folder: pathlib.Path) -> dict:
        """Run options for a copy of the program with the fake tool beside it
        and another on PATH: either one, if started, would leave a record."""
        beside, on_path = folder / "bin", folder / "path"
        for where in (beside, on_path):
            where.mkdir()
            shutil.copyfile(self.fake_tool, where / "crane.exe")
            (where / "crane.exe").chmod(0o755)
        shutil.copy2(self.site.program, beside / "downloader")
        path = os.pathsep.join([str(on_path), str(beside), os.environ.get("PATH", "")])
        return {"program_path": beside / "downloader", "extra_environment": {"PATH": path}}


class ToolSurroundings(EndToEndCase):
    MARK = {"DOWNLOADER_E2E_MARK": "a value with blanks=and an equals sign"}

    def test_tool_gets_the_environment_empty_input_default_sigpipe_and_three_descriptors(self):
        images = [b"team/one:1", b"team/two:2"]
        environment = sorted(os.fsencode(f"{name}={value}")
                             for name, value in program.clean_environment(self.MARK).items())
        # The program gets data on its standard input and one more open
        # descriptor; neither may reach the tool.
        with open(os.devnull, "rb") as extra, self.serve(always(list_of(images))):
            run, starts = self.run_with_fake_tool(
                extra_environment=self.MARK, stdin=b"team/not-for-the-tool\n",
                pass_fds=(extra.fileno(),))
        out, err, _ = console([(image, "0", None) for image in images])
        self.assertRun(run, stdout=out, stderr=err, status=0)
        self.assertEqual(len(starts), len(images))
        sigpipe = 1 << (signal.SIGPIPE - 1)
        for start in starts:
            with self.subTest(start.args[2]):
                self.assertIn(b"DOWNLOADER_E2E_MARK=" + self.MARK["DOWNLOADER_E2E_MARK"].encode(),
                              start.environment)
                self.assertEqual(sorted(start.environment), environment)
                self.assertEqual(start.stdin, b"")
                self.assertEqual(start.descriptors, ["0", "1", "2"])
                self.assertIsNotNone(start.ignored_signals)
                self.assertFalse(start.ignored_signals & sigpipe, "SIGPIPE is ignored in the tool")
