#!/usr/bin/env python3
"""scripts/build-linux-deps and scripts/build-windows-deps as a maintainer
runs them: against a package source out of reach, several at once, after a
new Debian revision, with a version that has an epoch. The source packages
are stand-ins (stand_in_packages.py) whose build only pretends, run through
the real scripts with a cache of the test's own and a made-up apt
configuration; nothing leaves the machine but loopback."""

import collections
import functools
import http.server
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import stand_in_packages as h  # noqa: E402


def folder_version(folder: str) -> str:
    """The Debian version of curl that a dependency folder records."""
    for line in pathlib.Path(folder, "share", "built-from.tsv").read_text().splitlines():
        fields = line.split("\t")
        if fields[0] == "curl":
            return fields[2]
    raise AssertionError(f"no curl in {folder}")


class Scratch(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="build-scripts-")
        self.addCleanup(folder.cleanup)
        self.root = pathlib.Path(folder.name)

    def runs_at_once(self, script: str, env: dict, count: int = 3) -> list[tuple[int, str, str]]:
        runs = [subprocess.Popen([str(h.ROOT / "scripts" / script)], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(count)]
        results = []
        for run in runs:
            out, errors = run.communicate(timeout=300)
            results.append((run.returncode, out.strip(),
                            "\n".join(line for line in errors.splitlines() if line.startswith((script, "E:")))))
        return results


class UnreachablePackageSource(Scratch):
    def test_a_package_source_out_of_reach_stops_a_run_whose_folder_is_built(self):
        # README: "a package source out of reach stops the build rather than
        # letting it take an older version"; private_apt says the same.
        archive = self.root / "archive"
        h.publish(archive, "forky", h.curl_package(self.root / "pkg1", "8.22.0-1"))
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args) -> None:
                pass

        handler = functools.partial(Quiet, directory=str(archive))
        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        env = h.machine(self.root, f"deb [trusted=yes] http://127.0.0.1:{port}/ bookworm main\n")
        first = h.build_linux(env)
        self.assertEqual(first.returncode, 0, first.stderr)
        # Debian publishes 8.22.0-2, a security update; the mirror is then
        # out of reach when the maintainer runs the build again.
        h.publish(archive, "forky", h.curl_package(self.root / "pkg2", "8.22.0-2"))
        server.shutdown()
        server.server_close()
        again = h.build_linux(env)
        self.assertNotEqual(again.returncode, 0)
        self.assertEqual(again.stdout, "", "a folder was printed while the package lists could not be fetched")
        self.assertIn("the package lists of forky could not be fetched", again.stderr)
        # To run the program rather than release it, the folder built last
        # serves, and the script says that a newer revision may exist.
        cached = h.build_linux(env, extra=["--or-cached"])
        self.assertEqual((cached.returncode, cached.stdout), (0, first.stdout), cached.stderr)
        self.assertIn("whether Debian has published a newer revision is unknown", cached.stderr)


