"""Getting the list: the request, redirects (also to a host name beyond
ASCII), interim answers, rejected answers, content coding, a server slow to
answer, and the failures that keep the program from getting an answer at
all."""

import contextlib
import dataclasses
import gzip
import socket
import struct
import threading

import namespace

from harness import (IDNA_HOST, LIST_ADDRESS, LIST_HOST, LIST_PATH, UNICODE_HOST, EndToEndCase, free_port,
                     progress)
from https_server import Reply, ScriptedServer, always, in_turn, redirect

ONE_IMAGE = Reply(body=b"team/app\n")
ONE_PROGRESS_LINE = progress(b"team/app", b"app")


class TheRequest(EndToEndCase):
    def test_first_request_is_a_plain_get_of_the_list_location(self):
        with self.serve(always(ONE_IMAGE)) as server:
            run = self.run_program()
        self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
        first = server.requests[0]
        self.assertEqual(first.line, f"GET {LIST_PATH} HTTP/1.1")
        # Exactly these headers, in this order: nothing of the program's own,
        # and no cookie.
        self.assertEqual(first.header_names(), ["Host", "User-Agent", "Accept-Encoding"])
        self.assertEqual(first.header("Host"), LIST_HOST)
        self.assertTrue(first.header("User-Agent"))
        self.assertEqual(first.header("Accept-Encoding"), "gzip")
        self.assertEqual(len(server.requests), 1)

    def test_redirect_to_a_path_is_followed_with_a_referer(self):
        # The redirect sets a cookie that a client keeping cookies would send back.
        moved = Reply(302, headers=[("Location", "/moved/list.txt"),
                                    ("Set-Cookie", "session=abc; Path=/")])
        with self.serve(in_turn(moved, ONE_IMAGE)) as server:
            run = self.run_program()
        self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
        self.assertEqual(len(server.requests), 2, server.requests)
        second = server.requests[1]
        self.assertEqual(second.line, "GET /moved/list.txt HTTP/1.1")
        self.assertEqual(second.header("Host"), LIST_HOST)
        self.assertEqual(second.header("Referer"), LIST_ADDRESS)
        self.assertIsNone(second.header("Cookie"))

    def test_a_redirect_from_http_to_http_keeps_the_referer(self):
        # Only a step from https down to http drops it.
        port = free_port()
        plain_address = f"http://{LIST_HOST}:{port}"
        steps = in_turn(redirect("/b"), ONE_IMAGE)
        with ScriptedServer(steps, None, ("127.0.0.1", port)) as plain, \
                self.serve(always(redirect(f"{plain_address}/a"))):
            run = self.run_program()
        self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
        self.assertEqual([(r.target, r.header("Referer")) for r in plain.requests],
                         [("/a", None), ("/b", f"{plain_address}/a")])

    def test_tenth_redirect_in_a_row_ends_the_run(self):
        # Each answer sends the program one hop further; the failure quotes
        # the last "Location" exactly as the server wrote it. The count is
        # judged before the scheme: a tenth Location that could not be
        # followed anyway ends the run the same way.
        for tenth in ("/hop/10", "ftp://files.example/hop/10"):
            def hops(request, index):
                return redirect(f"/hop/{index + 1}" if index < 9 else tenth)

            with self.subTest(tenth), self.serve(hops) as server:
                run = self.run_program()
                self.assertAborted(run, f'Get "{tenth}": stopped after 10 redirects')
                self.assertEqual([request.target for request in server.requests],
                                 [LIST_PATH] + [f"/hop/{n}" for n in range(1, 10)])


class RedirectCodes(EndToEndCase):
    def test_each_redirect_code_is_followed_and_300_and_305_are_answers(self):
        # The status, and whether its "Location" is followed; an answer that
        # is not followed is rejected, as for any status but 200.
        cases = {301: True, 303: True, 307: True, 308: True, 300: False, 305: False}
        for status, followed in cases.items():
            moved = Reply(status, b"team/not-this\n", headers=[("Location", "/moved/list.txt")])
            with self.subTest(status), self.serve(in_turn(moved, ONE_IMAGE)) as server:
                run = self.run_program()
                if followed:
                    self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
                    self.assertEqual([request.target for request in server.requests],
                                     [LIST_PATH, "/moved/list.txt"])
                else:
                    self.assertAborted(run, "failed to get list")
                    self.assertEqual([request.target for request in server.requests], [LIST_PATH])


