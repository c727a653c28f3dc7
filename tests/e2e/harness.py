"""What every end-to-end case shares: the test site and the assertions.

The site is set up once per harness process, inside the private network:
certificates, gitlab.com pointed at loopback, and the test CA trusted
through the system bundle that the program reads.
"""

import contextlib
import dataclasses
import datetime
import pathlib
import socket
import tempfile
import unittest
from typing import Optional

import certs
import namespace
import program
from https_server import Behaviour, ScriptedServer

LIST_HOST = "gitlab.com"
LIST_PATH = "/pdorne7730/image-list/-/raw/master/list.txt?ref_type=heads"
LIST_ADDRESS = f"https://{LIST_HOST}{LIST_PATH}"
DESTINATION_PREFIX = b"192.168.10.10:32362/korel/"
# The name of the https proxy that some cases start on loopback.
PROXY_HOST = "proxy.test"
# A host name beyond ASCII, which the program dials in its IDNA form: the
# hosts file and the certificate know only that form.
UNICODE_HOST = "b\u00fccher.example"
IDNA_HOST = "xn--bcher-kva.example"

SYSTEM_BUNDLE = pathlib.Path("/etc/ssl/certs/ca-certificates.crt")
HOSTS_WITH_LIST_HOST = (f"127.0.0.1 localhost\n::1 localhost\n127.0.0.1 {LIST_HOST}\n"
                        f"127.0.0.1 {PROXY_HOST}\n127.0.0.1 {IDNA_HOST}\n")
HOSTS_WITHOUT_LIST_HOST = "127.0.0.1 localhost\n::1 localhost\n"


class Site:
    """Certificates and system files of the private network."""

    def __init__(self, folder: pathlib.Path, program_path: pathlib.Path,
                 fake_tool: Optional[pathlib.Path] = None):
        self.folder = folder
        self.program = program_path
        self.fake_tool = fake_tool
        self.authority = certs.CertificateAuthority(folder)
        self.list_host = self.authority.issue(LIST_HOST)
        self.other_name = self.authority.issue("other.example")
        # Alternative names that are no DNS names: an address and an e-mail address.
        self.other_name_and_more = self.authority.issue("other.example",
                                                        others=("IP:127.0.0.1", "email:ops@other.example"))
        self.self_signed = certs.self_signed(folder, LIST_HOST)
        self.proxy_host = self.authority.issue(PROXY_HOST)
        self.idna_host = self.authority.issue(IDNA_HOST)
        self.client_only = self.authority.issue(LIST_HOST, usage="clientAuth")
        now = datetime.datetime.now(datetime.timezone.utc)
        self.expired = self.authority.issue_dated(LIST_HOST, now - datetime.timedelta(days=30),
                                                  now - datetime.timedelta(days=1))
        self.not_yet_valid = self.authority.issue_dated(LIST_HOST, now + datetime.timedelta(days=10),
                                                        now + datetime.timedelta(days=40))

    def write(self, name: str, text: str) -> str:
        path = self.folder / name
        path.write_text(text, encoding="ascii")
        return str(path)

    @contextlib.contextmanager
    def installed(self):
        """The list host at 127.0.0.1 and the test CA trusted, while the block runs."""
        bundle = certs.bundle_with(SYSTEM_BUNDLE, self.authority.cert, self.folder / "bundle.crt")
        with namespace.laid_over(self.write("hosts", HOSTS_WITH_LIST_HOST), "/etc/hosts"), \
                namespace.laid_over(str(bundle), str(SYSTEM_BUNDLE)):
            addresses = {info[4][0] for info in socket.getaddrinfo(LIST_HOST, 443)}
            if addresses != {"127.0.0.1"}:
                raise namespace.Unavailable(f"{LIST_HOST} resolves to {addresses}, not to loopback")
            yield

    @contextlib.contextmanager
    def list_host_unknown(self):
        """The list host's name does not resolve, and no DNS server is asked."""
        with namespace.laid_over(self.write("hosts-unknown", HOSTS_WITHOUT_LIST_HOST), "/etc/hosts"), \
                namespace.laid_over(self.write("nsswitch.conf", "hosts: files\n"), "/etc/nsswitch.conf"):
            yield

    @contextlib.contextmanager
    def list_host_at(self, address: str):
        """The list host's name resolves to `address` alone."""
        hosts = self.write("hosts-at-" + address.replace(":", "-"),
                           f"{HOSTS_WITHOUT_LIST_HOST}{address} {LIST_HOST}\n")
        with namespace.laid_over(hosts, "/etc/hosts"):
            yield

    @contextlib.contextmanager
    def hosts_file_only(self):
        """Names resolve through the hosts file alone: one missing from it
        fails at once, with no DNS server asked."""
        with namespace.laid_over(self.write("nsswitch.conf", "hosts: files\n"), "/etc/nsswitch.conf"):
            yield


