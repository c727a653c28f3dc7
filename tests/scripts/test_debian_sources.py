#!/usr/bin/env python3
"""scripts/lib/debian-sources.bash: fetching Debian's source packages through
the machine's own package sources, unpacking them as Debian does, and
recording what a library is built from. Run against a local archive (a file:
URI), with apt's configuration of a machine made up for each case; nothing
leaves the machine but one connection to a closed port on loopback."""

import hashlib
import io
import os
import pathlib
import subprocess
import tarfile
import tempfile
import textwrap
import unittest

LIBRARY = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "lib" / "debian-sources.bash"

TARBALL = b"the upstream source\n"

# The machine reaches its local copy of Debian without a signature, as it
# may for a copy of its own.
LOCAL_COPY = "deb [trusted=yes] file:{archive} bookworm main\n"


def publish(root: pathlib.Path, suite: str, sources: bytes, pool: dict[str, bytes]) -> None:
    """An archive at `root` with one suite of Debian's (main, sources only)
    whose index is `sources`, and the `pool` files it serves (beside the
    suites and files already there)."""
    (root / "pool").mkdir(parents=True, exist_ok=True)
    for name, data in pool.items():
        (root / "pool" / name).write_bytes(data)
    folder = root / "dists" / suite
    (folder / "main" / "source").mkdir(parents=True)
    (folder / "main" / "source" / "Sources").write_bytes(sources)
    (folder / "Release").write_text(
        f"Origin: Debian\nLabel: Debian\nSuite: testing\nCodename: {suite}\n"
        "Date: Mon, 14 Dec 2026 00:00:00 UTC\nComponents: main\nArchitectures: source\n"
        f"SHA256:\n {hashlib.sha256(sources).hexdigest()} {len(sources)} main/source/Sources\n",
        encoding="utf-8")


def curl_archive(root: pathlib.Path, checksums: str) -> None:
    """trixie with curl's source package in it, whose index gives the files'
    checksums in the field `checksums` (and MD5)."""
    files = {"curl_8.14.1-2.dsc": b"the description\n", "curl_8.14.1.orig.tar.gz": TARBALL}
    digest = {"Checksums-Sha256": hashlib.sha256, "Checksums-Sha512": hashlib.sha512}[checksums]
    sources = ("Package: curl\nVersion: 8.14.1-2\nDirectory: pool\nFiles:\n"
               + "".join(f" {hashlib.md5(d).hexdigest()} {len(d)} {n}\n" for n, d in files.items())
               + f"{checksums}:\n"
               + "".join(f" {digest(d).hexdigest()} {len(d)} {n}\n" for n, d in files.items())).encode()
    publish(root, "trixie", sources, files)


def run(root: pathlib.Path, sources_list: str, script: str) -> tuple[int, str, str]:
    """`script` with the library sourced, on a machine whose sources.list is
    `sources_list` ({archive} the local archive, root/archive) and whose apt
    prefers the release bookworm, with WORK the folder root/work:
    (status, built-from.tsv as recorded, errors)."""
    (root / "parts").mkdir()
    (root / "sources.list").write_text(textwrap.dedent(sources_list).format(archive=root / "archive"),
                                       encoding="utf-8")
    (root / "apt.conf").write_text(f'Dir::Etc::sourcelist "{root}/sources.list";\n'
                                   f'Dir::Etc::sourceparts "{root}/parts";\n'
                                   'APT::Default-Release "bookworm";\n', encoding="utf-8")
    (root / "work").mkdir()
    done = subprocess.run(["bash", "-c", 'set -euo pipefail; . "$LIBRARY"; ' + script],
                          capture_output=True, text=True,
                          env={**os.environ, "LIBRARY": str(LIBRARY), "WORK": str(root / "work"),
                               "APT_CONFIG": str(root / "apt.conf")})
    recorded = root / "work" / "built-from.tsv"
    return done.returncode, recorded.read_text() if recorded.exists() else "", done.stderr


def record(sources_list: str, checksums: str = "Checksums-Sha256") -> tuple[int, str, str]:
    """private_apt for trixie and record_source of curl's upstream tarball."""
    with tempfile.TemporaryDirectory(prefix="debian-sources-") as folder:
        root = pathlib.Path(folder)
        curl_archive(root / "archive", checksums)
        return run(root, sources_list, 'private_apt "$WORK/apt" trixie;'
                   ' record_source "$WORK" curl "upstream tarball" trixie curl')


