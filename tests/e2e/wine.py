"""Running the Windows build, downloader.exe, under Wine.

Each harness run gets a Wine prefix of its own, made inside the private
network. That matters beyond tidiness: Wine's server process creates the
sockets of the programs it serves, so a server started outside the private
network would carry the program's requests to the real one. A fresh prefix
has a server of its own, started here and stopped when the run ends.
"""

import contextlib
import os
import pathlib
import subprocess
import tempfile
from typing import Optional

import namespace
import program

# No debugging lines on standard error, and no offer to install the .NET or
# HTML engines on first start.
ENVIRONMENT = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}

# Setting up a new prefix takes seconds on a quiet machine.
SETUP_TIMEOUT = 300


def _run(*words: str) -> tuple[int, str]:
    """Exit status and standard error of a Wine command. Its server, should
    it start one, outlives the command: no pipe is given to it, whose end it
    would hold open."""
    with tempfile.TemporaryFile() as errors:
        done = subprocess.run(list(words), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=errors, timeout=SETUP_TIMEOUT)
        errors.seek(0)
        return done.returncode, errors.read().decode(errors="replace").strip()


@contextlib.contextmanager
def started(silent_tool: pathlib.Path, odd_parent: Optional[pathlib.Path] = None):
    """The cases run in the block start the program with Wine, in a new
    prefix, and get `silent_tool` where they ask for the silent script and
    `odd_parent` where they ask for a parent of that kind."""
    program.launcher, program.silent_program = ["wine"], silent_tool
    program.odd_parent = odd_parent
    try:
        with prefix():
            yield
    finally:
        program.launcher, program.silent_program, program.odd_parent = [], None, None


@contextlib.contextmanager
def prefix():
    """A new Wine prefix, set up and its server running, for the programs
    started in the block; they find it through this process's environment."""
    saved = {name: os.environ.get(name) for name in (*ENVIRONMENT, "WINEPREFIX")}
    with tempfile.TemporaryDirectory(prefix="downloader-e2e-wine-") as folder:
        os.environ.update(ENVIRONMENT, WINEPREFIX=folder)
        try:
            # Kept running between cases: otherwise it would stop a few
            # seconds after each program and start again for the next.
            _run("wineserver", "--persistent")
            # The first start sets the prefix up and says so on standard
            # error; it happens here, so those lines never reach a case.
            status, errors = _run("wine", "cmd", "/c", "exit")
            if status != 0:
                raise namespace.Unavailable(f"wine does not start (exit status {status}): {errors}")
            yield
        finally:
            _run("wineserver", "--kill")
            _run("wineserver", "--wait")
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
