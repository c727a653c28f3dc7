"""An HTTP/2 server whose frames the test chooses, for the endings that
nghttpd never sends: a stream reset after part of the body, with any error
code, or a stream that ends properly without a Content-Length; and for
answers of any status with header fields of the test's own.

Built on Debian's python3-h2. The tests may run under another Python than
Debian's; h2 and the packages it needs are plain Python, so they are taken
from Debian's folder when the running Python has none of its own.
"""

import socket
import ssl
import sys
import time
from typing import Callable, Sequence

from certs import ServerCertificate
from listener import Listener

try:
    import h2.config
    import h2.connection
    import h2.events
except ImportError:
    sys.path.append("/usr/lib/python3/dist-packages")
    import h2.config
    import h2.connection
    import h2.events

# What the server does with a request's stream: given the connection, the
# stream's id and a function that puts what is queued on the wire, it sends
# frames with the connection's methods.
Answer = Callable[["h2.connection.H2Connection", int, Callable[[], None]], None]


class FramesServer(Listener):
    """Speaks HTTP/2 over TLS on 127.0.0.1:443 while the `with` block runs;
    every request is answered by `answer`, and the connection stays open
    until the program closes it. `paths` holds each request's :path, in the
    order they came."""

    def __init__(self, certificate: ServerCertificate, answer: Answer):
        super().__init__(("127.0.0.1", 443))
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(certificate.cert, certificate.key)
        self._context.set_alpn_protocols(["h2"])
        self._answer = answer
        self.requests: list[list[tuple[bytes, bytes]]] = []  # each request's header fields, in order
        self.paths: list[str] = []

    def _stopped(self) -> None:
        for worker in self._workers:
            worker.join(timeout=30)

    def _serve(self, plain: socket.socket, peer) -> None:
        try:
            plain.settimeout(30)
            with self._context.wrap_socket(plain, server_side=True) as tls:
                connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
                connection.initiate_connection()
                tls.sendall(connection.data_to_send())
                while not self._stopping.is_set():
                    data = tls.recv(65536)
                    if not data:
                        return
                    for event in connection.receive_data(data):
                        if isinstance(event, h2.events.RequestReceived):
                            self.requests.append(list(event.headers))
                            fields = {bytes(name): bytes(value) for name, value in event.headers}
                            self.paths.append(fields.get(b":path", b"").decode("latin-1"))
                            self._answer(connection, event.stream_id,
                                         lambda: tls.sendall(connection.data_to_send()))
                    tls.sendall(connection.data_to_send())
        except (OSError, ssl.SSLError):
            pass  # the program went away; the case judges what it did


def body_then(body: bytes, ending: str, error_code: int = 0,
              fields: Sequence[tuple[str, str]] = (), status: int = 200) -> Answer:
    """An answer without Content-Length, with these header fields besides,
    whose stream ends as `ending` says: "end" with END_STREAM on the last
    data frame, "reset" with RST_STREAM once the program has had time to
    take the body in."""
    def answer(connection: "h2.connection.H2Connection", stream: int, flush: Callable[[], None]) -> None:
        connection.send_headers(stream, [(":status", str(status)), ("content-type", "text/plain"), *fields])
        connection.send_data(stream, body, end_stream=ending == "end")  # small bodies: one frame
        if ending == "reset":
            flush()
            time.sleep(0.5)
            connection.reset_stream(stream, error_code=error_code)
    return answer


def send_raw(connection: "h2.connection.H2Connection", *frames) -> None:
    """Queues frames as they are, beside the connection's state machine: for
    frames that h2 would not send itself (PRIORITY from a server, a header
    block in many CONTINUATION frames)."""
    for frame in frames:
        connection._data_to_send += frame.serialize()


def in_turn(*answers: Answer) -> Answer:
    """The first request gets the first answer, the next the next; the last
    answer is given again to any request after it."""
    given = 0

    def answer(connection: "h2.connection.H2Connection", stream: int, flush: Callable[[], None]) -> None:
        nonlocal given
        chosen = answers[min(given, len(answers) - 1)]
        given += 1
        chosen(connection, stream, flush)
    return answer