class HostsBeyondAscii(EndToEndCase):
    """A Location may name a host beyond ASCII, as raw UTF-8 bytes or
    escaped: the program dials its IDNA form, which alone the hosts file and
    the certificate know, and names it so in the Host header and in texts."""

    def test_the_host_is_followed_in_its_idna_form(self):
        port = free_port()
        cases = {
            "raw UTF-8": f"https://{UNICODE_HOST}:{port}/list".encode().decode("latin-1"),
            "escaped": f"https://b%C3%BCcher.example:{port}/list",
            "in capitals, escaped": f"https://B%C3%9CCHER.Example:{port}/list",
        }
        for name, location in cases.items():
            with self.subTest(name), \
                    ScriptedServer(always(ONE_IMAGE), self.site.idna_host, ("127.0.0.1", port)) as target, \
                    self.serve(always(redirect(location))):
                run = self.run_program()
                self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
                self.assertEqual([(r.target, r.header("Host")) for r in target.requests],
                                 [("/list", f"{IDNA_HOST}:{port}")])

    def test_the_certificate_must_name_the_idna_form(self):
        port = free_port()
        with ScriptedServer(always(ONE_IMAGE), self.site.other_name, ("127.0.0.1", port)) as target, \
                self.serve(always(redirect(f"https://b%C3%BCcher.example:{port}/list"))):
            run = self.run_program()
        self.assertAborted(run, f'Get "https://{IDNA_HOST}:{port}/list": tls: failed to verify certificate:'
                                f' x509: certificate is valid for other.example, not {IDNA_HOST}')
        self.assertEqual(target.requests, [])


class InterimAnswers(EndToEndCase):
    # Headers of an interim answer that would change the outcome if they
    # were taken for the final answer's.
    EARLY_HINTS = (103, [("Link", "</style.css>; rel=preload"), ("Content-Encoding", "gzip")])
    CONTINUE = (100, [("Location", "/elsewhere"), ("X-Interim", "1")])

    def test_interim_answers_and_their_headers_are_passed_over(self):
        moved = redirect("/moved/list.txt")
        cases = {
            "103 before the list": ([self.EARLY_HINTS], [ONE_IMAGE]),
            "100 before the list": ([self.CONTINUE], [ONE_IMAGE]),
            "103 and 100 before a redirect": ([self.EARLY_HINTS, (100, [("X-Interim", "1")])], [moved, ONE_IMAGE]),
        }
        for name, (interim, replies) in cases.items():
            # The final head comes half a second later, so that the interim
            # answers reach the program on their own, not in one read with it.
            first = dataclasses.replace(replies[0], interim=interim, delay=0.5)
            with self.subTest(name), self.serve(in_turn(first, *replies[1:])) as server:
                run = self.run_program()
                self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
                self.assertEqual([request.target for request in server.requests],
                                 [LIST_PATH, "/moved/list.txt"][:len(replies)])

    def test_a_location_in_an_interim_answer_and_in_the_redirect_is_refused(self):
        # libcurl counts the Location of an interim answer with the final
        # answer's, and refuses the pair as two; nothing is copied.
        first = dataclasses.replace(redirect("/moved/list.txt"), interim=[self.CONTINUE], delay=0.5)
        with self.serve(in_turn(first, ONE_IMAGE)) as server:
            run = self.run_program()
        self.assertAborted(run, f'Get "{LIST_ADDRESS}": Multiple Location headers')
        self.assertEqual([request.target for request in server.requests], [LIST_PATH])


class RejectedAnswers(EndToEndCase):
    def test_any_final_status_but_200_is_rejected(self):
        cases = {
            "404": always(Reply(404, b"team/not-this\n")),
            "500": always(Reply(500, b"team/not-this\n")),
            "204": always(Reply(204)),
            "304": always(Reply(304)),
            "301 without Location": always(Reply(301, b"team/not-this\n")),
            "302 to a 404": in_turn(redirect("/gone"), Reply(404, b"team/not-this\n")),
        }
        for name, behaviour in cases.items():
            with self.subTest(name), self.serve(behaviour):
                self.assertAborted(self.run_program(), "failed to get list")


