"""Faults from outside: a list server that breaks off, crawls or sends gzip
bombs, a copy tool that crashes, floods its output, leaves a child behind
or reads its input, standard streams that lead nowhere, and list lines made
to confuse. In every run each valid
line is copied exactly once, in list order, and nothing else is: the fake
copy tool's record shows every start.
"""

import contextlib
import gzip
import os
import pathlib
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import peak_memory
import program
from harness import DESTINATION_PREFIX, LIST_ADDRESS, TOOL_RECORD, EndToEndCase, progress, tool_starts
from raw_server import Answer, Connection, RawServer, chunk, gzip_of_repeats, header

GOOD = [b"team/one:1", b"team/two:2"]
GOOD_LIST = b"".join(image + b"\n" for image in GOOD)
# A body without a length whose last line, "team/app:1" of "team/app:1.2",
# is cut short by the end of the connection.
CUT_LIST = header(None, "Connection: close") + GOOD_LIST + b"team/app:1"
MIB = 1 << 20
# How far the peak memory of a run over a huge or hostile list may lie above
# that of a run over a list of a few lines.
MEMORY_MARGIN_KIB = 4096


def name_of(image: bytes) -> bytes:
    return image.rsplit(b"/", 1)[-1]


def copied(images: list[bytes]) -> tuple[bytes, bytes]:
    """Standard output and error of a run where the fake tool copied these
    images: each progress line, then what the tool writes."""
    out = b"".join(progress(image, name_of(image)) + b"crane out: " + image + b"\n" for image in images)
    err = b"".join(b"crane err: " + image + b"\n" for image in images)
    return out, err


class FaultCase(EndToEndCase):
    def raw_server(self, answer) -> RawServer:
        return RawServer(self.site.list_host, answer)

    def measured_run(self, answer: Answer, **options):
        """A run with the fake tool against `answer`, and its peak memory in KiB."""
        with self.raw_server(answer), peak_memory.measured() as peak:
            run, starts = self.run_with_fake_tool(**options)
            return run, starts, peak()

    def assertCopied(self, starts, images: list[bytes]) -> None:
        """The tool was started once for each image, in order, and for nothing else."""
        self.assertEqual([start.args[2] for start in starts], images)

    def assertWholeList(self, run, starts, images: list[bytes]) -> None:
        out, err = copied(images)
        self.assertRun(run, stdout=out, stderr=err, status=0)
        self.assertCopied(starts, images)

    def assertStoppedAfter(self, run, starts, images: list[bytes], message: str) -> None:
        """These images were copied, then the run ended with the abort report."""
        out, err = copied(images)
        self.assertStdout(run, out)
        report = err + b"panic: " + message.encode() + b"\n\n"
        if not run.stderr.startswith(report) or not run.stderr[len(report):].strip():
            self.fail(f"stderr should begin {program.shown(report)} and go on with a trace\n{run.report()}")
        self.assertStatus(run, 2)
        self.assertCopied(starts, images)

    def assertCutOff(self, run, starts) -> None:
        """CUT_LIST was taken as cut: its complete lines were copied, not the
        cut one, and the run ended with the abort report."""
        out, err = copied(GOOD)
        self.assertStdout(run, out)
        self.assertTrue(run.stderr.startswith(err + b"panic: failed to read list: "), run.report())
        self.assertStatus(run, 2)
        self.assertCopied(starts, GOOD)


def send_then(data: bytes, ending: str) -> Answer:
    """An answer that sends `data` and ends the connection: "close" with TLS
    close_notify, "reset" with a TCP reset, "fin" with a TCP close alone."""
    def answer(connection: Connection) -> None:
        connection.send(data)
        if ending == "close":
            connection.close_cleanly()
        elif ending == "reset":
            # A reset throws away what the peer has not read yet: give the
            # program time to take the data in, so that the break comes after it.
            time.sleep(0.5)
            connection.reset()
        else:
            connection.tls.shutdown(socket.SHUT_RDWR)
            connection.tls.close()
    return answer


def list_answer(images: list[bytes]) -> Answer:
    body = b"".join(image + b"\n" for image in images)
    return send_then(header(len(body)) + body, "close")


