"""Stand-ins for the library build scripts' tests: a local Debian archive
with source packages in the 3.0 (quilt) format (a patch series, and a
configure script or CMake lists that only pretend to build), a made-up apt
configuration, and runs of the real build scripts against a cache of the
test's own. Nothing here builds a real library."""

import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import test_debian_sources as tds  # noqa: E402

# configure writes Makefiles whose targets make what build-linux-deps installs.
CONFIGURE = textwrap.dedent("""\
    #!/bin/sh
    for a; do case $a in --prefix=*) prefix=${a#--prefix=};; esac; done
    for d in . lib include; do
      printf 'prefix=%s\\n' "$prefix" >$d/Makefile
    done
    cat >>lib/Makefile <<'M'
    libcurl.la:
    \ttouch libcurl.la
    install-libLTLIBRARIES:
    \tmkdir -p "$(prefix)/lib" && cp ../patched.txt "$(prefix)/lib/libcurl.a"
    M
    cat >>include/Makefile <<'M'
    install:
    \tmkdir -p "$(prefix)/include/curl" && echo header >"$(prefix)/include/curl/curl.h"
    M
    cat >>Makefile <<'M'
    install-pkgconfigDATA:
    \tmkdir -p "$(prefix)/lib/pkgconfig" && printf 'prefix=%s\\nName: libcurl\\nDescription: c\\nVersion: 1\\n' "$(prefix)" >"$(prefix)/lib/pkgconfig/libcurl.pc"
    M
    """).replace("\\t", "\t")

PATCH = textwrap.dedent("""\
    Description: Debian's change
    --- a/patched.txt
    +++ b/patched.txt
    @@ -1 +1 @@
    -upstream
    +debian
    """)


def upstream_tree(folder: pathlib.Path, package: str, version: str) -> tuple[pathlib.Path, str]:
    """The folder of the package's upstream source in `folder`, with an
    empty debian/ in it, and the upstream version (VERSION without its
    epoch and Debian revision)."""
    folder.mkdir(parents=True, exist_ok=True)
    upstream = version.split(":", 1)[-1].rpartition("-")[0]
    tree = folder / f"{package}-{upstream}"
    (tree / "debian" / "source").mkdir(parents=True)
    (tree / "debian" / "patches").mkdir()
    return tree, upstream


def curl_package(folder: pathlib.Path, version: str, package: str = "curl") -> dict[str, bytes]:
    """A source package PACKAGE VERSION ("EPOCH:UPSTREAM-REVISION") as
    dpkg-source -b builds it: {file name: bytes}."""
    tree, upstream = upstream_tree(folder, package, version)
    (tree / "lib").mkdir()
    (tree / "include").mkdir()
    (tree / "patched.txt").write_text("upstream\n")
    (tree / "configure").write_text(CONFIGURE)
    (tree / "configure").chmod(0o755)
    with tarfile.open(folder / f"{package}_{upstream}.orig.tar.gz", "w:gz") as tarball:
        for name in ("patched.txt", "configure", "lib", "include"):
            tarball.add(tree / name, f"{package}-{upstream}/{name}")
    return debian_package(folder, tree, package, version)


def debian_package(folder: pathlib.Path, tree: pathlib.Path, package: str, version: str) -> dict[str, bytes]:
    """The Debian part (one patch, turning "upstream" into "debian" in
    patched.txt) added to `tree`, and the source package that dpkg-source -b
    builds of it in `folder`: {file name: bytes}."""
    debian = {
        "source/format": "3.0 (quilt)\n",
        "control": f"Source: {package}\nMaintainer: T <t@example.org>\n\n"
                   f"Package: {package}\nArchitecture: all\nDescription: d\n d\n",
        "changelog": f"{package} ({version}) unstable; urgency=medium\n\n  * P.\n\n"
                     " -- T <t@example.org>  Mon, 14 Dec 2026 00:00:00 +0000\n",
        "patches/series": "change.patch\n",
        "patches/change.patch": PATCH,
    }
    for name, text in debian.items():
        (tree / "debian" / name).write_text(text)
    subprocess.run(["dpkg-source", "-b", tree.name], cwd=folder, check=True, capture_output=True)
    return {p.name: p.read_bytes() for p in folder.glob(f"{package}_*")}


def publish(archive: pathlib.Path, suite: str, files: dict[str, bytes], served: dict[str, bytes] | None = None):
    """(Re)publishes the suite with these files in its index and pool."""
    if archive.exists():
        shutil.rmtree(archive)
    index = archive.parent / (archive.name + ".index")
    if index.exists():
        shutil.rmtree(index)
    sources = tds.sources_index(index, files)
    tds.publish(archive, suite, sources, files if served is None else served)


