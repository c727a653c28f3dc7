"""An HTTP/2 server for the end-to-end tests: Debian's nghttpd.

It serves files from a folder of its own on 127.0.0.1:443 with a certificate
of the test CA. Its verbose log names the application protocols the client
offered, the one chosen, and every header field it received; the server
keeps that log so that cases can check what the program sent.
"""

import pathlib
import re
import tempfile

from certs import ServerCertificate
from listener import started_server, stop_server

# "[id=1] [  0.513] recv (stream_id=1) user-agent: downloader/2.0"
RECEIVED_FIELD = re.compile(r"^\[id=\d+\] \[[ \d.]+\] recv \(stream_id=\d+\) (:?[^:]+): (.*)$")


class Http2Server:
    """nghttpd while the `with` block runs; `files` maps a path on the server
    (query left out: nghttpd ignores it) to the bytes served there."""

    def __init__(self, certificate: ServerCertificate, files: dict[str, bytes]):
        self._certificate = certificate
        self._files = files
        self.log = ""

    def __enter__(self) -> "Http2Server":
        self._folder = tempfile.TemporaryDirectory(prefix="downloader-e2e-h2-")
        root = pathlib.Path(self._folder.name)
        for path, content in self._files.items():
            target = root / "htdocs" / path.lstrip("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(content)
        self._log_file = open(root / "nghttpd.log", "w+b")
        try:
            self._process = started_server(
                ["nghttpd", "--verbose", "--address=127.0.0.1", f"--htdocs={root / 'htdocs'}", "443",
                 str(self._certificate.key), str(self._certificate.cert)], 443, self._log_file)
        except Exception:
            self._log_file.close()
            self._folder.cleanup()
            raise
        return self

    def __exit__(self, *exc) -> None:
        stop_server(self._process)
        self._log_file.seek(0)
        self.log = self._log_file.read().decode("utf-8", "replace")
        self._log_file.close()
        self._folder.cleanup()

    def received_fields(self) -> list[tuple[str, str]]:
        """Every header field received, pseudo-headers included, in order."""
        found = (RECEIVED_FIELD.match(line) for line in self.log.splitlines())
        return [(match[1], match[2]) for match in found if match]

    def offered_protocols(self) -> list[str]:
        """The application protocols the first client offered, in its order."""
        lines = self.log.splitlines()
        if "[ALPN] client offers:" not in lines:
            return []
        offered = []
        for line in lines[lines.index("[ALPN] client offers:") + 1:]:
            if not line.startswith(" * "):
                break
            offered.append(line[3:])
        return offered