class ServerBreaksOff(FaultCase):
    """Before the body, the request fails. In the body, the complete lines
    before the break are copied, the line it cut is not, and the run ends
    with the abort report."""

    CUT = GOOD_LIST + b"team/thr"

    def test_closing_in_the_header_fails_the_request(self):
        with self.raw_server(send_then(b"HTTP/1.1 200 OK\r\nContent-Le", "close")):
            run, starts = self.run_with_fake_tool()
        self.assertAborted(run, f'Get "{LIST_ADDRESS}": the server closed the connection without an answer')
        self.assertCopied(starts, [])

    def test_breaks_in_the_body_end_the_run_after_the_complete_lines(self):
        cases = {
            "connection reset, no length": (
                send_then(header(None, "Connection: close") + self.CUT, "reset"),
                "Recv failure: Connection reset by peer"),
            "closed inside a chunk": (
                send_then(header(None, "Transfer-Encoding: chunked") + chunk(GOOD_LIST) + b"1a\r\nteam/thr",
                          "close"),
                "transfer closed with outstanding read data remaining"),
            "body shorter than its Content-Length": (
                send_then(header(100) + self.CUT, "close"),
                f"end of response with {100 - len(self.CUT)} bytes missing"),
        }
        for name, (answer, cause) in cases.items():
            with self.subTest(name), self.raw_server(answer):
                run, starts = self.run_with_fake_tool()
                self.assertStoppedAfter(run, starts, GOOD, f"failed to read list: {cause}")

    def test_a_close_with_tls_close_notify_ends_a_body_without_length(self):
        # The server's close is the end of such a body: its last line is whole.
        images = GOOD + [b"team/last:3"]
        with self.raw_server(send_then(header(None, "Connection: close") + GOOD_LIST + b"team/last:3", "close")):
            run, starts = self.run_with_fake_tool()
        self.assertWholeList(run, starts, images)

    def test_a_close_without_tls_close_notify_cuts_a_body_without_length(self):
        # A TCP close that TLS did not announce may come from anyone on the
        # way: such a body is cut off, and its last line may be a reference
        # cut short ("team/app:1" of "team/app:1.2"), which must not be copied.
        with self.raw_server(send_then(CUT_LIST, "fin")):
            run, starts = self.run_with_fake_tool()
        self.assertCutOff(run, starts)


class CorruptGzip(FaultCase):
    def test_a_gzip_fault_ends_the_run_after_the_lines_decoded_before_it(self):
        good = gzip.compress(GOOD_LIST)
        bad_check = good[:-8] + bytes([good[-8] ^ 1]) + good[-7:]
        not_deflate = good[:10] + b"\xff" * 16
        cases = {
            "bad check value": (bad_check, GOOD, "gzip: incorrect data check"),
            "bytes after the member that are not gzip": (good + b"team/not-gzip\n", GOOD,
                                                        "gzip: incorrect header check"),
            "not deflate data": (not_deflate, [], "gzip: invalid block type"),
            "cut inside the member": (good[:-5], GOOD, "gzip: unexpected end of data"),
        }
        for name, (body, images, cause) in cases.items():
            answer = send_then(header(len(body), "Content-Encoding: gzip") + body, "close")
            with self.subTest(name), self.raw_server(answer):
                run, starts = self.run_with_fake_tool()
                self.assertStoppedAfter(run, starts, images, f"failed to read list: {cause}")


class SlowServer(FaultCase):
    def test_one_byte_a_second_still_gives_the_whole_list(self):
        body = b"a/b\nc/d\n"

        def answer(connection: Connection) -> None:
            connection.send(header(len(body)))
            connection.send_slowly(body, 1.0)
            connection.close_cleanly()

        started = time.monotonic()
        with self.raw_server(answer):
            run, starts = self.run_with_fake_tool()
        elapsed = time.monotonic() - started
        self.assertWholeList(run, starts, [b"a/b", b"c/d"])
        self.assertGreaterEqual(elapsed, len(body) - 1, "the body came faster than one byte a second")


def streamed_gzip(pieces, sent: list) -> Answer:
    """Sends a gzip body of no announced length piece by piece, as `pieces()`
    makes it; notes in `sent` how much went out and whether the program
    closed its end first."""
    def answer(connection: Connection) -> None:
        connection.send(header(None, "Connection: close", "Content-Encoding: gzip"))
        if connection.send_all(pieces()):
            connection.close_cleanly()
        sent.append((connection.sent, connection.peer_went_away))
    return answer


