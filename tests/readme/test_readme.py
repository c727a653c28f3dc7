#!/usr/bin/env python3
"""Keeps README.md true: runs its commands and checks the texts it quotes.

    test_readme.py --source DIR --program PROGRAM texts|demo|cross-build

Every fenced block of the README carries a mark after its language:
  sh set-up       the set-up commands (scripts/run, scripts/test). They are
                  not run here: scripts/test runs this very test. Each must
                  name an executable script of the source tree.
  sh run          commands that this machine can run: they are run, in a copy
                  of the source tree, inside a private network namespace, so
                  that nothing reaches the network.
  text demo-output  what the demo prints; compared with what it does print.
  bat windows     native Windows commands: they cannot run here, but the
                  CMake presets they name must exist.
  bat task        an operator's commands for the scheduled task: run under
                  Wine's command shell against programs that record how
                  they were called (tests/e2e/test_nightly.py).
  powershell task the same in PowerShell, which does not run here: the
                  parameters of each command and the variables are checked.
  text            an example, not a command.

Parts: "texts" checks the marks, the presets and the quoted failure texts;
"demo" runs the demo's block; "cross-build" runs every other "sh run" block,
which needs the Windows libraries of scripts/build-windows-deps already
built: without them (the first scripts/test builds them after this test) it
is skipped, exit status 77.
"""

import argparse
import dataclasses
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from typing import Optional

E2E = pathlib.Path(__file__).resolve().parent.parent / "e2e"
sys.path.insert(0, str(E2E))
import namespace  # noqa: E402  (shared with the end-to-end tests)

MARKS = {"sh set-up", "sh run", "text demo-output", "bat windows", "bat task", "powershell task", "text"}
FAILURE_SECTION = "## When something goes wrong"
# The line the demo adds on its first run, before the run it shows.
DEMO_BUILD_LINE = "demo: building the program"
SKIPPED = 77

options: argparse.Namespace


@dataclasses.dataclass(frozen=True)
class Block:
    mark: str
    text: str
    line: int   # of the opening fence, counted from 1


def fenced_blocks(readme: str) -> list[Block]:
    blocks, opened, body = [], None, []
    for number, line in enumerate(readme.splitlines(), start=1):
        if line.startswith("```"):
            if opened is None:
                opened, body = (line[3:].strip(), number), []
            else:
                blocks.append(Block(opened[0], "\n".join(body) + "\n", opened[1]))
                opened = None
        elif opened is not None:
            body.append(line)
    if opened is not None:
        raise ValueError(f"README.md: the block opened on line {opened[1]} is never closed")
    return blocks


def section(readme: str, heading: str) -> str:
    """The text under `heading`, up to the next heading of the same level."""
    start = readme.index(heading + "\n")
    level = heading.split(" ")[0] + " "
    following = readme.find("\n" + level, start + len(heading))
    return readme[start:following if following != -1 else len(readme)]


def first_cell_texts(markdown: str) -> list[str]:
    """The code spans in the first cell of each table row, header rows aside."""
    texts = []
    for line in markdown.splitlines():
        cells = line.split("|")
        if len(cells) < 3 or set(cells[1].strip()) <= set("-: "):
            continue
        texts += re.findall(r"`([^`]+)`", cells[1])
    return texts


def fixed_pieces(text: str) -> list[str]:
    """The wording between the `<...>` placeholders, without the blanks,
    commas and colons that join it to them."""
    pieces = (piece.strip(" :,") for piece in re.split(r"<[^>]*>", text))
    return [piece for piece in pieces if piece]


def corpus(source: pathlib.Path) -> str:
    """The program's sources and the tests' (this one aside), with the
    escaped double quotes of string literals read as quotes."""
    files = [*sorted((source / "downloader").rglob("*.[ch]*")),
             *sorted(path for path in (source / "tests").rglob("*")
                     if path.suffix in (".py", ".cpp", ".h") and "readme" not in path.parts)]
    return "\n".join(path.read_text(encoding="utf-8") for path in files).replace('\\"', '"')


def missing_pieces(texts: list[str], known: str) -> list[str]:
    return [f"{piece!r} (from {text!r})" for text in texts for piece in fixed_pieces(text)
            if piece not in known]


class ReadmeCase(unittest.TestCase):
    maxDiff = None

    @property
    def readme(self) -> str:
        return (options.source / "README.md").read_text(encoding="utf-8")

    def blocks(self, mark: str) -> list[Block]:
        return [block for block in fenced_blocks(self.readme) if block.mark == mark]


