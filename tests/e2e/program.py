"""Running the built program as a user would, and showing what it did."""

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

Tool = Union[bytes, pathlib.Path]   # a script's text, or a program to copy


@dataclasses.dataclass(frozen=True)
class Run:
    stdout: bytes
    stderr: bytes
    status: int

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
    target = folder / "crane.exe"
    if isinstance(tool, bytes):
        target.write_bytes(tool)
    else:
        shutil.copyfile(tool, target)
    target.chmod(0o755)


def run_program(program: pathlib.Path, tool: Tool = SILENT_TOOL,
                extra_environment: Optional[dict[str, str]] = None, timeout: float = 30) -> Run:
    """Runs the program in a fresh working directory holding the copy tool,
    with standard input from /dev/null, and captures its exact output."""
    with tempfile.TemporaryDirectory(prefix="downloader-e2e-") as folder:
        install_tool(pathlib.Path(folder), tool)
        try:
            done = subprocess.run([str(program)], cwd=folder, stdin=subprocess.DEVNULL,
                                  capture_output=True, env=clean_environment(extra_environment),
                                  timeout=timeout)
        except subprocess.TimeoutExpired as expired:
            raise AssertionError(
                f"the program was still running after {timeout} seconds\n"
                + Run(expired.stdout or b"", expired.stderr or b"", -1).report()) from None
        return Run(done.stdout, done.stderr, done.returncode)
