"""Reading the list: which lines become progress lines, and how reading ends."""

import gzip

from harness import EndToEndCase, progress
from https_server import Reply, always

DIGEST = b"sha256:" + b"0123456789abcdef" * 4

# Each line of a list and the progress line it gives, if any.
WORKED_EXAMPLES = [
    (b"team/app\n", progress(b"team/app", b"app")),
    (b"192.0.2.10:443/team/app:1.2\n", progress(b"192.0.2.10:443/team/app:1.2", b"app:1.2")),
    (b"team/app:1.2\n", progress(b"team/app:1.2", b"app:1.2")),
    (b"team/app@" + DIGEST + b"\n", progress(b"team/app@" + DIGEST, b"app@" + DIGEST)),
    (b"app:1.2\n", progress(b"app:1.2", b"app:1.2")),
    (b"team/app/\n", progress(b"team/app/", b"")),
    (b"  team/blanks:1.2\t\n", progress(b"team/blanks:1.2", b"blanks:1.2")),
    (b"team/crlf:1.2\r\n", progress(b"team/crlf:1.2", b"crlf:1.2")),
    (b"\n", b""),
    (b" \t  \t\n", b""),
    # No-break spaces in UTF-8 are trimmed; lone 0xA0 bytes are not white
    # space and reach the console unchanged.
    (b"\xc2\xa0team/nbsp:1\xc2\xa0\n", progress(b"team/nbsp:1", b"nbsp:1")),
    (b"\xa0team/caf\xc3\xa9:1\xa0\n", progress(b"\xa0team/caf\xc3\xa9:1\xa0", b"caf\xc3\xa9:1\xa0")),
    (b"team/last:1.2", progress(b"team/last:1.2", b"last:1.2")),
]

LIMIT = 65536   # bytes in a line, its line feed included


class WorkedExamples(EndToEndCase):
    def test_each_line_gives_its_progress_line_in_list_order(self):
        body = b"".join(line for line, _ in WORKED_EXAMPLES)
        expected = b"".join(written for _, written in WORKED_EXAMPLES)
        with self.serve(always(Reply(body=body))):
            self.assertRun(self.run_program(), stdout=expected, stderr=b"", status=0)


class QuietEnds(EndToEndCase):
    def test_list_without_images_writes_nothing(self):
        for name, body in {"empty": b"", "blank lines only": b"\n \n\t\r\n  "}.items():
            with self.subTest(name), self.serve(always(Reply(body=body))) as server:
                self.assertRun(self.run_program(), stdout=b"", stderr=b"", status=0)
                # Silence proves nothing unless the list was asked for.
                self.assertEqual(len(server.requests), 1)


class ReadingStopsEarly(EndToEndCase):
    GOOD = b"team/one\nteam/two\n"
    GOOD_PROGRESS = progress(b"team/one", b"one") + progress(b"team/two", b"two")

    def test_body_cut_off_ends_the_run_after_the_complete_lines(self):
        cut_gzip = gzip.compress(self.GOOD + b"team/thr")[:-8]    # its trailer missing
        cases = {
            "mid-line": Reply(body=self.GOOD + b"team/thr", length=1000),
            "after a line feed": Reply(body=self.GOOD, length=1000),
            "gzip without its end": Reply(body=cut_gzip, headers=[("Content-Encoding", "gzip")]),
        }
        for name, reply in cases.items():
            with self.subTest(name), self.serve(always(reply)):
                self.assertAborted(self.run_program(), "failed to read list: ",
                                   stdout=self.GOOD_PROGRESS, prefix_only=True)

    def test_lines_up_to_the_limit_are_delivered(self):
        longest = b"x" * (LIMIT - 1)
        longest_with_cr = b"y" * (LIMIT - 2)
        body = self.GOOD + longest + b"\n" + longest_with_cr + b"\r\n" + b"team/after\n"
        expected = (self.GOOD_PROGRESS + progress(longest, longest)
                    + progress(longest_with_cr, longest_with_cr) + progress(b"team/after", b"after"))
        with self.serve(always(Reply(body=body))):
            self.assertRun(self.run_program(), stdout=expected, stderr=b"", status=0)

    def test_line_over_the_limit_ends_the_run(self):
        cases = {
            "text and LF": b"x" * LIMIT + b"\n",
            "text and CR LF": b"y" * (LIMIT - 1) + b"\r\n",
        }
        for name, too_long in cases.items():
            body = self.GOOD + too_long + b"team/after\n"
            with self.subTest(name), self.serve(always(Reply(body=body))):
                self.assertAborted(self.run_program(), "failed to read list: line too long",
                                   stdout=self.GOOD_PROGRESS)