class GzipBombs(FaultCase):
    """About a megabyte per gigabyte it inflates to: memory stays that of a
    list of two lines, and the run ends as the list's lines say."""

    GIB_OF_BLANK_LINES = 2

    def small_list_peak(self) -> int:
        body = gzip.compress(GOOD_LIST)
        run, starts, peak_kib = self.measured_run(send_then(header(len(body), "Content-Encoding: gzip") + body,
                                                            "close"))
        self.assertWholeList(run, starts, GOOD)
        return peak_kib

    def test_gigabytes_of_blank_lines_are_read_to_the_end(self):
        last = b"team/after-the-bomb:1"
        sent = []
        bomb = streamed_gzip(lambda: gzip_of_repeats(b"\n" * MIB, self.GIB_OF_BLANK_LINES * 1024, last + b"\n"),
                             sent)
        started = time.monotonic()
        run, starts, peak_kib = self.measured_run(bomb, timeout=600)
        elapsed = time.monotonic() - started
        self.assertWholeList(run, starts, [last])
        small_kib = self.small_list_peak()
        self.assertLessEqual(peak_kib, small_kib + MEMORY_MARGIN_KIB,
                             f"peak memory {peak_kib} KiB, with a small list {small_kib} KiB")
        # What it costs, for the log.
        print(f"\n  {self.GIB_OF_BLANK_LINES} GiB of blank lines from {sent[0][0]} bytes:"
              f" {elapsed:.1f} s, at most {peak_kib} KiB (a small list: {small_kib} KiB)", end=" ")

    def test_one_endless_line_ends_the_run_at_the_line_limit(self):
        sent = []
        bomb = streamed_gzip(lambda: gzip_of_repeats(b"x" * MIB, 1024), sent)
        run, starts, peak_kib = self.measured_run(bomb)
        self.assertStoppedAfter(run, starts, [], "failed to read list: line too long")
        small_kib = self.small_list_peak()
        self.assertLessEqual(peak_kib, small_kib + MEMORY_MARGIN_KIB,
                             f"peak memory {peak_kib} KiB, with a small list {small_kib} KiB")
        self.assertTrue(sent[0][1], "the program read the whole endless line")