def machine(root: pathlib.Path, sources_list: str | None = None) -> dict[str, str]:
    """A made-up apt configuration whose machine reaches root/archive for
    bookworm; the environment for the build scripts."""
    (root / "parts").mkdir(parents=True, exist_ok=True)
    (root / "sources.list").write_text(
        (sources_list or tds.LOCAL_COPY).format(archive=root / "archive"))
    (root / "apt.conf").write_text(f'Dir::Etc::sourcelist "{root}/sources.list";\n'
                                   f'Dir::Etc::sourceparts "{root}/parts";\n')
    bin_ = root / "bin"
    bin_.mkdir(exist_ok=True)
    # autoreconf stands aside: the stand-in package has no configure.ac.
    (bin_ / "autoreconf").write_text("#!/bin/sh\nexit 0\n")
    (bin_ / "autoreconf").chmod(0o755)
    return {**os.environ, "APT_CONFIG": str(root / "apt.conf"),
            "XDG_CACHE_HOME": str(root / "cache"),
            "PATH": f"{bin_}:{os.environ['PATH']}"}


def build_linux(env: dict[str, str], extra: tuple = (), **kw) -> subprocess.CompletedProcess:
    return subprocess.run([str(ROOT / "scripts" / "build-linux-deps"), *extra], env=env,
                          capture_output=True, text=True, **kw)


# --- Several packages, several suites (for scripts/build-windows-deps) ----

CMAKE_LISTS = textwrap.dedent("""\
    cmake_minimum_required(VERSION 3.10)
    project(standin NONE)
    install(FILES patched.txt DESTINATION lib RENAME lib{library}.a)
    """)


def cmake_package(folder: pathlib.Path, package: str, version: str, library: str) -> dict[str, bytes]:
    """A stand-in source package whose CMake build installs lib<library>.a
    (its patched.txt, "debian" once the patch series is applied)."""
    tree, upstream = upstream_tree(folder, package, version)
    (tree / "patched.txt").write_text("upstream\n")
    (tree / "COPYING").write_text(f"licence of {package}\n")
    (tree / "CMakeLists.txt").write_text(CMAKE_LISTS.format(library=library))
    compression = "xz" if upstream.endswith("dfsg") else "gz"
    with tarfile.open(folder / f"{package}_{upstream}.orig.tar.{compression}", f"w:{compression}") as tarball:
        for name in ("patched.txt", "COPYING", "CMakeLists.txt"):
            tarball.add(tree / name, f"{package}-{upstream}/{name}")
    return debian_package(folder, tree, package, version)


def publish_suites(archive: pathlib.Path, suites: dict[str, tuple[dict[str, bytes], dict[str, bytes]]]):
    """An archive with these suites, each (files in its index, files served)."""
    if archive.exists():
        shutil.rmtree(archive)
    for suite, (files, served) in suites.items():
        index = archive.parent / f"{archive.name}.index-{suite}"
        if index.exists():
            shutil.rmtree(index)
        tds.publish(archive, suite, tds.sources_index(index, files), served)


def windows_archive(root: pathlib.Path, curl_version: str = "8.22.0-1") -> None:
    """forky's curl, bookworm's nghttp2 and libz-mingw-w64 (the installed
    version), trixie's uriparser whose .dsc and Debian part are not served."""
    zlib_version = subprocess.run(["dpkg-query", "-W", "-f=${source:Version}", "libz-mingw-w64-dev"],
                                  capture_output=True, text=True, check=True).stdout
    curl = curl_package(root / "pkgs" / f"curl-{curl_version}", curl_version)
    nghttp2 = cmake_package(root / "pkgs" / "nghttp2", "nghttp2", "1.52.0-1+deb12u3", "nghttp2")
    zlib = cmake_package(root / "pkgs" / "zlib", "libz-mingw-w64", zlib_version, "z")
    uriparser = cmake_package(root / "pkgs" / "uriparser", "uriparser", "0.9.8+dfsg-2", "uriparser")
    publish_suites(root / "archive", {
        "forky": (curl, curl),
        "bookworm": ({**nghttp2, **zlib}, {**nghttp2, **zlib}),
        "bookworm-updates": ({}, {}),
        "bookworm-security": ({}, {}),
        "trixie": (uriparser, {n: d for n, d in uriparser.items() if ".orig." in n}),
    })


# The made-up machine of the Windows build: its main archive and its
# security archive, both the local copy.
WINDOWS_MACHINE = ("deb [trusted=yes] file:{archive} bookworm main\n"
                   "deb [trusted=yes] file:{archive} bookworm-security main\n")


def build_windows(env: dict[str, str], **kw) -> subprocess.CompletedProcess:
    return subprocess.run([str(ROOT / "scripts" / "build-windows-deps")], env=env,
                          capture_output=True, text=True, **kw)
