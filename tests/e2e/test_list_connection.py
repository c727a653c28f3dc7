"""The list's connection as the program waits on it: only the answer's own
TLS session can say that a body without a length is whole, the list is the
body with its transfer framing taken off, idle connections close while an
answer is awaited, and waiting for a slow server costs the program no
processor time. Over HTTP/2: how a stream ends, the header limits, and a
redirect whose header names come in lower case."""

import gzip
import resource
import socket
import ssl
import threading
import time

from h2_frames_server import FramesServer, body_then, in_turn, send_raw
from harness import LIST_ADDRESS, LIST_HOST, LIST_PATH, PROXY_HOST, free_port
from https_server import Reply, always
from listener import Listener
from proxies import HttpProxy
from raw_server import Connection, RawServer, chunk, header
from test_faults import CUT_LIST, GOOD, GOOD_LIST, FaultCase, send_then

from hyperframe.frame import ContinuationFrame, DataFrame, HeadersFrame, PriorityFrame  # after h2_frames_server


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
        # would burn them all. The same run against a server that does not
        # wait is the measure of what the program costs anyway (more in a
        # sanitized build, on a busy machine).
        def answer_with_pauses(pause: float):
            def answer(connection: Connection) -> None:
                if b" /moved " not in connection.request_head:
                    connection.send(b"HTTP/1.1 302 Found\r\nLocation: /moved\r\nConnection: close\r\n"
                                    b"Content-Length: 10\r\n\r\n")
                    connection.send_slowly(b"0123456789", 0.2 * pause)
                else:
                    time.sleep(2 * pause)
                    connection.send(header(len(GOOD_LIST)))
                    connection.send_slowly(GOOD_LIST, 2 * pause / len(GOOD_LIST))
                connection.close_cleanly()
            return answer

        def measured(pause: float) -> tuple[float, float]:
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            started = time.monotonic()
            with self.raw_server(answer_with_pauses(pause)):
                run, starts = self.run_with_fake_tool()
            elapsed = time.monotonic() - started
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            self.assertWholeList(run, starts, GOOD)
            return elapsed, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

        _, busy_anyway = measured(0)
        elapsed, busy = measured(1)
        self.assertGreater(elapsed, 5.5, "the server was not slow")
        self.assertLess(busy - busy_anyway, 1.0,
                        f"the program was busy for {busy:.2f} of {elapsed:.1f} seconds,"
                        f" {busy_anyway:.2f} against a server that does not wait")


class TransferCodings(FaultCase):
    def test_chunked_in_any_letter_case_on_a_connection_kept_open(self):
        # The last chunk ends the body; the server keeps the connection open.
        def answer(connection: Connection) -> None:
            connection.send(header(None, "Transfer-Encoding: Chunked") + chunk(GOOD_LIST) + chunk(b""))
            connection.tls.recv(1)  # until the program closes its end

        with self.raw_server(answer):
            run, starts = self.run_with_fake_tool()
        self.assertWholeList(run, starts, GOOD)

    def test_a_coding_other_than_chunked_fails_the_request(self):
        # The body is still gzip-coded after the chunks are taken off: it
        # must never reach the list reader as lines. libcurl refuses such
        # an answer, and its text names the coding.
        coded = gzip.compress(GOOD_LIST)
        cases = {
            "gzip, chunked": header(None, "Transfer-Encoding: gzip, chunked") + chunk(coded) + chunk(b""),
            "gzip alone": header(None, "Transfer-Encoding: gzip", "Connection: close") + coded,
            "split over two lines": header(None, "Transfer-Encoding: gzip", "Transfer-Encoding: chunked")
            + chunk(coded) + chunk(b""),
        }
        for name, answer in cases.items():
            with self.subTest(name), self.raw_server(send_then(answer, "close")):
                run, starts = self.run_with_fake_tool()
                self.assertAborted(run, f'Get "{LIST_ADDRESS}": Unsolicited Transfer-Encoding (gzip) found')
                self.assertCopied(starts, [])