class ContentCoding(EndToEndCase):
    LIST = b"team/one\nteam/two:1.2\n"
    PROGRESS = progress(b"team/one", b"one") + progress(b"team/two:1.2", b"two:1.2")

    def test_gzip_is_decoded_in_any_letter_case_and_other_codings_pass(self):
        cases = {
            "gzip": (gzip.compress(self.LIST), self.PROGRESS),
            "GZIP": (gzip.compress(self.LIST), self.PROGRESS),
            # Bytes in a coding the program did not offer reach the list as sent.
            "br": (b"team/br-as-sent\n", progress(b"team/br-as-sent", b"br-as-sent")),
        }
        for coding, (body, expected) in cases.items():
            reply = Reply(body=body, headers=[("Content-Encoding", coding)])
            with self.subTest(coding), self.serve(always(reply)):
                self.assertRun(self.run_program(), stdout=expected, stderr=b"", status=0)



@contextlib.contextmanager
def in_turn_entered(*situations):
    """Each situation entered in turn, left in the reverse order."""
    with contextlib.ExitStack() as stack:
        for situation in situations:
            stack.enter_context(situation)
        yield

class TransportFailures(EndToEndCase):
    def test_each_failure_is_reported_with_its_cause(self):
        site = self.site
        serving = lambda **how: self.serve(always(ONE_IMAGE), **how)
        cases = {
            "name does not resolve": (site.list_host_unknown(),
                                      "dial tcp: lookup gitlab.com: no such host"),
            "name known without an address": (name_server_without_addresses(site),
                                              "dial tcp: lookup gitlab.com: no such host"),
            "nothing listening": (contextlib.nullcontext(),
                                  "dial tcp 127.0.0.1:443: connect: connection refused"),
            "nothing listening on IPv6": (
                in_turn_entered(namespace.ipv6_address(), site.list_host_at(namespace.IPV6_ADDRESS)),
                f"dial tcp [{namespace.IPV6_ADDRESS}]:443: connect: connection refused"),
            "self-signed certificate": (
                serving(certificate=site.self_signed),
                "tls: failed to verify certificate: x509: certificate signed by unknown authority"),
            "certificate for another name": (
                serving(certificate=site.other_name),
                "tls: failed to verify certificate: x509: certificate is valid for other.example,"
                " not gitlab.com"),
            # Only DNS names are named: not the address, not the e-mail address.
            "certificate for another name, an address and an e-mail address": (
                serving(certificate=site.other_name_and_more),
                "tls: failed to verify certificate: x509: certificate is valid for other.example,"
                " not gitlab.com"),
            "plain HTTP on the TLS port": (serving(plain=True),
                                           "http: server gave HTTP response to HTTPS client"),
        }
        for name, (situation, cause) in cases.items():
            with self.subTest(name), situation:
                self.assertAborted(self.run_program(), f'Get "{LIST_ADDRESS}": {cause}')


@contextlib.contextmanager
def name_server_without_addresses(site):
    """Names are looked up in DNS alone, from a name server on 127.0.0.1:53
    that knows every name asked and has no address for any: each answer has
    no records and no error."""
    stopping = threading.Event()

    def answer_each(server: socket.socket) -> None:
        while not stopping.is_set():
            try:
                query, peer = server.recvfrom(512)
            except TimeoutError:
                continue
            # The question: the name's labels up to the empty one, then its
            # type and class.
            end = 12
            while end < len(query) and query[end]:
                end += 1 + query[end]
            # The query's id; an answer, recursion wanted and available, no
            # error; the one question and no records.
            server.sendto(query[:2] + struct.pack(">5H", 0x8180, 1, 0, 0, 0) + query[12:end + 5], peer)

    resolver = site.write("resolv-empty-answers", "nameserver 127.0.0.1\n")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as server, site.list_host_unknown(), \
            namespace.laid_over(site.write("nsswitch-dns-only", "hosts: dns\n"), "/etc/nsswitch.conf"), \
            namespace.laid_over(resolver, "/etc/resolv.conf"):
        server.bind(("127.0.0.1", 53))
        server.settimeout(0.05)
        worker = threading.Thread(target=answer_each, args=(server,), daemon=True)
        worker.start()
        try:
            yield
        finally:
            stopping.set()
            worker.join()


class SlowAnswer(EndToEndCase):
    def test_list_arrives_when_the_server_answers_after_35_seconds(self):
        # Once the request is sent the program waits for the answer as long
        # as it takes, past the 30 seconds that bound the connection set-up.
        slow = Reply(body=ONE_IMAGE.body, delay=35)
        with self.serve(always(slow)) as server:
            run = self.run_program(timeout=90)
        self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
        self.assertEqual(len(server.requests), 1)
