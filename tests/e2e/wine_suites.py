"""Which end-to-end cases run against the Windows build under Wine.

The Linux build's cases hold for downloader.exe as they are, but for the
classes that test_windows.py replaces, each for a reason named there. run.py
takes the functions below by name, one per suite:

    run.py --wine --program .../downloader.exe ... wine_suites.connections
"""

import importlib
import inspect
import pathlib
import unittest

import test_connections
import test_copying
import test_listing
import test_proxies
import test_retrieval
import test_time_limits
import test_windows
from harness import EndToEndCase

# The Linux build's classes whose expected results hold under Wine.
SHARED = [
    test_listing.WorkedExamples, test_listing.QuietEnds, test_listing.ReadingStopsEarly,
    test_retrieval.TheRequest, test_retrieval.RedirectCodes, test_retrieval.InterimAnswers,
    test_retrieval.RejectedAnswers, test_retrieval.ContentCoding, test_retrieval.SlowAnswer,
    test_retrieval.HostsBeyondAscii,
    test_connections.CertificatesTurnedDown, test_connections.HandshakeTimeLimit,
    test_connections.ConnectTimeLimit, test_connections.RedirectsNotFollowed,
    test_connections.LocationsFollowed, test_connections.Protocols,
    test_connections.OversizedHeader, test_connections.PasswordsNotShown,
    test_connections.IdleConnections, test_connections.RedirectBodies,
    test_connections.BlanksAroundFieldValues,
    test_proxies.SocksProxies, test_proxies.PlainHttpAfterRedirect,
    test_proxies.TunnelAnswers, test_proxies.TunnelsAfterRedirects, test_proxies.HostAsDialled,
    test_time_limits.SetupTimeLimits,
    test_copying.ToolArguments, test_copying.LongCopies,
]

# The Linux build's classes that differ under Wine, each with the class that
# runs in its place.
REPLACED = {
    test_retrieval.TransportFailures: test_windows.TransportFailuresOnWindows,
    test_proxies.ProxyChoice: test_windows.ProxyChoiceUnderWindows,
    test_proxies.HttpProxies: test_windows.HttpProxiesUnderWine,
    test_proxies.HttpsProxies: test_windows.HttpsProxiesUnderWine,
    test_copying.FailedCopies: test_windows.CopyFailuresOnWindows,
    test_copying.MissingTool: test_windows.MissingToolOnWindows,
    test_copying.ToolSurroundings: test_windows.ToolSurroundingsOnWindows,
}

# Cases of behaviour that the Linux build does not have at all.
WINDOWS_ONLY = [test_windows.CommandLinesOnWindows, test_windows.ConsoleOnATerminal,
                test_windows.OddParentsOnWindows, test_windows.BatchFilesOnWindows]

# The Linux build's modules that do not run under Wine at all, and why.
LEFT_OUT = {
    "test_list_connection": "the close_notify rule is the Linux build's: Schannel itself fails a read"
                            " that meets a close without close_notify, and under Wine a server's"
                            " close_notify is not the end of the body (see test_faults); the"
                            " processor time it measures is that of Linux child processes. Its other cases"
                            " (transfer codings, a request sent again, idle connections) judge"
                            " request code that both builds share and run on Linux only",
    "test_faults": "not yet sorted for Wine. Its texts for a broken connection are libcurl's"
                   " for OpenSSL, and under Wine a server's TLS close_notify is not the end of"
                   " the body (Wine's Schannel gives no data where Windows's says the context"
                   " expired), so the program waits for the server to close the connection",
    "test_nightly": "its cases are of nightly.cmd, which the Linux build does not have; they"
                    " run in a suite of their own (e2e_wine_nightly in tests/CMakeLists.txt)",
    "test_release": "its cases are for the program of the Windows release archive with the"
                    " archive's nightly.cmd beside it, and run only for the archive (label"
                    " release in tests/CMakeLists.txt)",
}


def _suite(*modules) -> unittest.TestSuite:
    """The cases for the Linux build's `modules`, shared or replaced."""
    chosen = [case for case in SHARED if inspect.getmodule(case) in modules]
    chosen += [instead for case, instead in REPLACED.items() if inspect.getmodule(case) in modules]
    loader = unittest.defaultTestLoader
    return unittest.TestSuite(loader.loadTestsFromTestCase(case) for case in chosen)


def listing() -> unittest.TestSuite:
    return _suite(test_listing, test_retrieval)


def connections() -> unittest.TestSuite:
    return _suite(test_connections)


def proxies() -> unittest.TestSuite:
    return _suite(test_proxies)


def time_limits() -> unittest.TestSuite:
    return _suite(test_time_limits)


def copying() -> unittest.TestSuite:
    suite = _suite(test_copying)
    for case in (*WINDOWS_ONLY, EveryCaseIsAccountedFor):
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(case))
    return suite


def end_to_end_classes(module) -> list[type]:
    return [value for value in vars(module).values()
            if inspect.isclass(value) and issubclass(value, EndToEndCase)
            and value.__module__ == module.__name__]


class EveryCaseIsAccountedFor(unittest.TestCase):
    """No case of the Linux build is left out under Wine without a word:
    a new class must be shared, or replaced with the reason, or its module
    left out with the reason."""

    def test_each_linux_class_is_shared_or_replaced(self):
        here = pathlib.Path(__file__).parent
        for path in sorted(here.glob("test_*.py")):
            if path.stem == test_windows.__name__ or path.stem in LEFT_OUT:
                continue
            for case in end_to_end_classes(importlib.import_module(path.stem)):
                with self.subTest(f"{path.stem}.{case.__name__}"):
                    self.assertTrue(case in SHARED or case in REPLACED,
                                    f"{path.stem}.{case.__name__} is not run under Wine: add it"
                                    " to SHARED in wine_suites.py, or to REPLACED with a class of"
                                    " test_windows.py that says what differs there, or its module"
                                    " to LEFT_OUT with the reason")

    def test_each_windows_class_is_run(self):
        run = {*REPLACED.values(), *WINDOWS_ONLY}
        for case in end_to_end_classes(test_windows):
            if case is not test_windows.UnderWine:
                self.assertIn(case, run, f"test_windows.{case.__name__} is in no suite")
