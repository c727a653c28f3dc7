"""Proxies on loopback for the end-to-end tests.

`HttpProxy` is our own: it tunnels CONNECT requests, forwards absolute-form
requests such as "GET http://host:port/path HTTP/1.1", can refuse with a
status line of the case's choosing, and records every request line and its
headers, Proxy-Authorization included. Given a certificate it speaks TLS to
the program, as an https proxy does.

`SocksProxy` runs Debian's microsocks, a SOCKS5 proxy, as a child process.
It connects onwards from its own loopback address, so that the server behind
it can tell proxied connections from direct ones.
"""

import select
import socket
import ssl
import threading
import urllib.parse
from typing import Optional, Union

from certs import ServerCertificate
from https_server import Request
from listener import Listener, started_server, stop_server

BAD_GATEWAY = b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
# Headers meant for the proxy, not passed on to the server.
HOP_HEADERS = {"proxy-authorization", "proxy-connection", "connection", "keep-alive"}
# The address from which the SOCKS proxy connects onwards.
SOCKS_OUTGOING_ADDRESS = "127.0.0.2"


class HttpProxy(Listener):
    """An HTTP proxy on 127.0.0.1 while the `with` block runs.

    With `refusal`, a status line such as "HTTP/1.1 403 Forbidden", every
    request gets that answer and nothing is passed on. `tunnel_status` is the
    status line that opens a tunnel (a list: one for each CONNECT in turn,
    the last for all after it); None reads the CONNECT and never answers
    it. With `close_notify`, an https proxy ends its TLS session properly
    (close_notify, then the TCP close) when the tunnel ends. Without `port`,
    the system picks a free one."""

    def __init__(self, refusal: Optional[str] = None,
                 certificate: Optional[ServerCertificate] = None, port: int = 0,
                 tunnel_status: Union[str, list[str], None] = "HTTP/1.1 200 Connection established",
                 close_notify: bool = False):
        super().__init__(("127.0.0.1", port))
        self._refusal = refusal
        self._tunnel_status = tunnel_status
        self._close_notify = close_notify
        self._tls = _tls_context(certificate) if certificate else None
        self._lock = threading.Lock()
        self._requests: list[Request] = []
        self._sockets: list[socket.socket] = []
        self._tunnels = 0

    @property
    def port(self) -> int:
        return self._listener.getsockname()[1]

    @property
    def requests(self) -> list[Request]:
        with self._lock:
            return list(self._requests)

    def url(self, host: str = "127.0.0.1", credentials: str = "") -> str:
        """The proxy's address as the environment gives it to the program."""
        scheme = "https" if self._tls else "http"
        return f"{scheme}://{credentials}{host}:{self.port}"

    def _stopped(self) -> None:
        with self._lock:
            for held in self._sockets:
                _shut(held)

    def _serve(self, connection: socket.socket, peer) -> None:
        connection.settimeout(10)
        self._serve_connection(connection)

    def _serve_connection(self, connection: socket.socket) -> None:
        try:
            if self._tls:
                connection = self._tls.wrap_socket(connection, server_side=True)
            self._hold(connection)
            with connection:
                request, early = _read_head(connection)
                with self._lock:
                    self._requests.append(request)
                if self._refusal is not None:
                    connection.sendall(f"{self._refusal}\r\nContent-Length: 0\r\n\r\n".encode())
                elif request.line.startswith("CONNECT "):
                    self._tunnel(connection, request, early)
                else:
                    self._forward(connection, request)
                if self._close_notify and isinstance(connection, ssl.SSLSocket):
                    connection.unwrap()
        except (OSError, ssl.SSLError, ValueError):
            pass   # the program sees the broken connection; the case judges it

    def _tunnel(self, connection: socket.socket, request: Request, early: bytes) -> None:
        """Joins the program to the host and port named by CONNECT."""
        status = self._tunnel_status
        if isinstance(status, list):
            with self._lock:
                status = status[min(self._tunnels, len(status) - 1)]
                self._tunnels += 1
        if status is None:
            self._stopping.wait()   # the CONNECT is never answered
            return
        host, _, port = request.target.rpartition(":")
        try:
            onward = socket.create_connection((host, int(port)), timeout=10)
        except OSError:
            connection.sendall(BAD_GATEWAY)
            return
        self._hold(onward)
        with onward:
            connection.sendall(f"{status}\r\n\r\n".encode())
            onward.sendall(early)
            _relay(connection, onward)

    def _forward(self, connection: socket.socket, request: Request) -> None:
        """Passes an absolute-form request on in origin form, and its answer back."""
        method, target, version = request.line.split(" ")
        address = urllib.parse.urlsplit(target)
        path = address.path or "/"
        if address.query:
            path += "?" + address.query
        headers = "".join(f"{name}: {value}\r\n" for name, value in request.headers
                          if name.lower() not in HOP_HEADERS)
        try:
            onward = socket.create_connection((address.hostname, address.port or 80), timeout=10)
        except OSError:
            connection.sendall(BAD_GATEWAY)
            return
        self._hold(onward)
        with onward:
            onward.sendall(f"{method} {path} {version}\r\n{headers}\r\n".encode("latin-1"))
            connection.sendall(_read_answer(onward))

    def _hold(self, held: socket.socket) -> None:
        # Kept so that stopping the proxy ends a tunnel the program leaves open.
        with self._lock:
            self._sockets.append(held)


