"""The list's connection as the program waits on it: only the answer's own
TLS session can say that a body without a length is whole, and waiting for
a slow server costs the program no processor time."""

import resource
import time

from harness import PROXY_HOST
from proxies import HttpProxy
from raw_server import Connection, header
from test_faults import CUT_LIST, GOOD, GOOD_LIST, FaultCase, send_then


class CloseNotifyOfAnotherSession(FaultCase):
    """Only the answer's own TLS session can say that a body without a
    length is whole. A close_notify on another session says nothing about
    it: an https proxy ending its own session properly, or a server ending
    an idle connection properly. The body below is cut by a bare TCP close."""

    def test_through_an_https_proxy_that_ends_its_session_properly(self):
        with self.raw_server(send_then(CUT_LIST, "fin")), \
                HttpProxy(certificate=self.site.proxy_host, close_notify=True) as proxy:
            run, starts = self.run_with_fake_tool(extra_environment={"HTTPS_PROXY": proxy.url(PROXY_HOST)})
        self.assertCutOff(run, starts)
        self.assertEqual(len(proxy.requests), 1)

    def test_after_a_redirect_whose_server_ends_the_connection_properly(self):
        # The server ends the redirect's connection with close_notify. The
        # next request finds it still open, tries it, meets the close and
        # starts afresh on a new connection, whose body is then cut.
        moved = b"HTTP/1.1 302 Found\r\nLocation: /moved\r\nContent-Length: 0\r\n\r\n"

        def answer(connection: Connection) -> None:
            if b" /moved " in connection.request_head:
                send_then(CUT_LIST, "fin")(connection)
            else:
                send_then(moved, "close")(connection)

        with self.raw_server(answer):
            run, starts = self.run_with_fake_tool()
        self.assertCutOff(run, starts)


class WaitingCostsNoProcessorTime(FaultCase):
    def test_the_program_sleeps_while_the_server_is_slow(self):
        # Every wait of the request code in turn: for a redirect body to
        # drain, for an answer's header, for each piece of the list. About
        # six seconds of waiting; a loop that went round without waiting
        # would burn them all.
        def answer(connection: Connection) -> None:
            if b" /moved " not in connection.request_head:
                connection.send(b"HTTP/1.1 302 Found\r\nLocation: /moved\r\nConnection: close\r\n"
                                b"Content-Length: 10\r\n\r\n")
                connection.send_slowly(b"0123456789", 0.2)
            else:
                time.sleep(2)
                connection.send(header(len(GOOD_LIST)))
                connection.send_slowly(GOOD_LIST, 2 / len(GOOD_LIST))
            connection.close_cleanly()

        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        started = time.monotonic()
        with self.raw_server(answer):
            run, starts = self.run_with_fake_tool()
        elapsed = time.monotonic() - started
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.assertWholeList(run, starts, GOOD)
        busy = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        self.assertGreater(elapsed, 5.5, "the server was not slow")
        self.assertLess(busy, 1.0, f"the program was busy for {busy:.2f} of {elapsed:.1f} seconds")