class Marks(ReadmeCase):
    def test_every_block_is_marked(self):
        unmarked = [f"line {block.line}: {block.mark!r}" for block in fenced_blocks(self.readme)
                    if block.mark not in MARKS]
        self.assertEqual(unmarked, [], f"blocks without a known mark {sorted(MARKS)}")

    def test_the_readme_opens_with_the_set_up_commands(self):
        opening = self.readme.split("\n\n")[1]
        self.assertTrue(opening.startswith("```sh set-up\n"), f"the README opens with {opening!r}")
        commands = [line.split()[0] for line in fenced_blocks(self.readme)[0].text.splitlines()]
        self.assertEqual(commands, ["scripts/run", "scripts/test"])
        for command in commands:
            script = options.source / command
            self.assertTrue(script.is_file() and os.access(script, os.X_OK),
                            f"{command} is not an executable file")

    def test_there_is_something_to_run_and_something_to_compare(self):
        self.assertTrue(self.blocks("sh run"))
        self.assertEqual(len(self.blocks("text demo-output")), 1)


class WindowsSteps(ReadmeCase):
    # The native steps cannot run here; the presets they name can at least
    # be checked.
    def test_the_presets_named_exist(self):
        presets = json.loads((options.source / "CMakePresets.json").read_text(encoding="utf-8"))
        kinds = {"cmake --preset": "configurePresets", "cmake --build --preset": "buildPresets",
                 "ctest --preset": "testPresets"}
        named = []
        for block in self.blocks("bat windows"):
            for command, kind in kinds.items():
                for name in re.findall(re.escape(command) + r" (\S+)", block.text):
                    named.append(name)
                    self.assertIn(name, [preset["name"] for preset in presets.get(kind, [])],
                                  f"{command} {name}: no such entry in {kind}")
        self.assertTrue(named, "the native build steps name no preset")


# The PowerShell commands the README uses, with the parameters each takes
# (their documentation's) and the values of those that take names.
POWERSHELL_PARAMETERS = {
    "Unblock-File": {"Path", "LiteralPath", "Confirm", "WhatIf"},
    "New-ScheduledTaskAction": {"Execute", "Argument", "WorkingDirectory", "Id"},
    "New-ScheduledTaskTrigger": {"Daily", "Weekly", "Once", "AtStartup", "AtLogOn", "At", "DaysInterval",
                                 "DaysOfWeek", "WeeksInterval", "RandomDelay", "User",
                                 "RepetitionInterval", "RepetitionDuration"},
    "New-ScheduledTaskSettingsSet": {"ExecutionTimeLimit", "MultipleInstances", "StartWhenAvailable",
                                     "RestartCount", "RestartInterval", "AllowStartIfOnBatteries",
                                     "DontStopIfGoingOnBatteries", "RunOnlyIfNetworkAvailable",
                                     "WakeToRun", "Hidden", "Priority", "DeleteExpiredTaskAfter"},
    "New-ScheduledTaskPrincipal": {"UserId", "GroupId", "LogonType", "RunLevel", "Id",
                                   "ProcessTokenSidType", "RequiredPrivilege"},
    "Register-ScheduledTask": {"TaskName", "TaskPath", "Action", "Trigger", "Settings", "Principal",
                               "User", "Password", "RunLevel", "Description", "Force", "InputObject", "Xml"},
    "New-TimeSpan": {"Days", "Hours", "Minutes", "Seconds", "Start", "End"},
    # The ActiveDirectory module's, for a group managed service account.
    "Set-ADServiceAccount": {"Identity", "PrincipalsAllowedToRetrieveManagedPassword", "Add", "Remove",
                             "Replace", "Clear", "Description", "DNSHostName", "Enabled", "Server",
                             "Credential", "AuthType", "PassThru", "Confirm", "WhatIf"},
    "Install-ADServiceAccount": {"Identity", "AccountPassword", "AuthType", "Force", "PromptForPassword",
                                 "Confirm", "WhatIf"},
    "Test-ADServiceAccount": {"Identity", "AuthType"},
}
POWERSHELL_VALUES = {
    "LogonType": {"None", "Password", "S4U", "Interactive", "Group", "ServiceAccount", "InteractiveOrPassword"},
    "MultipleInstances": {"Parallel", "Queue", "IgnoreNew", "StopExisting"},
    "RunLevel": {"Limited", "Highest"},
}


