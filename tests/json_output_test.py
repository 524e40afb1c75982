#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""kvtconvert --json read back as a script reads it: with Python's json, over files whose names
are hostile to every printed form (line breaks, escapes that a name may hold as text, characters
that show nothing or end a line, C1 controls, bytes that are not UTF-8). Every name must come
back exact, each once, from --check and from a conversion, and every object be one line.

Usage: json_output_test.py KVTCONVERT [EMULATOR...]"""

import hashlib
import json
import os
import subprocess
import sys
import tempfile

# The names of the messages' escape table, and those that print alike in other forms.
NAMES = [
    b"a.img",
    b"with space.img",
    b"new\nline.img",
    b"one\nkvtconvert: two.img",
    b"tab\t.img",
    b"carriage\rreturn.img",
    b"\x1b[2J.img",
    b"del\x7f.img",
    b"back\\slash.img",
    b"pair\\\\.img",
    b"gone\\n.img",
    b"a\\x41.img",
    b"ls\\u2028.img",
    b"ls\xe2\x80\xa8.img",
    b"ps\xe2\x80\xa9.img",
    b"zw\xe2\x80\x8b.img",
    b"bom\xef\xbb\xbf.img",
    b"nbsp\xc2\xa0.img",
    b"csi\xc2\x9b.img",
    b"rlo\xe2\x80\xaegmi.img",
    b"tag\xf3\xa0\x81\x81.img",
    b"raw\x9b.img",
    b"raw\xff\xfe.img",
    b"overlong\xc0\xaf.img",
    b"surrogate\xed\xa0\x80.img",
    b"caf\xc3\xa9.img",
    b"cafe\xcc\x81.img",
]


def name_of(entry):
    """The name an object gives, as bytes."""
    if "path_bytes" in entry:
        return bytes.fromhex(entry["path_bytes"])
    return entry["path"].encode("utf-8")


def run(command, folder):
    done = subprocess.run(command, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    text = done.stdout
    # One object a line, in ASCII: no reader's idea of a line end can split one.
    assert all(b < 0x80 for b in text), "a byte that is not ASCII in the output"
    lines = text.decode("ascii").split("\n")
    assert lines[-1] == "", "the output does not end a line"
    assert len(text.decode("ascii").splitlines()) == len(lines) - 1
    return done.returncode, [json.loads(line) for line in lines[:-1]]


def check(objects, outcome, count):
    *files, summary = objects
    assert set(summary) == {"summary"}, summary
    names = [name_of(entry) for entry in files]
    assert sorted(names) == sorted(NAMES), sorted(set(NAMES) ^ set(names))
    assert len(set(names)) == len(NAMES)
    for entry in files:
        assert entry["outcome"] == outcome, entry
    for key, value in count.items():
        assert summary["summary"][key] == value, summary


def main():
    command = sys.argv[2:] + [os.path.abspath(sys.argv[1])]
    sample = b"MHGO" + bytes(range(256)) * 2
    with tempfile.TemporaryDirectory() as folder:
        base = os.fsencode(folder)
        for name in NAMES:
            with open(os.path.join(base, name), "wb") as f:
                f.write(sample)
        args = list(NAMES)
        status, objects = run(command + ["--json", "--check", "--"] + args, folder)
        assert status == 1, status  # none holds its checksum yet
        check(objects, "checked", {"not_holding": len(NAMES)})
        for entry in objects[:-1]:
            assert (entry["kind"], entry["size"], entry["checksum"]) == ("img", len(sample), "no")
        status, objects = run(
            command + ["--json", "-q", "-j", "4", "--manifest=m.sha256", "--"] + args, folder)
        assert status == 0, status
        check(objects, "converted", {"converted": len(NAMES), "failed": 0})
        # A conversion says what it read and rewrote, and the SHA-256 before and after.
        before = hashlib.sha256(sample).hexdigest()
        for entry in objects[:-1]:
            with open(os.path.join(base, name_of(entry)), "rb") as f:
                after = hashlib.sha256(f.read()).hexdigest()
            assert (entry["kind"], entry["size"], entry["blocks"]) == ("img", len(sample), 1), entry
            assert (entry["sha256_before"], entry["sha256_after"]) == (before, after), entry
        status, objects = run(command + ["--json", "--check", "-r", "."], folder)
        assert status == 0, status
        # A walk gives each name behind the folder's.
        for entry in objects[:-1]:
            entry["path_bytes"] = name_of(entry)[2:].hex()
        check(objects, "checked", {"holding": len(NAMES)})
    print("ok: %d names, each back exact and once" % len(NAMES))


if __name__ == "__main__":
    main()
