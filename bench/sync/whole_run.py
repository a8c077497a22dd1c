#!/usr/bin/env python3
"""One whole program run, timed from its start to its end: wall, user and system seconds and peak memory.

    whole_run.py OUTPUT COMMAND [ARGUMENT...]

The program runs with its standard output and error in OUTPUT; its figures go to OUTPUT.time as one line
"wall user system peak_kb", wall to the microsecond. The clock starts right before the program is started
and stops when it has been reaped, so the figures hold the program's own start and end and nothing of
the script that runs it: a shell and GNU time in between took some milliseconds of their own, which were
in both sides of a comparison of programs that themselves run for a few tens of milliseconds. The exit
status is the program's.
"""
import os
import shutil
import sys
import time


def main() -> int:
    if len(sys.argv) < 3:
        print("usage: whole_run.py OUTPUT COMMAND [ARGUMENT...]", file=sys.stderr)
        return 2
    output, command = sys.argv[1], sys.argv[2:]
    program = shutil.which(command[0])
    if program is None:
        print(f"whole_run.py: {command[0]}: command not found", file=sys.stderr)
        return 127
    fd = os.open(output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    actions = [(os.POSIX_SPAWN_DUP2, fd, 1), (os.POSIX_SPAWN_DUP2, fd, 2), (os.POSIX_SPAWN_CLOSE, fd)]
    start = time.perf_counter()
    pid = os.posix_spawn(program, command, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    os.close(fd)
    with open(output + ".time", "w", encoding="utf-8") as out:
        # ru_maxrss is in kilobytes on Linux, as GNU time's %M gives it.
        out.write(f"{wall:.6f} {usage.ru_utime:.2f} {usage.ru_stime:.2f} {usage.ru_maxrss}\n")
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
