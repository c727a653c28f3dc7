"""Certificates made at test time with the openssl command.

A test CA that the program is made to trust, server certificates it issues,
and a self-signed one that nobody trusts. Elliptic-curve keys keep the
whole set-up to a few tens of milliseconds.
"""

import dataclasses
import pathlib
import secrets
import subprocess

KEY_OPTIONS = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

SERVER_EXTENSIONS = """\
subjectAltName=DNS:{name}
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
"""


@dataclasses.dataclass(frozen=True)
class ServerCertificate:
    cert: pathlib.Path
    key: pathlib.Path


def openssl(*arguments: str) -> None:
    result = subprocess.run(["openssl", *arguments], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(arguments)} failed: {result.stderr}")


class CertificateAuthority:
    """A CA of our own, valid for two days from now."""

    def __init__(self, folder: pathlib.Path):
        self.folder = folder
        self.cert = folder / "test-ca.crt"
        self.key = folder / "test-ca.key"
        openssl("req", "-x509", *KEY_OPTIONS, "-keyout", str(self.key), "-out", str(self.cert),
                "-days", "2", "-subj", "/CN=downloader end-to-end test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def issue(self, name: str) -> ServerCertificate:
        """A server certificate for the DNS name `name`, signed by this CA."""
        base = self.folder / f"issued-{name}"
        request = base.with_suffix(".csr")
        extensions = base.with_suffix(".ext")
        extensions.write_text(SERVER_EXTENSIONS.format(name=name), encoding="ascii")
        issued = ServerCertificate(base.with_suffix(".crt"), base.with_suffix(".key"))
        openssl("req", "-new", *KEY_OPTIONS, "-keyout", str(issued.key), "-out", str(request),
                "-subj", f"/CN={name}")
        openssl("x509", "-req", "-in", str(request), "-CA", str(self.cert), "-CAkey", str(self.key),
                "-set_serial", f"0x{secrets.token_hex(8)}", "-days", "2",
                "-extfile", str(extensions), "-out", str(issued.cert))
        return issued


def self_signed(folder: pathlib.Path, name: str) -> ServerCertificate:
    """A certificate for `name` that signs itself, so that only trust is wrong."""
    made = ServerCertificate(folder / f"self-signed-{name}.crt", folder / f"self-signed-{name}.key")
    openssl("req", "-x509", *KEY_OPTIONS, "-keyout", str(made.key), "-out", str(made.cert),
            "-days", "2", "-subj", f"/CN={name}", "-addext", f"subjectAltName=DNS:{name}")
    return made


def bundle_with(system_bundle: pathlib.Path, extra: pathlib.Path, out: pathlib.Path) -> pathlib.Path:
    """The system's CA bundle with one more CA at its end."""
    system = system_bundle.read_bytes()
    if system and not system.endswith(b"\n"):
        system += b"\n"
    out.write_bytes(system + extra.read_bytes())
    return out
