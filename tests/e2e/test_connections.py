"""The connection to the list server: HTTP/2 or HTTP/1.1, certificates the
program must turn down, a handshake that never ends, redirects it cannot
follow and odd ones it can, and passwords in addresses kept out of everything
it shows."""

import contextlib
import gzip
import socket
import threading
import time

import namespace

from harness import LIST_ADDRESS, LIST_HOST, LIST_PATH, EndToEndCase, free_port, progress
from http2_server import Http2Server
from https_server import Reply, SilentServer, always, in_turn, redirect
from raw_server import Connection, RawServer, chunk, header

ONE_IMAGE = Reply(body=b"team/app\n")
ONE_PROGRESS_LINE = progress(b"team/app", b"app")


class Protocols(EndToEndCase):
    def test_http2_when_the_server_speaks_it(self):
        path = LIST_PATH.partition("?")[0]
        with Http2Server(self.site.list_host, {path: b"team/app\n"}) as server:
            run = self.run_program()
        self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
        self.assertEqual(server.offered_protocols(), ["h2", "http/1.1"], server.log)
        self.assertEqual(sorted(server.received_fields()), sorted([
            (":method", "GET"), (":scheme", "https"), (":authority", LIST_HOST), (":path", LIST_PATH),
            ("user-agent", "downloader/2.0"), ("accept-encoding", "gzip")]), server.log)

    def test_user_agent_over_http_1_1(self):
        with self.serve(always(ONE_IMAGE)) as server:
            run = self.run_program()
        self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
        self.assertEqual(server.requests[0].header("User-Agent"), "downloader/1.1")


class CertificatesTurnedDown(EndToEndCase):
    def test_each_certificate_is_refused_with_its_reason(self):
        site = self.site
        cases = {
            "expired": (site.expired, "x509: certificate has expired"),
            "not yet valid": (site.not_yet_valid, "x509: certificate is not yet valid"),
            "for client authentication only": (
                site.client_only, "x509: certificate specifies an incompatible key usage"),
        }
        for name, (certificate, reason) in cases.items():
            with self.subTest(name), self.serve(always(ONE_IMAGE), certificate=certificate) as server:
                run = self.run_program()
                self.assertAborted(run, f'Get "{LIST_ADDRESS}": tls: failed to verify certificate:'
                                        f' {reason}')
                self.assertEqual(server.requests, [])


class HandshakeTimeLimit(EndToEndCase):
    def test_a_server_that_never_answers_the_handshake(self):
        with SilentServer():
            started = time.monotonic()
            run = self.run_program(timeout=60)
            elapsed = time.monotonic() - started
        self.assertAborted(run, f'Get "{LIST_ADDRESS}": TLS handshake timeout')
        self.assertGaveUpAfter(elapsed, 10)


@contextlib.contextmanager
def never_accepting(address):
    """A TCP port whose accept queue is full: new connections get no answer."""
    with socket.socket() as listener, socket.socket() as filler:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(address)
        listener.listen(0)
        filler.connect(address)
        yield


