#!/usr/bin/env python3
"""scripts/lib/cached-build.bash: the cache of built libraries that several
builds share. Two runs at once build once and both get the whole folder; a
build that fails leaves nothing behind; the folder is moved into place
without naming the scratch folder it was built in."""

import os
import pathlib
import signal
import subprocess
import tempfile
import textwrap
import time
import unittest

LIBRARY = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "lib" / "cached-build.bash"

# A stand-in for a library build: slow enough that two runs overlap, counts
# its runs, and writes a library and a pkg-config file that names its folder.
BUILDER = textwrap.dedent("""\
    set -euo pipefail
    . "$LIBRARY"
    build() {
      echo run >>"$COUNT"
      mkdir -p "$prefix/lib/pkgconfig"
      sleep "${PAUSE:-0}"
      echo library >"$prefix/lib/libthing.a"
      printf 'prefix=%s\\nlibdir=${prefix}/lib\\nName: thing\\nDescription: t\\nVersion: 1\\n' "$prefix" \\
        >"$prefix/lib/pkgconfig/thing.pc"
      echo built from thing_1.0.orig.tar.gz >"$prefix/complete"
      if [ -n "${FAIL:-}" ]; then echo "built in $prefix" >"$prefix/notes"; fi
    }
    cached_build "$CACHE" key build
    """)


class CachedBuild(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="cached-build-")
        self.addCleanup(folder.cleanup)
        self.root = pathlib.Path(folder.name)
        self.cache = self.root / "cache"
        self.count = self.root / "count"
        (self.root / "builder").write_text(BUILDER, encoding="utf-8")

    def start(self, **settings) -> subprocess.Popen:
        environment = {"LIBRARY": str(LIBRARY), "CACHE": str(self.cache), "COUNT": str(self.count),
                       "PATH": "/usr/bin:/bin", **settings}
        return subprocess.Popen(["bash", str(self.root / "builder")], env=environment,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)

    def finish(self, run: subprocess.Popen) -> tuple[int, str, str]:
        out, errors = run.communicate(timeout=60)
        return run.returncode, out.strip(), errors

    def builds(self) -> int:
        return len(self.count.read_text().splitlines()) if self.count.exists() else 0

    def leftovers(self) -> list[str]:
        return sorted(path.name for path in self.cache.iterdir() if path.name not in ("key", "key.lock"))

    def test_two_runs_at_once_build_once_and_both_get_the_whole_folder(self):
        first = self.start(PAUSE="2")
        time.sleep(0.5)
        second = self.start(PAUSE="2")
        results = [self.finish(first), self.finish(second)]
        target = str(self.cache / "key")
        self.assertEqual([(status, out) for status, out, _ in results], [(0, target), (0, target)],
                         [errors for _, _, errors in results])
        self.assertEqual(self.builds(), 1)
        self.assertEqual((self.cache / "key/lib/libthing.a").read_text(), "library\n")
        self.assertEqual((self.cache / "key/complete").read_text(), "built from thing_1.0.orig.tar.gz\n")
        self.assertEqual(self.leftovers(), [])
        # A rerun with the complete folder builds nothing.
        self.assertEqual(self.finish(self.start())[:2], (0, target))
        self.assertEqual(self.builds(), 1)

    def test_the_folder_names_itself_only_relative_to_its_files(self):
        # Wherever the cache lies: characters that a pattern, a sed command
        # or a quoted trap would read as their own are taken literally.
        for name in ("a[1] *", "x[y p|q", "Bob's cache", "cache"):
            with self.subTest(name):
                self.cache = self.root / name
                status, out, errors = self.finish(self.start())
                self.assertEqual((status, out), (0, str(self.cache / "key")), errors)
                self.assertEqual((pathlib.Path(out) / "lib/pkgconfig/thing.pc").read_text(),
                                 "prefix=${pcfiledir}/../..\nlibdir=${prefix}/lib\n"
                                 "Name: thing\nDescription: t\nVersion: 1\n")
                self.assertEqual(self.leftovers(), [])
        done = subprocess.run(["pkg-config", "--variable=libdir", "thing"], capture_output=True, text=True,
                              env={"PKG_CONFIG_LIBDIR": f"{out}/lib/pkgconfig", "PATH": "/usr/bin:/bin"})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(pathlib.Path(done.stdout.strip()).resolve(), pathlib.Path(out, "lib").resolve())

    def test_a_failed_build_leaves_no_folder_and_the_next_run_builds_it(self):
        # The build's notes name its scratch folder: the build fails. The
        # cache's name would end a quoted word early.
        self.cache = self.root / "Bob's cache"
        status, out, errors = self.finish(self.start(FAIL="1"))
        self.assertNotEqual(status, 0)
        self.assertEqual(out, "")
        self.assertIn("name the folder they were built in", errors)
        self.assertFalse((self.cache / "key").exists())
        self.assertEqual(self.leftovers(), [])
        status, out, errors = self.finish(self.start())
        self.assertEqual((status, out), (0, str(self.cache / "key")), errors)
        self.assertEqual(self.builds(), 2)

    def test_the_scratch_folder_of_a_killed_run_goes_with_the_next_run(self):
        # Killed outright (out of memory, a CI job's time limit), a run
        # cleans nothing up itself.
        killed = self.start(PAUSE="30")
        deadline = time.monotonic() + 10
        while self.builds() == 0 and time.monotonic() < deadline:
            time.sleep(0.1)
        os.killpg(killed.pid, signal.SIGKILL)
        killed.communicate()
        self.assertEqual(len(self.leftovers()), 1)
        status, out, errors = self.finish(self.start())
        self.assertEqual((status, out), (0, str(self.cache / "key")), errors)
        self.assertEqual(self.leftovers(), [])


if __name__ == "__main__":
    unittest.main()
