"""The bill of materials of the Windows release: an SPDX 2.3 document in JSON
that says what downloader.exe is made of, so that an administrator can tell
from the archive alone whether an announced flaw concerns it.

It names the program (version, source revision, checksum) and every library
linked into it: the ones of scripts/build-windows-deps, each with the Debian
source package, version and release it was built from, how (with Debian's
patches or without), its licence, the checksum of the file it was built from
(the .dsc, or an upstream tarball) and of every file of the source package
(from share/built-from.tsv of that folder), and the MinGW-w64 and GCC
runtime parts that every program of the toolchain carries. The same inputs
give the same bytes.
"""

import datetime
import hashlib
import json
import pathlib
import re
import subprocess
import uuid

# The licence of each library that scripts/build-windows-deps may build, as
# an SPDX licence expression, the name (vendor:product) under which
# vulnerability databases list it, and its upstream project: the supplier of
# a library built from the upstream tarball alone. A library built without
# an entry here stops the release: its licence must be looked at first.
LIBRARIES = {
    "curl": ("curl", "haxx:libcurl", "The curl project"),
    "nghttp2": ("MIT", "nghttp2:nghttp2", "The nghttp2 project"),
    "uriparser": ("BSD-3-Clause", "uriparser_project:uriparser", "The uriparser project"),
    "zlib": ("Zlib", "zlib:zlib", "The zlib project"),
}

# The fields of a line of share/built-from.tsv (scripts/lib/debian-sources.bash).
FIELDS = ("library", "package", "version", "how", "suite", "file", "sha256", "files")

# The archives of the dependency folder whose library has another name.
LIBRARY_OF_ARCHIVE = {"libz.a": "zlib"}

# The toolchain's parts that every program it links carries, with the Debian
# package they come from and their licence. The MinGW-w64 runtime mixes many
# licences (THIRD-PARTY-NOTICES.txt holds them all), so none is asserted.
TOOLCHAIN = [
    ("mingw-w64-runtime", "MinGW-w64 C runtime and winpthreads", "mingw-w64-x86-64-dev",
     "NOASSERTION"),
    ("gcc-runtime", "GCC runtime libraries (libgcc, libstdc++)", "g++-mingw-w64-x86-64-posix",
     "GPL-3.0-or-later WITH GCC-exception-3.1"),
]

NOTICES = "See THIRD-PARTY-NOTICES.txt in the same archive for the licence texts."


SHA256 = re.compile(r"[0-9a-f]{64}")


class Incomplete(Exception):
    """The dependency folder holds a library that the document cannot describe."""


def library_of(archive: str) -> str:
    return LIBRARY_OF_ARCHIVE.get(archive, archive.removeprefix("lib").removesuffix(".a"))


def built_from(deps: pathlib.Path) -> dict[str, dict]:
    """share/built-from.tsv of the dependency folder, by library: each line's
    FIELDS, with "files" as a list of (name, SHA-256), the .dsc first. A line
    of another shape (a folder built by an older script) is Incomplete."""
    path = deps / "share" / "built-from.tsv"
    rows = {}
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        values = line.split("\t")
        if len(values) != len(FIELDS):
            raise Incomplete(f"{path}, line {number}: {len(values)} fields where {len(FIELDS)} are"
                             f" recorded ({', '.join(FIELDS)}); build the libraries anew")
        row = dict(zip(FIELDS, values))
        row["files"] = [tuple(entry.partition("=")[::2]) for entry in row["files"].split(" ")]
        rows[row["library"]] = row
    return rows


def upstream_version(version: str) -> str:
    """The upstream version in a Debian version, as the upstream tarball's
    name carries it: 8.22.0-1 gives 8.22.0, 1:0.9.8+dfsg-2 gives 0.9.8+dfsg."""
    version = version.split(":", 1)[-1]
    return version.rpartition("-")[0] if "-" in version else version


def built_with_patches(row: dict) -> bool:
    """Whether the library was built from Debian's patched source (its source
    package unpacked with the patch series applied, or Debian's own build)
    rather than an upstream tarball alone."""
    return row["how"] == "source package" or row["how"].startswith("binary package ")


def origin(row: dict) -> str:
    """What a library was built from, in words: for the bill of materials and
    the notices."""
    package = f"source package {row['package']} {row['version']} of {row['suite']}"
    if row["how"] == "source package":
        return f"built from Debian's {package}, with Debian's patches applied"
    if row["how"] == "upstream tarball":
        return (f"built from the upstream tarball {row['file']} of Debian's {package} as it is,"
                f" Debian's part and its patches left out")
    return f"Debian's own build of its {package}, {row['how']}, taken as it is"


def spdx_id(name: str) -> str:
    return "SPDXRef-Package-" + "".join(c if c.isalnum() or c in ".-" else "-" for c in name)


def package_version(package: str, field: str = "Version") -> str:
    return subprocess.run(["dpkg-query", "-W", f"-f=${{{field}}}", package], check=True,
                          capture_output=True, text=True).stdout.strip()


def purl(row: dict) -> str:
    """The package URL of Debian's source package, with the release it
    was taken from; the qualifiers sorted, as package URLs are compared."""
    qualifiers = {"arch": "source", "distro": row["suite"]}
    return (f"pkg:deb/debian/{row['package']}@{row['version'].replace('+', '%2B').replace(':', '%3A')}?"
            + "&".join(f"{key}={value}" for key, value in sorted(qualifiers.items())))


