#!/usr/bin/env python3
"""The release's bill of materials (scripts/lib/bill_of_materials.py), made
from a dependency folder of our own: valid SPDX, one package for each
library in the folder with what it was built from, the same bytes each time,
and no document at all for a folder holding a library that it cannot
describe. (test_zip.py checks the document of a real release.)"""

import hashlib
import json
import pathlib
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1] / "scripts" / "lib"))
import bill_of_materials  # noqa: E402
import spdx_check  # noqa: E402



def sha256(name: str) -> str:
    """A checksum of its own for each file named."""
    return hashlib.sha256(name.encode()).hexdigest()


def row(library: str, package: str, version: str, how: str, suite: str, built_from: str,
        files: list[str]) -> str:
    """A line of built-from.tsv as scripts/lib/debian-sources.bash writes it."""
    return "\t".join([library, package, version, how, suite, built_from, sha256(built_from),
                      " ".join(f"{name}={sha256(name)}" for name in files)])


ROWS = {
    "curl": row("curl", "curl", "8.22.0-1", "source package", "forky", "curl_8.22.0-1.dsc",
                ["curl_8.22.0-1.dsc", "curl_8.22.0.orig.tar.gz", "curl_8.22.0.orig.tar.gz.asc",
                 "curl_8.22.0-1.debian.tar.xz"]),
    "nghttp2": row("nghttp2", "nghttp2", "1.52.0-1+deb12u2", "source package", "bookworm",
                   "nghttp2_1.52.0-1+deb12u2.dsc",
                   ["nghttp2_1.52.0-1+deb12u2.dsc", "nghttp2_1.52.0.orig.tar.gz",
                    "nghttp2_1.52.0-1+deb12u2.debian.tar.xz"]),
    "uriparser": row("uriparser", "uriparser", "0.9.8+dfsg-2", "upstream tarball", "trixie",
                     "uriparser_0.9.8+dfsg.orig.tar.xz",
                     ["uriparser_0.9.8+dfsg-2.dsc", "uriparser_0.9.8+dfsg.orig.tar.xz",
                      "uriparser_0.9.8+dfsg-2.debian.tar.xz"]),
    "zlib": row("zlib", "libz-mingw-w64", "1.2.13+dfsg-1", "binary package libz-mingw-w64-dev", "bookworm",
                "libz-mingw-w64_1.2.13+dfsg-1.dsc",
                ["libz-mingw-w64_1.2.13+dfsg-1.dsc", "libz-mingw-w64_1.2.13+dfsg.orig.tar.xz",
                 "libz-mingw-w64_1.2.13+dfsg-1.debian.tar.xz"]),
    # A library that the document has no licence entry for.
    "sqlite3": row("sqlite3", "sqlite3", "3.40.1-2", "source package", "bookworm", "sqlite3_3.40.1-2.dsc",
                   ["sqlite3_3.40.1-2.dsc", "sqlite3_3.40.1.orig.tar.xz"]),
}
ARCHIVES = {"curl": "libcurl.a", "nghttp2": "libnghttp2.a", "uriparser": "liburiparser.a", "zlib": "libz.a",
            "sqlite3": "libsqlite3.a"}


