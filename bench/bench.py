#!/usr/bin/env python3
"""Measures downloader against its baselines and prints a table of ratios.

    bench.py --program PROGRAM --helpers DIR [--runs N] [--out FILE]

DIR holds the compiled helpers: noop_tool, first_copy_tool and spawn_loop.
The script re-runs itself in a private network namespace, where gitlab.com is
served from loopback by the end-to-end tests' HTTPS server and their test CA
is trusted, so nothing leaves the machine. Each figure is the median over
several runs with its range. The commands compared are run in turn, round
after round, so that a change in the machine's load falls on all of them.
"""

import argparse
import contextlib
import dataclasses
import datetime
import gzip
import json
import os
import pathlib
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
from typing import Callable, Optional

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import harness  # noqa: E402  (the end-to-end harness: site, certificates, namespace)
import https_server  # noqa: E402
import namespace  # noqa: E402
import program  # noqa: E402

URL = harness.LIST_ADDRESS
DESTINATION = "192.168.10.10:32362/korel/"
MB = 1024 * 1024

# The white-space lines that fill the large list: empty ones, blanks, tabs,
# carriage returns and long runs of blanks, about 16 bytes a line on average.
FILLER_LINES = [b"", b" ", b"\t", b"   ", b"\r", b" \t \r", b" " * 40, b"\t" * 8,
                b"", b"  \t\t  ", b" " * 120, b"\x0b\x0c"]
# Now and then a line of Unicode spaces, which must be decoded before they
# count as blank: one such line in every this many filler lines.
UNICODE_SPACE_EVERY = 1000
UNICODE_SPACE_LINE = "\u00a0\u3000 ".encode()


# ---------------------------------------------------------------------------
# The lists served

def image_reference(number: int) -> bytes:
    return b"registry.example/team/app-%05d:1.0" % number


def image_list(count: int) -> bytes:
    return b"".join(image_reference(n) + b"\n" for n in range(count))


