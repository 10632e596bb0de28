"""Configuration files that cannot be read or decoded end the start-up with one fatal record."""
import re
import subprocess

import pytest

from conftest import HEADER, binary


def start(path, cwd=None):
    return subprocess.run([binary(), "-f", str(path)], capture_output=True, timeout=10, cwd=cwd)


def fatal_message(result):
    """The message part of the fatal record that follows "Starting" (lines after its first
    one have no header of their own)."""
    assert result.returncode == 1
    assert result.stdout == b""
    text = result.stderr.decode()
    starting = re.match(HEADER + "Starting\n", text)
    assert starting, text
    rest = text[starting.end():]
    assert re.match(HEADER, rest), text
    return rest[20:]


@pytest.mark.parametrize("content,message", [
    ("web:\n  tables: web_up\n  hosts: [192.0.2.10]\n  check:\n    port: eighty\n",
     "yaml: unmarshal errors:\n"
     "  line 2: cannot unmarshal !!str `web_up` into []string\n"
     "  line 5: cannot unmarshal !!str `eighty` into int\n"),
    ("web:\n  hosts: [a]\n  check:\n\tport: 80\n",
     "yaml: line 4: found character that cannot start any token\n"),
    ("web: {hosts: x}\nother: {<<: 5}\n",
     "yaml: map merge requires map or sequence of maps as the value\n"),
    # a group after a byte order mark is refused with its line, not dropped without a word
    ("~:\n\ufeffweb:\n  tables: [t]\n  hosts: [192.0.2.10]\n  check: {type: tcp, port: 22}\n",
     "yaml: line 2: found a byte order mark at the start of a line\n"),
])
def test_decode_failure_is_one_fatal_record(tmp_path, content, message):
    path = tmp_path / "conf.yaml"
    path.write_bytes(content.encode())
    assert fatal_message(start(path)) == "Configuration read error #" + message


def test_unreadable_files_are_open_errors_ending_in_a_blank(tmp_path):
    missing = tmp_path / "missing.yaml"
    assert fatal_message(start(missing)) == \
        f"Configuration open error #open {missing}: no such file or directory \n"
    assert fatal_message(start(tmp_path)) == f"Configuration open error #read {tmp_path}: is a directory \n"
