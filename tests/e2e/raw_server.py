"""A TLS server whose answers the test writes byte by byte.

For the faults that ScriptedServer's well-formed replies never show: an
answer cut off in its header or inside a chunk, a connection reset, a body
sent one byte a second, or one generated as it is sent (a gzip bomb, a list
of hundreds of megabytes). Each connection's request head is read, then the
case's `answer` function writes to the connection and decides how it ends.
"""

import socket
import ssl
import struct
import time
import zlib
from typing import Callable, Iterable, Optional

from certs import ServerCertificate
from listener import Listener


class Connection:
    """One accepted connection, its request head already read."""

    def __init__(self, tls: ssl.SSLSocket, request_head: bytes):
        self.tls = tls
        self.request_head = request_head
        self.sent = 0              # body and header bytes handed to TLS
        self.peer_went_away = False

    def send(self, data: bytes) -> bool:
        """False once the program has closed its end."""
        try:
            self.tls.sendall(data)
        except (OSError, ssl.SSLError):
            self.peer_went_away = True
            return False
        self.sent += len(data)
        return True

    def next_request_head(self) -> Optional[bytes]:
        """The head of the next request on the connection; None when the
        program closed its end first."""
        head = b""
        while b"\r\n\r\n" not in head:
            piece = self.tls.recv(4096)
            if not piece:
                return None
            head += piece
        return head

    def send_all(self, pieces: Iterable[bytes]) -> bool:
        return all(self.send(piece) for piece in pieces)

    def send_slowly(self, data: bytes, interval: float) -> bool:
        for i in range(len(data)):
            if i:
                time.sleep(interval)
            if not self.send(data[i:i + 1]):
                return False
        return True

    def close_cleanly(self) -> None:
        """TLS close_notify, then the TCP close: the way a server ends a body
        that has no length of its own."""
        try:
            self.tls.unwrap().close()
        except (OSError, ssl.SSLError):
            self.tls.close()

    def reset(self) -> None:
        """A TCP reset, with no TLS close: the connection breaks."""
        self.tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.tls.close()


Answer = Callable[[Connection], None]


class RawServer(Listener):
    """Listens on 127.0.0.1:`port` with TLS while the `with` block runs; every
    connection is answered by `answer`, in a thread of its own."""

    def __init__(self, certificate: ServerCertificate, answer: Answer, port: int = 443):
        super().__init__(("127.0.0.1", port))
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(certificate.cert, certificate.key)
        self._context.set_alpn_protocols(["http/1.1"])
        self._answer = answer

    def _stopped(self) -> None:
        for worker in self._workers:
            worker.join(timeout=30)

    def _serve(self, plain: socket.socket, peer) -> None:
        try:
            plain.settimeout(60)
            tls = self._context.wrap_socket(plain, server_side=True)
            connection = Connection(tls, b"")
            head = connection.next_request_head()
            if head is None:
                raise OSError("the request head was cut off")
            connection.request_head = head
            self._answer(connection)
        except (OSError, ssl.SSLError):
            pass  # the program went away; the case judges what it did


def header(length: Optional[int] = None, *fields: str) -> bytes:
    """A 200 answer's header, with the given fields and Content-Length."""
    lines = ["HTTP/1.1 200 OK", *fields]
    if length is not None:
        lines.append(f"Content-Length: {length}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def chunk(data: bytes) -> bytes:
    return f"{len(data):x}\r\n".encode() + data + b"\r\n"


def gzip_of_repeats(block: bytes, times: int, tail: bytes = b"") -> Iterable[bytes]:
    """A gzip member holding `block` `times` times, then `tail`, made without
    compressing it all: after a full flush the compressor starts afresh, so
    every block compresses to the same bytes."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    once = compressor.compress(block) + compressor.flush(zlib.Z_FULL_FLUSH)
    again = compressor.compress(block) + compressor.flush(zlib.Z_FULL_FLUSH)
    assert once == again, "a full flush did not make the compressor start afresh"
    crc = 0
    yield b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"
    for _ in range(times):
        crc = zlib.crc32(block, crc)
        yield once
    crc = zlib.crc32(tail, crc)
    yield compressor.compress(tail) + compressor.flush()
    yield struct.pack("<II", crc, (len(block) * times + len(tail)) & 0xFFFFFFFF)