class IdleWhileAnAnswerIsAwaited(FaultCase):
    def test_an_idle_connection_closes_after_90_seconds_while_another_server_is_slow(self):
        # The list server sends the program to a second server, which takes
        # long to answer. The first connection has been idle since the
        # redirect: it must close after 90 seconds, not when the answer comes.
        port = free_port()
        redirected = threading.Event()
        closed = threading.Event()
        idle = []

        def first(connection: Connection) -> None:
            try:
                connection.send(b"HTTP/1.1 302 Found\r\nLocation: https://gitlab.com:%d/list.txt\r\n"
                                b"Content-Length: 0\r\n\r\n" % port)
                started = time.monotonic()
                redirected.set()
                connection.tls.settimeout(150)
                while connection.tls.recv(1):
                    pass
                idle.append(time.monotonic() - started)
            finally:
                closed.set()

        def second(connection: Connection) -> None:
            closed.wait(110)
            connection.send(header(len(GOOD_LIST)) + GOOD_LIST)
            connection.close_cleanly()

        with RawServer(self.site.list_host, first), RawServer(self.site.list_host, second, port=port):
            run, starts = self.run_with_fake_tool(timeout=150)
        self.assertWholeList(run, starts, GOOD)
        self.assertTrue(redirected.is_set())
        self.assertEqual(len(idle), 1, "the first connection never closed")
        self.assertTrue(88 <= idle[0] <= 100, f"the idle connection closed after {idle[0]:.1f} seconds")


MOVED = f"https://{LIST_HOST}/moved"
TUNNEL = f"CONNECT {LIST_HOST}:443 HTTP/1.1"


def dies_before_the_second_answer(connection: Connection) -> None:
    """Redirects to /moved and keeps the connection open; the request for
    /moved that comes on it meets the connection's end, so that libcurl
    sends it again on a new connection, where the list is served."""
    if b" /moved " in connection.request_head:
        send_then(header(len(GOOD_LIST)) + GOOD_LIST, "close")(connection)
        return
    connection.send(b"HTTP/1.1 302 Found\r\nLocation: /moved\r\nContent-Length: 0\r\n\r\n")
    head = connection.next_request_head()
    if head is None:
        return
    connection.tls.shutdown(socket.SHUT_RDWR)
    connection.tls.close()


class SecondHandshakeStalls(Listener):
    """The list server of dies_before_the_second_answer whose later
    connections get their TCP connection but never a TLS handshake."""

    def __init__(self, certificate):
        super().__init__(("127.0.0.1", 443))
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(certificate.cert, certificate.key)
        self.connections = 0

    def _serve(self, plain: socket.socket, peer) -> None:
        self.connections += 1
        with plain:
            if self.connections > 1:
                self._stopping.wait()
                return
            tls = self._context.wrap_socket(plain, server_side=True)
            head = b""
            while b"\r\n\r\n" not in head:
                head += tls.recv(4096)
            dies_before_the_second_answer(Connection(tls, head))


class RefusesOverHttp2ThenSpeaksHttp1(Listener):
    """A list server whose first connection speaks HTTP/2 and refuses the
    stream (REFUSED_STREAM), and whose later ones speak HTTP/1.1 and serve
    the list; `heads` holds their request heads."""

    def __init__(self, certificate):
        super().__init__(("127.0.0.1", 443))
        self.heads: list[bytes] = []
        self._first = FramesServer(certificate, lambda connection, stream, flush:
                                   connection.reset_stream(stream, error_code=7))
        self._later = RawServer(certificate, self._serve_list)
        self._connections = 0

    def _serve_list(self, connection: Connection) -> None:
        self.heads.append(connection.request_head)
        send_then(header(len(GOOD_LIST)) + GOOD_LIST, "close")(connection)

    def _serve(self, plain: socket.socket, peer) -> None:
        self._connections += 1
        (self._first if self._connections == 1 else self._later)._serve(plain, peer)


