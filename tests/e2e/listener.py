"""What the test servers share: a listening socket on loopback whose
connections are each served on a thread of their own while a `with` block
runs."""

import socket
import threading


class Listener:
    """Accepts connections on `address` from `__enter__` to `__exit__` and
    hands each to `_serve(connection, peer)` on a thread of its own."""

    def __init__(self, address: tuple[str, int]):
        self._address = address
        self._stopping = threading.Event()
        self._workers: list[threading.Thread] = []

    def __enter__(self):
        self._listener = socket.create_server(self._address)
        self._listener.settimeout(0.05)
        self._acceptor = threading.Thread(target=self._accept_loop, daemon=True)
        self._acceptor.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stopping.set()
        self._acceptor.join()
        self._listener.close()
        self._stopped()

    def _accept_loop(self) -> None:
        while not self._stopping.is_set():
            try:
                connection, peer = self._listener.accept()
            except TimeoutError:
                continue
            worker = threading.Thread(target=self._serve, args=(connection, peer), daemon=True)
            self._workers.append(worker)
            worker.start()

    def _serve(self, connection: socket.socket, peer) -> None:
        raise NotImplementedError

    def _stopped(self) -> None:
        """Ends what is left once no connection is accepted any more."""