def blank_list(size: int, images: int) -> bytes:
    """About `size` bytes of white-space lines, with `images` references
    spread evenly through it."""
    lines = FILLER_LINES * (UNICODE_SPACE_EVERY // len(FILLER_LINES)) + [UNICODE_SPACE_LINE]
    unit = b"\n".join(lines) + b"\n"
    stretch = unit * max(1, size // images // len(unit))
    return b"".join(stretch + image_reference(n) + b"\n" for n in range(images))


def small_list(size: int = 1024, images: int = 10) -> bytes:
    """A list of `images` references padded with blank lines to `size` bytes."""
    body = image_list(images)
    return body + b" \n" * ((size - len(body)) // 2)


def progress_count(output: bytes) -> int:
    return output.count(b"Copying: ")


# ---------------------------------------------------------------------------
# Figures and the table

@dataclasses.dataclass
class Figure:
    label: str
    values: list[float]
    unit: str  # "s" for times, "MB" for memory
    # User and system time of each run, the tools' included: less disturbed
    # than wall time by other work on the machine.
    cpu: list[float] = dataclasses.field(default_factory=list)

    @property
    def median(self) -> float:
        return statistics.median(self.values)

    def shown(self, value: float) -> str:
        if self.unit == "MB":
            return f"{value:.2f} MB"
        return f"{value * 1000:.1f} ms" if value < 1 else f"{value:.3f} s"

    def row(self) -> str:
        spread = f"{self.shown(min(self.values))} .. {self.shown(max(self.values))}"
        return f"  {self.label:<44} {self.shown(self.median):>12}   {spread:<24} {len(self.values):>3}"


@dataclasses.dataclass
class Check:
    label: str
    value: float
    target: str   # empty: a figure for information, with no target
    met: bool = True
    unit: str = ""
    note: str = ""

    def row(self) -> str:
        value = f"{self.value:.3f}{self.unit}"
        if not self.target:
            return f"  {self.label:<44} {value:>12}   {self.note}".rstrip()
        verdict = "met" if self.met else "MISSED"
        return f"  {self.label:<44} {value:>12}   target {self.target:<9} {verdict:<6} {self.note}".rstrip()


def ratio(label: str, top: Figure, bottom: Figure, limit: float, strict: bool = False) -> Check:
    """The ratio of the medians of wall time, with that of CPU time beside it."""
    value = top.median / bottom.median
    met = value < limit if strict else value <= limit
    note = f"(CPU time {statistics.median(top.cpu) / statistics.median(bottom.cpu):.3f})" if top.cpu else ""
    return Check(label, value, ("< " if strict else "<= ") + f"{limit:g}", met, note=note)


class Table:
    def __init__(self, heading: str):
        self.lines = [heading, "",
                      f"  {'':<44} {'median':>12}   {'range (min .. max)':<24} {'runs':>3}"]

    def section(self, title: str, rows: list) -> None:
        self.lines += ["", title] + [row.row() if hasattr(row, "row") else row for row in rows]

    def text(self) -> str:
        return "\n".join(self.lines) + "\n"


# ---------------------------------------------------------------------------
# Running commands

class BenchFailure(Exception):
    """A command did not do what the benchmark expects of it."""


@dataclasses.dataclass
class Command:
    label: str
    argv: list[str]
    # Checks the command's standard output and exit code after each run.
    verify: Callable[[bytes, int], Optional[str]]


def expect(progress: Optional[int] = None, printed: Optional[bytes] = None, status: int = 0):
    """A check: exit code `status`, and `progress` progress lines or exactly
    the output `printed`."""
    def verify(output: bytes, code: int) -> Optional[str]:
        if code != status:
            return f"exit code {code}, expected {status}"
        if progress is not None and progress_count(output) != progress:
            return f"{progress_count(output)} progress lines, expected {progress}"
        if printed is not None and output.strip() != printed:
            return f"printed {output[:200]!r}, expected {printed!r}"
        return None
    return verify


def hyperfine_once(command: Command, cwd: pathlib.Path, warmup: int) -> tuple[float, float]:
    """One run of the command timed by hyperfine (no shell in between): its
    wall time and its CPU time."""
    with tempfile.TemporaryDirectory(prefix="downloader-bench-run-") as scratch:
        report = pathlib.Path(scratch) / "times.json"
        output = pathlib.Path(scratch) / "output"
        argv = ["hyperfine", "-N", "-i", "--style", "none", "--runs", "1", "--warmup", str(warmup),
                "--output", str(output), "--export-json", str(report), shlex.join(command.argv)]
        done = subprocess.run(argv, cwd=cwd, env=program.clean_environment(),
                              stdin=subprocess.DEVNULL, capture_output=True)
        if done.returncode != 0:
            raise BenchFailure(f"hyperfine failed on {command.label}: {done.stderr.decode(errors='replace')}")
        result = json.loads(report.read_text())["results"][0]
        code = result["exit_codes"][0]
        problem = command.verify(output.read_bytes(), code if code is not None else -1)
        if problem:
            raise BenchFailure(f"{command.label}: {problem}")
        return result["times"][0], result["user"] + result["system"]


def timed(commands: list[Command], runs: int, cwd: pathlib.Path, warmup: int = 1) -> list[Figure]:
    """Each command `runs` times, in turn, the order turning by one each round."""
    figures = {c.label: Figure(c.label, [], "s") for c in commands}
    for round_number in range(runs):
        shift = round_number % len(commands)
        for command in commands[shift:] + commands[:shift]:
            wall, cpu = hyperfine_once(command, cwd, warmup if round_number == 0 else 0)
            figures[command.label].values.append(wall)
            figures[command.label].cpu.append(cpu)
    return list(figures.values())


def peak_memory(command: Command, runs: int, cwd: pathlib.Path) -> Figure:
    """The command's peak resident memory as /usr/bin/time -v reports it."""
    values = []
    for _ in range(runs):
        with tempfile.NamedTemporaryFile(prefix="downloader-bench-time-") as report:
            done = subprocess.run(["/usr/bin/time", "-v", "-o", report.name, *command.argv], cwd=cwd,
                                  env=program.clean_environment(), stdin=subprocess.DEVNULL,
                                  capture_output=True)
            problem = command.verify(done.stdout, done.returncode)
            if problem:
                raise BenchFailure(f"{command.label}: {problem}")
            found = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", pathlib.Path(report.name).read_bytes())
            if not found:
                raise BenchFailure(f"/usr/bin/time gave no peak memory for {command.label}")
            values.append(int(found.group(1)) / 1024)
    return Figure(command.label, values, "MB")


# ---------------------------------------------------------------------------
# The list server

class ListServer:
    """The scripted HTTPS server at gitlab.com, answering every request with
    the list of the moment."""

    def __init__(self, site: harness.Site):
        self.reply = https_server.Reply()
        self._server = https_server.ScriptedServer(lambda request, index: self.reply, site.list_host)

    def __enter__(self) -> "ListServer":
        self._server.__enter__()
        return self

    def __exit__(self, *exc) -> None:
        self._server.__exit__(*exc)

    def serve(self, body: bytes, gzipped: bool = False) -> None:
        if gzipped:
            self.reply = https_server.Reply(body=gzip.compress(body, compresslevel=6),
                                            headers=[("Content-Encoding", "gzip")])
        else:
            self.reply = https_server.Reply(body=body)


# ---------------------------------------------------------------------------
# The four measurements

@dataclasses.dataclass
class Setting:
    program: pathlib.Path
    helpers: pathlib.Path
    work: pathlib.Path   # the working directory, with ./crane.exe the no-op tool
    server: ListServer
    runs: int
    tool_start: float = 0.0  # the C loop's time per image: starting the tool once


def downloader(setting: Setting, progress: int, status: int = 0) -> Command:
    return Command("downloader", [str(setting.program)], expect(progress, status=status))


def per_image(setting: Setting, images: int = 5000) -> list:
    references = image_list(images)
    (setting.work / "images.txt").write_bytes(references)
    setting.server.serve(references)
    shell_loop = ('while read -r image; do [ -z "$image" ] && continue; '
                  f'printf "Copying: %s to %s\\n" "$image" "{DESTINATION}${{image##*/}}"; '
                  f'./crane.exe copy "$image" "{DESTINATION}${{image##*/}}" --insecure </dev/null; '
                  'done < images.txt')
    program_run, c_loop, sh_loop = timed([
        downloader(setting, images),
        Command("C posix_spawn loop", [str(setting.helpers / "spawn_loop"), "images.txt"], expect()),
        Command("shell while-read loop (sh)", ["sh", "-c", shell_loop], expect(images)),
    ], setting.runs, setting.work, warmup=0)
    setting.tool_start = c_loop.median / images
    per_image_rows = [Check(f"{figure.label}, per image", figure.median / images * 1000, "", unit=" ms")
                      for figure in (program_run, c_loop)]
    return [program_run, c_loop, sh_loop, *per_image_rows,
            ratio("downloader / C posix_spawn loop", program_run, c_loop, 1.05),
            ratio("downloader / shell loop", program_run, sh_loop, 1.0, strict=True)]


def scanning(setting: Setting, body: bytes, images: int) -> list:
    lines = str(body.count(b"\n")).encode()
    rows = []
    for gzipped in (False, True):
        setting.server.serve(body, gzipped)
        fetch = "curl -s --compressed" if gzipped else "curl -s"
        program_run, curl_run = timed([
            downloader(setting, images),
            Command(f"{fetch} URL | wc -l", ["sh", "-c", f"{fetch} '{URL}' | wc -l"], expect(printed=lines)),
        ], setting.runs, setting.work)
        kind = "gzip" if gzipped else "plain"
        program_run.label = f"downloader ({kind})"
        rows += [program_run, curl_run, ratio(f"downloader / curl | wc -l ({kind})", program_run, curl_run, 1.2),
                 without_tool_starts(setting, program_run, curl_run, images)]
    return rows


def without_tool_starts(setting: Setting, program_run: Figure, baseline: Figure, images: int) -> Check:
    """The ratio once the program's copies are taken out, at the C loop's cost
    for each: the baseline starts no tool."""
    starts = images * setting.tool_start
    return Check(f"  the same less {images} tool starts", (program_run.median - starts) / baseline.median, "",
                 note=f"({images} tool starts: {starts * 1000:.0f} ms)")


def start_up(setting: Setting, body: bytes) -> list:
    folder = setting.work / "first-copy"
    folder.mkdir(exist_ok=True)
    program.install_tool(folder, setting.helpers / "first_copy_tool")
    setting.server.serve(body)
    # The tool kills the program at the first copy: exit code 137 (SIGKILL).
    program_run, curl_run = timed([
        Command("downloader, start to first copy", [str(setting.program)], expect(1, status=137)),
        Command("curl -s -o /dev/null URL", ["curl", "-s", "-o", "/dev/null", URL], expect()),
    ], setting.runs * 4, folder)
    return [program_run, curl_run, ratio("first copy / curl -o /dev/null", program_run, curl_run, 1.1)]


def memory(setting: Setting, large: bytes, large_images: int, small: bytes) -> list:
    rows = []
    for label, body, images, gzipped in (("200 MB list, plain", large, large_images, False),
                                         ("200 MB list, gzip", large, large_images, True),
                                         ("1 KB list", small, 10, False)):
        setting.server.serve(body, gzipped)
        figure = peak_memory(downloader(setting, images), max(3, setting.runs // 2), setting.work)
        figure.label = f"downloader peak memory, {label}"
        rows.append(figure)
    limit = [Check(f"{figure.label[len('downloader peak memory, '):]} under 16 MB", figure.median,
                   "< 16", figure.median < 16, " MB") for figure in rows]
    worst = max(rows[0].median, rows[1].median) - rows[2].median
    difference = Check("largest difference, 200 MB - 1 KB", worst, "< 1", worst < 1, " MB")
    curl = peak_memory(Command("curl -s -o /dev/null URL (for comparison)", ["curl", "-s", "-o", "/dev/null", URL],
                               expect()), max(3, setting.runs // 2), setting.work)
    return rows + [curl] + limit + [difference]


# ---------------------------------------------------------------------------

def heading(runs: int) -> str:
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    # Other work on the machine moves wall times: the load says how much there was.
    load = os.getloadavg()[0]
    return (f"downloader benchmark, {now}, commit {commit}, {os.cpu_count()} CPUs, load {load:.1f} at the start,\n"
            f"{runs} runs a figure unless shown otherwise")


def say(text: str) -> None:
    print(f"bench: {text}", file=sys.stderr, flush=True)


def measure(setting: Setting, table: Table) -> None:
    say("1/4 overhead per image (5,000 images)")
    table.section("1. Overhead per image: a list of 5,000 images, a no-op copy tool", per_image(setting))
    say("2/4 scanning a 200 MB list")
    large = blank_list(200 * MB, 100)
    table.section("2. Scanning: 200 MB of white-space lines with 100 images", scanning(setting, large, 100))
    say("3/4 start-up to the first copy")
    small = small_list()
    table.section("3. Start-up to the first copy: a 1 KB list", start_up(setting, small))
    say("4/4 peak memory")
    table.section("4. Peak resident memory (/usr/bin/time -v)", memory(setting, large, 100, small))


def arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, type=pathlib.Path, help="the built downloader")
    parser.add_argument("--helpers", required=True, type=pathlib.Path,
                        help="the folder with noop_tool, first_copy_tool and spawn_loop")
    parser.add_argument("--runs", type=int, default=5, help="runs per figure (default 5)")
    parser.add_argument("--out", type=pathlib.Path, help="where to write the table "
                        "(default bench/results/<date>.txt)")
    return parser.parse_args()


def main() -> int:
    options = arguments()
    options.program = options.program.resolve()
    options.helpers = options.helpers.resolve()
    out = (options.out or HERE / "results" /
           datetime.datetime.now().strftime("%Y-%m-%d-%H%M%S.txt")).resolve()
    if not namespace.inside():
        argv = [str(pathlib.Path(__file__).resolve()), "--program", str(options.program),
                "--helpers", str(options.helpers), "--runs", str(options.runs), "--out", str(out)]
        namespace.rerun_inside(argv)
    namespace.bring_up_loopback()
    table = Table(heading(options.runs))
    with harness.started(options.program) as site, ListServer(site) as server, \
            tempfile.TemporaryDirectory(prefix="downloader-bench-") as work:
        program.install_tool(pathlib.Path(work), options.helpers / "noop_tool")
        measure(Setting(options.program, options.helpers, pathlib.Path(work), server, options.runs), table)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(table.text())
    print(table.text(), end="")
    print(f"bench: table written to {out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (BenchFailure, namespace.Unavailable) as failure:
        print(f"bench: FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