class MemoryBound(FaultCase):
    """Memory does not grow with the list: a run over more than 200 MB of
    white-space lines and a few references peaks within a few megabytes of a
    run over a 1 KB list with the same references."""

    IMAGES = [b"team/first:1", b"team/middle:2", b"team/last:3"]
    # About a mebibyte of the white space a list may hold between its lines.
    BLANKS = (b"\n" * 2000 + b"    \t  \r\n" * 2000 + b"\xc2\xa0\xe3\x80\x80 \n" * 1000) * 33

    def list_pieces(self, blank_pieces: int):
        """The images spread over `blank_pieces` pieces of white space."""
        half = blank_pieces // 2
        return ([self.IMAGES[0] + b"\n"] + [self.BLANKS] * half + [self.IMAGES[1] + b"\n"]
                + [self.BLANKS] * (blank_pieces - half) + [b"  " + self.IMAGES[2] + b"\r\n"])

    def peak_of_run(self, pieces: list[bytes]) -> int:
        length = sum(len(piece) for piece in pieces)

        def answer(connection: Connection) -> None:
            if connection.send(header(length)) and connection.send_all(pieces):
                connection.close_cleanly()

        run, starts, peak_kib = self.measured_run(answer, timeout=300)
        self.assertWholeList(run, starts, self.IMAGES)
        return peak_kib

    def test_a_list_of_200_megabytes_needs_no_more_memory_than_one_of_1_kilobyte(self):
        small = [b"\n" * 300, self.IMAGES[0] + b"\n", b" \t\n" * 150, self.IMAGES[1] + b"\n",
                 b"\r\n" * 100, b"  " + self.IMAGES[2] + b"\r\n"]
        large = self.list_pieces(200 * 1000 * 1000 // len(self.BLANKS) + 1)
        self.assertLessEqual(sum(map(len, small)), 1024)
        self.assertGreaterEqual(sum(map(len, large)), 200 * 1000 * 1000)
        small_kib, large_kib = self.peak_of_run(small), self.peak_of_run(large)
        self.assertLessEqual(large_kib, small_kib + MEMORY_MARGIN_KIB,
                             f"peak memory over 200 MB: {large_kib} KiB, over 1 KB: {small_kib} KiB")


def wrapped_tool(fake_tool: pathlib.Path, before: str) -> bytes:
    """A copy tool that runs the shell commands `before`, then becomes the
    fake tool with the same arguments, argument 0 included."""
    return f'#!/bin/bash\n{before}\nexec -a "$0" {fake_tool} "$@"\n'.encode()


class ToolFaults(FaultCase):
    IMAGES = [b"team/one:1", b"team/odd:2", b"team/three:3"]

    def test_a_crashing_tool_fails_its_copy_and_the_run_goes_on(self):
        with self.raw_server(list_answer(self.IMAGES)):
            run, starts = self.run_with_fake_tool({b"team/odd:2": "crash"})
        out, err = copied(self.IMAGES)
        err = err.replace(b"crane err: team/odd:2\n",
                          b"crane err: team/odd:2\nFailed to export team/odd:2: signal: segmentation fault\n")
        self.assertRun(run, stdout=out, stderr=err, status=0)
        self.assertCopied(starts, self.IMAGES)

    def test_100_megabytes_of_tool_output_arrive_whole(self):
        # The tool writes to the program's own standard output, with no pipe
        # of the program's in between that could fill up.
        line = b"flood 0123456789abcdefghijklmnopqrstuvwxyz\n"
        size = 100 * 1000 * 1000
        flood = (line * (size // len(line) + 1))[:size]
        tool = wrapped_tool(self.fake_tool, f'[ "$2" = team/odd:2 ] && yes "{line.decode().strip()}" | head -c {size}')
        with self.raw_server(list_answer(self.IMAGES)):
            run, starts = self.run_with_fake_tool(tool=tool, timeout=120)
        out, err = copied(self.IMAGES)
        out = out.replace(b"crane out: team/odd:2\n", flood + b"crane out: team/odd:2\n")
        self.assertEqual(len(run.stdout), len(out), "bytes were lost or added")
        self.assertRun(run, stdout=out, stderr=err, status=0)
        self.assertCopied(starts, self.IMAGES)

    def test_a_child_the_tool_leaves_running_does_not_hold_the_run_up(self):
        # The program waits for the tool alone. Its child keeps running, and
        # keeps the program's output files open, after the program has ended.
        tool = wrapped_tool(self.fake_tool, 'if [ "$2" = team/odd:2 ]; then sleep 60 & echo $! > grandchild; fi')
        with self.raw_server(list_answer(self.IMAGES)):
            started = time.monotonic()
            run, starts = self.run_with_fake_tool(tool=tool, streams=program.FILES, kept=("grandchild",))
            elapsed = time.monotonic() - started
        grandchild = int(run.files["grandchild"])
        try:
            os.kill(grandchild, 0)
        except ProcessLookupError:
            self.fail("the tool's child did not outlive the run")
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.kill(grandchild, signal.SIGKILL)
        self.assertWholeList(run, starts, self.IMAGES)
        self.assertLess(elapsed, 30, "the run waited for the tool's child")

    def test_a_tool_reading_its_input_gets_its_end_at_once(self):
        # The program's own input is a pipe that never ends; the tool reads
        # the null device instead, to its end, and the run goes on.
        with tempfile.TemporaryDirectory(prefix="downloader-e2e-") as name, self.raw_server(
                list_answer(self.IMAGES)):
            folder = pathlib.Path(name)
            program.install_tool(folder, self.fake_tool)
            never_ends, held_open = os.pipe()
            try:
                done = subprocess.run([str(self.site.program)], cwd=folder, stdin=never_ends, capture_output=True,
                                      env=program.clean_environment(), timeout=30)
            finally:
                os.close(never_ends)
                os.close(held_open)
            starts = tool_starts((folder / TOOL_RECORD).read_bytes())
        self.assertWholeList(program.Run(done.stdout, done.stderr, done.returncode), starts, self.IMAGES)
        self.assertEqual([start.stdin for start in starts], [b""] * len(self.IMAGES))


class StreamsLeadingNowhere(FaultCase):
    """Standard output whose reader has gone, standard error not open at
    all: the run goes on to the end of the list, and every copy runs."""

    IMAGES = ToolFaults.IMAGES

    def test_a_reader_of_standard_output_that_has_gone(self):
        # As in `downloader | head -n 1` once head has its line: every write
        # to standard output fails, from the first progress line on. The
        # tool writes there too, and dies of SIGPIPE as any program would.
        with self.raw_server(list_answer(self.IMAGES)):
            run, starts = self.run_with_fake_tool(streams=program.READER_GONE)
        err = b"".join(b"Failed to export " + image + b": signal: broken pipe\n" for image in self.IMAGES)
        self.assertRun(run, stdout=b"", stderr=err, status=0)
        self.assertCopied(starts, self.IMAGES)

    def test_standard_error_closed(self):
        # As with `downloader 2>&-`: a descriptor that the program opens could
        # take number 2 and get its failure lines, and one that the tool
        # opens the tool's standard error. Both must be the null device
        # while the tool runs, the program's as the tool sees it.
        with self.raw_server(list_answer(self.IMAGES)):
            run, starts = self.run_with_fake_tool({b"team/odd:2": "1"}, streams=program.STDERR_CLOSED)
        out, _ = copied(self.IMAGES)
        self.assertRun(run, stdout=out, stderr=b"", status=0)
        self.assertCopied(starts, self.IMAGES)
        self.assertEqual([(start.parent_standard_error, start.standard_error) for start in starts],
                         [(b"/dev/null", b"/dev/null")] * len(self.IMAGES))


REFUSED = b'refused: a reference beginning with "-" would be read as an option'
ZERO_BYTE = b"fork/exec ./crane.exe: invalid argument"


class HostileLines(FaultCase):
    # Each list line, the source reference it gives, and why the tool is
    # not started for it (None: it is started, with the reference unchanged).
    LINES = [
        (b"team/nul\x00byte:1", b"team/nul\x00byte:1", ZERO_BYTE),
        (b"team/ctl\x01\x1b[31mred\x1b[0m\x7f:1", b"team/ctl\x01\x1b[31mred\x1b[0m\x7f:1", None),
        (b"\x0b\x0cteam/vt-ff:1\x0b", b"team/vt-ff:1", None),
        (b"team/cr\rinside:1", b"team/cr\rinside:1", None),
        (b"team/caf\xe9:1", b"team/caf\xe9:1", None),
        (b"\xff\xfe/not-utf8:1", b"\xff\xfe/not-utf8:1", None),
        (b"team/\xed\xa0\x80surrogate:1", b"team/\xed\xa0\x80surrogate:1", None),
        (b"\xef\xbb\xbfteam/bom:1", b"\xef\xbb\xbfteam/bom:1", None),
        (b'team/"quoted name":1', b'team/"quoted name":1', None),
        (b"team\\back\\\\slash\\", b"team\\back\\\\slash\\", None),
        (b'team/end-quote\\"', b'team/end-quote\\"', None),
        (b"team/a&b|c^d%PATH%!x!<in>out:1", b"team/a&b|c^d%PATH%!x!<in>out:1", None),
        (b"-team/dash:1", b"-team/dash:1", REFUSED),
        (b"--insecure", b"--insecure", REFUSED),
        (b" \t-x", b"-x", REFUSED),
        (b"team/last:1", b"team/last:1", None),
    ]

    def test_every_line_reaches_the_tool_unchanged_or_not_at_all(self):
        body = b"".join(line + b"\n" for line, _, _ in self.LINES)
        with self.raw_server(send_then(header(len(body)) + body, "close")):
            run, starts = self.run_with_fake_tool()
        out, err = b"", b""
        for _, image, refusal in self.LINES:
            out += progress(image, name_of(image))
            if refusal is None:
                out += b"crane out: " + image + b"\n"
                err += b"crane err: " + image + b"\n"
            else:
                err += b"Failed to export " + image + b": " + refusal + b"\n"
        self.assertRun(run, stdout=out, stderr=err, status=0)
        self.assertCopied(starts, [image for _, image, refusal in self.LINES if refusal is None])
        for start in starts:
            self.assertEqual(start.args[3], DESTINATION_PREFIX + name_of(start.args[2]))
