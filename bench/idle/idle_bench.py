#!/usr/bin/env python3
"""Idle wake-ups of the desktop program: see README.md. Runs inside Xvfb and a session bus (run.sh)."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def switches(pid: int, tid: int) -> int:
    """Voluntary and involuntary context switches of one thread: each wake-up of a thread that sleeps in
    poll is one of each pair of them."""
    total = 0
    with open(f"/proc/{pid}/task/{tid}/status", encoding="utf-8") as status:
        for line in status:
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                total += int(line.split()[1])
    return total


def descendants(pid: int) -> list[int]:
    found = [pid]
    for index in range(len(found) + 1000):
        if index >= len(found):
            break
        try:
            with open(f"/proc/{found[index]}/task/{found[index]}/children", encoding="utf-8") as children:
                found.extend(int(child) for child in children.read().split())
        except OSError:
            pass
    return found


def cpu_seconds(pids: list[int]) -> float:
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / CLOCK_TICKS


def measure(command: list[str], env: dict, settle: float, span: float) -> tuple[float, float]:
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(settle)
        if proc.poll() is not None:
            raise SystemExit(f"{command[0]} ended during its start ({proc.returncode})")
        pids = descendants(proc.pid)
        wakes_before, cpu_before, start = switches(proc.pid, proc.pid), cpu_seconds(pids), time.monotonic()
        time.sleep(span)
        elapsed = time.monotonic() - start
        wakes = switches(proc.pid, proc.pid) - wakes_before
        cpu = cpu_seconds(pids) - cpu_before
        return wakes / elapsed, 100 * cpu / elapsed
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main() -> int:
    programs = sys.argv[1:-1]
    runs = int(sys.argv[-1])
    settle = float(os.environ.get("QP_IDLE_SETTLE", "15"))
    span = float(os.environ.get("QP_IDLE_SPAN", "20"))
    peer = shutil.which("thunderbird")
    print(f"Idle after {settle:.0f} s, measured over {span:.0f} s: context switches of the main thread per "
          "second and CPU of the program's processes (% of a core)\n")
    print("| program | run | main thread switches/s | CPU % |\n|---|---|---|---|")
    for run in range(runs):
        sides = [(program, [program]) for program in programs]
        if peer:
            sides.append(("thunderbird", [peer, "--profile"]))
        for name, command in sides:
            with tempfile.TemporaryDirectory(prefix="qp-idle-") as home:
                env = dict(os.environ)
                env.update({"HOME": home, "XDG_CONFIG_HOME": f"{home}/config", "XDG_DATA_HOME": f"{home}/data",
                            "XDG_CACHE_HOME": f"{home}/cache"})
                if name == "thunderbird":
                    os.makedirs(f"{home}/tb")
                    command = command + [f"{home}/tb"]
                wakes, cpu = measure(command, env, settle, span)
                print(f"| {name} | {run + 1} | {wakes:.1f} | {cpu:.2f} |", flush=True)
    if not peer:
        print("\nThunderbird is not installed: no peer figures.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
