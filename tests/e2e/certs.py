"""Certificates made at test time with the openssl command.

A test CA that the program is made to trust, server certificates it issues
(some of them wrong on purpose: outside their validity period, or for client
authentication only), and a self-signed one that nobody trusts.
Elliptic-curve keys keep the whole set-up to a few tens of milliseconds.
"""

import dataclasses
import datetime
import pathlib
import secrets
import ssl
import subprocess

KEY_OPTIONS = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

SERVER_EXTENSIONS = """\
subjectAltName={names}
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage={usage}
"""

# What `openssl ca` needs to sign: it keeps a database of what it issued.
CA_CONFIG = """\
[ca]
default_ca = test_ca
[test_ca]
database = {folder}/ca-index.txt
new_certs_dir = {folder}
rand_serial = yes
default_md = sha256
policy = any_name
unique_subject = no
[any_name]
commonName = supplied
"""


@dataclasses.dataclass(frozen=True)
class ServerCertificate:
    cert: pathlib.Path
    key: pathlib.Path


def openssl(*arguments: str) -> None:
    result = subprocess.run(["openssl", *arguments], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(arguments)} failed: {result.stderr}")


def signed(cert: pathlib.Path, *arguments: str) -> None:
    """Runs `openssl *arguments`, which writes the signed certificate `cert`,
    until its ECDSA signature's two numbers (r and s) are each a full 32
    bytes long. Wine's certificate check joins the two numbers as they are and
    splits the result in halves again, so a signature with a shorter number
    (about one in 128) fails there: the test CA, or a certificate it issued,
    then looks untrusted to the Windows build. Each signing draws anew."""
    for _ in range(50):
        openssl(*arguments)
        if _full_length_signature(cert):
            return
    raise RuntimeError(f"openssl made no signature of full length for {cert}")


def _der_item(data: bytes, at: int) -> tuple[bytes, int]:
    """The contents of the DER item at `at`, and where the next one starts."""
    length, at = data[at + 1], at + 2
    if length & 0x80:
        count = length & 0x7F
        length, at = int.from_bytes(data[at:at + count], "big"), at + count
    return data[at:at + length], at + length


def _full_length_signature(cert: pathlib.Path) -> bool:
    der = ssl.PEM_cert_to_DER_cert(cert.read_text(encoding="ascii"))
    certificate, _ = _der_item(der, 0)
    _, at = _der_item(certificate, 0)  # what is signed
    _, at = _der_item(certificate, at)  # the signature algorithm
    bits, _ = _der_item(certificate, at)  # the signature, after its unused-bits byte
    numbers, _ = _der_item(bits, 1)
    r, at = _der_item(numbers, 0)
    s, _ = _der_item(numbers, at)
    return all(int.from_bytes(n, "big").bit_length() > 248 for n in (r, s))


class CertificateAuthority:
    """A CA of our own, valid for two days from now."""

    def __init__(self, folder: pathlib.Path):
        self.folder = folder
        self.cert = folder / "test-ca.crt"
        self.key = folder / "test-ca.key"
        signed(self.cert, "req", "-x509", *KEY_OPTIONS, "-keyout", str(self.key), "-out", str(self.cert),
               "-days", "2", "-subj", "/CN=downloader end-to-end test CA",
               "-addext", "basicConstraints=critical,CA:TRUE",
               "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def issue(self, name: str, usage: str = "serverAuth", others: tuple[str, ...] = ()) -> ServerCertificate:
        """A certificate for the DNS name `name`, signed by this CA, for the
        extended key usage `usage` (serverAuth, clientAuth, ...), with the
        alternative names `others` besides ("IP:192.0.2.1", "email:a@b.example")."""
        label = f"issued-{name}-{usage}" + ("-and-others" if others else "")
        issued, request, extensions = self._request(name, usage, label, others)
        signed(issued.cert, "x509", "-req", "-in", str(request), "-CA", str(self.cert),
               "-CAkey", str(self.key), "-set_serial", f"0x{secrets.token_hex(8)}", "-days", "2",
               "-extfile", str(extensions), "-out", str(issued.cert))
        return issued

    def issue_dated(self, name: str, start: datetime.datetime,
                    end: datetime.datetime) -> ServerCertificate:
        """A server certificate for `name` valid from `start` to `end` (UTC)
        only. `openssl x509` here cannot set the start, `openssl ca` can."""
        label = f"dated-{name}-{start:%Y%m%d}-{end:%Y%m%d}"
        issued, request, extensions = self._request(name, "serverAuth", label)
        config = self.folder / "ca.cnf"
        if not config.exists():
            config.write_text(CA_CONFIG.format(folder=self.folder), encoding="ascii")
            (self.folder / "ca-index.txt").write_text("", encoding="ascii")
        signed(issued.cert, "ca", "-batch", "-notext", "-config", str(config), "-cert", str(self.cert),
               "-keyfile", str(self.key), "-in", str(request), "-extfile", str(extensions),
               "-startdate", f"{start:%Y%m%d%H%M%S}Z", "-enddate", f"{end:%Y%m%d%H%M%S}Z",
               "-out", str(issued.cert))
        return issued

    def _request(self, name: str, usage: str, label: str, others: tuple[str, ...] = ()):
        """A new key, a signing request for `name` and its extensions file."""
        # Full names, not with_suffix: "gitlab.com" has a dot of its own.
        request = self.folder / f"{label}.csr"
        extensions = self.folder / f"{label}.ext"
        names = ",".join([f"DNS:{name}", *others])
        extensions.write_text(SERVER_EXTENSIONS.format(names=names, usage=usage), encoding="ascii")
        issued = ServerCertificate(self.folder / f"{label}.crt", self.folder / f"{label}.key")
        openssl("req", "-new", *KEY_OPTIONS, "-keyout", str(issued.key), "-out", str(request),
                "-subj", f"/CN={name}")
        return issued, request, extensions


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