def powershell_problems(script: str) -> list[str]:
    """What would keep a script of simple PowerShell commands from running
    as meant: an unknown command or parameter, an unknown value of a
    parameter that takes names, a variable used before it is set, an open
    quote or parenthesis."""
    problems: list[str] = []
    assigned: set[str] = set()
    for number, line in enumerate(script.splitlines(), start=1):
        def said(problem: str) -> None:
            problems.append(f"line {number}: {problem}")

        if line.count("'") % 2 or line.count('"') % 2:
            said("a quote is not closed")
            continue
        bare = re.sub(r"'[^']*'|\"[^\"]*\"", "''", line)     # a string may hold anything
        target = re.match(r"\s*\$(\w+)\s*=(.*)", bare)
        if target:
            bare = target.group(2)
        for variable in re.findall(r"\$(\w+)", bare):
            if variable not in assigned:
                said(f"${variable} is used before it is set")
        if target:
            assigned.add(target.group(1))
        # A command in parentheses first; it then stands as a value.
        commands = []
        while inner := re.search(r"\(([^()]*)\)", bare):
            commands.append(inner.group(1))
            bare = bare[:inner.start()] + "''" + bare[inner.end():]
        if "(" in bare or ")" in bare:
            said("a parenthesis is not closed")
        commands.append(bare)
        for words in (text.split() for text in commands if text.strip()):
            if words[0] not in POWERSHELL_PARAMETERS:
                said(f"unknown command {words[0]}")
                continue
            for word, following in zip(words[1:], words[2:] + [""]):
                parameter = word[1:]
                if not word.startswith("-"):
                    continue
                if parameter not in POWERSHELL_PARAMETERS[words[0]]:
                    said(f"{words[0]} takes no {word}")
                elif parameter in POWERSHELL_VALUES and following not in POWERSHELL_VALUES[parameter]:
                    said(f"{word} {following} is none of {sorted(POWERSHELL_VALUES[parameter])}")
    return problems


class PowerShellCommands(ReadmeCase):
    def test_the_task_commands_name_known_parameters_and_set_their_variables(self):
        blocks = self.blocks("powershell task")
        self.assertTrue(blocks)
        for block in blocks:
            with self.subTest(line=block.line):
                self.assertEqual(powershell_problems(block.text), [])

    def test_a_wrong_parameter_or_variable_is_caught(self):
        wrong = ("$a = New-ScheduledTaskAction -Execute 'x.cmd' -StartIn 'C:\\mirror'\n"
                 "$p = New-ScheduledTaskPrincipal -UserId 'x$' -LogonType Batch\n"
                 "Register-ScheduledTask -TaskName 'x' -Action $action -Settings (New-TimeSpan -Hour 4\n")
        self.assertEqual(len(powershell_problems(wrong)), 5, powershell_problems(wrong))


class FailureTexts(ReadmeCase):
    def test_quoted_failure_texts_appear_in_the_program_or_its_tests(self):
        texts = first_cell_texts(section(self.readme, FAILURE_SECTION))
        self.assertGreaterEqual(len(texts), 10, f"too few texts found: {texts}")
        self.assertEqual(missing_pieces(texts, corpus(options.source)), [])

    def test_an_invented_text_is_caught(self):
        invented = ["x509: certificate is <quite> not quite valid", "dial tcp <address>: no route to the moon"]
        self.assertEqual(len(missing_pieces(invented, corpus(options.source))), 2)


def copy_of_source(folder: pathlib.Path) -> pathlib.Path:
    """The source tree without its build folders, as a fresh checkout has it."""
    def skipped(where: str, names: list[str]) -> list[str]:
        top = pathlib.Path(where) == options.source
        return [name for name in names if top and (name.startswith("build") or name == ".git")]

    copy = folder / "source"
    shutil.copytree(options.source, copy, ignore=skipped, symlinks=True)
    return copy


def run_block(block: Block, where: pathlib.Path, extra: Optional[dict[str, str]] = None,
              timeout: float = 540) -> subprocess.CompletedProcess:
    """Runs a block as a reader would paste it into a shell, stopping at the
    first failing command; standard output and error in one stream, in order."""
    environment = {name: value for name, value in os.environ.items() if name != namespace.MARKER}
    return subprocess.run(["bash", "-euo", "pipefail", "-c", block.text], cwd=where,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          env={**environment, **(extra or {})}, timeout=timeout)


def shown(done: subprocess.CompletedProcess) -> str:
    return f"exit status {done.returncode}, output:\n{done.stdout.decode(errors='replace')}"