class RequestSentAgain(FaultCase):
    """A request that libcurl sends again on a new connection, because the
    reused one died before the answer, is set up under the same rules as
    the first: its own phase limits, its own answer to CONNECT judged."""

    def test_the_new_connection_is_followed_to_the_list(self):
        with self.raw_server(dies_before_the_second_answer):
            run, starts = self.run_with_fake_tool()
        self.assertWholeList(run, starts, GOOD)

    def test_the_proxy_answer_on_the_new_connection_is_judged(self):
        cases = {"HTTP/1.1 201 Created": "Created", "HTTP/1.1 403 Forbidden": "Forbidden"}
        for status, cause in cases.items():
            with self.subTest(status), self.raw_server(dies_before_the_second_answer), \
                    HttpProxy(tunnel_status=["HTTP/1.1 200 Connection established", status]) as proxy:
                run, starts = self.run_with_fake_tool(extra_environment={"HTTPS_PROXY": proxy.url()})
                self.assertAborted(run, f'Get "{MOVED}": {cause}')
                self.assertCopied(starts, [])
                self.assertEqual([r.line for r in proxy.requests], [TUNNEL, TUNNEL])

    def test_the_handshake_on_the_new_connection_is_held_to_10_seconds(self):
        with SecondHandshakeStalls(self.site.list_host) as server:
            started = time.monotonic()
            run, starts = self.run_with_fake_tool(timeout=60)
            elapsed = time.monotonic() - started
        self.assertAborted(run, f'Get "{MOVED}": TLS handshake timeout')
        self.assertCopied(starts, [])
        self.assertEqual(server.connections, 2)
        self.assertGaveUpAfter(elapsed, 10)

    def test_a_refused_http2_stream_is_sent_again_as_it_was_first(self):
        # REFUSED_STREAM: libcurl sends the request again on a new
        # connection. The request is the same, one User-Agent included.
        answered = []

        def answer(connection, stream: int, flush) -> None:
            answered.append(stream)
            if len(answered) == 1:
                connection.reset_stream(stream, error_code=7)  # REFUSED_STREAM
            else:
                body_then(GOOD_LIST, "end")(connection, stream, flush)

        with FramesServer(self.site.list_host, answer) as server:
            run, starts = self.run_with_fake_tool()
        self.assertWholeList(run, starts, GOOD)
        self.assertEqual(len(server.requests), 2)
        self.assertEqual(server.requests[1], server.requests[0])

    def test_a_refused_http2_stream_sent_again_over_http1(self):
        # The new connection speaks HTTP/1.1: the request is an HTTP/1.1
        # one (its User-Agent says 1.1), and its answer is judged by the
        # rules of HTTP/1.1, not by the frames of the refused stream.
        with RefusesOverHttp2ThenSpeaksHttp1(self.site.list_host) as server:
            run, starts = self.run_with_fake_tool()
        self.assertWholeList(run, starts, GOOD)
        self.assertEqual(len(server.heads), 1)
        self.assertIn(b"\r\nUser-Agent: downloader/1.1\r\n", server.heads[0])


class Http2StreamEndings(FaultCase):
    """Over HTTP/2 an answer without Content-Length is whole only when its
    stream ends with END_STREAM; a stream reset, whatever its error code,
    cuts the list, and the cut last line is never copied."""

    def test_each_ending_of_a_stream(self):
        cut = GOOD_LIST + b"team/app:1"
        for name, answer in {"reset, NO_ERROR": body_then(cut, "reset", 0),
                             "reset, CANCEL": body_then(cut, "reset", 8)}.items():
            with self.subTest(name), FramesServer(self.site.list_host, answer):
                run, starts = self.run_with_fake_tool()
                self.assertCutOff(run, starts)
        with self.subTest("END_STREAM"), FramesServer(self.site.list_host, body_then(GOOD_LIST, "end")):
            run, starts = self.run_with_fake_tool()
            self.assertWholeList(run, starts, GOOD)

    def test_only_the_list_streams_own_frames_decide(self):
        # A PRIORITY frame may come on any stream, idle or closed, at any
        # time: one on another stream after END_STREAM does not cut the
        # list. A header field whose value reads like a frame is no frame:
        # the reset after it still cuts the list.
        def priority_after_the_end(connection, stream: int, flush) -> None:
            body_then(GOOD_LIST, "end")(connection, stream, flush)
            send_raw(connection, PriorityFrame(stream + 2, depends_on=0, stream_weight=15))

        def frame_in_a_header(connection, stream: int, flush) -> None:
            fake = f"[{stream}] <- FRAME[DATA, len=0, eos=1, padlen=0]"
            body_then(GOOD_LIST + b"team/app:1", "reset", fields=[("x-note", fake)])(connection, stream, flush)

        with self.subTest("PRIORITY on another stream"), FramesServer(self.site.list_host, priority_after_the_end):
            run, starts = self.run_with_fake_tool()
            self.assertWholeList(run, starts, GOOD)
        with self.subTest("a header that reads like END_STREAM"), \
                FramesServer(self.site.list_host, frame_in_a_header):
            run, starts = self.run_with_fake_tool()
            self.assertCutOff(run, starts)


