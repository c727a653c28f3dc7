"""Each phase of setting up the list request's connection has a time limit
of its own: 30 seconds for the name lookup and TCP connection (to the list
server, to a proxy, or through a SOCKS proxy), 10 seconds for each TLS
handshake (with an https proxy, with the list server), 1 minute for a
proxy's answer to CONNECT. Every case here waits for one limit to run out
on a peer that never answers."""

import contextlib
import time

from harness import LIST_ADDRESS, PROXY_HOST, EndToEndCase, free_port
from https_server import SilentServer, always, redirect
from proxies import HttpProxy, SocksProxy


class SetupTimeLimits(EndToEndCase):
    def check(self, situation, environment: dict[str, str], limit: float, message: str) -> None:
        with situation:
            started = time.monotonic()
            run = self.run_program(extra_environment=environment, timeout=limit + 30)
            elapsed = time.monotonic() - started
        self.assertAborted(run, message)
        self.assertGaveUpAfter(elapsed, limit)

    def test_the_handshake_with_an_https_proxy(self):
        port = free_port()
        self.check(SilentServer(port), {"HTTPS_PROXY": f"https://{PROXY_HOST}:{port}"}, 10,
                   f'Get "{LIST_ADDRESS}": proxyconnect tcp: TLS handshake timeout')

    def test_the_handshake_with_an_https_proxy_for_a_plain_http_address(self):
        # The list server sends the program on to an http address, which the
        # HTTP proxy setting serves: there is no handshake with the server,
        # only the one with the proxy.
        port, target = free_port(), f"http://gitlab.com:{free_port()}/list.txt"
        situation = contextlib.ExitStack()
        situation.enter_context(SilentServer(port))
        situation.enter_context(self.serve(always(redirect(target))))
        self.check(situation, {"HTTP_PROXY": f"https://{PROXY_HOST}:{port}"}, 10,
                   f'Get "{target}": proxyconnect tcp: TLS handshake timeout')

    def test_the_handshake_with_the_server_through_each_kind_of_proxy(self):
        for kind in ("http", "socks5h"):
            with self.subTest(kind):
                port = free_port()
                situation = contextlib.ExitStack()
                situation.enter_context(SilentServer(443))
                proxy = situation.enter_context(HttpProxy() if kind == "http" else SocksProxy(port))
                address = proxy.url() if kind == "http" else f"socks5h://127.0.0.1:{port}"
                self.check(situation, {"HTTPS_PROXY": address}, 10,
                           f'Get "{LIST_ADDRESS}": TLS handshake timeout')

    def test_a_socks_proxy_that_never_answers(self):
        # The TCP connection stands; the SOCKS exchange belongs to connecting.
        port = free_port()
        self.check(SilentServer(port), {"HTTPS_PROXY": f"socks5://127.0.0.1:{port}"}, 30,
                   f'Get "{LIST_ADDRESS}": proxyconnect tcp: dial tcp 127.0.0.1:{port}: i/o timeout')

    def test_a_proxy_that_never_answers_connect(self):
        proxy = HttpProxy(tunnel_status=None)
        with proxy:
            self.check(contextlib.nullcontext(), {"HTTPS_PROXY": proxy.url()}, 60,
                       f'Get "{LIST_ADDRESS}": proxyconnect tcp: the proxy did not answer CONNECT'
                       f' within 1 minute')
