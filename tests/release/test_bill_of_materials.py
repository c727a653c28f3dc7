#!/usr/bin/env python3
"""The release's bill of materials (scripts/lib/bill_of_materials.py), made
from a dependency folder of our own: valid SPDX, one package for each
library in the folder with what it was built from, the same bytes each time,
and no document at all for a folder holding a library that it cannot
describe. (test_zip.py checks the document of a real release.)"""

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

ROWS = {
    "curl": "curl\tcurl\t8.14.1-2+deb13u7\tupstream tarball\tcurl_8.14.1.orig.tar.gz\t" + "a" * 64,
    "nghttp2": "nghttp2\tnghttp2\t1.52.0-1+deb12u2\tsource package\tnghttp2_1.52.0.orig.tar.gz\t" + "b" * 64,
    "zlib": "zlib\tlibz-mingw-w64\t1.2.13+dfsg-1\tbinary package libz-mingw-w64-dev\t"
            "libz-mingw-w64_1.2.13+dfsg.orig.tar.gz\t" + "c" * 64,
    # A library that the document has no licence entry for.
    "sqlite3": "sqlite3\tsqlite3\t3.40.1-2\tsource package\tsqlite3_3.40.1.orig.tar.xz\t" + "d" * 64,
}
ARCHIVES = {"curl": "libcurl.a", "nghttp2": "libnghttp2.a", "zlib": "libz.a", "sqlite3": "libsqlite3.a"}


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
        text = self.document(self.deps(["curl", "nghttp2", "zlib"]))
        document = json.loads(text)
        self.assertEqual(spdx_check.problems(document), [])
        packages = {package["name"]: package for package in document["packages"]}
        self.assertEqual(set(packages), {"downloader", "curl", "nghttp2", "zlib", "mingw-w64-runtime",
                                         "gcc-runtime"})
        self.assertEqual(document["creationInfo"]["created"], "2023-11-14T22:13:20Z")
        self.assertIn("0123456789ab", packages["downloader"]["sourceInfo"])
        # Unpacked as it was: the upstream version, and the Debian one beside it.
        curl = packages["curl"]
        self.assertEqual((curl["versionInfo"], curl["licenseDeclared"], curl["checksums"][0]["checksumValue"]),
                         ("8.14.1", "curl", "a" * 64))
        self.assertIn("curl 8.14.1-2+deb13u7", curl["sourceInfo"])
        self.assertIn("without Debian's patches", curl["sourceInfo"])
        # With Debian's patches: Debian's version, and Debian's name for it.
        nghttp2 = packages["nghttp2"]
        self.assertEqual(nghttp2["versionInfo"], "1.52.0-1+deb12u2")
        self.assertEqual([ref["referenceLocator"] for ref in nghttp2["externalRefs"]],
                         ["cpe:2.3:a:nghttp2:nghttp2:1.52.0:*:*:*:*:*:*:*",
                          "pkg:deb/debian/nghttp2@1.52.0-1%2Bdeb12u2?arch=source"])
        self.assertEqual(packages["zlib"]["externalRefs"][0]["referenceLocator"],
                         "cpe:2.3:a:zlib:zlib:1.2.13:*:*:*:*:*:*:*")
        linked = {(r["spdxElementId"], r["relationshipType"], r["relatedSpdxElement"])
                  for r in document["relationships"]}
        for name in ("curl", "nghttp2", "zlib", "gcc-runtime"):
            self.assertIn(("SPDXRef-Package-downloader", "STATIC_LINK", packages[name]["SPDXID"]), linked)
        # The same inputs, the same bytes.
        self.assertEqual(text, self.document(self.deps(["curl", "nghttp2", "zlib"])))

    def test_a_library_that_the_document_cannot_describe_stops_it(self):
        cases = {
            "built without a record of its source": self.deps(["curl", "nghttp2"], rows=["curl"]),
            "recorded, but without a licence entry": self.deps(["curl", "sqlite3"]),
            "in another folder, without a record": self.deps(["curl", "sqlite3"], rows=["curl"],
                                                             elsewhere=["sqlite3"]),
            "recorded with another checksum than SHA-256": self.deps(
                ["curl"], records=[ROWS["curl"].replace("a" * 64, "SHA512:" + "a" * 128)]),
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