class RunsAtOnce(Scratch):
    def test_runs_at_once_resolve_the_key_of_the_version_served(self):
        h.publish(self.root / "archive", "forky", h.curl_package(self.root / "pkg1", "8.22.0-1"))
        env = h.machine(self.root)
        first = h.build_linux(env)
        self.assertEqual(first.returncode, 0, first.stderr)
        results = []
        for _ in range(4):
            results += self.runs_at_once("build-linux-deps", env)
        self.assertEqual(collections.Counter(out for _, out, _ in results),
                         {first.stdout.strip(): len(results)}, "\n".join(e for _, _, e in results))

    def test_a_new_revision_is_never_answered_with_the_folder_of_the_old_one(self):
        h.publish(self.root / "archive", "forky", h.curl_package(self.root / "pkg1", "8.22.0-1"))
        env = h.machine(self.root)
        for _ in range(3):
            self.runs_at_once("build-linux-deps", env)
        h.publish(self.root / "archive", "forky", h.curl_package(self.root / "pkg2", "8.22.0-2"))
        versions = collections.Counter()
        for _ in range(3):
            for status, out, errors in self.runs_at_once("build-linux-deps", env):
                versions[folder_version(out) if status == 0 else f"failed: {errors}"] += 1
        self.assertEqual(dict(versions), {"8.22.0-2": 9})

    def test_windows_first_builds_at_once_all_succeed_in_one_folder(self):
        h.windows_archive(self.root)
        env = h.machine(self.root, h.WINDOWS_MACHINE)
        tally = collections.Counter()
        for _ in range(3):
            shutil.rmtree(self.root / "cache", ignore_errors=True)
            # (The run that builds says that uriparser's .dsc is not served.)
            for status, out, errors in self.runs_at_once("build-windows-deps", env):
                tally[(status, out.rsplit("/", 1)[-1])] += 1
                if status:
                    print(errors)
        self.assertEqual(len(tally), 1, "\n\n".join(f"{n} x {key}" for key, n in tally.items()))
        ((status, _),) = tally
        self.assertEqual(status, 0)


class Epoch(Scratch):
    def test_a_source_package_with_an_epoch_is_built(self):
        h.publish(self.root / "archive", "forky", h.curl_package(self.root / "pkg", "1:8.22.0-1"))
        done = h.build_linux(h.machine(self.root))
        self.assertEqual(done.returncode, 0, done.stderr[-400:])

    def test_the_record_keeps_the_epoch(self):
        # As record_binary_package records a package whose source version
        # (dpkg-query ${source:Version}) has an epoch.
        h.publish(self.root / "archive", "forky", h.curl_package(self.root / "pkg", "1:8.22.0-1"))
        env = h.machine(self.root)
        (self.root / "work").mkdir()
        done = subprocess.run(
            ["bash", "-c", 'set -euo pipefail; . "$LIBRARY"; private_apt "$WORK/apt" forky;'
             ' record_source "$WORK" curl "binary package curl" forky "curl=1:8.22.0-1"'],
            env={**env, "LIBRARY": str(h.ROOT / "scripts/lib/debian-sources.bash"), "WORK": str(self.root / "work")},
            capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        recorded = (self.root / "work" / "built-from.tsv").read_text().split("\t")
        self.assertEqual(recorded[2], "1:8.22.0-1")


class Refusals(Scratch):
    """What the package source serves decides the build, or stops it."""

    def test_a_file_whose_checksum_is_not_the_index_s_stops_the_build(self):
        files = h.curl_package(self.root / "pkg", "8.22.0-1")
        served = {**files, "curl_8.22.0.orig.tar.gz": files["curl_8.22.0.orig.tar.gz"][:-1] + b"X"}
        h.publish(self.root / "archive", "forky", files, served)
        done = h.build_linux(h.machine(self.root))
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(done.stdout, "")
        self.assertIn("Hash Sum mismatch", done.stderr)

    def test_windows_stand_in_build_prints_only_its_folder_and_records_four_libraries(self):
        h.windows_archive(self.root)
        done = h.build_windows(h.machine(self.root, h.WINDOWS_MACHINE))
        self.assertEqual(done.returncode, 0, done.stderr[-800:])
        self.assertEqual(len(done.stdout.splitlines()), 1)
        rows = pathlib.Path(done.stdout.strip(), "share", "built-from.tsv").read_text().splitlines()
        self.assertEqual([row.split("\t")[:4] for row in rows], [
            ["curl", "curl", "8.22.0-1", "source package"],
            ["nghttp2", "nghttp2", "1.52.0-1+deb12u3", "source package"],
            ["uriparser", "uriparser", "0.9.8+dfsg-2", "upstream tarball"],
            ["zlib", "libz-mingw-w64", "1.2.13+dfsg-1", "binary package libz-mingw-w64-dev"]])


if __name__ == "__main__":
    unittest.main()