@contextlib.contextmanager
def never_answering_name_server():
    """A name server on 127.0.0.1:53 that takes every question and answers none."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as server, \
            socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
        server.bind(("127.0.0.1", 53))
        tcp.bind(("127.0.0.1", 53))
        tcp.listen(0)
        yield


class ConnectTimeLimit(EndToEndCase):
    """Name lookup and TCP connection together get 30 seconds."""

    def timed_run(self):
        started = time.monotonic()
        run = self.run_program(timeout=90)
        return run, time.monotonic() - started

    def test_a_connection_that_is_never_answered(self):
        with never_accepting(("127.0.0.1", 443)):
            run, elapsed = self.timed_run()
        self.assertAborted(run, f'Get "{LIST_ADDRESS}": dial tcp 127.0.0.1:443: i/o timeout')
        self.assertGaveUpAfter(elapsed, 30)

    def test_a_name_server_that_never_answers(self):
        resolver = self.site.write("resolv-silent", "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n")
        with never_answering_name_server(), self.site.list_host_unknown(), \
                namespace.laid_over(self.site.write("nsswitch-dns", "hosts: dns\n"), "/etc/nsswitch.conf"), \
                namespace.laid_over(resolver, "/etc/resolv.conf"):
            run, elapsed = self.timed_run()
        self.assertAborted(run, f'Get "{LIST_ADDRESS}": dial tcp: lookup {LIST_HOST}: i/o timeout')
        self.assertGaveUpAfter(elapsed, 30)


class RedirectsNotFollowed(EndToEndCase):
    def test_a_location_that_does_not_parse(self):
        cases = {
            "http://[::1": "unexpected end at offset 11",
            "https://bad host/x": "invalid character at offset 11",  # the host is never fixed up
            "/list\ttxt": "control character at offset 5",
            "/%zz": "invalid character at offset 2",
        }
        for location, reason in cases.items():
            with self.subTest(location), self.serve(always(redirect(location))) as server:
                run = self.run_program()
                shown = location.replace("\t", "\\t")
                self.assertAborted(run, f'Get "{LIST_ADDRESS}": failed to parse Location header'
                                        f' "{shown}": {reason}')
                self.assertEqual(len(server.requests), 1)

    def test_a_location_with_another_scheme(self):
        cases = {"ftp://gitlab.com/list.txt": "ftp", "mailto:ops@example.com": "mailto",
                 "data:,x": "data", "urn:isbn:1": "urn"}
        for location, scheme in cases.items():
            with self.subTest(location), self.serve(always(redirect(location))) as server:
                run = self.run_program()
                self.assertAborted(run, f'Get "{location}": unsupported protocol scheme "{scheme}"')
                self.assertEqual(len(server.requests), 1)

    def test_an_empty_location_is_no_location(self):
        with self.serve(in_turn(redirect(""), ONE_IMAGE)) as server:
            run = self.run_program()
        self.assertAborted(run, "failed to get list")
        self.assertEqual(len(server.requests), 1)


def latin1(text: str) -> str:
    """`text`'s UTF-8 bytes, one character each, as the test server sends
    header values."""
    return text.encode().decode("latin-1")


class LocationsFollowed(EndToEndCase):
    def test_odd_locations_that_lead_somewhere(self):
        # (Location, the second request's target)
        cases = {
            "a fragment alone is the same address": ("#frag", LIST_PATH),
            "a fragment is not sent": ("/other.txt#part", "/other.txt"),
            "a blank in a relative Location": ("/image list.txt", "/image%20list.txt"),
            "a blank in an absolute Location": ("https://gitlab.com/image list.txt?a b",
                                                "/image%20list.txt?a%20b"),
            "a letter beyond ASCII": (latin1("/b\u00fccher.txt"), "/b%C3%BCcher.txt"),
            "scheme and host in capitals": ("HTTPS://GitLab.COM/list.txt", "/list.txt"),
        }
        for name, (location, target) in cases.items():
            with self.subTest(name), self.serve(in_turn(redirect(location), ONE_IMAGE)) as server:
                run = self.run_program()
                self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
                self.assertEqual([r.target for r in server.requests], [LIST_PATH, target])


class OversizedHeader(EndToEndCase):
    def test_an_answer_header_beyond_the_limit_is_a_failure_that_names_it(self):
        # Forty header lines of 10,000 bytes each: more than the client takes.
        padding = [(f"X-Padding-{n}", "p" * 10_000) for n in range(40)]
        with self.serve(always(Reply(body=b"team/app\n", headers=padding))):
            run = self.run_program()
        # The limit: 122,880 bytes for all header lines together.
        self.assertAborted(run, f'Get "{LIST_ADDRESS}": server response header larger than the limit'
                                f' of 122880 bytes')
        self.assertEqual(run.stdout, b"")


class PasswordsNotShown(EndToEndCase):
    def test_a_failed_request_to_an_address_with_a_password(self):
        with self.site.hosts_file_only(), \
                self.serve(always(redirect("https://user:secret@nosuch.test/x"))):
            run = self.run_program()
        self.assertAborted(run, 'Get "https://user:***@nosuch.test/x":'
                                ' dial tcp: lookup nosuch.test: no such host')
        self.assertNotIn(b"secret", run.stdout + run.stderr)

    def test_a_password_in_the_tenth_location(self):
        for tenth in ("https://user:secret@gitlab.com/hop/10", "https://user:secret@gitlab.com:443/hop/10",
                      "//user:secret@gitlab.com/hop/10"):
            def hops(request, index):
                return redirect(f"/hop/{index + 1}" if index < 9 else tenth)

            with self.subTest(tenth), self.serve(hops) as server:
                run = self.run_program()
                shown = tenth.replace("secret", "***")
                self.assertAborted(run, f'Get "{shown}": stopped after 10 redirects')
                self.assertNotIn(b"secret", run.stdout + run.stderr)
                self.assertEqual(len(server.requests), 10)

    def test_a_password_in_a_location_that_does_not_parse(self):
        with self.serve(always(redirect("https://user:secret@[::1"))):
            run = self.run_program()
        self.assertAborted(run, f'Get "{LIST_ADDRESS}": failed to parse Location header'
                                f' "https://user:***@[::1": unexpected end at offset 24')
        self.assertNotIn(b"secret", run.stdout + run.stderr)

    def test_the_referer_carries_no_user_information(self):
        behaviour = in_turn(redirect("https://user:secret@gitlab.com/step"), redirect("/final"),
                            ONE_IMAGE)
        with self.serve(behaviour) as server:
            run = self.run_program()
        self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
        self.assertEqual([(r.target, r.header("Referer")) for r in server.requests],
                         [(LIST_PATH, None), ("/step", LIST_ADDRESS),
                          ("/final", "https://gitlab.com/step")])


class IdleConnections(EndToEndCase):
    def test_a_connection_no_later_request_can_use_is_closed(self):
        # The list server sends the program to another server for the list.
        # Once that one's answer has come, no request follows: the first
        # connection, idle since the redirect, has no more use. The second
        # server holds the rest of the list back until the first server has
        # seen the program close that connection, or 10 seconds have passed.
        port = free_port()
        closed = threading.Event()

        def first(connection: Connection) -> None:
            try:
                connection.send(b"HTTP/1.1 302 Found\r\nLocation: https://gitlab.com:%d/list.txt\r\n"
                                b"Content-Length: 0\r\n\r\n" % port)
                while connection.tls.recv(1):
                    pass
            finally:
                closed.set()

        def second(connection: Connection) -> None:
            connection.send(header(None, "Transfer-Encoding: chunked") + chunk(b"team/one\n"))
            still_open = not closed.wait(10)
            rest = b"team/first-connection-still-open\n" if still_open else b"team/two\n"
            connection.send(chunk(rest) + chunk(b""))
            connection.close_cleanly()

        with RawServer(self.site.list_host, first), RawServer(self.site.list_host, second, port=port):
            run = self.run_program(timeout=60)
        self.assertRun(run, stdout=progress(b"team/one", b"one") + progress(b"team/two", b"two"),
                       stderr=b"", status=0)


class RedirectBodies(EndToEndCase):
    """A redirect's body of up to 2,048 bytes is read to its end and
    dropped, so that the next request to the same server goes out on the
    same connection; a longer one is left unread, and its connection closed."""

    def test_the_connection_is_reused_up_to_2048_bytes_of_body(self):
        for size, reused in ((2_048, True), (2_049, False)):
            heads = []

            def answer(connection: Connection) -> None:
                heads.append(connection.request_head.split(b"\r\n", 1)[0])
                if b" /moved " in connection.request_head:
                    connection.send(header(len(ONE_IMAGE.body)) + ONE_IMAGE.body)
                    connection.close_cleanly()
                    return
                # The rest of the body comes half a second after the header: only a
                # program that waits for it has read the body to its end.
                body = b"m" * size
                connection.send(b"HTTP/1.1 302 Found\r\nLocation: /moved\r\n"
                                b"Content-Length: %d\r\n\r\n" % size + body[:1024])
                time.sleep(0.5)
                if not connection.send(body[1024:]):
                    return
                head = connection.next_request_head()
                if head is None:
                    return
                heads.append(head.split(b"\r\n", 1)[0] + b" (same connection)")
                connection.send(header(len(ONE_IMAGE.body)) + ONE_IMAGE.body)
                connection.close_cleanly()

            with self.subTest(size=size), RawServer(self.site.list_host, answer):
                run = self.run_program()
                self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
                second = b"GET /moved HTTP/1.1" + (b" (same connection)" if reused else b"")
                self.assertEqual(heads, [f"GET {LIST_PATH} HTTP/1.1".encode(), second])


class BlanksAroundFieldValues(EndToEndCase):
    """Over HTTP/1.1 a field's value may follow its colon after a TAB as well
    as after a blank, and end with either: both are taken off."""

    def test_a_tab_before_and_after_a_value(self):
        coded = gzip.compress(ONE_IMAGE.body)
        list_answer = header(len(ONE_IMAGE.body)) + ONE_IMAGE.body
        cases = {
            "Location:<TAB>": (b"Location:\t/moved", None),
            "Location: <TAB>...<TAB> ": (b"Location: \t/moved\t ", None),
            "Content-Encoding:<TAB>": (None, b"Content-Encoding:\tgzip"),
            "Content-Encoding:<TAB>...<TAB>": (None, b"Content-Encoding:\tgzip\t"),
        }
        for name, (location, coding) in cases.items():
            targets = []

            def answer(connection: Connection) -> None:
                targets.append(connection.request_head.split(b" ", 2)[1].decode())
                if location and b" /moved " not in connection.request_head:
                    connection.send(b"HTTP/1.1 302 Found\r\n" + location + b"\r\nContent-Length: 0\r\n"
                                    b"Connection: close\r\n\r\n")
                elif coding:
                    connection.send(header(len(coded), coding.decode()) + coded)
                else:
                    connection.send(list_answer)
                connection.close_cleanly()

            with self.subTest(name), RawServer(self.site.list_host, answer):
                run = self.run_program()
                self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
                self.assertEqual(targets, [LIST_PATH, "/moved"] if location else [LIST_PATH])
