"""A scripted HTTPS (or plain HTTP) server for the end-to-end tests.

Each case gives a behaviour: a function from the request (and how many came
before it) to the reply. The server records every request it receives,
request line and headers in the order sent, so that tests can check what the
program asked for. Connections are kept open between requests, as a real
server would, unless a reply cuts its body off.
"""

import dataclasses
import http
import socket
import ssl
import threading
from typing import Callable, Optional

from certs import ServerCertificate
from listener import Listener


@dataclasses.dataclass(frozen=True)
class Request:
    line: str                          # the request line, without CR LF
    headers: list[tuple[str, str]]     # in the order received

    @property
    def target(self) -> str:
        return self.line.split(" ")[1]

    def header_names(self) -> list[str]:
        return [name for name, _ in self.headers]

    def header(self, name: str) -> Optional[str]:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


@dataclasses.dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: list[tuple[str, str]] = dataclasses.field(default_factory=list)
    # The announced Content-Length; by default the body's length. A value
    # above the body's length cuts the body off: the server sends what it
    # has and closes the connection.
    length: Optional[int] = None
    # Interim answers, each a 1xx status and its headers, sent as soon as the
    # request is in.
    interim: list[tuple[int, list[tuple[str, str]]]] = dataclasses.field(default_factory=list)
    # Seconds the server waits after that before it sends this answer's head.
    delay: float = 0

    def announced(self) -> int:
        return len(self.body) if self.length is None else self.length


Behaviour = Callable[[Request, int], Reply]


def always(reply: Reply) -> Behaviour:
    return lambda request, index: reply


def in_turn(*replies: Reply) -> Behaviour:
    """The first reply to the first request, and so on; the last one thereafter."""
    return lambda request, index: replies[min(index, len(replies) - 1)]


def redirect(location: str, status: int = 302) -> Reply:
    return Reply(status=status, headers=[("Location", location)])


# What a plain HTTP server answers to bytes that are not HTTP, such as a
# TLS handshake sent to it.
NOT_HTTP_REPLY = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
                  b"Content-Length: 11\r\nConnection: close\r\n\r\nBad Request")


class ScriptedServer(Listener):
    """Listens while the `with` block runs; TLS when given a certificate."""

    def __init__(self, behaviour: Behaviour, certificate: Optional[ServerCertificate],
                 address: tuple[str, int] = ("127.0.0.1", 443)):
        super().__init__(address)
        self._behaviour = behaviour
        self._tls = _server_context(certificate) if certificate else None
        self._lock = threading.Lock()
        self._requests: list[Request] = []
        self._peers: list[str] = []
        self._problems: list[str] = []
        self._connections: list[socket.socket] = []

    @property
    def requests(self) -> list[Request]:
        with self._lock:
            return list(self._requests)

    @property
    def peers(self) -> list[str]:
        """The address each connection came from, in the order accepted: a
        proxy can be told apart by the address it connects from."""
        with self._lock:
            return list(self._peers)

    @property
    def problems(self) -> list[str]:
        """Failed handshakes and other trouble on the server's side."""
        with self._lock:
            return list(self._problems)

    def _stopped(self) -> None:
        with self._lock:
            for connection in self._connections:
                _shut(connection)

    def _serve(self, connection: socket.socket, peer) -> None:
        with self._lock:
            self._peers.append(peer[0])
        connection.settimeout(10)
        self._serve_connection(connection)

    def _serve_connection(self, connection: socket.socket) -> None:
        try:
            if self._tls:
                connection = self._tls.wrap_socket(connection, server_side=True)
            # Kept so that stopping the server can end a connection that the
            # program leaves open.
            with self._lock:
                self._connections.append(connection)
            with connection, connection.makefile("rb") as incoming:
                while self._serve_one(connection, incoming):
                    pass
        except (OSError, ssl.SSLError) as error:
            if not self._stopping.is_set():
                self._note(f"connection: {error}")

    def _serve_one(self, connection: socket.socket, incoming) -> bool:
        """Answers one request; False when the connection is to be closed."""
        first = incoming.peek(1)[:1]
        if not first:
            return False
        if not first.isalpha():
            # Not a request line: a TLS handshake on a plain port, say.
            self._note(f"not HTTP: first byte {first!r}")
            connection.sendall(NOT_HTTP_REPLY)
            return False
        request = _read_request(incoming)
        with self._lock:
            index = len(self._requests)
            self._requests.append(request)
        reply = self._behaviour(request, index)
        for status, headers in reply.interim:
            connection.sendall(_head(status, headers))
        if reply.delay and self._stopping.wait(reply.delay):
            return False
        _send_reply(connection, reply)
        return reply.announced() <= len(reply.body)

    def _note(self, problem: str) -> None:
        with self._lock:
            self._problems.append(problem)


class SilentServer:
    """Listens on 127.0.0.1:`port` while the `with` block runs and never
    answers: the system completes each TCP connection, and what the client
    sends first (a TLS handshake, a SOCKS greeting) waits unread in the
    queue of a socket that nobody accepts from."""

    def __init__(self, port: int = 443):
        self.port = port

    def __enter__(self) -> "SilentServer":
        self._listener = socket.create_server(("127.0.0.1", self.port))
        return self

    def __exit__(self, *exc) -> None:
        self._listener.close()


def _server_context(certificate: ServerCertificate) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate.cert, certificate.key)
    # This server speaks HTTP/1.1 only, so that requests can be read as text.
    context.set_alpn_protocols(["http/1.1"])
    return context


def _read_request(incoming) -> Request:
    line = incoming.readline(65536).decode("latin-1").rstrip("\r\n")
    headers = []
    while True:
        field = incoming.readline(65536).decode("latin-1").rstrip("\r\n")
        if not field:
            return Request(line, headers)
        name, _, value = field.partition(":")
        headers.append((name, value.strip()))


def _head(status: int, headers: list[tuple[str, str]]) -> bytes:
    lines = [f"HTTP/1.1 {status} {http.HTTPStatus(status).phrase}"]
    lines += [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def _reply_head(reply: Reply) -> bytes:
    headers = list(reply.headers)
    # 204 and 304 answers carry no body and announce none.
    if reply.status not in (204, 304):
        headers.append(("Content-Length", str(reply.announced())))
    return _head(reply.status, headers)


# Bodies from this size up are sent apart from the head: joining the two
# copies the body, and for the benchmark's 200 MB lists that copy would be a
# good part of the time it measures.
LARGE_BODY = 1024 * 1024


def _send_reply(connection: socket.socket, reply: Reply) -> None:
    if len(reply.body) < LARGE_BODY:
        connection.sendall(_reply_head(reply) + reply.body)
    else:
        connection.sendall(_reply_head(reply))
        connection.sendall(reply.body)


def _shut(connection: socket.socket) -> None:
    try:
        connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