class RedirectOverHttp2(FaultCase):
    """Over HTTP/2 every header name is in lower case: a redirect's
    "location" is followed like a "Location"."""

    def test_a_location_in_lower_case_is_followed(self):
        moved = body_then(b"", "end", status=302, fields=[("location", "/moved")])
        with FramesServer(self.site.list_host, in_turn(moved, body_then(GOOD_LIST, "end"))) as server:
            run, starts = self.run_with_fake_tool()
        self.assertWholeList(run, starts, GOOD)
        self.assertEqual(server.paths, [LIST_PATH, "/moved"])


class HeaderLimitOverBothProtocols(FaultCase):
    """The same answer header gets the same outcome over HTTP/1.1 and HTTP/2:
    taken below the limit, refused above it with a text that names it."""

    def list_servers(self, fields):
        """For each protocol, a server of GOOD_LIST with these header fields."""
        return {
            "HTTP/1.1": lambda: self.serve(always(Reply(body=GOOD_LIST, headers=fields))),
            "HTTP/2": lambda: FramesServer(self.site.list_host, body_then(GOOD_LIST, "end", fields=fields)),
        }

    def test_the_same_header_over_each_protocol(self):
        limit_text = f'Get "{LIST_ADDRESS}": server response header larger than the limit of 122880 bytes'
        for lines in (11, 13):  # about 110,000 and 130,000 bytes
            padding = [(f"x-padding-{n}", "p" * 10_000) for n in range(lines)]
            servers = self.list_servers(padding)
            for protocol, server in servers.items():
                with self.subTest(protocol=protocol, lines=lines), server():
                    run, starts = self.run_with_fake_tool()
                    if lines == 11:
                        self.assertWholeList(run, starts, GOOD)
                    else:
                        self.assertAborted(run, limit_text)
                        self.assertCopied(starts, [])

    def test_a_header_of_exactly_the_limit_over_each_protocol(self):
        # Every line of the answer's header counts, the status line and the
        # empty line at its end too: over HTTP/1.1 as the server sent them,
        # over HTTP/2 as libcurl writes them out of the decoded fields
        # ("HTTP/2 200 \r\n", then "name: value\r\n" for each field).
        limit_text = f'Get "{LIST_ADDRESS}": server response header larger than the limit of 122880 bytes'
        framing = {
            "HTTP/1.1": len("HTTP/1.1 200 OK\r\n") + len(f"Content-Length: {len(GOOD_LIST)}\r\n") + 2,
            "HTTP/2": len("HTTP/2 200 \r\n") + len("content-type: text/plain\r\n") + 2,
        }
        for size in (122_880, 122_881):
            for protocol, fixed in framing.items():
                padding = [(f"x-padding-{n}", "p" * 10_000) for n in range(11)]
                used = fixed + sum(len(f"{name}: {value}\r\n") for name, value in padding)
                padding.append(("x-fill", "f" * (size - used - len("x-fill: \r\n"))))
                with self.subTest(protocol=protocol, size=size), self.list_servers(padding)[protocol]():
                    run, starts = self.run_with_fake_tool()
                    if size == 122_880:
                        self.assertWholeList(run, starts, GOOD)
                    else:
                        self.assertAborted(run, limit_text)
                        self.assertCopied(starts, [])

    def test_one_field_over_each_protocol(self):
        # A field's name and value may hold 65,536 bytes together. HTTP/2's
        # decoder refuses a value of more than that as the server coded it,
        # as it refuses any block it cannot decode: its own text stands. The
        # program refuses the rest as it reads the fields.
        field_text = f'Get "{LIST_ADDRESS}": server response header field larger than the limit of 65536 bytes'
        undecodable = f'Get "{LIST_ADDRESS}": nghttp2 shuts down connection with error 9: COMPRESSION_ERROR'
        for size in (65_536 - len("x-big"), 65_537 - len("x-big"), 100_000):
            padding = [("x-big", "p" * size)]
            servers = self.list_servers(padding)
            for protocol, server in servers.items():
                with self.subTest(protocol=protocol, size=size), server():
                    run, starts = self.run_with_fake_tool()
                    if size == 65_536 - len("x-big"):
                        self.assertWholeList(run, starts, GOOD)
                    else:
                        self.assertAborted(run, undecodable if protocol == "HTTP/2" and size == 100_000
                                           else field_text)
                        self.assertCopied(starts, [])

    def test_a_field_whose_name_and_value_pass_the_limit_together(self):
        # Each half is within 65,536 bytes; the field is not.
        field_text = f'Get "{LIST_ADDRESS}": server response header field larger than the limit of 65536 bytes'
        padding = [("x" * 60_000, "p" * 60_000)]
        servers = self.list_servers(padding)
        for protocol, server in servers.items():
            with self.subTest(protocol), server():
                run, starts = self.run_with_fake_tool()
                self.assertAborted(run, field_text)
                self.assertCopied(starts, [])

    def test_a_header_block_in_many_frames(self):
        # 20,000 bytes of header: over HTTP/2 the server may cut its header
        # block into frames as small as it likes (HEADERS, then CONTINUATION).
        # nghttp2 refuses more than eight CONTINUATION frames, whatever their
        # size (a guard against floods of them), and nothing lets the program
        # raise that: over HTTP/2 such an answer fails plainly, with nothing
        # copied, where HTTP/1.1 gives the list.
        padding = [(f"x-padding-{n}", "p" * 1000) for n in range(20)]

        def in_small_frames(connection, stream: int, flush) -> None:
            block = connection.encoder.encode([(":status", "200"), *padding])
            pieces = [block[at:at + 1000] for at in range(0, len(block), 1000)]
            frames = [HeadersFrame(stream, data=pieces[0]), *(ContinuationFrame(stream, data=p) for p in pieces[1:])]
            frames[-1].flags.add("END_HEADERS")
            send_raw(connection, *frames, DataFrame(stream, data=GOOD_LIST, flags=["END_STREAM"]))

        servers = {
            "HTTP/1.1": lambda: self.serve(always(Reply(body=GOOD_LIST, headers=padding))),
            "HTTP/2": lambda: FramesServer(self.site.list_host, in_small_frames),
        }
        for protocol, server in servers.items():
            with self.subTest(protocol), server():
                run, starts = self.run_with_fake_tool()
                if protocol == "HTTP/1.1":
                    self.assertWholeList(run, starts, GOOD)
                else:
                    self.assertAborted(run, f'Get "{LIST_ADDRESS}": nghttp2 recv error -905: Too many'
                                            f' CONTINUATION frames following a HEADER frame')
                    self.assertCopied(starts, [])

    def test_trailers_are_no_part_of_the_header(self):
        # Fields after the body (a chunked body's trailer, or HEADERS with
        # END_STREAM after the DATA) do not count against the header's limit.
        # (libcurl takes a chunked body's trailer lines of up to 4,096 bytes.)
        cases = {
            "one trailer field of 4,000 bytes": ([], [("x-sum", "s" * 4_000)]),
            "100,000 bytes of header, 31,200 of trailer": (
                [(f"x-padding-{n}", "p" * 10_000) for n in range(10)],
                [(f"x-sum-{n}", "s" * 3_900) for n in range(8)]),
        }
        for name, (fields, trailer) in cases.items():
            def lines(pairs) -> bytes:
                return "".join(f"{key}: {value}\r\n" for key, value in pairs).encode()

            def over_http2(connection, stream: int, flush) -> None:
                connection.send_headers(stream, [(":status", "200"), *fields])
                connection.send_data(stream, GOOD_LIST)
                connection.send_headers(stream, trailer, end_stream=True)

            http1 = (b"HTTP/1.1 200 OK\r\n" + lines(fields) + b"Transfer-Encoding: chunked\r\n\r\n"
                     + chunk(GOOD_LIST) + b"0\r\n" + lines(trailer) + b"\r\n")
            servers = {
                "HTTP/1.1": lambda: self.raw_server(send_then(http1, "close")),
                "HTTP/2": lambda: FramesServer(self.site.list_host, over_http2),
            }
            for protocol, server in servers.items():
                with self.subTest(name, protocol=protocol), server():
                    run, starts = self.run_with_fake_tool()
                    self.assertWholeList(run, starts, GOOD)


