"""The bill of materials of the Windows release: an SPDX 2.3 document in JSON
that says what downloader.exe is made of, so that an administrator can tell
from the archive alone whether an announced flaw concerns it.

It names the program (version, source revision, checksum) and every library
linked into it: the ones of scripts/build-windows-deps, each with its Debian
source package and version, its licence and the checksum of the source
tarball it was built from (from share/built-from.tsv of that folder), and
the MinGW-w64 and GCC runtime parts that every program of the toolchain
carries. The same inputs give the same bytes.
"""

import datetime
import hashlib
import json
import pathlib
import re
import subprocess
import uuid

# The licence of each library that scripts/build-windows-deps may build, as
# an SPDX licence expression, and the name (vendor:product) under which
# vulnerability databases list it. A library built without an entry here
# stops the release: its licence must be looked at first.
LIBRARIES = {
    "curl": ("curl", "haxx:libcurl"),
    "nghttp2": ("MIT", "nghttp2:nghttp2"),
    "uriparser": ("BSD-3-Clause", "uriparser_project:uriparser"),
    "zlib": ("Zlib", "zlib:zlib"),
}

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


def built_from(deps: pathlib.Path) -> dict[str, dict[str, str]]:
    """share/built-from.tsv of the dependency folder, by library."""
    rows = {}
    for line in (deps / "share" / "built-from.tsv").read_text(encoding="utf-8").splitlines():
        library, package, version, how, tarball, sha256 = line.split("\t")
        rows[library] = {"package": package, "version": version, "how": how,
                         "tarball": tarball, "sha256": sha256}
    return rows


def upstream_version(tarball: str) -> str:
    """The upstream version in an upstream tarball's name:
    curl_8.14.1.orig.tar.gz gives 8.14.1."""
    return tarball.split("_", 1)[1].split(".orig.tar.", 1)[0]


def spdx_id(name: str) -> str:
    return "SPDXRef-Package-" + "".join(c if c.isalnum() or c in ".-" else "-" for c in name)


def package_version(package: str, field: str = "Version") -> str:
    return subprocess.run(["dpkg-query", "-W", f"-f=${{{field}}}", package], check=True,
                          capture_output=True, text=True).stdout.strip()


def library_package(name: str, row: dict[str, str]) -> dict:
    """A library built from Debian's sources. With Debian's patches (a
    source package unpacked, or Debian's own build) its version is the
    Debian version; an upstream tarball unpacked as it is carries the
    upstream version, and the Debian version it came with is said beside."""
    licence, cpe_name = LIBRARIES[name]
    patched = row["how"] == "source package" or row["how"].startswith("binary package")
    version = row["version"] if patched else upstream_version(row["tarball"])
    if row["how"] == "source package":
        how = "its source package, with Debian's patches applied"
    elif row["how"] == "upstream tarball":
        how = "its upstream tarball alone, without Debian's patches"
    else:
        how = f"Debian's own build of it ({row['how']}), taken as it is"
    cpe_version = upstream_version(row["tarball"]).split("+")[0]
    references = [{"referenceCategory": "SECURITY", "referenceType": "cpe23Type",
                   "referenceLocator": f"cpe:2.3:a:{cpe_name}:{cpe_version}:*:*:*:*:*:*:*"}]
    if patched:
        references.append({"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                           "referenceLocator": f"pkg:deb/debian/{row['package']}@"
                                               f"{row['version'].replace('+', '%2B')}?arch=source"})
    return {
        "name": name,
        "SPDXID": spdx_id(name),
        "versionInfo": version,
        "packageFileName": row["tarball"],
        "supplier": "Organization: Debian",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": row["sha256"]}],
        "sourceInfo": f"Built from Debian's source package {row['package']} {row['version']}:"
                      f" {how}. The checksum is that of {row['tarball']}.",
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
    unsummed = [name for name in libraries if not SHA256.fullmatch(rows[name]["sha256"])]
    if unsummed:
        raise Incomplete(f"libraries recorded without the SHA-256 checksum of their source:"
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
