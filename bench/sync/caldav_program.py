"""A CalDAV first sync of the desktop program beside the engine alone, on the same calendar in the same run:
see README.md ("CalDAV in the whole program"). Runs inside Xvfb and a session bus (caldav_program.sh).

    caldav_program.py PROGRAM ENGINE_BENCH APPOINTMENTS RUNS

Each run: a private Radicale over TLS (the test servers' CA) holding APPOINTMENTS appointments written as
`caldav_sync_bench` writes them, the program started with a new profile under WebKit's WebDriver showing its
calendar's week view, then the account added through the page's own command; from that command until every
appointment is stored and the program's processes have gone quiet, the CPU time of the program and of the
processes it started (WebKit's web and network processes) and the peak of their PSS, sampled every 0.2 s.
The engine's figure is `caldav_sync_bench`'s first pass (the sync engine's calendar step into a store), run
between the program's runs. Radicale's own CPU is left out of both."""

import configparser
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
APP = "quillpost-app://app/index.html"
CALL = """
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.quillpost.postMessage({cmd: arguments[0], args: arguments[1]})
  .then((reply) => done(reply), (error) => done({channelError: String(error)}));
"""

# Wraps the page's event entry to count each event and its payload's bytes (JSON) by name.
COUNT_EVENTS = """
const dispatch = window.__quillpostDispatch;
window.__qpEventCounts = {};
window.__quillpostDispatch = (name, payload) => {
  const seen = window.__qpEventCounts[name] || (window.__qpEventCounts[name] = {count: 0, bytes: 0});
  seen.count += 1;
  seen.bytes += JSON.stringify(payload ?? null).length;
  return dispatch(name, payload);
};
"""


def appointment(i):
    """The text `caldav_sync_bench` writes for appointment i (revision 0)."""
    day, hour, month = 1 + i % 28, 8 + i % 9, 1 + (i // 28) % 12
    start, end = f"2026{month:02d}{day:02d}T{hour:02d}0000Z", f"2026{month:02d}{day:02d}T{hour:02d}3000Z"
    text = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//Fill//EN\r\nBEGIN:VEVENT\r\nUID:bench-"
            f"{i}\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:{start}\r\nDTEND:{end}\r\nSEQUENCE:0\r\n"
            f"SUMMARY:Appointment {i}\r\nDESCRIPTION:Agenda for the meeting number {i}"
            ", with notes\\, links and a longer text that a real invitation carries along.\r\n"
            f"LOCATION:Room {i % 40}\r\nORGANIZER;CN=Alice:mailto:alice@example.test\r\n"
            "ATTENDEE;CN=Bob;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:bob@example.test\r\n"
            "ATTENDEE;CN=Carol;ROLE=OPT-PARTICIPANT;PARTSTAT=NEEDS-ACTION:mailto:carol@example.test\r\n")
    if i % 10 == 0:
        text += "RRULE:FREQ=WEEKLY;COUNT=10\r\n"
    return text + ("BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
                   "END:VEVENT\r\nEND:VCALENDAR\r\n")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, condition, timeout, interval=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(interval)
    raise SystemExit(f"timed out waiting for {what}")