def library_package(name: str, row: dict) -> dict:
    """A library built from Debian's sources. With Debian's patches (a
    source package unpacked, or Debian's own build) it is Debian's package:
    the Debian version, Debian as supplier and Debian's package URL, by which
    a scanner reads Debian's advisories. An upstream tarball unpacked as it
    is carries the upstream version and its upstream project as supplier,
    and the Debian package it came with is said beside."""
    licence, cpe_name, upstream = LIBRARIES[name]
    patched = built_with_patches(row)
    tarball_version = upstream_version(row["version"])
    cpe_version = tarball_version.split("+")[0]
    references = [{"referenceCategory": "SECURITY", "referenceType": "cpe23Type",
                   "referenceLocator": f"cpe:2.3:a:{cpe_name}:{cpe_version}:*:*:*:*:*:*:*"}]
    if patched:
        references.append({"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                           "referenceLocator": purl(row)})
    files = ", ".join(f"{file} (SHA-256 {sha256})" for file, sha256 in row["files"])
    built = origin(row)
    return {
        "name": name,
        "SPDXID": spdx_id(name),
        "versionInfo": row["version"] if patched else tarball_version,
        "packageFileName": row["file"],
        "supplier": f"Organization: {'Debian' if patched else upstream}",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": row["sha256"]}],
        "sourceInfo": f"{built[:1].upper()}{built[1:]}. The checksum is that of {row['file']}."
                      f" The files of the source package: {files}.",
        "licenseConcluded": licence,
        "licenseDeclared": licence,
        "copyrightText": "NOASSERTION",
        "comment": NOTICES,
        "externalRefs": references,
        "primaryPackagePurpose": "LIBRARY",
    }


def toolchain_package(name: str, title: str, package: str, licence: str) -> dict:
    version = package_version(package)
    source = package_version(package, "source:Package")
    return {
        "name": name,
        "SPDXID": spdx_id(name),
        "versionInfo": version,
        "supplier": "Organization: Debian",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "sourceInfo": f"{title}: linked in from Debian's package {package} {version}"
                      f" (source package {source}).",
        "licenseConcluded": licence,
        "licenseDeclared": licence,
        "copyrightText": "NOASSERTION",
        "comment": NOTICES,
        "primaryPackagePurpose": "LIBRARY",
    }


def document(*, version: str, revision: str, program: bytes, deps: pathlib.Path,
             epoch: int) -> bytes:
    """The SPDX document of downloader.exe (`program`) as linked with the
    libraries of the folder `deps`."""
    rows = built_from(deps)
    # Wherever in the folder a build put them (lib/, lib64/, ...).
    archives = sorted(path.name for path in deps.rglob("lib*.a"))
    libraries = sorted({library_of(archive) for archive in archives})
    unrecorded = [name for name in libraries if name not in rows]
    unknown = [name for name in libraries if name not in LIBRARIES]
    if unrecorded or unknown:
        raise Incomplete(f"libraries in {deps} without a record of their source"
                         f" ({', '.join(unrecorded) or 'none'}) or without a licence entry in"
                         f" {__file__} ({', '.join(unknown) or 'none'})")
    unsummed = [name for name in libraries
                if not SHA256.fullmatch(rows[name]["sha256"])
                or not all(file and SHA256.fullmatch(sha256) for file, sha256 in rows[name]["files"])
                or (rows[name]["file"], rows[name]["sha256"]) not in rows[name]["files"]]
    if unsummed:
        raise Incomplete(f"libraries recorded without the SHA-256 checksum of the file they were"
                         f" built from and of every file of their source package, as one:"
                         f" {', '.join(unsummed)}")

    program_sha256 = hashlib.sha256(program).hexdigest()
    name = f"downloader-{version}-windows-x86_64"
    program_package = {
        "name": "downloader",
        "SPDXID": spdx_id("downloader"),
        "versionInfo": version,
        "packageFileName": "downloader.exe",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": program_sha256}],
        "sourceInfo": f"Built from source revision {revision}.",
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "APPLICATION",
    }
    packages = [program_package]
    packages += [library_package(library, rows[library]) for library in libraries]
    packages += [toolchain_package(*part) for part in TOOLCHAIN]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": program_package["SPDXID"]}]
    relationships += [{"spdxElementId": program_package["SPDXID"], "relationshipType": "STATIC_LINK",
                       "relatedSpdxElement": package["SPDXID"]} for package in packages[1:]]
    created = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    # A name that only this program and these libraries give.
    identity = json.dumps([name, revision, program_sha256, packages], sort_keys=True)
    namespace = uuid.uuid5(uuid.NAMESPACE_URL, "urn:downloader:spdx:" + identity)
    text = json.dumps({
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": f"urn:uuid:{namespace}",
        "creationInfo": {
            "created": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "creators": ["Tool: downloader-package-windows"],
            "comment": "Made by scripts/package-windows when it built the release archive;"
                       " the time is that of the source revision.",
        },
        "packages": packages,
        "relationships": relationships,
    }, indent=2, ensure_ascii=True)
    return (text + "\n").encode("ascii")