class Demo(ReadmeCase):
    def demo_block(self) -> Block:
        found = [block for block in self.blocks("sh run") if "scripts/demo" in block.text]
        self.assertEqual(len(found), 1, "one block should run scripts/demo")
        return found[0]

    def test_the_demo_shows_what_the_readme_says(self):
        with tempfile.TemporaryDirectory(prefix="downloader-readme-") as folder:
            done = run_block(self.demo_block(), copy_of_source(pathlib.Path(folder)))
        self.assertEqual(done.returncode, 0, shown(done))
        lines = done.stdout.decode().splitlines()
        # A fresh tree has no program yet: the demo builds it and says so.
        self.assertTrue(lines and lines[0].startswith(DEMO_BUILD_LINE), shown(done))
        expected = self.blocks("text demo-output")[0].text.splitlines()
        self.assertEqual(lines[1:], expected)

    def test_without_namespaces_the_demo_says_so_and_fails(self):
        with tempfile.TemporaryDirectory(prefix="downloader-readme-") as folder:
            refusing = pathlib.Path(folder) / "unshare"
            refusing.write_text("#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\n"
                                "exit 1\n", encoding="ascii")
            refusing.chmod(0o755)
            done = run_block(self.demo_block(), options.source, timeout=60, extra={
                "PATH": f"{folder}:{os.environ['PATH']}",
                "DOWNLOADER_DEMO_PROGRAM": str(options.program)})
        self.assertNotEqual(done.returncode, 0, shown(done))
        output = done.stdout.decode()
        self.assertIn("demo: cannot show a run here: no private network namespace can be made.", output)
        self.assertIn("Operation not permitted", output)
        self.assertNotIn("Copying:", output)


def windows_libraries() -> pathlib.Path:
    """Where scripts/build-windows-deps keeps what it built."""
    cache = os.environ.get("XDG_CACHE_HOME") or str(pathlib.Path.home() / ".cache")
    return pathlib.Path(cache) / "downloader" / "windows-deps"


class CrossBuild(ReadmeCase):
    def test_every_other_block_runs(self):
        blocks = [block for block in self.blocks("sh run") if "scripts/demo" not in block.text]
        self.assertTrue(blocks)
        libraries = windows_libraries()
        if not libraries.is_dir():
            self.skipTest(f"no Windows libraries in {libraries}: scripts/build-windows-deps has not run")
        # Read-only, so that a run that finds them out of date fails at once
        # instead of clearing a folder that another build may be filling.
        subprocess.run(["mount", "--bind", str(libraries), str(libraries)], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", str(libraries)], check=True)
        with tempfile.TemporaryDirectory(prefix="downloader-readme-") as folder:
            source = copy_of_source(pathlib.Path(folder))
            probe = subprocess.run([str(source / "scripts/build-windows-deps")], capture_output=True)
            if probe.returncode != 0:
                self.skipTest("the Windows libraries are not built for this version of"
                              " scripts/build-windows-deps")
            for block in blocks:
                with self.subTest(line=block.line):
                    done = run_block(block, source)
                    self.assertEqual(done.returncode, 0, shown(done))


PARTS = {"texts": [Marks, WindowsSteps, PowerShellCommands, FailureTexts], "demo": [Demo], "cross-build": [CrossBuild]}


def arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, type=pathlib.Path, help="the source tree")
    parser.add_argument("--program", required=True, type=pathlib.Path, help="the built program")
    parser.add_argument("part", choices=sorted(PARTS))
    parsed = parser.parse_args()
    parsed.source, parsed.program = parsed.source.resolve(), parsed.program.resolve()
    return parsed


def main() -> int:
    global options
    options = arguments()
    if options.part != "texts":
        # The commands run where nothing but loopback exists.
        try:
            if not namespace.inside():
                namespace.rerun_inside([str(pathlib.Path(__file__).resolve()), *sys.argv[1:]])
            namespace.bring_up_loopback()
        except namespace.Unavailable as reason:
            print(f"readme: FAILED, nothing was run: {reason}", file=sys.stderr)
            return 1
    loader = unittest.defaultTestLoader
    cases = unittest.TestSuite(loader.loadTestsFromTestCase(case) for case in PARTS[options.part])
    result = unittest.TextTestRunner(verbosity=2).run(cases)
    if not result.wasSuccessful():
        return 1
    return SKIPPED if result.skipped and len(result.skipped) == result.testsRun else 0


if __name__ == "__main__":
    sys.exit(main())
