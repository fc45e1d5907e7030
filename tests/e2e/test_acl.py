"""The permission check as the real page meets it: refused and unknown operations, and the program's
own commands, which the permission table does not govern."""

import pytest

from harness import CommandError

REFUSED = [
    ("plugin:fs|read_file", {"path": "/etc/hostname"},
     "Command plugin:fs|read_file not allowed by ACL"),
    ("plugin:global-shortcut|register", {"shortcuts": ["CmdOrCtrl+K"]},
     "Command plugin:global-shortcut|register not allowed by ACL"),
    ("plugin:nosuch|x", {}, "plugin nosuch not found"),
]


def test_page_calls_outside_the_table_fail_with_their_message(zavri):
    s = zavri.session
    s.find(".hint")
    for cmd, args, message in REFUSED:
        with pytest.raises(CommandError) as failed:
            s.invoke(cmd, args)
        assert str(failed.value) == message, cmd


def test_own_command_read_text_file_works_from_the_page(zavri, desktop):
    note = desktop.home / "note.txt"
    note.write_text("first line\nnaïve 你好\n", encoding="utf-8")
    s = zavri.session
    s.find(".hint")
    assert s.invoke("read_text_file", {"path": str(note)}) == "first line\nnaïve 你好\n"