THREE = GOOD + [b"team/app:1.2"]
THREE_LIST = b"".join(image + b"\n" for image in THREE)


def by_path(answers: dict, keep_open: bool = False):
    """Answers each request by its path, then closes with close_notify, or
    keeps the connection open until the program closes its end."""
    def answer(connection: Connection) -> None:
        path = connection.request_head.split(b" ", 2)[1].decode()
        connection.send(answers[path])
        if keep_open:
            connection.tls.recv(1)
        else:
            connection.close_cleanly()
    return answer


class AnswerFieldsAsLibcurlReadsThem(FaultCase):
    """The program takes an answer's fields as libcurl read them, never from
    the header lines again: values continued on a further line, a field
    whose name begins like a status line, and Content-Length values that
    frame no body."""

    def test_a_length_that_frames_no_list_fails_the_request(self):
        # The whole list, then close_notify: without a length of its own the
        # body would count as whole however much of it came.
        cut = len(GOOD_LIST)
        # The shorter length ends inside the third line: "team/app:1" of
        # "team/app:1.2" must not be copied as an image of its own.
        inside = len(GOOD_LIST) + len(b"team/app:1")
        too_large = "9223372036854775808"
        past = f'Invalid Content-Length: value "{too_large}" is too large'
        cases = {
            "two differing lengths": (("Content-Length: %d" % len(THREE_LIST), f"Content-Length: {cut}"),
                                      "Invalid Content-Length: value"),
            "two lengths in one field": ((f"Content-Length: {cut}, {len(THREE_LIST)}",),
                                         "Invalid Content-Length: value"),
            "a length past the largest": ((f"Content-Length: {too_large}",), past),
            # libcurl drops the length past the largest and reads the body by
            # the other one.
            "past the largest, then a short one": ((f"Content-Length: {too_large}", f"Content-Length: {cut}"),
                                                   past),
            "a short one, then past the largest": ((f"Content-Length: {inside}", f"Content-Length: {too_large}"),
                                                   past),
            "both in one field": ((f"Content-Length: {cut}, {too_large}",), past),
        }
        for name, (fields, cause) in cases.items():
            answer = ("HTTP/1.1 200 OK\r\n" + "".join(f + "\r\n" for f in fields) + "\r\n").encode() + THREE_LIST
            with self.subTest(name), self.raw_server(send_then(answer, "close")):
                run, starts = self.run_with_fake_tool()
                self.assertAborted(run, f'Get "{LIST_ADDRESS}": {cause}')
                self.assertCopied(starts, [])

    def test_one_length_repeated_is_one_length(self):
        length = f"Content-Length: {len(THREE_LIST)}"
        for fields in ((length, length), (f"{length}, {len(THREE_LIST)}",)):
            answer = header(None, *fields) + THREE_LIST
            with self.subTest(fields), self.raw_server(send_then(answer, "close")):
                run, starts = self.run_with_fake_tool()
                self.assertWholeList(run, starts, THREE)

    def test_fields_as_libcurl_read_them(self):
        coded = gzip.compress(GOOD_LIST)
        moved = "/moved"
        cases = {
            # obs-fold: the value goes on after a line break and blanks.
            "a folded coding": {LIST_PATH: header(len(coded), "Content-Encoding:", " \t gzip") + coded},
            # A continuation line of blanks alone is part of its field, not the
            # header's end: the fields after it count.
            # (on a connection kept open: only the last chunk ends the list)
            "a blank continuation before chunked": {
                LIST_PATH: header(None, "X-Note: a", " ", "Transfer-Encoding: chunked")
                + chunk(GOOD_LIST) + chunk(b"")},
            "a blank continuation before the location": {
                LIST_PATH: header(0, "X-Note: a", " ", f"Location: {moved}").replace(b"200 OK", b"302 Found"),
                moved: header(len(GOOD_LIST)) + GOOD_LIST},
            # A field's name, however odd, begins no new answer.
            "a field named like a status line": {
                LIST_PATH: header(0, f"Location: {moved}", "HTTP/2: x").replace(b"200 OK", b"302 Found"),
                moved: header(len(GOOD_LIST)) + GOOD_LIST},
            # libcurl ends a coding's name at its last printable ASCII byte.
            **{f"chunked, then byte {ord(tail):#04x}": {
                LIST_PATH: header(None, f"Transfer-Encoding: chunked{tail}") + chunk(GOOD_LIST) + chunk(b"")}
               for tail in ("\x0b", "\x01", "\xa0")},
        }
        for name, answers in cases.items():
            with self.subTest(name), self.raw_server(by_path(answers, keep_open="chunked" in name)):
                run, starts = self.run_with_fake_tool()
                self.assertWholeList(run, starts, GOOD)

    def test_answers_that_libcurl_and_its_header_api_would_read_two_ways(self):
        # A line that begins with white space right after the status line:
        # libcurl passes over it, its header API keeps it as a field.
        refused = "malformed server response: white space before the first header field"
        cases = {
            "a length": header(None, f" Content-Length: {len(GOOD_LIST)}") + GOOD_LIST,
            "a location": b"HTTP/1.1 302 Found\r\n Location: /elsewhere\r\nLocation: /moved\r\n"
                          b"Content-Length: 0\r\n\r\n",
            "chunked": header(None, "\tTransfer-Encoding: chunked") + chunk(GOOD_LIST) + chunk(b""),
        }
        for name, answer in cases.items():
            with self.subTest(name), self.raw_server(send_then(answer, "close")) as server:
                run, starts = self.run_with_fake_tool()
                self.assertAborted(run, f'Get "{LIST_ADDRESS}": {refused}')
                self.assertCopied(starts, [])

    def test_an_unasked_for_switch_of_protocols_is_no_list(self):
        # libcurl takes a 101 the program never asked for as the final answer.
        for body in (b"", GOOD_LIST):
            answer = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n" + body
            with self.subTest(body=body), self.raw_server(send_then(answer, "close")):
                run, starts = self.run_with_fake_tool()
                self.assertAborted(run, "failed to get list")
                self.assertCopied(starts, [])

    def test_a_header_block_that_cannot_be_decoded_keeps_libcurls_cause(self):
        # Only a field the program saw beyond its limit is called one: a
        # block that HTTP/2 cannot decode (an entry the table does not hold)
        # or a stream the server reset before any header says nothing of a
        # field's size.
        def undecodable(connection, stream: int, flush) -> None:
            send_raw(connection, HeadersFrame(stream, data=b"\x88\xbe", flags=["END_HEADERS"]))

        def reset_before_any_header(connection, stream: int, flush) -> None:
            connection.reset_stream(stream, error_code=9)  # COMPRESSION_ERROR

        cases = {
            "an entry the table does not hold": (undecodable, "nghttp2 shuts down connection with error 9:"
                                                              " COMPRESSION_ERROR"),
            "a reset with COMPRESSION_ERROR": (reset_before_any_header,
                                               "HTTP/2 stream 1 reset by server (error 0x9 COMPRESSION_ERROR)"),
        }
        for name, (answer, cause) in cases.items():
            with self.subTest(name), FramesServer(self.site.list_host, answer):
                run, starts = self.run_with_fake_tool()
                self.assertAborted(run, f'Get "{LIST_ADDRESS}": {cause}')
                self.assertCopied(starts, [])
