#!/usr/bin/env python3
"""scripts/apt-source-entries: the deb-src entries that the library builds
use come from the machine's own package sources, whatever mirror they name."""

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


def entries(suites, sources_list="", parts=None, release="bookworm"):
    """What the script prints for a machine whose sources.list and
    sources.list.d/ hold these texts: (exit status, output, errors)."""
    with tempfile.TemporaryDirectory(prefix="apt-etc-") as folder:
        etc = pathlib.Path(folder)
        (etc / "sources.list").write_text(textwrap.dedent(sources_list), encoding="utf-8")
        (etc / "sources.list.d").mkdir()
        for name, text in (parts or {}).items():
            (etc / "sources.list.d" / name).write_text(textwrap.dedent(text), encoding="utf-8")
        done = subprocess.run([sys.executable, "-B", str(SCRIPT), "--sources-list", str(etc / "sources.list"),
                               "--sources-parts", str(etc / "sources.list.d"), "--release", release, *suites],
                              capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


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


if __name__ == "__main__":
    unittest.main()
