"""What the test servers share: a listening socket on loopback whose
connections are each served on a thread of their own while a `with` block
runs, and the start and stop of a server that is a program of its own."""

import socket
import subprocess
import threading
import time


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


def started_server(command: list[str], port: int, output=subprocess.DEVNULL) -> subprocess.Popen:
    """Starts a server program, its output going to `output`, and returns
    once it accepts connections on 127.0.0.1:`port`; one that does not is
    stopped again."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                               stderr=subprocess.STDOUT)
    try:
        wait_for_listener(port, process)
    except Exception:
        stop_server(process)
        raise
    return process


def stop_server(process: subprocess.Popen) -> None:
    process.terminate()
    process.wait(timeout=10)


def wait_for_listener(port: int, process: subprocess.Popen, seconds: float = 10) -> None:
    """Returns once something accepts connections on 127.0.0.1:`port`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{process.args[0]} ended with status {process.returncode} at start")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"{process.args[0]} is not listening on port {port} after {seconds} s")