class Radicale:
    def __init__(self, certs, count):
        self.dir = tempfile.mkdtemp(prefix="qp-caldav-program-")
        self.port = free_port()
        work = os.path.join(self.dir, "store", "collection-root", "alice", "work")
        os.makedirs(work)
        with open(os.path.join(work, ".Radicale.props"), "w") as f:
            f.write('{"tag":"VCALENDAR","D:displayname":"Work","C:supported-calendar-component-set":"VEVENT"}')
        for i in range(count):
            with open(os.path.join(work, f"bench-{i}.ics"), "w", newline="") as f:
                f.write(appointment(i))
        with open(os.path.join(self.dir, "users"), "w") as f:
            f.write("alice:secret\n")
        config = os.path.join(self.dir, "config")
        settings = configparser.ConfigParser()
        settings.read_dict({
            "server": {"hosts": f"127.0.0.1:{self.port}", "ssl": "True", "certificate": f"{certs}/server.pem",
                       "key": f"{certs}/server.key"},
            "auth": {"type": "htpasswd", "htpasswd_filename": f"{self.dir}/users", "htpasswd_encryption": "plain"},
            "storage": {"filesystem_folder": f"{self.dir}/store"}, "rights": {"type": "owner_only"},
            "logging": {"level": "warning"}})
        with open(config, "w") as f:
            settings.write(f)
        self.log = open(os.path.join(self.dir, "radicale.log"), "w")
        self.process = subprocess.Popen(["/usr/bin/radicale", "--config", config], stdout=self.log,
                                        stderr=subprocess.STDOUT)

        def answers():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                return False
        wait_for("Radicale", answers, 60)
        # Radicale reads and caches its items on the first listing: one untimed listing warms it.
        subprocess.run(["curl", "-s", "-o", "/dev/null", "--cacert", f"{certs}/ca.pem", "-u", "alice:secret",
                        "-X", "PROPFIND", "-H", "Depth: 1", f"https://localhost:{self.port}/alice/work/"], check=False)

    def url(self):
        return f"https://localhost:{self.port}/alice/"

    def stop(self):
        stop_process(self.process)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def stop_process(process):
    """Ends a process this script started, by its id: asked first, killed after 30 s."""
    process.terminate()
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def descendants(pid):
    found = [pid]
    index = 0
    while index < len(found):
        try:
            tasks = os.listdir(f"/proc/{found[index]}/task")
        except OSError:
            tasks = []
        for task in tasks:
            try:
                with open(f"/proc/{found[index]}/task/{task}/children") as f:
                    found.extend(int(c) for c in f.read().split() if int(c) not in found)
            except OSError:
                pass
        index += 1
    return found


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / CLOCK_TICKS


