"""Running the built program as a user would, and showing what it did."""

import contextlib
import dataclasses
import os
import pathlib
import shutil
import subprocess
import tempfile
from typing import Optional, Union

# The copy tool that every case gets unless it asks for another: it does
# nothing and succeeds.
SILENT_TOOL = b"#!/bin/sh\nexit 0\n"

# Variables that would send the program's request elsewhere, in any letter
# case. Proxy cases put back the ones they want.
DROPPED_VARIABLES = {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "REQUEST_METHOD",
                     "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"}

# A script's text, or a program to copy; None leaves the working directory
# without a tool.
Tool = Union[bytes, pathlib.Path, None]

# How the program is started: the words put before its path ("wine" for the
# Windows build), and the program that stands in for SILENT_TOOL where the
# program cannot start scripts. run.py sets them.
launcher: list[str] = []
silent_program: Optional[pathlib.Path] = None
# The Windows parent of e2e/odd_parent.c, for the Windows build's cases that
# start the program with odd standard handles; run.py sets it.
odd_parent: Optional[pathlib.Path] = None

# For the cases of nightly.cmd (test_nightly.py): the script, when it is not
# the one beside the program, stand-ins for powershell.exe and eventcreate.exe,
# and a copy tool whose last output has no line end. run.py sets them.
nightly_script: Optional[pathlib.Path] = None
powershell_program: Optional[pathlib.Path] = None
eventcreate_program: Optional[pathlib.Path] = None
unended_tool: Optional[pathlib.Path] = None

# Where the program's standard output and error go.
PIPES = "pipes"          # a pipe each, as when another program reads them
FILES = "files"          # a file each, as with `>out 2>err`
ONE_FILE = "one file"    # one file for both, as with `>log 2>&1`: Run.stdout
                         # holds everything and Run.stderr stays empty
READER_GONE = "reader gone"  # standard output a pipe whose reader has closed
                             # it, as in `downloader | head -n 1` once head is
                             # done; Run.stdout stays empty
STDERR_CLOSED = "stderr closed"  # standard error not open at all, as with
                                 # `2>&-`; Run.stderr stays empty


@dataclasses.dataclass(frozen=True)
class Run:
    stdout: bytes
    stderr: bytes
    status: int
    # Files of the working directory read back after the run, by name; a
    # file that was not there is missing from it.
    files: dict[str, bytes] = dataclasses.field(default_factory=dict)

    def report(self) -> str:
        return (f"the program ended with status {self.status}\n"
                f"stdout: {shown(self.stdout)}\nstderr: {shown(self.stderr)}")


def shown(data: bytes, limit: int = 3000) -> str:
    if len(data) <= limit:
        return repr(data)
    return f"{data[:limit]!r}... ({len(data)} bytes in all)"


def clean_environment(extra: Optional[dict[str, str]] = None) -> dict[str, str]:
    environment = {name: value for name, value in os.environ.items()
                   if name.upper() not in DROPPED_VARIABLES}
    environment.update(extra or {})
    return environment


def install_tool(folder: pathlib.Path, tool: Tool) -> None:
    """Puts the copy tool where the program looks for it: ./crane.exe."""
    if tool is None:
        return
    if tool == SILENT_TOOL and silent_program is not None:
        tool = silent_program
    target = folder / "crane.exe"
    if isinstance(tool, bytes):
        target.write_bytes(tool)
    else:
        shutil.copyfile(tool, target)
    target.chmod(0o755)


@contextlib.contextmanager
def output_streams(streams: str):
    """The program's stdout and stderr as `subprocess` takes them, and a
    function that gives back what was written to them after the run."""
    if streams == PIPES:
        yield subprocess.PIPE, subprocess.PIPE, lambda done: (done.stdout, done.stderr)
        return
    if streams == READER_GONE:
        reader, writer = os.pipe()
        os.close(reader)
        with open(writer, "wb") as gone:
            yield gone, subprocess.PIPE, lambda done: (b"", done.stderr)
        return
    if streams == STDERR_CLOSED:
        # The program is started through a shell that closes descriptor 2
        # (see run_program): subprocess cannot leave it closed itself.
        yield subprocess.PIPE, None, lambda done: (done.stdout, b"")
        return
    # Outside the working directory, so the files are not the program's own.
    with tempfile.TemporaryDirectory(prefix="downloader-e2e-output-") as where:
        out, err = pathlib.Path(where) / "stdout", pathlib.Path(where) / "stderr"
        with open(out, "wb") as out_file, open(err, "wb") as err_file:
            if streams == ONE_FILE:
                # One open file for both, so both write at the same offset.
                yield out_file, subprocess.STDOUT, lambda done: (out.read_bytes(), b"")
            elif streams == FILES:
                yield out_file, err_file, lambda done: (out.read_bytes(), err.read_bytes())
            else:
                raise ValueError(f"unknown output streams: {streams}")


def read_back(folder: pathlib.Path, names: tuple[str, ...]) -> dict[str, bytes]:
    return {name: (folder / name).read_bytes() for name in names if (folder / name).is_file()}


def run_program(program: pathlib.Path, tool: Tool = SILENT_TOOL,
                extra_environment: Optional[dict[str, str]] = None, timeout: float = 30,
                files: Optional[dict[str, bytes]] = None, kept: tuple[str, ...] = (),
                stdin: Optional[bytes] = None, streams: str = PIPES,
                pass_fds: tuple[int, ...] = ()) -> Run:
    """Runs the program in a fresh working directory holding the copy tool
    and `files`, and captures its exact output. Standard input is /dev/null,
    or a pipe that holds `stdin`. The files named in `kept` are read back from
    the working directory after the run; `pass_fds` are open descriptors that
    the program inherits."""
    with tempfile.TemporaryDirectory(prefix="downloader-e2e-") as name:
        folder = pathlib.Path(name)
        install_tool(folder, tool)
        for file_name, content in (files or {}).items():
            (folder / file_name).write_bytes(content)
        command = [*launcher, str(program)]
        if streams == STDERR_CLOSED:
            command = ["sh", "-c", 'exec "$@" 2>&-', "sh", *command]
        with output_streams(streams) as (stdout, stderr, written):
            try:
                done = subprocess.run(command, cwd=folder, input=stdin,
                                      stdin=subprocess.DEVNULL if stdin is None else None,
                                      stdout=stdout, stderr=stderr, pass_fds=pass_fds,
                                      env=clean_environment(extra_environment), timeout=timeout)
            except subprocess.TimeoutExpired as expired:
                raise AssertionError(
                    f"the program was still running after {timeout} seconds\n"
                    + Run(expired.stdout or b"", expired.stderr or b"", -1).report()) from None
            out, err = written(done)
        return Run(out, err, done.returncode, read_back(folder, kept))
