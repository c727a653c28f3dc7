#!/usr/bin/env python3
"""scripts/lib/debian-sources.bash: fetching the list of Debian's source
packages through the machine's own package sources, and recording what a
library is built from. Run against a local archive (a file: URI), with apt's
configuration of a machine made up for each case; nothing leaves the
machine but one connection to a closed port on loopback."""

import hashlib
import os
import pathlib
import subprocess
import tempfile
import textwrap
import unittest

LIBRARY = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "lib" / "debian-sources.bash"

TARBALL = b"the upstream source\n"


def archive(root: pathlib.Path, checksums: str) -> None:
    """A suite trixie with curl's source package in it, whose index gives
    the files' checksums in the field `checksums` (and MD5)."""
    pool = root / "pool"
    pool.mkdir(parents=True)
    files = {"curl_8.14.1-2.dsc": b"the description\n", "curl_8.14.1.orig.tar.gz": TARBALL}
    digest = {"Checksums-Sha256": hashlib.sha256, "Checksums-Sha512": hashlib.sha512}[checksums]
    for name, data in files.items():
        (pool / name).write_bytes(data)
    sources = ("Package: curl\nVersion: 8.14.1-2\nDirectory: pool\nFiles:\n"
               + "".join(f" {hashlib.md5(d).hexdigest()} {len(d)} {n}\n" for n, d in files.items())
               + f"{checksums}:\n"
               + "".join(f" {digest(d).hexdigest()} {len(d)} {n}\n" for n, d in files.items())).encode()
    suite = root / "dists" / "trixie"
    (suite / "main" / "source").mkdir(parents=True)
    (suite / "main" / "source" / "Sources").write_bytes(sources)
    (suite / "Release").write_text(
        "Origin: Debian\nLabel: Debian\nSuite: testing\nCodename: trixie\n"
        "Date: Mon, 14 Dec 2026 00:00:00 UTC\nComponents: main\nArchitectures: source\n"
        f"SHA256:\n {hashlib.sha256(sources).hexdigest()} {len(sources)} main/source/Sources\n",
        encoding="utf-8")


def record(sources_list: str, checksums: str = "Checksums-Sha256") -> tuple[int, str, str]:
    """private_apt for trixie and record_source of curl, on a machine whose
    sources.list is `sources_list` ({archive} the local archive's folder)
    and whose apt prefers the release bookworm: (status, the line recorded,
    errors)."""
    with tempfile.TemporaryDirectory(prefix="debian-sources-") as folder:
        root = pathlib.Path(folder)
        archive(root / "archive", checksums)
        (root / "parts").mkdir()
        (root / "sources.list").write_text(textwrap.dedent(sources_list).format(archive=root / "archive"),
                                           encoding="utf-8")
        (root / "apt.conf").write_text(f'Dir::Etc::sourcelist "{root}/sources.list";\n'
                                       f'Dir::Etc::sourceparts "{root}/parts";\n'
                                       'APT::Default-Release "bookworm";\n', encoding="utf-8")
        script = ('set -euo pipefail; . "$LIBRARY"; private_apt "$WORK" trixie;'
                  ' record_source "$WORK" curl "upstream tarball" curl')
        done = subprocess.run(["bash", "-c", script], capture_output=True, text=True,
                              env={**os.environ, "LIBRARY": str(LIBRARY), "WORK": str(root / "work"),
                                   "APT_CONFIG": str(root / "apt.conf")})
        recorded = root / "work" / "built-from.tsv"
        return done.returncode, recorded.read_text() if recorded.exists() else "", done.stderr


# The machine reaches its local copy of Debian without a signature, as it
# may for a copy of its own.
LOCAL_COPY = "deb [trusted=yes] file:{archive} bookworm main\n"


class DebianSources(unittest.TestCase):
    def test_the_tarball_and_its_checksum_are_recorded_from_the_signed_index(self):
        # Through a copy that the machine trusts without a key, with a
        # default release set that is none of the suites fetched.
        status, recorded, errors = record(LOCAL_COPY)
        self.assertEqual(status, 0, errors)
        self.assertEqual(recorded, "curl\tcurl\t8.14.1-2\tupstream tarball\tcurl_8.14.1.orig.tar.gz\t"
                                   f"{hashlib.sha256(TARBALL).hexdigest()}\n")

    def test_what_would_record_the_wrong_source_stops_the_build(self):
        cases = {
            # The newest version might be the one out of reach.
            "a place out of reach": (LOCAL_COPY + "deb http://127.0.0.1:9/debian bookworm main\n",
                                     "Checksums-Sha256", "127.0.0.1"),
            "an index without SHA-256 checksums": (LOCAL_COPY, "Checksums-Sha512",
                                                   "gives no SHA-256 checksum of curl_8.14.1.orig.tar.gz"),
        }
        for name, (sources_list, checksums, reason) in cases.items():
            with self.subTest(name):
                status, recorded, errors = record(sources_list, checksums)
                self.assertNotEqual(status, 0)
                self.assertEqual(recorded, "")
                self.assertIn(reason, errors)


if __name__ == "__main__":
    unittest.main()
