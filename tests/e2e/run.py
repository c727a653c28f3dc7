#!/usr/bin/env python3
"""Runs end-to-end cases against the built program in a private network.

    run.py --program build/downloader/downloader test_retrieval [test_listing.QuietEnds ...]
    run.py --wine --program build-win/downloader/downloader.exe --silent-tool ... --odd-parent ... test_windows
    run.py --program build/downloader/downloader --tool FAKE_TOOL test_copying
    run.py --wine ... --powershell .../powershell_stand_in.exe \
        --eventcreate .../eventcreate_stand_in.exe --unended-tool .../unended_tool.exe \
        --nightly NIGHTLY_CMD test_nightly

Names are test modules, classes or single cases, as unittest takes them.
FAKE_TOOL is the built fake copy tool (tests/fake_tool), for the cases that
start it.

Outside a private network the script re-runs itself inside one; where that
cannot be had it says why and fails.
"""

import argparse
import contextlib
import pathlib
import sys
import unittest

import harness
import namespace
import program as program_module
import wine


def arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, type=pathlib.Path,
                        help="the built downloader program")
    parser.add_argument("--tool", type=pathlib.Path,
                        help="the fake copy tool, for the suites that start it")
    parser.add_argument("--wine", action="store_true",
                        help="run the program, a Windows build, under Wine")
    parser.add_argument("--silent-tool", type=pathlib.Path,
                        help="with --wine: a Windows program that does nothing and"
                             " succeeds, the copy tool of cases that give none")
    parser.add_argument("--nightly", type=pathlib.Path,
                        help="with --wine: the nightly.cmd for test_nightly, when it is not"
                             " the one beside the program")
    parser.add_argument("--powershell", type=pathlib.Path,
                        help="with --wine: a Windows program that stands in for"
                             " powershell.exe in the nightly.cmd cases")
    parser.add_argument("--eventcreate", type=pathlib.Path,
                        help="with --wine: a Windows program that stands in for"
                             " eventcreate.exe in the nightly.cmd cases (e2e/eventcreate_stand_in.c)")
    parser.add_argument("--unended-tool", type=pathlib.Path,
                        help="with --wine: a copy tool whose last output has no line end"
                             " (e2e/unended_tool.c), for the nightly.cmd cases")
    parser.add_argument("--odd-parent", type=pathlib.Path,
                        help="with --wine: the Windows program that starts the program with"
                             " standard handles that are not what they claim (e2e/odd_parent.c)")
    parser.add_argument("names", nargs="+", help="test modules, classes or cases")
    return parser.parse_args()


def main() -> int:
    options = arguments()
    program = options.program.resolve()
    tool = options.tool.resolve() if options.tool else None
    silent = options.silent_tool.resolve() if options.silent_tool else None
    program_module.nightly_script = options.nightly.resolve() if options.nightly else None
    program_module.powershell_program = options.powershell.resolve() if options.powershell else None
    program_module.eventcreate_program = options.eventcreate.resolve() if options.eventcreate else None
    program_module.unended_tool = options.unended_tool.resolve() if options.unended_tool else None
    odd_parent = options.odd_parent.resolve() if options.odd_parent else None
    if options.wine and silent is None:
        print("e2e: --wine needs --silent-tool", file=sys.stderr)
        return 1
    for kind, path in (("program", program), ("fake copy tool", tool), ("silent tool", silent),
                       ("nightly.cmd", program_module.nightly_script),
                       ("PowerShell stand-in", program_module.powershell_program),
                       ("eventcreate stand-in", program_module.eventcreate_program),
                       ("unended copy tool", program_module.unended_tool),
                       ("odd parent", odd_parent)):
        if path is not None and not path.is_file():
            print(f"e2e: no {kind} at {path}", file=sys.stderr)
            return 1
    try:
        if not namespace.inside():
            namespace.rerun_inside([str(pathlib.Path(__file__).resolve()), *sys.argv[1:]])
        namespace.bring_up_loopback()
        under_wine = wine.started(silent, odd_parent) if options.wine else contextlib.nullcontext()
        with harness.started(program, tool), under_wine:
            cases = unittest.defaultTestLoader.loadTestsFromNames(options.names)
            result = unittest.TextTestRunner(verbosity=2).run(cases)
    except namespace.Unavailable as reason:
        print(f"e2e: FAILED, nothing was tested: {reason}", file=sys.stderr)
        return 1
    return 0 if result.wasSuccessful() and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
