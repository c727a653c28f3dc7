#!/usr/bin/env python3
"""Checks the Windows release archive that scripts/package-windows wrote.

    test_zip.py --zip ARCHIVE --source DIR --objdump OBJDUMP [--deps FOLDER]

ARCHIVE may be a folder that holds one archive. FOLDER is the folder of
scripts/build-windows-deps that the archive was built with: by default the
one that the source's script names. OBJDUMP is MinGW's, for the import table.
"""

import argparse
import hashlib
import json
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "readme"))
import pe_resources  # noqa: E402
import spdx_check  # noqa: E402
from test_readme import FAILURE_SECTION, first_cell_texts, fixed_pieces, section  # noqa: E402

FILES = {"downloader.exe", "README.txt", "nightly.cmd", "settings.example.cmd", "THIRD-PARTY-NOTICES.txt",
         "SHA256SUMS", "downloader-{version}.spdx.json"}

# The Windows versions that the manifest declares.
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",   # 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",   # 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",   # 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",   # 10 and 11
}
ASSEMBLY = "{urn:schemas-microsoft-com:asm.v1}"
SECURITY = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"

# The archives of the dependency folder whose licence folder has another name.
LICENCE_FOLDER_OF = {"z": "zlib"}

options: argparse.Namespace


def project_version(source: pathlib.Path) -> str:
    text = (source / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(downloader VERSION (\S+)", text).group(1)


def source_revisions(source: pathlib.Path) -> set[str]:
    """What the program may name as its revision: the commit checked out;
    marked as modified too when tracked files differ from it (an archive
    built in the tree itself rather than in a clone)."""
    done = subprocess.run(["git", "-C", str(source), "rev-parse", "--short=12", "HEAD"],
                          capture_output=True, text=True, check=True)
    commit = done.stdout.strip()
    changed = subprocess.run(["git", "-C", str(source), "diff", "--quiet", "HEAD", "--"]).returncode
    return {commit, commit + "-modified"} if changed else {commit}


def crlf_text(test: unittest.TestCase, data: bytes, name: str) -> str:
    """The text of a file that must end every line in CR LF."""
    test.assertTrue(data.endswith(b"\r\n"), f"{name} does not end with CR LF")
    test.assertNotIn(b"\n", data.replace(b"\r\n", b""), f"{name} has a line end without CR")
    test.assertNotIn(b"\r", data.replace(b"\r\n", b""), f"{name} has a CR without LF")
    return data.decode("utf-8").replace("\r\n", "\n")


def words(text: str) -> str:
    """Text with every run of white space as one blank, as wrapping leaves it."""
    return " ".join(text.split())


def built_from() -> dict[str, dict]:
    """share/built-from.tsv of the dependency folder, by library (as
    scripts/lib/debian-sources.bash writes it); "files" maps each file of the
    source package to its SHA-256."""
    fields = ("library", "package", "version", "how", "suite", "file", "sha256", "files")
    rows = {}
    for line in (options.deps / "share" / "built-from.tsv").read_text(encoding="utf-8").splitlines():
        row = dict(zip(fields, line.split("\t"), strict=True))
        row["files"] = dict(entry.split("=", 1) for entry in row["files"].split(" "))
        rows[row["library"]] = row
    return rows


def release_files() -> set[str]:
    return {name.format(version=project_version(options.source)) for name in FILES}


class ReleaseCase(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        with zipfile.ZipFile(options.zip) as archive:
            cls.entries = archive.infolist()
            cls.files = {entry.filename: archive.read(entry) for entry in cls.entries}


class Listing(ReleaseCase):
    def test_the_archive_holds_exactly_the_release_files(self):
        self.assertEqual(sorted(entry.filename for entry in self.entries), sorted(release_files()))

    def test_its_name_carries_the_project_version(self):
        self.assertEqual(options.zip.name,
                         f"downloader-{project_version(options.source)}-windows-x86_64.zip")

    def test_the_checksums_match_every_other_file(self):
        listed = {}
        for line in self.files["SHA256SUMS"].decode("ascii").splitlines():
            digest, name = re.fullmatch(r"([0-9a-f]{64})  (\S+)", line).groups()
            listed[name] = digest
        self.assertEqual(set(listed), release_files() - {"SHA256SUMS"})
        for name, digest in listed.items():
            with self.subTest(name=name):
                self.assertEqual(hashlib.sha256(self.files[name]).hexdigest(), digest)


class Program(ReleaseCase):
    @property
    def program(self) -> bytes:
        return self.files["downloader.exe"]

    def test_it_imports_only_windows_dlls(self):
        with tempfile.TemporaryDirectory(prefix="downloader-release-") as folder:
            unpacked = pathlib.Path(folder) / "downloader.exe"
            unpacked.write_bytes(self.program)
            done = subprocess.run(["cmake", f"-DOBJDUMP={options.objdump}", f"-DBINARY={unpacked}",
                                   "-P", str(options.source / "cmake/check-imports.cmake")],
                                  capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_the_version_resource_names_the_program_its_version_and_revision(self):
        info = pe_resources.version_info(self.program)
        version = project_version(options.source)
        numbers = tuple(int(part) for part in version.split(".")) + (0,)
        revision = info.strings.get("SourceRevision")
        self.assertIn(revision, source_revisions(options.source))
        self.assertEqual(info.file_version, numbers)
        self.assertEqual(info.product_version, numbers)
        self.assertEqual(info.file_type, 1)     # VFT_APP: a program
        self.assertEqual(info.strings, {
            "ProductName": "downloader",
            "FileDescription": "Mirrors a list of container images into the private registry",
            "FileVersion": version,
            "ProductVersion": f"{version} (revision {revision})",
            "SourceRevision": revision,
            "InternalName": "downloader",
            "OriginalFilename": "downloader.exe",
        })

    def test_the_manifest_runs_it_as_invoker_on_the_windows_versions_it_names(self):
        root = ElementTree.fromstring(pe_resources.manifest(self.program))
        self.assertEqual(root.tag, ASSEMBLY + "assembly")
        levels = root.findall(f"{SECURITY}trustInfo/{SECURITY}security/{SECURITY}requestedPrivileges/"
                              f"{SECURITY}requestedExecutionLevel")
        self.assertEqual([(level.get("level"), level.get("uiAccess")) for level in levels],
                         [("asInvoker", "false")])
        supported = root.findall(f"{COMPATIBILITY}compatibility/{COMPATIBILITY}application/"
                                 f"{COMPATIBILITY}supportedOS")
        self.assertEqual({entry.get("Id") for entry in supported}, SUPPORTED_OS)
        identity = root.find(f"{ASSEMBLY}assemblyIdentity")
        self.assertEqual(identity.get("version"), project_version(options.source) + ".0")

    def test_no_build_folder_shows_in_it(self):
        folders = {str(options.source), str(options.deps), "/root/", "/home/", "/tmp/", "/work/",
                   "/.cache/"}
        found = [folder for folder in folders if folder.encode() in self.program]
        self.assertEqual(found, [])


class Readme(ReleaseCase):
    @property
    def text(self) -> str:
        return crlf_text(self, self.files["README.txt"], "README.txt")

    def test_it_is_plain_text_that_opens_with_running_on_windows(self):
        self.assertTrue(self.files["README.txt"].isascii())
        self.assertTrue(self.text.startswith("Running on Windows\n======"), self.text[:200])
        for mark in ("`", "|---", "## ", "<!--"):
            self.assertTrue(mark not in self.text, f"README.txt holds {mark!r}")

    def test_it_keeps_every_failure_text_and_the_nightly_set_up(self):
        readme = (options.source / "README.md").read_text(encoding="utf-8")
        texts = first_cell_texts(section(readme, FAILURE_SECTION))
        self.assertGreaterEqual(len(texts), 10)
        plain = words(self.text)
        missing = [piece for text in texts for piece in fixed_pieces(text) if words(piece) not in plain]
        self.assertEqual(missing, [])
        for passage in ("Start in", "0x2", "nightly.cmd", "%%", "NO_PROXY", "Basic",
                        # Scripting the task, its account, and what it shows.
                        "settings.cmd", "CRANE_FOLDER", "LOG_DAYS", "schtasks /create",
                        "Register-ScheduledTask", "-WorkingDirectory", "Log on as a batch job",
                        "0x20", "0x41306", "0x8007052E", "0xC0000005", "Unblock-File",
                        "not code-signed", "rmdir /s /q"):
            self.assertTrue(passage in plain, f"README.txt does not mention {passage!r}")
        # Build talk stays in the README.
        for passage in ("cmake", "Building for Windows", "scripts/"):
            self.assertTrue(passage not in plain, f"README.txt mentions {passage!r}")


class NightlyScript(ReleaseCase):
    def test_the_script_and_its_example_settings_are_the_projects_with_cr_lf_line_ends(self):
        for name in ("nightly.cmd", "settings.example.cmd"):
            with self.subTest(name):
                text = crlf_text(self, self.files[name], name)
                self.assertTrue(self.files[name].isascii(), f"{name} is not plain ASCII")
                self.assertEqual(text, (options.source / "packaging/windows" / name).read_text(encoding="utf-8"))


class Notices(ReleaseCase):
    @property
    def text(self) -> str:
        return crlf_text(self, self.files["THIRD-PARTY-NOTICES.txt"], "THIRD-PARTY-NOTICES.txt")

    def test_every_library_of_the_dependency_folder_has_its_licence_texts(self):
        archives = sorted(options.deps.rglob("lib*.a"))
        self.assertTrue(archives)
        licences = options.deps / "share" / "licenses"
        for archive in archives:
            stem = archive.name.removeprefix("lib").removesuffix(".a")
            folder = licences / LICENCE_FOLDER_OF.get(stem, stem)
            with self.subTest(library=archive.name):
                texts = sorted(folder.glob("*")) if folder.is_dir() else []
                self.assertTrue(texts, f"no licence text in {folder}")
                for path in texts:
                    licence = path.read_text(encoding="utf-8").replace("\r\n", "\n").strip("\n")
                    self.assertTrue(licence in self.text, f"{path} is missing")

    def test_each_library_says_what_it_was_built_from(self):
        headings = self.text.split("\n\n", 2)[1].splitlines()
        for library, row in sorted(built_from().items()):
            with self.subTest(library=library):
                heading = [line for line in headings if line.startswith(f"  {library} (")]
                self.assertEqual(len(heading), 1, headings)
                self.assertIn(f"{row['package']} {row['version']} of {row['suite']}", heading[0])
                how = {"source package": "with Debian's patches applied",
                       "upstream tarball": "Debian's part and its patches left out"}.get(row["how"], row["how"])
                self.assertIn(how, heading[0])

    def test_the_toolchains_runtime_libraries_come_with_their_licences(self):
        for title, package in (("MinGW-w64 runtime and winpthreads", "mingw-w64-x86-64-dev"),
                               ("GCC Runtime Library Exception", "gcc-mingw-w64-x86-64-posix-runtime")):
            with self.subTest(package=package):
                licence = (pathlib.Path("/usr/share/doc") / package / "copyright").read_text(encoding="utf-8")
                self.assertTrue(title in self.text, f"no section for {title}")
                self.assertTrue(licence.strip("\n") in self.text, f"the copyright file of {package} is missing")


class BillOfMaterials(ReleaseCase):
    """The SPDX document: valid, and true to the program and to the
    libraries actually in the dependency folder it was linked with."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        name = f"downloader-{project_version(options.source)}.spdx.json"
        cls.document = json.loads(cls.files[name].decode("ascii"))
        cls.packages = {package["name"]: package for package in cls.document["packages"]}

    def test_it_is_a_valid_spdx_document(self):
        self.assertEqual(spdx_check.problems(self.document), [])

    def test_it_describes_this_program_its_version_revision_and_bytes(self):
        program = self.packages["downloader"]
        revision = pe_resources.version_info(self.files["downloader.exe"]).strings["SourceRevision"]
        described = [r["relatedSpdxElement"] for r in self.document["relationships"]
                     if r["relationshipType"] == "DESCRIBES"]
        self.assertEqual(described, [program["SPDXID"]])
        self.assertEqual(program["versionInfo"], project_version(options.source))
        self.assertEqual(program["sourceInfo"], f"Built from source revision {revision}.")
        self.assertEqual(program["checksums"], [{"algorithm": "SHA256", "checksumValue":
                                                 hashlib.sha256(self.files["downloader.exe"]).hexdigest()}])

    def test_every_library_of_the_dependency_folder_is_listed_with_its_source(self):
        archives = sorted(options.deps.rglob("lib*.a"))
        self.assertTrue(archives)
        rows = built_from()
        linked = {r["relatedSpdxElement"] for r in self.document["relationships"]
                  if r["relationshipType"] == "STATIC_LINK"}
        libraries = {LICENCE_FOLDER_OF.get(stem, stem) for stem in
                     (archive.name.removeprefix("lib").removesuffix(".a") for archive in archives)}
        listed = {name for name, package in self.packages.items()
                  if package.get("primaryPackagePurpose") == "LIBRARY" and "packageFileName" in package}
        self.assertEqual(listed, libraries)
        for library in sorted(libraries):
            with self.subTest(library=library):
                package = self.packages[library]
                self.assertIn(library, rows, "the build recorded no source for it")
                row = rows[library]
                self.assertIn(package["SPDXID"], linked)
                # The file built from (the .dsc, or an upstream tarball), as
                # the signed index gave it.
                self.assertEqual(package["packageFileName"], row["file"])
                self.assertEqual(package["checksums"],
                                 [{"algorithm": "SHA256", "checksumValue": row["sha256"]}])
                self.assertEqual(row["files"].get(row["file"]), row["sha256"])
                self.assertIn(f"{row['package']} {row['version']} of {row['suite']}", package["sourceInfo"])
                for name, sha256 in row["files"].items():
                    self.assertIn(f"{name} (SHA-256 {sha256})", package["sourceInfo"])
                purls = [ref["referenceLocator"] for ref in package.get("externalRefs", [])
                         if ref["referenceType"] == "purl"]
                if row["how"] == "upstream tarball":
                    # Upstream's source, not Debian's package: upstream's version and name.
                    self.assertEqual(package["versionInfo"], row["file"].split("_")[1].split(".orig")[0])
                    self.assertEqual(purls, [])
                    self.assertNotEqual(package["supplier"], "Organization: Debian")
                else:
                    self.assertEqual(package["versionInfo"], row["version"])
                    version = row["version"].replace("+", "%2B")
                    self.assertEqual(purls, [f"pkg:deb/debian/{row['package']}@{version}"
                                             f"?arch=source&distro={row['suite']}"])
                    self.assertEqual(package["supplier"], "Organization: Debian")
                self.assertNotEqual(package["licenseDeclared"], "NOASSERTION")

    def test_the_toolchains_runtime_parts_are_listed(self):
        for name, package in (("mingw-w64-runtime", "mingw-w64-x86-64-dev"),
                              ("gcc-runtime", "g++-mingw-w64-x86-64-posix")):
            with self.subTest(name=name):
                version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                                         capture_output=True, text=True, check=True).stdout
                self.assertEqual(self.packages[name]["versionInfo"], version)
                self.assertIn(package, self.packages[name]["sourceInfo"])


def main() -> int:
    global options
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zip", required=True, type=pathlib.Path)
    parser.add_argument("--source", required=True, type=pathlib.Path)
    parser.add_argument("--deps", type=pathlib.Path)
    parser.add_argument("--objdump", required=True)
    options = parser.parse_args()
    options.zip, options.source = options.zip.resolve(), options.source.resolve()
    if options.deps is None:
        named = subprocess.run([str(options.source / "scripts/build-windows-deps")],
                               capture_output=True, text=True, check=True)
        options.deps = pathlib.Path(named.stdout.strip())
    if options.zip.is_dir():
        found = sorted(options.zip.glob("*.zip"))
        if len(found) != 1:
            print(f"release: {len(found)} archives in {options.zip}, not one", file=sys.stderr)
            return 1
        options.zip = found[0]
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
