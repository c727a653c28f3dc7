#!/usr/bin/env python3
"""scripts/apt-source-entries: the deb-src entries that the library builds
use come from the machine's own package sources, whatever mirror they name."""

import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "apt-source-entries"

KEY_BLOCK = """\
-----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----"""


def entries(suites, sources_list="", parts=None, release="bookworm", fetched=None):
    """What the script prints for a machine whose sources.list and
    sources.list.d/ hold these texts (str, bytes as they are, or a Path that
    a link there leads to), and whose
    apt has fetched the Release files `fetched` maps (URI without scheme,
    suite) to: (exit status, output, errors)."""
    with tempfile.TemporaryDirectory(prefix="apt-etc-") as folder:
        etc = pathlib.Path(folder)
        (etc / "sources.list").write_text(textwrap.dedent(sources_list), encoding="utf-8")
        (etc / "sources.list.d").mkdir()
        for name, text in (parts or {}).items():
            path = etc / "sources.list.d" / name
            if isinstance(text, pathlib.Path):
                path.symlink_to(text)
            elif isinstance(text, bytes):
                path.write_bytes(text)
            else:
                path.write_text(textwrap.dedent(text), encoding="utf-8")
        lists = etc / "lists"
        lists.mkdir()
        for (place, suite), release_fields in (fetched or {}).items():
            fetched_lists(lists, place, suite, release_fields)
        (etc / "apt.conf").write_text(f'Dir::Etc::sourcelist "{etc}/sources.list";\n'
                                      f'Dir::Etc::sourceparts "{etc}/sources.list.d";\n'
                                      f'Dir::State::lists "{lists}";\n', encoding="utf-8")
        done = subprocess.run([sys.executable, "-B", str(SCRIPT), "--release", release, *suites],
                              capture_output=True, text=True, env={**os.environ, "APT_CONFIG": str(etc / "apt.conf")})
    return done.returncode, done.stdout, done.stderr


def fetched_lists(lists: pathlib.Path, place: str, suite: str, release_fields: str) -> None:
    """The files that `apt-get update` leaves for a suite of the entry at
    `place` (URI without its scheme): its Release file, and an index of
    packages of this machine's architecture."""
    architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                  check=True).stdout.strip()
    stem = f"{place.strip('/')}/dists/{suite}/".replace("/", "_")
    (lists / f"{stem}InRelease").write_text(f"{release_fields}Components: main\n"
                                            f"Architectures: {architecture}\n", encoding="utf-8")
    (lists / f"{stem}main_binary-{architecture}_Packages").write_text("", encoding="utf-8")


# A machine that reaches Debian through a company's mirror, with a package
# source of another vendor, a disabled entry and a file apt does not read.
COMPANY_MIRROR = {
    "debian.sources": """\
        Types: deb
        # The company's copy of the archive
        URIs: https://mirror.corp.example/debian
        Suites: bookworm bookworm-updates
        Components: main contrib
        Signed-By: /usr/share/keyrings/corp-debian.gpg

        Types: deb
        URIs: http://cache.corp.example:3142/debian-security
        Suites: bookworm-security
        Components: main
        Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

        Enabled: no
        Types: deb
        URIs: http://old.corp.example/debian
        Suites: bookworm
        Components: main
        """,
    "vendor.sources": """\
        Types: deb
        URIs: https://packages.vendor.example/apt
        Suites: stable
        Components: main
        Signed-By: /usr/share/keyrings/vendor.gpg
        """,
    "extra.sources.disabled": """\
        Types: deb
        URIs: http://ignored.example/debian
        Suites: bookworm
        Components: main
        """,
}


class FromTheMachinesSources(unittest.TestCase):
    maxDiff = None

    def test_deb822_sources_give_entries_with_their_own_places_and_keys(self):
        status, out, errors = entries(["bookworm", "bookworm-updates", "bookworm-security", "trixie"],
                                      parts=COMPANY_MIRROR)
        self.assertEqual(status, 0, errors)
        self.assertEqual(out, textwrap.dedent("""\
            Types: deb-src
            URIs: https://mirror.corp.example/debian
            Suites: bookworm bookworm-updates trixie
            Components: main
            Signed-By: /usr/share/keyrings/corp-debian.gpg

            Types: deb-src
            URIs: http://cache.corp.example:3142/debian-security
            Suites: bookworm-security
            Components: main
            Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
            """))

    def test_one_line_sources_with_options_comments_and_the_old_security_suite(self):
        status, out, errors = entries(["bookworm", "bookworm-security"], sources_list="""\
            # deb http://commented.example/debian bookworm main
            deb [arch=amd64 signed-by=/etc/apt/keyrings/a.gpg] http://a.example/debian bookworm main
            deb-src [ signed-by=/etc/apt/keyrings/a.gpg ] http://a.example/debian bookworm-updates main
            deb http://b.example/debian bookworm non-free
            deb http://s.example/security bookworm/updates main contrib  # old form
            deb http://a.example/debian sid main
            """, release="bookworm")
        self.assertEqual(status, 0, errors)
        self.assertEqual(out, textwrap.dedent("""\
            Types: deb-src
            URIs: http://a.example/debian
            Suites: bookworm
            Components: main
            Signed-By: /etc/apt/keyrings/a.gpg

            Types: deb-src
            URIs: http://s.example/security
            Suites: bookworm-security
            Components: main
            """))

    def test_several_places_and_an_inline_key_are_kept_as_written(self):
        indented_key = textwrap.indent(KEY_BLOCK, "        ").replace("        -----BEGIN", "-----BEGIN", 1)
        status, out, errors = entries(["trixie"], parts={"debian.sources": f"""\
        Types: deb deb-src
        URIs: http://one.example/debian http://two.example/debian
        Suites: bookworm
        Components: main
        Signed-By: {indented_key}
        """})
        self.assertEqual(status, 0, errors)
        self.assertEqual(out, "Types: deb-src\nURIs: http://one.example/debian http://two.example/debian\n"
                              f"Suites: trixie\nComponents: main\nSigned-By: {KEY_BLOCK}\n")

    def test_a_machine_without_debian_entries_gets_a_reason_and_no_entries(self):
        cases = {
            "only another vendor": {"vendor.sources": COMPANY_MIRROR["vendor.sources"]},
            "another release": {"debian.sources": "Types: deb\nURIs: http://a.example/debian\n"
                                                  "Suites: trixie\nComponents: main\n"},
            "main left out": {"debian.sources": "Types: deb\nURIs: http://a.example/debian\n"
                                                "Suites: bookworm\nComponents: contrib\n"},
        }
        for name, parts in cases.items():
            with self.subTest(name):
                status, out, errors = entries(["bookworm"], parts=parts)
                self.assertEqual((status, out), (1, ""))
                self.assertIn("serves Debian's main archive for bookworm", errors)
        status, out, errors = entries(["bookworm-security"], parts={
            "debian.sources": "Types: deb\nURIs: http://a.example/debian\nSuites: bookworm\nComponents: main\n"})
        self.assertEqual((status, out), (1, ""))
        self.assertIn("security archive", errors)


