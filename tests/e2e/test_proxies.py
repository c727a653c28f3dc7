"""Proxies: which one the environment names and which hosts it exempts, the
kinds of proxy (http, https, SOCKS5), their refusals and failures, and the
plain-http address reached through a redirect, where the CGI rule holds."""

import base64
import urllib.parse

from harness import IDNA_HOST, LIST_ADDRESS, LIST_PATH, PROXY_HOST, UNICODE_HOST, EndToEndCase, free_port, progress
from https_server import Reply, ScriptedServer, always, in_turn, redirect
from proxies import SOCKS_OUTGOING_ADDRESS, HttpProxy, SocksProxy

ONE_IMAGE = Reply(body=b"team/app\n")
ONE_PROGRESS_LINE = progress(b"team/app", b"app")
TUNNEL = "CONNECT gitlab.com:443 HTTP/1.1"


class ProxyChoice(EndToEndCase):
    """Two proxies, a and b, run in each case; the environment names one of
    them, or none. The list always arrives; what differs is the way it took."""

    def check_choices(self, cases) -> None:
        for name, (environment, chosen) in cases.items():
            with self.subTest(name), HttpProxy() as a, HttpProxy() as b, \
                    self.serve(always(ONE_IMAGE)) as server:
                run = self.run_program(extra_environment=environment(a, b))
                self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
                seen = {"a": [r.line for r in a.requests], "b": [r.line for r in b.requests]}
                expected = {"a": [], "b": []}
                if chosen:
                    expected[chosen] = [TUNNEL]
                self.assertEqual(seen, expected)
                self.assertEqual(len(server.requests), 1)

    def test_the_variables_that_name_the_proxy(self):
        self.check_choices({
            "HTTPS_PROXY without a scheme is an http proxy":
                (lambda a, b: {"HTTPS_PROXY": f"127.0.0.1:{a.port}"}, "a"),
            "https_proxy alone": (lambda a, b: {"https_proxy": a.url()}, "a"),
            "HTTPS_PROXY before https_proxy":
                (lambda a, b: {"HTTPS_PROXY": a.url(), "https_proxy": b.url()}, "a"),
            "an empty HTTPS_PROXY leaves https_proxy":
                (lambda a, b: {"HTTPS_PROXY": "", "https_proxy": b.url()}, "b"),
            "HTTP_PROXY is not for an https address":
                (lambda a, b: {"HTTP_PROXY": a.url(), "http_proxy": b.url()}, None),
            "a CGI environment leaves HTTPS_PROXY in use":
                (lambda a, b: {"REQUEST_METHOD": "GET", "HTTPS_PROXY": a.url()}, "a"),
            # Any other scheme than https and SOCKS's makes an http proxy, and
            # the tunnel goes through it as through one.
            "a scheme of no proxy kind is an http proxy":
                (lambda a, b: {"HTTPS_PROXY": f"ftp://127.0.0.1:{a.port}"}, "a"),
            # Values that parse neither as they are nor behind "http://" are
            # dropped without a word, and https_proxy does not stand in.
            "a blank in the host": (lambda a, b: {"HTTPS_PROXY": "http://bad host:1"}, None),
            "nothing but a separator":
                (lambda a, b: {"HTTPS_PROXY": "://", "https_proxy": b.url()}, None),
            "an invalid percent escape": (lambda a, b: {"HTTPS_PROXY": "%zz"}, None),
        })

    def test_the_hosts_that_the_exemption_list_takes_out(self):
        def exempting(no_proxy: dict):
            return lambda a, b: {"HTTPS_PROXY": a.url(), **no_proxy}

        self.check_choices({
            "*": (exempting({"NO_PROXY": "*"}), None),
            "no_proxy alone": (exempting({"no_proxy": "gitlab.com"}), None),
            "an empty NO_PROXY leaves no_proxy":
                (exempting({"NO_PROXY": "", "no_proxy": "gitlab.com"}), None),
            "NO_PROXY before no_proxy":
                (exempting({"NO_PROXY": "example.org", "no_proxy": "gitlab.com"}), "a"),
            "entries trimmed and in any letter case":
                (exempting({"NO_PROXY": " example.org , GITLAB.COM ,"}), None),
            "a parent domain": (exempting({"NO_PROXY": "com"}), None),
            "the list's own port": (exempting({"NO_PROXY": "gitlab.com:443"}), None),
            "another port": (exempting({"NO_PROXY": "gitlab.com:8443"}), "a"),
            "a leading dot takes only the names below":
                (exempting({"NO_PROXY": ".gitlab.com"}), "a"),
            "a leading *. likewise": (exempting({"NO_PROXY": "*.gitlab.com"}), "a"),
            "the end of a label is no match": (exempting({"NO_PROXY": "lab.com"}), "a"),
            # The name is compared, never the address it resolves to.
            "the address the name resolves to": (exempting({"NO_PROXY": "127.0.0.1"}), "a"),
            "the network of that address": (exempting({"NO_PROXY": "127.0.0.0/8"}), "a"),
        })