class SocksProxy:
    """Debian's microsocks on 127.0.0.1 while the `with` block runs; with
    `user` and `password` it asks for them."""

    def __init__(self, port: int, user: str = "", password: str = "", own_view: bool = False):
        self.port = port
        self._command = ["microsocks", "-i", "127.0.0.1", "-p", str(port),
                         "-b", SOCKS_OUTGOING_ADDRESS]
        if user:
            self._command += ["-u", user, "-P", password]
        if own_view:
            # A mount table of its own: files laid over /etc/hosts after the
            # start do not reach the proxy, which keeps resolving as before.
            self._command = ["unshare", "--mount", "--propagation", "private", *self._command]

    def __enter__(self) -> "SocksProxy":
        self._process = started_server(self._command, self.port)
        return self

    def __exit__(self, *exc) -> None:
        stop_server(self._process)


def _tls_context(certificate: ServerCertificate) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate.cert, certificate.key)
    return context


def _read_head(connection: socket.socket) -> tuple[Request, bytes]:
    """The request line and headers, and any bytes that came after them."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = connection.recv(65536)
        if not piece:
            raise ValueError(f"the connection ended inside a request head: {data!r}")
        data += piece
    head, _, early = data.partition(b"\r\n\r\n")
    line, *fields = head.decode("latin-1").split("\r\n")
    headers = []
    for field in fields:
        name, _, value = field.partition(":")
        headers.append((name, value.strip()))
    return Request(line, headers), early


def _read_answer(onward: socket.socket) -> bytes:
    """One answer from the server, told to close: the servers of these tests
    announce every body's length, and may keep their end open after it."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = onward.recv(65536)
        if not piece:
            return BAD_GATEWAY
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for field in head.split(b"\r\n")[1:]:
        name, _, value = field.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        piece = onward.recv(65536)
        if not piece:
            break
        body += piece
    return head + b"\r\nConnection: close\r\n\r\n" + body


def _relay(one: socket.socket, other: socket.socket) -> None:
    """Copies bytes both ways until either side ends or goes quiet."""
    peers = {one: other, other: one}
    while True:
        # A TLS socket may hold decrypted bytes that select cannot see.
        ready = [s for s in peers if isinstance(s, ssl.SSLSocket) and s.pending()]
        if not ready:
            ready, _, _ = select.select(list(peers), [], [], 30)
        if not ready:
            return
        for source in ready:
            data = source.recv(65536)
            if not data:
                return
            peers[source].sendall(data)


def _shut(held: socket.socket) -> None:
    try:
        held.shutdown(socket.SHUT_RDWR)
    except (OSError, ValueError):
        pass