class BillOfMaterials(unittest.TestCase):
    maxDiff = None

    def deps(self, libraries, rows=None, elsewhere=(), records=None) -> pathlib.Path:
        """A dependency folder with these libraries' archives (in lib64/ for
        those `elsewhere`, else in lib/) and records (or the `records`
        given)."""
        folder = tempfile.TemporaryDirectory(prefix="downloader-deps-")
        self.addCleanup(folder.cleanup)
        deps = pathlib.Path(folder.name)
        (deps / "lib").mkdir()
        (deps / "lib64").mkdir()
        (deps / "share").mkdir()
        for library in libraries:
            (deps / ("lib64" if library in elsewhere else "lib") / ARCHIVES[library]).write_bytes(b"!<arch>\n")
        if records is None:
            records = [ROWS[library] for library in (libraries if rows is None else rows)]
        (deps / "share" / "built-from.tsv").write_text("".join(f"{row}\n" for row in records))
        return deps

    def document(self, deps: pathlib.Path) -> bytes:
        return bill_of_materials.document(version="1.0.0", revision="0123456789ab",
                                          program=b"MZ program", deps=deps, epoch=1700000000)

    def test_a_valid_document_names_each_library_with_its_source(self):
        libraries = ["curl", "nghttp2", "uriparser", "zlib"]
        text = self.document(self.deps(libraries))
        document = json.loads(text)
        self.assertEqual(spdx_check.problems(document), [])
        packages = {package["name"]: package for package in document["packages"]}
        self.assertEqual(set(packages), {"downloader", *libraries, "mingw-w64-runtime", "gcc-runtime"})
        self.assertEqual(document["creationInfo"]["created"], "2023-11-14T22:13:20Z")
        self.assertIn("0123456789ab", packages["downloader"]["sourceInfo"])
        # Built with Debian's patches, a library is Debian's package: its
        # version, supplier and package URL (with the release) are Debian's,
        # so that a scanner reads Debian's advisories. An upstream tarball
        # alone is upstream's, in upstream's version, with no Debian name.
        expected = {
            "curl": ("8.22.0-1", "Organization: Debian", "with Debian's patches applied",
                     ["cpe:2.3:a:haxx:libcurl:8.22.0:*:*:*:*:*:*:*",
                      "pkg:deb/debian/curl@8.22.0-1?arch=source&distro=forky"]),
            "nghttp2": ("1.52.0-1+deb12u2", "Organization: Debian", "with Debian's patches applied",
                        ["cpe:2.3:a:nghttp2:nghttp2:1.52.0:*:*:*:*:*:*:*",
                         "pkg:deb/debian/nghttp2@1.52.0-1%2Bdeb12u2?arch=source&distro=bookworm"]),
            "uriparser": ("0.9.8+dfsg", "Organization: The uriparser project", "Debian's part and its patches"
                          " left out", ["cpe:2.3:a:uriparser_project:uriparser:0.9.8:*:*:*:*:*:*:*"]),
            "zlib": ("1.2.13+dfsg-1", "Organization: Debian", "Debian's own build",
                     ["cpe:2.3:a:zlib:zlib:1.2.13:*:*:*:*:*:*:*",
                      "pkg:deb/debian/libz-mingw-w64@1.2.13%2Bdfsg-1?arch=source&distro=bookworm"]),
        }
        for name, (version, supplier, how, references) in expected.items():
            with self.subTest(name):
                package = packages[name]
                _, source, debian_version, _, suite, built_from, checksum, files = ROWS[name].split("\t")
                self.assertEqual((package["versionInfo"], package["supplier"]), (version, supplier))
                self.assertEqual([ref["referenceLocator"] for ref in package["externalRefs"]], references)
                self.assertEqual(package["packageFileName"], built_from)
                self.assertEqual(package["checksums"], [{"algorithm": "SHA256", "checksumValue": checksum}])
                self.assertIn(f"source package {source} {debian_version} of {suite}", package["sourceInfo"])
                self.assertIn(how, package["sourceInfo"])
                for file in files.split(" "):
                    file_name, _, file_checksum = file.partition("=")
                    self.assertIn(f"{file_name} (SHA-256 {file_checksum})", package["sourceInfo"])
        self.assertEqual(packages["curl"]["licenseDeclared"], "curl")
        linked = {(r["spdxElementId"], r["relationshipType"], r["relatedSpdxElement"])
                  for r in document["relationships"]}
        for name in (*libraries, "gcc-runtime"):
            self.assertIn(("SPDXRef-Package-downloader", "STATIC_LINK", packages[name]["SPDXID"]), linked)
        # The same inputs, the same bytes.
        self.assertEqual(text, self.document(self.deps(libraries)))

    def test_a_library_that_the_document_cannot_describe_stops_it(self):
        cases = {
            "built without a record of its source": self.deps(["curl", "nghttp2"], rows=["curl"]),
            "recorded, but without a licence entry": self.deps(["curl", "sqlite3"]),
            "in another folder, without a record": self.deps(["curl", "sqlite3"], rows=["curl"],
                                                             elsewhere=["sqlite3"]),
            "recorded with another checksum than SHA-256": self.deps(
                ["curl"], records=[ROWS["curl"].replace(sha256("curl_8.22.0-1.dsc"), "SHA512:" + "a" * 128)]),
            "a file of its source package recorded without a checksum": self.deps(
                ["curl"], records=[ROWS["curl"].replace("=" + sha256("curl_8.22.0.orig.tar.gz"), "")]),
            "its file recorded with another checksum than in the list of files": self.deps(
                ["curl"], records=[ROWS["curl"].replace("\t" + sha256("curl_8.22.0-1.dsc"),
                                                        "\t" + sha256("curl_8.22.0.orig.tar.gz"))]),
            # As scripts/build-windows-deps wrote it before the release and
            # the files of the source package were recorded.
            "recorded by an older build": self.deps(
                ["curl"], records=["\t".join(ROWS["curl"].split("\t")[:4] + ROWS["curl"].split("\t")[5:7])]),
        }
        for name, deps in cases.items():
            with self.subTest(name), self.assertRaises(bill_of_materials.Incomplete):
                self.document(deps)

    def test_the_check_finds_what_a_reader_would_trip_over(self):
        good = json.loads(self.document(self.deps(["curl"])))
        faults = {
            "an unknown licence": lambda d: d["packages"][1].update(licenseDeclared="Curl-Like-1.0"),
            "a relationship to nothing": lambda d: d["relationships"][1].update(relatedSpdxElement="SPDXRef-x"),
            "a short checksum": lambda d: d["packages"][1]["checksums"][0].update(checksumValue="abc"),
            "an identifier twice": lambda d: d["packages"][2].update(SPDXID=d["packages"][1]["SPDXID"]),
            "a local time": lambda d: d["creationInfo"].update(created="2023-11-14 22:13:20"),
            "a CPE of the wrong shape": lambda d: d["packages"][1]["externalRefs"][0].update(
                referenceLocator="cpe:2.3:a:haxx:libcurl"),
            "a licence expression cut short": lambda d: d["packages"][1].update(licenseDeclared="MIT OR"),
        }
        for name, fault in faults.items():
            with self.subTest(name):
                document = json.loads(json.dumps(good))
                fault(document)
                self.assertNotEqual(spdx_check.problems(document), [])


if __name__ == "__main__":
    unittest.main()