class HostAsDialled(EndToEndCase):
    """The proxy is chosen for the host that is dialled. A host read one way
    by the program and another by a reader that decodes it is refused; a
    host beyond ASCII is judged, like the exemption list, in its IDNA form."""

    def test_an_escaped_ascii_character_in_a_host_is_no_location(self):
        # Decoded, each would be exempt (gitlab.com) or loopback; as written,
        # neither: a program that judged one and dialled the other would
        # send the request through the proxy.
        cases = {"https://gitlab%2ecom/list.txt": 14, "https://127.0.0.%31/list.txt": 16,
                 "https://%6cocalhost/list.txt": 8}
        for location, offset in cases.items():
            with self.subTest(location), HttpProxy() as proxy, \
                    self.serve(always(redirect(location))) as server:
                run = self.run_program(extra_environment={"HTTPS_PROXY": proxy.url(), "NO_PROXY": "gitlab.com"})
                self.assertAborted(run, f'Get "{LIST_ADDRESS}": failed to parse Location header "{location}":'
                                        f' invalid character at offset {offset}')
                self.assertEqual(proxy.requests, [])
                self.assertEqual(len(server.requests), 1)

    def test_an_exemption_in_capitals_beyond_ascii(self):
        port = free_port()
        location = f"https://b%C3%BCcher.example:{port}/list"
        cases = {"exempt": (f"gitlab.com,{UNICODE_HOST.upper()}", []),
                 "not exempt": ("gitlab.com", [f"CONNECT {IDNA_HOST}:{port} HTTP/1.1"])}
        for name, (no_proxy, tunnels) in cases.items():
            with self.subTest(name), HttpProxy() as proxy, \
                    ScriptedServer(always(ONE_IMAGE), self.site.idna_host, ("127.0.0.1", port)) as target, \
                    self.serve(always(redirect(location))):
                run = self.run_program(extra_environment={"HTTPS_PROXY": proxy.url(), "NO_PROXY": no_proxy})
                self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
                self.assertEqual([r.line for r in proxy.requests], tunnels)
                self.assertEqual([r.target for r in target.requests], ["/list"])


class HttpProxies(EndToEndCase):
    def test_user_information_becomes_basic_proxy_credentials(self):
        with HttpProxy() as proxy, self.serve(always(ONE_IMAGE)):
            run = self.run_program(
                extra_environment={"HTTPS_PROXY": proxy.url(credentials="user:pa%20ss@")})
        self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
        self.assertEqual([r.line for r in proxy.requests], [TUNNEL])
        self.assertEqual(proxy.requests[0].header("Proxy-Authorization"),
                         "Basic " + base64.b64encode(b"user:pa ss").decode())

    def test_a_refused_tunnel_is_reported_with_the_proxy_status_text(self):
        cases = {
            "HTTP/1.1 403 Forbidden": "Forbidden",
            "HTTP/1.1 407 Proxy Authentication Required": "Proxy Authentication Required",
            "HTTP/1.1 403": "unknown status code",
        }
        for refusal, cause in cases.items():
            with self.subTest(refusal), HttpProxy(refusal=refusal) as proxy, \
                    self.serve(always(ONE_IMAGE)) as server:
                run = self.run_program(extra_environment={"HTTPS_PROXY": proxy.url()})
                self.assertAborted(run, f'Get "{LIST_ADDRESS}": {cause}')
                self.assertEqual([r.line for r in proxy.requests], [TUNNEL])
                self.assertEqual(server.requests, [])

    def test_a_proxy_that_is_not_listening(self):
        port = free_port()
        with self.serve(always(ONE_IMAGE)) as server:
            run = self.run_program(extra_environment={"HTTPS_PROXY": f"http://127.0.0.1:{port}"})
        self.assertAborted(run, f'Get "{LIST_ADDRESS}": proxyconnect tcp: dial tcp 127.0.0.1:{port}:'
                                f' connect: connection refused')
        self.assertEqual(server.requests, [])

    def test_default_port_of_an_http_proxy_is_80(self):
        for value in ("http://127.0.0.1", "127.0.0.1"):
            with self.subTest(value), HttpProxy(port=80) as proxy, self.serve(always(ONE_IMAGE)):
                run = self.run_program(extra_environment={"HTTPS_PROXY": value})
                self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
                self.assertEqual([r.line for r in proxy.requests], [TUNNEL])