_site: Optional[Site] = None


@contextlib.contextmanager
def started(program_path: pathlib.Path, fake_tool: Optional[pathlib.Path] = None):
    """Sets up the site for the cases run inside the block."""
    global _site
    with tempfile.TemporaryDirectory(prefix="downloader-e2e-site-") as folder:
        _site = Site(pathlib.Path(folder), program_path, fake_tool)
        with _site.installed():
            yield _site
        _site = None


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on. Nothing else runs in
    the private network, so it stays free until a case takes it."""
    with socket.create_server(("127.0.0.1", 0)) as probe:
        return probe.getsockname()[1]


def progress(image: bytes, name: bytes) -> bytes:
    """The progress line for an image whose destination ends in `name`."""
    return b"Copying: " + image + b" to " + DESTINATION_PREFIX + name + b"\n"


# The fake copy tool's files in the working directory: what it recorded of
# each start, and how it is to end for which source reference.
TOOL_RECORD = "fake-crane-record.txt"
TOOL_ENDINGS = "fake-crane-exit"


@dataclasses.dataclass
class ToolStart:
    """What the fake copy tool recorded of one start."""
    args: list[bytes] = dataclasses.field(default_factory=list)
    environment: list[bytes] = dataclasses.field(default_factory=list)
    stdin: Optional[bytes] = None
    descriptors: list[str] = dataclasses.field(default_factory=list)
    standard_error: Optional[bytes] = None   # Linux: where descriptor 2 leads ("/dev/null"), or "closed",
    parent_standard_error: Optional[bytes] = None  # and the program's descriptor 2, as the tool runs
    ignored_signals: Optional[int] = None    # as bit masks: signal N is bit N-1
    blocked_signals: Optional[int] = None
    command_line: Optional[bytes] = None     # Windows: the command line as given
    probe: Optional[bytes] = None            # Windows: "wrote" when a probed handle was inherited
    # Windows: what standard input, output and error lead to: "none",
    # "invalid", "disk", "char", "pipe" or "other"
    handles: list[str] = dataclasses.field(default_factory=list)
    ending: Optional[bytes] = None
    finished: bool = False                   # its record is whole


def unescaped(value: bytes) -> bytes:
    """The tool's "%XX" forms back as bytes."""
    parts = value.split(b"%")
    return parts[0] + b"".join(bytes([int(part[:2], 16)]) + part[2:] for part in parts[1:])


SIGNAL_MASKS = {b"sigign": "ignored_signals", b"sigblk": "blocked_signals"}


def tool_starts(record: bytes) -> list[ToolStart]:
    """The starts in the fake tool's record, in the order they happened."""
    starts: list[ToolStart] = []
    for line in record.splitlines():
        key, _, value = line.partition(b" ")
        if key == b"run":
            starts.append(ToolStart())
            continue
        if not starts:
            raise ValueError(f"the tool's record does not begin with a start: {line!r}")
        start = starts[-1]
        if key == b"arg":
            start.args.append(unescaped(value))
        elif key == b"env":
            start.environment.append(unescaped(value))
        elif key == b"stdin":
            start.stdin = unescaped(value)
        elif key == b"fds":
            start.descriptors = value.decode().split()
        elif key == b"stderr":
            start.standard_error = unescaped(value)
        elif key == b"parent-stderr":
            start.parent_standard_error = unescaped(value)
        elif key in SIGNAL_MASKS:
            setattr(start, SIGNAL_MASKS[key], int(value, 16))
        elif key == b"cmdline":
            start.command_line = unescaped(value)
        elif key == b"probe":
            start.probe = value
        elif key == b"handles":
            start.handles = value.decode().split()
        elif key == b"ending":
            start.ending = unescaped(value)
        elif key == b"end":
            start.finished = True
        else:
            raise ValueError(f"unknown line in the tool's record: {line!r}")
    return starts


