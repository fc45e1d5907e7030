"""Start-up failures of the real program: exit code 101 and a fatal message that says what failed."""

import shutil
import subprocess

import pytest

from harness import zavri_bin

# Where WebKit starts its helper programs from, as the build finds it.
WEBKIT_HELPERS = subprocess.run(["pkg-config", "--variable=libdir", "webkit2gtk-4.1"], capture_output=True,
                                text=True).stdout.strip() + "/webkit2gtk-4.1"


def test_fatal_messages_name_the_path_that_failed(desktop, launch):
    data_dir = desktop.data_dir
    # The per-user data folder is a file.
    data_dir.write_text("not a folder")
    prog = launch()
    assert prog.wait(30) == 101
    assert f"error while running application: {data_dir}: Not a directory (os error 20)" in prog.stderr()
    # The cookie file is a folder.
    data_dir.unlink()
    (data_dir / ".cookies").mkdir(parents=True)
    prog = launch(name="cookies")
    assert prog.wait(30) == 101
    assert (f"error while running application: {data_dir}/.cookies: Is a directory (os error 21)"
            in prog.stderr())


def test_missing_web_helpers_end_the_start_with_101(desktop, launch, tmp_path):
    """The web view's helper programs hidden behind an empty folder, in a mount namespace of the
    program's own."""
    if not shutil.which("unshare") or subprocess.run(
            ["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace available")
    empty = tmp_path / "empty"
    empty.mkdir()
    script = f'mount --bind "{empty}" "{WEBKIT_HELPERS}" && exec "{zavri_bin()}"'
    prog = launch("-m", "sh", "-c", script, binary=shutil.which("unshare"))
    assert prog.wait(30) == 101, prog.stderr()
    assert (f"Failed to setup app: the web view's helper program {WEBKIT_HELPERS}/WebKitWebProcess is missing"
            in prog.stderr())
    assert not desktop.main_windows()