def rollup_kib(pid):
    """The PSS lines of a process's smaps_rollup (Pss, Pss_Anon, Pss_File, Pss_Shmem) in KiB; empty once it is
    gone."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            return {k.rstrip(":"): int(v) for k, v, *_ in (line.split() for line in f) if k.startswith("Pss")}
    except (OSError, ValueError):
        return {}


def pss_kib(pids):
    return sum(rollup_kib(pid).get("Pss", 0) for pid in pids)


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def memory_split(pids, top=8):
    """Where each process's PSS lies: anonymous memory, mapped files and shared memory (smaps_rollup), and the
    mappings that hold the most, by file or kind (smaps), in MB."""
    lines = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/smaps_rollup") as f:
                rollup = {k.rstrip(":"): int(v) for k, v, *_ in (line.split() for line in f) if k.startswith("Pss")}
            held = {}
            where = None
            with open(f"/proc/{pid}/smaps") as f:
                for line in f:
                    fields = line.split()
                    if "-" in fields[0] and len(fields) >= 5 and not fields[0].endswith(":"):
                        where = fields[5] if len(fields) > 5 else "[anonymous]"
                    elif fields[0] == "Pss:":
                        held[where] = held.get(where, 0) + int(fields[1])
        except OSError:
            continue
        biggest = sorted(held.items(), key=lambda item: -item[1])[:top]
        lines.append(f"{name} {pid}: PSS {rollup.get('Pss', 0) / 1024:.0f} (anonymous {rollup.get('Pss_Anon', 0) / 1024:.0f},"
                     f" files {rollup.get('Pss_File', 0) / 1024:.0f}, shared {rollup.get('Pss_Shmem', 0) / 1024:.0f}); "
                     + ", ".join(f"{os.path.basename(k)} {v / 1024:.1f}" for k, v in biggest))
    return "\n".join(lines)


def alone_kib(pids):
    """The PSS of these processes as if no other process mapped the pages they map (KiB), by process: their
    anonymous memory as the kernel counts it, and each page of a file or of shared memory divided among these
    processes alone (read from /proc/PID/pagemap, which gives the frames only to root; None without them).
    Other programs' processes that map the same libraries (another WebKit program, say) lower the kernel's
    PSS of these and not this figure."""
    frames_of = {}
    anonymous = {}
    for pid in pids:
        frames, anon = [], 0
        try:
            with open(f"/proc/{pid}/smaps") as smaps, open(f"/proc/{pid}/pagemap", "rb") as pagemap:
                mapping = None
                for line in smaps:
                    fields = line.split()
                    if "-" in fields[0] and not fields[0].endswith(":"):
                        start, end = (int(v, 16) for v in fields[0].split("-"))
                        path = fields[5] if len(fields) > 5 else ""
                        backed = int(fields[4]) != 0 or path.startswith(("/memfd:", "/dev/shm", "/SYSV"))
                        mapping = (start, end, backed)
                    elif fields[0] == "Pss:" and mapping and not mapping[2]:
                        anon += int(fields[1])
                    elif fields[0] == "Rss:" and mapping and mapping[2] and int(fields[1]) > 0:
                        start, end, _ = mapping
                        pagemap.seek(start // 4096 * 8)
                        data = pagemap.read((end - start) // 4096 * 8)
                        for i in range(0, len(data), 8):
                            entry = int.from_bytes(data[i:i + 8], "little")
                            if entry >> 63 and entry & ((1 << 55) - 1):
                                frames.append(entry & ((1 << 55) - 1))
        except (OSError, ValueError):
            continue
        frames_of[pid], anonymous[pid] = frames, anon
    if frames_of and not any(frames_of.values()):
        return None
    counts = {}
    for frames in frames_of.values():
        for frame in set(frames):
            counts[frame] = counts.get(frame, 0) + 1
    return {pid: anonymous[pid] + sum(4 / counts[f] for f in set(frames)) for pid, frames in frames_of.items()}


def main_thread_switches(pid):
    total = 0
    with open(f"/proc/{pid}/task/{pid}/status") as status:
        for line in status:
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                total += int(line.split()[1])
    return total


def idle_figures(pid, settle, span, trace=None):
    """Main-thread context switches per second and CPU of the program's processes (% of a core) over `span`
    seconds after `settle` seconds without anything asked of the program. With `trace` (a file name), the
    main thread's system calls over the span go there (strace -tt -k: with their stacks), to see what woke it."""
    time.sleep(settle)
    pids = descendants(pid)
    tracer = None
    if trace:
        tracer = subprocess.Popen(["strace", "-tt", "-k", "-p", str(pid), "-o", trace,
                                   "-e", "trace=poll,ppoll,write,writev,sendmsg,recvmsg,read,futex"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
    wakes, cpu, start = main_thread_switches(pid), cpu_seconds(pids), time.monotonic()
    time.sleep(span)
    elapsed = time.monotonic() - start
    if tracer:
        tracer.send_signal(signal.SIGINT)
        tracer.wait()
    return ((main_thread_switches(pid) - wakes) / elapsed, 100 * (cpu_seconds(pids) - cpu) / elapsed,
            pss_kib(pids) / 1024)


def program_pid(driver_pid, program):
    name = os.path.basename(program)[:15]
    for pid in descendants(driver_pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == name:
                    return pid
        except OSError:
            pass
    return None


def stored_events(home):
    path = os.path.join(home, "data", "org.quillpost.Quillpost", "profile-default", "quillpost.db")
    try:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=1)
        try:
            return db.execute("SELECT count(*) FROM events").fetchone()[0]
        finally:
            db.close()
    except sqlite3.Error:
        return 0


def program_run(program, certs, count):
    radicale = Radicale(certs, count)
    home = tempfile.mkdtemp(prefix="qp-caldav-home-")
    driver = None
    saved = dict(os.environ)
    os.environ.update({"HOME": home, "XDG_CONFIG_HOME": f"{home}/config", "XDG_DATA_HOME": f"{home}/data",
                       "XDG_CACHE_HOME": f"{home}/cache", "LANGUAGE": "en", "LANG": "C.UTF-8",
                       "SSL_CERT_FILE": f"{certs}/ca.pem"})
    try:
        options = Options()
        options.binary_location = program
        options.add_argument("--automation")
        options.set_capability("browserName", "quillpost")
        driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", port=free_port(), options=options,
                                     service_log_path=os.path.join(home, "driver.log"))
    except BaseException:
        try:
            with open(os.path.join(home, "driver.log")) as log:
                sys.stderr.write(log.read()[-4000:])
        except OSError:
            pass
        radicale.stop()
        shutil.rmtree(home, ignore_errors=True)
        raise
    finally:
        os.environ.clear()
        os.environ.update(saved)
    try:
        driver.set_script_timeout(600)
        wait_for("the page", lambda: driver.execute_async_script(CALL, "ai.choice", {"choice": "never"}).get("ok"), 120)
        pid = program_pid(driver.service.process.pid, program)
        # The calendar's week view is shown, as a user who waits for the appointments to come sees it.
        wait_for("the calendar", lambda: driver.execute_script(
            "const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Calendar'"
            " || e.getAttribute('aria-label') === 'Calendar'); if (b) b.click(); return !!b;"), 60)
        wait_for("the week view", lambda: driver.execute_script(
            "const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Week');"
            " if (b) b.click(); return !!b;"), 60)
        # QP_CALDAV_IDLE=SETTLE,SPAN: the program at rest, with no account here and with the account after
        # its first sync (between its passes), measured as bench/idle measures it.
        idle = [float(v) for v in os.environ.get("QP_CALDAV_IDLE", "").split(",") if v]
        figures = {}
        # QP_CALDAV_SPLIT=SETTLE: where the PSS of each process lies with no account, SETTLE seconds after the
        # calendar is shown (to stderr).
        if os.environ.get("QP_CALDAV_SPLIT"):
            time.sleep(float(os.environ["QP_CALDAV_SPLIT"]))
            print(f"with no account (PSS MB):\n{memory_split(descendants(pid))}", file=sys.stderr, flush=True)
        if idle:
            figures["idle_none"] = idle_figures(pid, *idle)
        time.sleep(3)
        pids = descendants(pid)
        # QP_CALDAV_PERF=FILE: a profile of the program's processes over the sync (perf record).
        perf = None
        if os.environ.get("QP_CALDAV_PERF"):
            perf = subprocess.Popen(["perf", "record", "-F", "299", "--call-graph", "dwarf,16384", "-o", os.environ["QP_CALDAV_PERF"],
                                     "-p", ",".join(str(p) for p in pids)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
        # QP_CALDAV_EVENTS=1: counts the events the program sends the page over the sync, by name, and
        # the bytes of their payloads (to stderr).
        count_events = bool(os.environ.get("QP_CALDAV_EVENTS"))
        if count_events:
            driver.execute_script(COUNT_EVENTS)
        cpu_before, start = cpu_seconds(pids), time.monotonic()
        settings = {"kind": "CalDav", "email": "alice@example.test", "display_name": "Alice Calendar",
                    "colour": "#3366cc", "sync_window": "All", "endpoints": {"caldav_url": radicale.url()}}
        reply = driver.execute_async_script(CALL, "accounts.add", {
            "settings": settings, "credentials": {"Password": {"username": "alice", "password": "secret"}}})
        if not reply.get("ok"):
            raise SystemExit(f"accounts.add: {reply}")
        peak = 0
        peak_split = None
        # Each process's own peak over the sync, PSS and its anonymous part (KiB), by name: the processes'
        # peaks need not fall on the same sample as the sum's.
        own_peaks = {}
        stored_at = None
        quiet_since, last_cpu = None, cpu_before
        deadline = time.monotonic() + 900
        while time.monotonic() < deadline:
            pids = descendants(pid)
            rollups = {p: rollup_kib(p) for p in pids}
            sample = sum(r.get("Pss", 0) for r in rollups.values())
            for p, r in rollups.items():
                name = process_name(p)
                if name and r:
                    held = own_peaks.setdefault(name, [0, 0])
                    held[0], held[1] = max(held[0], r.get("Pss", 0)), max(held[1], r.get("Pss_Anon", 0))
            if sample > peak:
                peak = sample
                figures["peak_at"] = time.monotonic() - start
                # Which process holds what at the peak: its PSS, and of it anonymous memory, mapped files
                # and shared memory.
                shares = []
                for p, r in rollups.items():
                    name = process_name(p)
                    if name and r:
                        shares.append(f"{name} {r.get('Pss', 0) // 1024} (anonymous {r.get('Pss_Anon', 0) // 1024}, "
                                      f"files {r.get('Pss_File', 0) // 1024}, shared {r.get('Pss_Shmem', 0) // 1024})")
                figures["peak_by_process"] = ", ".join(shares)
                # With QP_CALDAV_SPLIT, also the mappings that hold the most, read again only when the peak
                # has grown by 2 MB since (a whole smaps is slow to read).
                if os.environ.get("QP_CALDAV_SPLIT") and (peak_split is None or sample > peak_split[0] + 2048):
                    alone = alone_kib(pids)
                    peak_split = (sample, memory_split(pids), alone)
            now = time.monotonic()
            if stored_at is None and stored_events(home) >= count:
                stored_at = now
            cpu = cpu_seconds(pids)
            # Quiet: under 2% of a core over a whole second, once everything is stored.
            if stored_at is not None:
                if cpu - last_cpu < 0.02 * 0.2:
                    quiet_since = quiet_since or now
                    if now - quiet_since >= 1.0:
                        break
                else:
                    quiet_since = None
            last_cpu = cpu
            time.sleep(0.2)
        else:
            raise SystemExit("the program did not finish its first sync")
        cpu = cpu_seconds(descendants(pid)) - cpu_before
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        figures.update({"cpu": cpu, "stored": stored_at - start, "peak": peak})
        figures["peak_by_process"] += f" ({figures['peak_at']:.1f} s after the account was added)"
        figures["own_peaks"] = ", ".join(f"{name} {pss // 1024} (anonymous {anon // 1024})"
                                         for name, (pss, anon) in own_peaks.items())
        if count_events:
            print(f"events sent to the page: {driver.execute_script('return window.__qpEventCounts;')}", file=sys.stderr,
                  flush=True)
        if peak_split:
            print(f"near the peak ({peak_split[0] / 1024:.0f} MB; PSS MB):\n{peak_split[1]}", file=sys.stderr, flush=True)
            if peak_split[2]:
                alone = peak_split[2]
                print(f"  the same sample as if these processes were alone: {sum(alone.values()) / 1024:.0f} MB ("
                      + ", ".join(f"{process_name(p)} {v / 1024:.0f}" for p, v in alone.items()) + ")",
                      file=sys.stderr, flush=True)
        if idle:
            figures["idle_account"] = idle_figures(pid, *idle, trace=os.environ.get("QP_CALDAV_IDLE_TRACE"))
        return figures
    finally:
        try:
            driver.quit()
        except Exception:  # noqa: BLE001 - a driver that already lost the program
            pass
        radicale.stop()
        shutil.rmtree(home, ignore_errors=True)


def engine_run(bench, count):
    out = subprocess.run([bench, str(count)], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if cells[0] == "first":
            # pass, provider s, peer s, ratio, provider + store s, ratio, provider CPU s, provider + store CPU s
            return {"wall": float(cells[4]), "cpu": float(cells[7])}
    raise SystemExit(f"no first pass in the engine's output:\n{out}")


def main():
    program, bench = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    count, runs = int(sys.argv[3]), int(sys.argv[4])
    certs_state = tempfile.mkdtemp(prefix="qp-caldav-certs-")
    try:
        subprocess.run([os.path.join(ROOT, "tests", "servers", "mailservers.sh"), "certs", certs_state],
                       check=True, stdout=subprocess.DEVNULL)
        certs = os.path.join(certs_state, "certs")
        print(f"CalDAV first sync of {count} appointments: the program (its processes) against the engine alone\n")
        print("| run | program CPU s | engine CPU s | ratio | program stored all s | engine s | program peak PSS MB |")
        print("|---|---|---|---|---|---|---|")
        idle = []
        for run in range(runs):
            # QP_CALDAV_ENGINE=no leaves the engine out (while profiling the program).
            engine = engine_run(bench, count) if os.environ.get("QP_CALDAV_ENGINE") != "no" else {"cpu": float("nan"), "wall": float("nan")}
            whole = program_run(program, certs, count)
            print(f"| {run + 1} | {whole['cpu']:.2f} | {engine['cpu']:.2f} | {whole['cpu'] / engine['cpu']:.2f} | "
                  f"{whole['stored']:.2f} | {engine['wall']:.2f} | {whole['peak'] / 1024:.0f} |", flush=True)
            print(f"  at the peak (PSS MB): {whole.get('peak_by_process', '')}", file=sys.stderr, flush=True)
            print(f"  each process's own peak (PSS MB): {whole.get('own_peaks', '')}", file=sys.stderr, flush=True)
            if "idle_none" in whole:
                idle.append((run + 1, whole["idle_none"], whole["idle_account"]))
        if idle:
            print("\nAt rest: main thread switches/s and CPU % of a core, with no account and with the account after"
                  " its first sync, and the PSS of its processes then\n\n| run | no account switches/s | CPU % | PSS MB "
                  "| one CalDAV account switches/s | CPU % | PSS MB |\n|---|---|---|---|---|---|---|")
            for run, none, account in idle:
                print(f"| {run} | {none[0]:.1f} | {none[1]:.2f} | {none[2]:.0f} | {account[0]:.1f} | {account[1]:.2f} "
                      f"| {account[2]:.0f} |")
    finally:
        shutil.rmtree(certs_state, ignore_errors=True)


if __name__ == "__main__":
    main()