class AsAptReadsThem(unittest.TestCase):
    maxDiff = None

    def test_the_release_files_apt_fetched_say_what_an_entry_serves(self):
        # A vendor's archive may call its suite as Debian's does; an entry
        # may call Debian's suites by their other names. Where apt has no
        # Release file for an entry, the suite's name decides.
        debian, security = "Origin: Debian\nLabel: Debian\n", "Origin: Debian\nLabel: Debian-Security\n"
        status, out, errors = entries(["bookworm", "bookworm-security"], sources_list="""\
            deb [signed-by=/k/vendor.gpg] http://packages.vendor.example/debian/12/prod bookworm main
            deb http://mirror.example/debian stable main
            deb http://mirror.example/debian-security stable-security main
            deb http://old.example/debian oldstable main
            deb http://unfetched.example/debian bookworm-updates main
            """, fetched={
                ("packages.vendor.example/debian/12/prod", "bookworm"): "Origin: Vendor\nCodename: bookworm\n",
                ("mirror.example/debian", "stable"): debian + "Codename: bookworm\n",
                ("mirror.example/debian-security", "stable-security"): security + "Codename: bookworm-security\n",
                ("old.example/debian", "oldstable"): debian + "Codename: bullseye\n",
            })
        self.assertEqual(status, 0, errors)
        self.assertEqual(out, "Types: deb-src\nURIs: http://mirror.example/debian\nSuites: bookworm\n"
                              "Components: main\n\n"
                              "Types: deb-src\nURIs: http://unfetched.example/debian\nSuites: bookworm\n"
                              "Components: main\n\n"
                              "Types: deb-src\nURIs: http://mirror.example/debian-security\n"
                              "Suites: bookworm-security\nComponents: main\n")

    def test_files_and_entries_apt_passes_over_are_passed_over(self):
        stanza = "Types: deb\nURIs: http://{}.example/debian\nSuites: bookworm\nComponents: main\n"
        parts = {
            "gone.list": pathlib.Path("/nonexistent/gone.list"),
            "a-off.sources": "Enabled: off\n" + stanza.format("off"),
            "old mirror.list": "deb http://blank.example/debian bookworm main\n",
            "b.sources": "# Kopie des Archivs, gepr\xfcft\n".encode("latin-1") + stanza.format("kept").encode(),
        }
        status, out, errors = entries(["bookworm"], parts=parts)
        self.assertEqual(status, 0, errors)
        self.assertEqual(out, "Types: deb-src\nURIs: http://kept.example/debian\nSuites: bookworm\n"
                              "Components: main\n")

    def test_trust_options_are_kept_and_a_place_is_named_once(self):
        # The same archive named with and without a final "/", under
        # another key: apt would refuse two keys for one place.
        status, out, errors = entries(["trixie"], sources_list="""\
            deb [trusted=yes check-valid-until=no] http://snapshot.example/debian/ bookworm main
            deb [signed-by=/k/other.gpg] http://snapshot.example/debian bookworm-updates main
            """, parts={"local.sources": "Types: deb\nURIs: file:/srv/debian\nSuites: bookworm\n"
                                         "Components: main\nCheck-Valid-Until: no\n"})
        self.assertEqual(status, 0, errors)
        self.assertEqual(out, "Types: deb-src\nURIs: http://snapshot.example/debian/\nSuites: trixie\n"
                              "Components: main\nTrusted: yes\nCheck-Valid-Until: no\n\n"
                              "Types: deb-src\nURIs: file:/srv/debian\nSuites: trixie\nComponents: main\n"
                              "Check-Valid-Until: no\n")


if __name__ == "__main__":
    unittest.main()
