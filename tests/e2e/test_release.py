"""The Windows release archive's program, taken out of the archive, under
Wine: a small list end to end, and the archive's nightly.cmd and
settings.example.cmd run as Task Scheduler runs them.

These cases run only for the archive (tests/CMakeLists.txt, label release),
with the unpacked program and nightly.cmd beside it:

    run.py --wine --program UNPACKED/downloader.exe --tool .../fake_crane.exe \
        --silent-tool .../silent_tool.exe --powershell .../powershell_stand_in.exe \
        --eventcreate .../eventcreate_stand_in.exe --unended-tool .../unended_tool.exe test_release
"""

from https_server import always
from test_copying import command, console, list_of
from test_windows import UnderWine

# The cases of nightly.cmd's statuses and settings, here for the archive's
# copy of it (the other cases of test_nightly run for the source's).
from test_nightly import Settings, StatusesAndLogs  # noqa: F401

IMAGES = [b"team/app:1.2", b"team/broken:1", b"alpine"]


class ReleasedProgram(UnderWine):
    def test_a_small_list_is_copied_and_the_failed_copy_reported(self):
        with self.serve(always(list_of(IMAGES))):
            run, starts = self.run_with_fake_tool({b"team/broken:1": "1"})
        out, err, _ = console([(b"team/app:1.2", "0", None),
                               (b"team/broken:1", "1", b"exit status 1"),
                               (b"alpine", "0", None)])
        self.assertRun(run, out, err, 0)
        self.assertEqual([start.args for start in starts], [command(image) for image in IMAGES])
