"""Watcher of a pytest session (started by conftest.py): reads the id of the running test, one line
per test start (an empty line at its end), from standard input until the session's process ends.
If that happens during a test, prints the test's id and what the process had written during it,
read from pytest's capture files (the descriptors given as arguments: standard output, then error)."""

import os
import sys

DONE = "-- the session ended --"

running = ""
for line in sys.stdin:
    running = line.rstrip("\n")
    if running == DONE:
        sys.exit(0)
if running:
    parts = [f"\n==== {running} ended the process ====\n"]
    for name, fd in zip(("stdout", "stderr"), (int(a) for a in sys.argv[1:])):
        text = os.pread(fd, os.fstat(fd).st_size, 0).decode(errors="replace").rstrip()
        if text:
            parts.append(f"---- captured {name} ----\n{text}\n")
    sys.stderr.write("".join(parts))