class EndToEndCase(unittest.TestCase):
    """A case that runs the real program against scripted servers."""

    @property
    def site(self) -> Site:
        if _site is None:
            self.fail("the end-to-end site is not set up: run the cases through run.py")
        return _site

    def serve(self, behaviour: Behaviour, certificate: Optional[certs.ServerCertificate] = None,
              plain: bool = False) -> ScriptedServer:
        """A server on 127.0.0.1:443; by default with a trusted certificate for the list host."""
        chosen = None if plain else (certificate or self.site.list_host)
        return ScriptedServer(behaviour, chosen)

    def run_program(self, program_path: Optional[pathlib.Path] = None, **options) -> program.Run:
        """Runs the built program, or the copy of it at `program_path`."""
        return program.run_program(program_path or self.site.program, **options)

    @property
    def fake_tool(self) -> pathlib.Path:
        if self.site.fake_tool is None:
            self.fail("no fake copy tool: give run.py --tool")
        return self.site.fake_tool

    def run_with_fake_tool(self, endings: Optional[dict[bytes, str]] = None,
                           **options) -> tuple[program.Run, list[ToolStart]]:
        """Runs the program with the fake copy tool as ./crane.exe, which ends
        as `endings` says for a source reference ("1", "signal:9"), else with
        exit code 0. Gives the run and what the tool recorded of each start."""
        rules = b"".join(ending.encode() + b" " + image + b"\n"
                         for image, ending in (endings or {}).items())
        options.setdefault("tool", self.fake_tool)
        options["files"] = {**options.get("files", {}), TOOL_ENDINGS: rules}
        options["kept"] = (*options.get("kept", ()), TOOL_RECORD)
        run = self.run_program(**options)
        starts = tool_starts(run.files.get(TOOL_RECORD, b""))
        unfinished = [start.args for start in starts if not start.finished]
        if unfinished:
            self.fail(f"the tool's record is cut short for {unfinished}\n{run.report()}")
        return run, starts

    def assertRun(self, run: program.Run, stdout: bytes, stderr: bytes, status: int) -> None:
        """The exact bytes of both streams and the exit status."""
        self.assertStdout(run, stdout)
        if run.stderr != stderr:
            self.fail(f"stderr should be {program.shown(stderr)}\n{run.report()}")
        self.assertStatus(run, status)

    def assertStdout(self, run: program.Run, expected: bytes) -> None:
        if run.stdout != expected:
            self.fail(f"stdout differs: {first_difference(expected, run.stdout)}\n{run.report()}")

    def assertStatus(self, run: program.Run, expected: int) -> None:
        if run.status != expected:
            self.fail(f"exit status should be {expected}\n{run.report()}")

    def assertGaveUpAfter(self, elapsed: float, limit: float) -> None:
        """The program gave up once `limit` seconds had passed, and soon
        enough to tell that limit from one 10 seconds longer; the slack lies
        on the late side, where a busy machine puts it."""
        if not limit - 0.5 <= elapsed <= limit + min(8.0, limit / 2):
            self.fail(f"the program gave up after {elapsed:.1f} seconds; its limit is {limit} seconds")

    def assertAborted(self, run: program.Run, message: str, stdout: bytes = b"",
                      prefix_only: bool = False) -> None:
        """The abort report: "panic: " and the message, an empty line, a trace; status 2.
        With `prefix_only`, the first line need only begin with the message and go on."""
        self.assertStdout(run, stdout)
        head = f"panic: {message}".encode()
        first, newline, rest = run.stderr.partition(b"\n")
        matches = first.startswith(head) and len(first) > len(head) if prefix_only else first == head
        if not matches or not newline:
            self.fail(f"the first line of stderr should be{' like' if prefix_only else ''}"
                      f" {program.shown(head + b'...' if prefix_only else head)}\n{run.report()}")
        if not rest.startswith(b"\n") or not rest[1:].strip():
            self.fail(f"an empty line and a trace should follow the first line\n{run.report()}")
        self.assertStatus(run, 2)


def first_difference(expected: bytes, actual: bytes) -> str:
    """Where two outputs part, line by line, in a form short enough to read."""
    wanted, got = expected.split(b"\n"), actual.split(b"\n")
    for number, (one, other) in enumerate(zip(wanted, got), start=1):
        if one != other:
            return f"line {number} should be {program.shown(one, 200)}, is {program.shown(other, 200)}"
    return f"{len(wanted) - 1} line(s) expected, {len(got) - 1} written"