class TunnelAnswers(EndToEndCase):
    """Only 200 opens a tunnel: a proxy that answers CONNECT with another
    success code and tunnels on is refused like any other, with its text."""

    def test_a_success_code_other_than_200_refuses_the_tunnel(self):
        cases = {
            "HTTP/1.1 201 Created": "Created",
            "HTTP/1.1 204 No Content": "No Content",
            "HTTP/1.1 299": "unknown status code",
        }
        for status, cause in cases.items():
            with self.subTest(status), HttpProxy(tunnel_status=status) as proxy, \
                    self.serve(always(ONE_IMAGE)) as server:
                run = self.run_program(extra_environment={"HTTPS_PROXY": proxy.url()})
                self.assertAborted(run, f'Get "{LIST_ADDRESS}": {cause}')
                self.assertEqual([r.line for r in proxy.requests], [TUNNEL])
                self.assertEqual(server.requests, [])


    def test_the_fields_of_a_200_answer_open_the_tunnel_whatever_they_are(self):
        # Only the status line says how the proxy answered.
        cases = {
            "a field whose name begins with HTTP/": "HTTP/1.1 200 Connection established\r\nHTTP/2: x",
            "a folded field": "HTTP/1.1 200 Connection established\r\nX-Note: a\r\n b",
        }
        for name, status in cases.items():
            with self.subTest(name), HttpProxy(tunnel_status=status) as proxy, self.serve(always(ONE_IMAGE)):
                run = self.run_program(extra_environment={"HTTPS_PROXY": proxy.url()})
                self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
                self.assertEqual([r.line for r in proxy.requests], [TUNNEL])

class TunnelsAfterRedirects(EndToEndCase):
    """A redirect to another path of the same server goes through the tunnel
    that the first request opened: the proxy sees one CONNECT, and all that
    comes through the tunnel afterwards is the server's."""

    def test_a_redirect_on_the_same_server_reuses_the_tunnel(self):
        # Large enough to arrive in many pieces, each taken only as the
        # copies go on; mostly blank lines, so that the tool starts seldom.
        images = [b"team/app-%02d:1.2" % n for n in range(20)]
        listing = Reply(body=b"".join(image + b"\n" + b" \n" * 2500 for image in images))
        expected = b"".join(progress(image, image.rsplit(b"/", 1)[1]) for image in images)
        for kind in ("http", "https"):
            certificate = self.site.proxy_host if kind == "https" else None
            host = PROXY_HOST if certificate else "127.0.0.1"
            with self.subTest(kind), HttpProxy(certificate=certificate) as proxy, \
                    self.serve(in_turn(redirect("/moved/list.txt", 301), listing)) as server:
                run = self.run_program(extra_environment={"HTTPS_PROXY": proxy.url(host)}, timeout=90)
                self.assertRun(run, stdout=expected, stderr=b"", status=0)
                self.assertEqual([r.line for r in proxy.requests], [TUNNEL])
                self.assertEqual([r.target for r in server.requests], [LIST_PATH, "/moved/list.txt"])
                self.assertEqual(len(server.peers), 1, "the second request took a new connection")


class HttpsProxies(EndToEndCase):
    def test_the_list_arrives_through_an_https_proxy(self):
        with HttpProxy(certificate=self.site.proxy_host) as proxy, \
                self.serve(always(ONE_IMAGE)) as server:
            run = self.run_program(extra_environment={"HTTPS_PROXY": proxy.url(PROXY_HOST)})
        self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
        self.assertEqual([r.line for r in proxy.requests], [TUNNEL])
        self.assertEqual(len(server.requests), 1)

    def test_a_proxy_certificate_for_another_name_fails_on_the_way_to_the_proxy(self):
        with HttpProxy(certificate=self.site.other_name) as proxy, \
                self.serve(always(ONE_IMAGE)) as server:
            run = self.run_program(extra_environment={"HTTPS_PROXY": proxy.url(PROXY_HOST)})
        self.assertAborted(run, f'Get "{LIST_ADDRESS}": proxyconnect tcp: tls: failed to verify'
                                f' certificate: x509: certificate is valid for other.example,'
                                f' not {PROXY_HOST}')
        self.assertEqual(proxy.requests, [])
        self.assertEqual(server.requests, [])


    def test_a_plain_http_address_goes_to_the_proxy_in_absolute_form(self):
        # No tunnel for plain http: the request itself goes to the proxy over
        # TLS, and names the whole address for the proxy to pass on.
        port = free_port()
        target = f"http://gitlab.com:{port}/list.txt"
        with HttpProxy(certificate=self.site.proxy_host) as proxy, \
                ScriptedServer(always(ONE_IMAGE), None, ("127.0.0.1", port)) as plain, \
                self.serve(always(redirect(target))):
            run = self.run_program(extra_environment={"HTTP_PROXY": proxy.url(PROXY_HOST)})
        self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
        self.assertEqual([r.line for r in proxy.requests], [f"GET {target} HTTP/1.1"])
        self.assertEqual([r.line for r in plain.requests], ["GET /list.txt HTTP/1.1"])