# A source package of format 3.0 (quilt): an upstream tarball with one file,
# and a Debian part whose patch series changes a line of it.
UPSTREAM_TEXT = "first line\nhello from upstream\nlast line\n"
PATCH = textwrap.dedent("""\
    Description: greet from Debian
    --- a/greeting.txt
    +++ b/greeting.txt
    @@ -1,3 +1,3 @@
     first line
    -hello from upstream
    +hello from Debian
     last line
    """)
PATCHED_TEXT = "first line\nhello from Debian\nlast line\n"
# Made for another upstream release: its line is not in this one.
PATCH_FOR_ANOTHER_RELEASE = PATCH.replace("hello from upstream", "good day from upstream")
DEBIAN_PART = {
    "source/format": "3.0 (quilt)\n",
    "control": "Source: greeting\nMaintainer: Tester <tester@example.org>\n\n"
               "Package: greeting\nArchitecture: all\nDescription: a greeting\n the greeting\n",
    "changelog": "greeting (1.0-1) unstable; urgency=medium\n\n  * Packaged.\n\n"
                 " -- Tester <tester@example.org>  Mon, 14 Dec 2026 00:00:00 +0000\n",
    "patches/series": "greet-from-debian.patch\n",
    "patches/greet-from-debian.patch": PATCH,
}
DEBIAN_TARBALL = "greeting_1.0-1.debian.tar.xz"


def source_package(folder: pathlib.Path) -> dict[str, bytes]:
    """greeting 1.0-1 as `dpkg-source -b` builds it: its files (the .dsc,
    the upstream tarball and the Debian part), by name."""
    tree = folder / "greeting-1.0"
    (tree / "debian" / "source").mkdir(parents=True)
    (tree / "debian" / "patches").mkdir()
    (tree / "greeting.txt").write_text(UPSTREAM_TEXT, encoding="utf-8")
    with tarfile.open(folder / "greeting_1.0.orig.tar.gz", "w:gz") as tarball:
        tarball.add(tree / "greeting.txt", "greeting-1.0/greeting.txt")
    for name, text in DEBIAN_PART.items():
        (tree / "debian" / name).write_text(text, encoding="utf-8")
    subprocess.run(["dpkg-source", "-b", tree.name], cwd=folder, check=True, capture_output=True)
    return {path.name: path.read_bytes() for path in folder.glob("greeting_*")}


def with_patch(files: dict[str, bytes], patch: str) -> dict[str, bytes]:
    """The package with another text of its patch, its .dsc stating the
    checksums of the Debian part that holds it: what dpkg-source -b refuses
    to build, as the patch must apply to build the package."""
    part = io.BytesIO()
    with tarfile.open(fileobj=io.BytesIO(files[DEBIAN_TARBALL]), mode="r:xz") as old, \
            tarfile.open(fileobj=part, mode="w:xz") as new:
        for member in old.getmembers():
            data = old.extractfile(member).read() if member.isfile() else None
            if member.name == "debian/patches/greet-from-debian.patch":
                data = patch.encode()
                member.size = len(data)
            new.addfile(member, io.BytesIO(data) if data is not None else None)
    old, new = files[DEBIAN_TARBALL], part.getvalue()
    dsc = files["greeting_1.0-1.dsc"].decode()
    for digest in (hashlib.md5, hashlib.sha1, hashlib.sha256):
        stated = f"{digest(old).hexdigest()} {len(old)} {DEBIAN_TARBALL}"
        assert stated in dsc, stated
        dsc = dsc.replace(stated, f"{digest(new).hexdigest()} {len(new)} {DEBIAN_TARBALL}")
    return {**files, DEBIAN_TARBALL: new, "greeting_1.0-1.dsc": dsc.encode()}


def sources_index(folder: pathlib.Path, files: dict[str, bytes]) -> bytes:
    """The Sources index of an archive that holds these files in pool/, as
    Debian's archive tools write it from the .dsc."""
    (folder / "pool").mkdir(parents=True)
    for name, data in files.items():
        (folder / "pool" / name).write_bytes(data)
    return subprocess.run(["dpkg-scansources", "pool", "/dev/null"], cwd=folder, check=True,
                          capture_output=True).stdout


def fetch(root: pathlib.Path, files: dict[str, bytes], served: dict[str, bytes]) -> tuple[int, str, str]:
    """fetch_source_package of forky's greeting as the library `greeter`,
    from an archive whose index lists `files` and whose pool holds `served`:
    (status, the line recorded, errors); the source is unpacked into
    root/work/greeter-src."""
    publish(root / "archive", "forky", sources_index(root / "index", files), served)
    return run(root, LOCAL_COPY, 'fetch_source_package "$WORK" forky greeter=greeting')


