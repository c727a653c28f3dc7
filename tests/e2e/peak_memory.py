#!/usr/bin/env python3
"""The peak memory of a program run, as the system counts it.

As a script it starts the program, waits for it and writes its largest
resident set in KiB to a file, passing the exit status on:

    peak_memory.py OUT_FILE PROGRAM [ARGUMENT ...]

The figure is ru_maxrss of wait4: the program's own peak, or that of a
child it waited for if larger (the copy tool, a few hundred KiB). The
program inherits every descriptor, as if started directly.
"""

import contextlib
import os
import pathlib
import signal
import sys
import tempfile

import program


@contextlib.contextmanager
def measured():
    """Runs made in the block start the program through this script; the
    function given gives the peak of the last run, in KiB."""
    with tempfile.TemporaryDirectory(prefix="downloader-e2e-memory-") as folder:
        report = pathlib.Path(folder) / "peak"
        saved = program.launcher
        program.launcher = [sys.executable, "-B", str(pathlib.Path(__file__).resolve()), str(report), *saved]
        try:
            yield lambda: int(report.read_text())
        finally:
            program.launcher = saved


def main() -> int:
    report, command = sys.argv[1], sys.argv[2:]
    # A build with address checks holds freed memory back, up to 256 MiB, to
    # catch its later use; that is the checker's memory, not the program's.
    environment = dict(os.environ)
    environment["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    child = os.posix_spawn(command[0], command, environment)
    _, status, usage = os.wait4(child, 0)
    pathlib.Path(report).write_text(str(usage.ru_maxrss))
    if os.WIFSIGNALED(status):
        # Ends the same way, so that the caller sees the signal.
        signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
        os.kill(os.getpid(), os.WTERMSIG(status))
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