class SocksProxies(EndToEndCase):
    def test_the_list_arrives_through_socks5(self):
        # (scheme, credentials in the address, proxy port, port in the address)
        cases = {
            "socks5": ("socks5", "", "", free_port(), True),
            "socks5h": ("socks5h", "", "", free_port(), True),
            "with user and password": ("socks5", "user", "pa ss", free_port(), True),
            "default port 1080": ("socks5h", "", "", 1080, False),
        }
        for name, (scheme, user, password, port, port_given) in cases.items():
            credentials = f"{user}:{urllib.parse.quote(password)}@" if user else ""
            value = f"{scheme}://{credentials}127.0.0.1" + (f":{port}" if port_given else "")
            with self.subTest(name), SocksProxy(port, user, password), \
                    self.serve(always(ONE_IMAGE)) as server:
                run = self.run_program(extra_environment={"HTTPS_PROXY": value})
                self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
                # The proxy connects from an address of its own: the list did
                # not come straight from the server.
                self.assertEqual(server.peers, [SOCKS_OUTGOING_ADDRESS])

    def test_the_proxy_resolves_the_list_host(self):
        # The proxy knows the list host's name; the program no longer does.
        # With either scheme the name goes to the proxy unresolved.
        for scheme in ("socks5", "socks5h"):
            port = free_port()
            with self.subTest(scheme), SocksProxy(port, own_view=True), \
                    self.site.list_host_unknown(), self.serve(always(ONE_IMAGE)) as server:
                run = self.run_program(extra_environment={"HTTPS_PROXY": f"{scheme}://127.0.0.1:{port}"})
                self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
                self.assertEqual(server.peers, [SOCKS_OUTGOING_ADDRESS])


class PlainHttpAfterRedirect(EndToEndCase):
    """The list server sends the program to a plain-http address on a port of
    its own, where the HTTP proxy setting applies."""

    def run_redirected(self, host: str, environment):
        port = free_port()
        target = f"http://{host}:{port}/list.txt"
        with HttpProxy() as proxy, \
                ScriptedServer(always(ONE_IMAGE), None, ("127.0.0.1", port)) as plain, \
                self.serve(always(redirect(target))):
            run = self.run_program(extra_environment=environment(proxy))
        return target, run, proxy.requests, plain.requests

    def test_a_cgi_environment_refuses_the_http_proxy(self):
        for variable in ("HTTP_PROXY", "http_proxy"):
            with self.subTest(variable):
                target, run, proxied, reached = self.run_redirected(
                    "gitlab.com", lambda proxy: {"REQUEST_METHOD": "GET", variable: proxy.url()})
                self.assertAborted(run, f'Get "{target}": refusing to use HTTP_PROXY value in CGI'
                                        f' environment; see https://httpoxy.org/')
                self.assertEqual((proxied, reached), ([], []))

    def test_outside_cgi_the_http_proxy_carries_the_request(self):
        cases = {"no REQUEST_METHOD": {}, "an empty REQUEST_METHOD": {"REQUEST_METHOD": ""}}
        for name, cgi in cases.items():
            with self.subTest(name):
                target, run, proxied, reached = self.run_redirected(
                    "gitlab.com", lambda proxy: {"HTTP_PROXY": proxy.url(), **cgi})
                self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
                self.assertEqual([r.line for r in proxied], [f"GET {target} HTTP/1.1"])
                # From https to http no Referer goes out.
                self.assertIsNone(proxied[0].header("Referer"))
                self.assertEqual([r.line for r in reached], ["GET /list.txt HTTP/1.1"])

    def test_localhost_and_loopback_addresses_are_never_proxied(self):
        for host in ("localhost", "127.0.0.1"):
            with self.subTest(host):
                _, run, proxied, reached = self.run_redirected(
                    host, lambda proxy: {"HTTP_PROXY": proxy.url()})
                self.assertRun(run, stdout=ONE_PROGRESS_LINE, stderr=b"", status=0)
                self.assertEqual(proxied, [])
                self.assertEqual([r.line for r in reached], ["GET /list.txt HTTP/1.1"])