class DebianSources(unittest.TestCase):
    def test_the_tarball_and_its_checksum_are_recorded_from_the_signed_index(self):
        # Through a copy that the machine trusts without a key, with a
        # default release set that is none of the suites fetched.
        status, recorded, errors = record(LOCAL_COPY)
        self.assertEqual(status, 0, errors)
        sha256 = {"dsc": hashlib.sha256(b"the description\n").hexdigest(),
                  "tarball": hashlib.sha256(TARBALL).hexdigest()}
        self.assertEqual(recorded, "curl\tcurl\t8.14.1-2\tupstream tarball\ttrixie\tcurl_8.14.1.orig.tar.gz\t"
                                   f"{sha256['tarball']}\tcurl_8.14.1-2.dsc={sha256['dsc']}"
                                   f" curl_8.14.1.orig.tar.gz={sha256['tarball']}\n")

    def test_what_would_record_the_wrong_source_stops_the_build(self):
        cases = {
            # The newest version might be the one out of reach.
            "a place out of reach": (LOCAL_COPY + "deb http://127.0.0.1:9/debian bookworm main\n",
                                     "Checksums-Sha256", "127.0.0.1"),
            "an index without SHA-256 checksums": (LOCAL_COPY, "Checksums-Sha512",
                                                   "gives no SHA-256 checksum of every file of curl"),
        }
        for name, (sources_list, checksums, reason) in cases.items():
            with self.subTest(name):
                status, recorded, errors = record(sources_list, checksums)
                self.assertNotEqual(status, 0)
                self.assertEqual(recorded, "")
                self.assertIn(reason, errors)


class WholeSourcePackage(unittest.TestCase):
    """fetch_source_package: a source package of another suite, fetched whole
    and unpacked with its patch series applied."""

    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory(prefix="debian-sources-package-") as folder:
            cls.files = source_package(pathlib.Path(folder))

    def folder(self) -> pathlib.Path:
        folder = tempfile.TemporaryDirectory(prefix="debian-sources-")
        self.addCleanup(folder.cleanup)
        return pathlib.Path(folder.name)

    def test_the_source_is_unpacked_with_its_patches_and_every_file_is_recorded(self):
        self.assertEqual(set(self.files), {"greeting_1.0-1.dsc", "greeting_1.0.orig.tar.gz", DEBIAN_TARBALL})
        root = self.folder()
        status, recorded, errors = fetch(root, self.files, self.files)
        self.assertEqual(status, 0, errors)
        unpacked = root / "work" / "greeter-src"
        self.assertEqual((unpacked / "greeting.txt").read_text(encoding="utf-8"), PATCHED_TEXT)
        fields = recorded.rstrip("\n").split("\t")
        self.assertEqual(len(recorded.splitlines()), 1, recorded)
        sha256 = {name: hashlib.sha256(data).hexdigest() for name, data in self.files.items()}
        self.assertEqual(fields[:7], ["greeter", "greeting", "1.0-1", "source package", "forky",
                                      "greeting_1.0-1.dsc", sha256["greeting_1.0-1.dsc"]])
        listed = [entry.split("=", 1) for entry in fields[7].split(" ")]
        self.assertEqual(listed[0][0], "greeting_1.0-1.dsc")
        self.assertEqual(dict(listed), sha256)
        self.assertEqual(len(listed), len(sha256))

    def test_a_source_that_cannot_be_built_as_debian_builds_it_stops_the_build(self):
        unpatchable = with_patch(self.files, PATCH_FOR_ANOTHER_RELEASE)
        cases = {
            # dpkg-source names the patch, the build says what it means.
            "a patch that does not apply": (unpatchable, unpatchable, [
                "applying greet-from-debian.patch", "1 out of 1 hunk FAILED",
                "greeting_1.0-1.dsc could not be unpacked with Debian's patches applied"]),
            "a .dsc that the archive does not serve": (
                self.files, {name: data for name, data in self.files.items() if not name.endswith(".dsc")},
                ["the whole source package of greeting could not be fetched", "greeting_1.0-1.dsc"]),
        }
        for name, (files, served, reasons) in cases.items():
            with self.subTest(name):
                status, recorded, errors = fetch(self.folder(), files, served)
                self.assertNotEqual(status, 0)
                for reason in reasons:
                    self.assertIn(reason, errors)
                self.assertEqual(recorded, "")

if __name__ == "__main__":
    unittest.main()
