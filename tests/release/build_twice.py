#!/usr/bin/env python3
"""Builds the Windows release archive twice and fails unless both are the
same bytes; keeps one, unpacked as well, for the tests of its content.

    build_twice.py --source DIR --out FOLDER

Each build runs scripts/package-windows in a clone of the source's commit
(uncommitted changes are not in it), in folders of different names and
depths, one after the other, with different time zones and file creation
masks: whatever differs between them must not reach the archive. Both take
the Windows libraries from the one cache of scripts/build-windows-deps.
FOLDER then holds the archive and unpacked/ with its files.
"""

import argparse
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import zipfile

# Where and how each build runs: a folder below the temporary one, and
# settings of the environment that the archive must not depend on.
BUILDS = [
    ("first", {"TZ": "UTC"}, 0o022),
    ("a/second/build/of/the/same/commit", {"TZ": "Asia/Kathmandu"}, 0o077),
]


def build_in_clone(source: pathlib.Path, where: pathlib.Path, environment: dict[str, str],
                   umask: int) -> pathlib.Path:
    where.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", str(source), str(where)], check=True)
    done = subprocess.run([str(where / "scripts/package-windows")], cwd=where, check=True,
                          stdout=subprocess.PIPE, text=True, env={**os.environ, **environment},
                          preexec_fn=lambda: os.umask(umask))
    return pathlib.Path(done.stdout.strip().splitlines()[-1])


def first_difference(one: bytes, other: bytes) -> str:
    if len(one) != len(other):
        return f"{len(one)} bytes against {len(other)}"
    at = next(index for index, (a, b) in enumerate(zip(one, other)) if a != b)
    return f"first at byte {at}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, type=pathlib.Path)
    parser.add_argument("--out", required=True, type=pathlib.Path)
    options = parser.parse_args()

    archives = []
    with tempfile.TemporaryDirectory(prefix="downloader-release-") as folder:
        for name, environment, umask in BUILDS:
            archive = build_in_clone(options.source.resolve(), pathlib.Path(folder) / name,
                                     environment, umask)
            archives.append((archive.name, archive.read_bytes()))
            print(f"release: {archive} built, {len(archives[-1][1])} bytes,"
                  f" SHA-256 {hashlib.sha256(archives[-1][1]).hexdigest()}", file=sys.stderr)
        (name, first), (other_name, second) = archives
        if (name, first) != (other_name, second):
            print(f"release: FAILED, the two builds differ: {name} and {other_name},"
                  f" {first_difference(first, second)}", file=sys.stderr)
            return 1

    shutil.rmtree(options.out, ignore_errors=True)
    (options.out / "unpacked").mkdir(parents=True)
    (options.out / name).write_bytes(first)
    with zipfile.ZipFile(options.out / name) as archive:
        archive.extractall(options.out / "unpacked")
    print(f"release: both builds gave {name}, {len(first)} bytes, the same", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
