"""Start-up figures of quillpost beside a bare WebKitGTK window showing the same page (and Thunderbird, where installed); run through bench/startup/run.sh (inside Xvfb)."""

import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

PROGRAM = os.path.abspath(sys.argv[1])
RUNS = int(sys.argv[2])
# QP_STARTUP_MESSAGES sets the store's size: 100,000 by default, 6046 for a mailbox of the size of the
# issue's real one.
MESSAGES = int(os.environ.get("QP_STARTUP_MESSAGES", "100000"))
WAIT = 300
# The CPU time of the program and its web processes is read this long after its start.
CPU_WINDOW_MS = 10_000
TICKS = os.sysconf("SC_CLK_TCK")


def now_ms():
    return time.time() * 1000.0


def drop_caches():
    # Opt-in: dropping the page cache slows everything else on the machine for a while.
    if os.environ.get("QP_BENCH_DROP_CACHES") != "1":
        return False
    try:
        subprocess.run(["sync"], check=False)
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def window_titles():
    return subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout


# A line of xwininfo's tree: the window's id, its title and class, and its size.
TREE_LINE = re.compile(r'^\s*(0x[0-9a-f]+) (.*)\s+(\d+)x(\d+)[+-]\d+[+-]\d+\s')
# Smaller windows are not a main window: toolkits keep an unmapped 10 x 10 leader window with the program's
# title (and GTK a 1 x 1 one), which exists long before anything is shown.
MAIN_WINDOW_MIN = 200


def viewable(window_id):
    info = subprocess.run(["xwininfo", "-id", window_id], capture_output=True, text=True).stdout
    return "Map State: IsViewable" in info


def visible_main_window(pattern):
    """The id of a viewable window whose tree line matches `pattern` and which is at least MAIN_WINDOW_MIN
    pixels wide and high, or None."""
    for line in window_titles().splitlines():
        m = TREE_LINE.match(line)
        if not m or not pattern.search(line):
            continue
        if int(m.group(3)) >= MAIN_WINDOW_MIN and int(m.group(4)) >= MAIN_WINDOW_MIN and viewable(m.group(1)):
            return m.group(1)
    return None


def wait_for_window(pattern, proc, deadline):
    """The moment the program's main window (titled as `pattern`, a pattern on xwininfo's tree lines) is first
    visible: mapped and viewable, of a main window's size."""
    regex = re.compile(pattern)
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"program ended early with {proc.returncode}")
        if visible_main_window(regex):
            return now_ms()
        time.sleep(0.02)
    raise RuntimeError("no window")


def process_tree(pid):
    pids = [pid]
    i = 0
    while i < len(pids):
        # Children are listed per thread that started them.
        try:
            tasks = os.listdir(f"/proc/{pids[i]}/task")
        except OSError:
            tasks = []
        for task in tasks:
            try:
                with open(f"/proc/{pids[i]}/task/{task}/children") as f:
                    pids.extend(int(p) for p in f.read().split() if int(p) not in pids)
            except OSError:
                pass
        i += 1
    return pids


def memory_kib(pid):
    pss = rss = 0
    own_rss = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith("Rss:"):
                        value = int(line.split()[1])
                        rss += value
                        if p == pid:
                            own_rss = value
        except OSError:
            pass
    return own_rss, rss, pss


def cpu_seconds(pid):
    # User and system time of the process tree (the children still running; /proc/PID/stat fields 14, 15).
    ticks = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return ticks / TICKS


def cpu_at_window(pid, start):
    wait = (start + CPU_WINDOW_MS - now_ms()) / 1000.0
    if wait > 0:
        time.sleep(wait)
    return cpu_seconds(pid)


def stop(proc):
    # Only the process this script started, by its id.
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# ---------------------------------------------------------------- quillpost

def quillpost_env(home):
    env = dict(os.environ)
    env.update({"HOME": home, "XDG_CONFIG_HOME": f"{home}/config", "XDG_DATA_HOME": f"{home}/data",
                "XDG_CACHE_HOME": f"{home}/cache", "QUILLPOST_STARTUP_TRACE": "1"})
    return env


def run_quillpost(home, log_path):
    log = open(log_path, "w")
    start = now_ms()
    proc = subprocess.Popen([PROGRAM], env=quillpost_env(home), stderr=log, stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + WAIT
    mapped = wait_for_window(r'"Quillpost": \(', proc, deadline)
    painted = None
    while time.monotonic() < deadline and painted is None:
        with open(log_path) as f:
            for line in f:
                if line.startswith("quillpost-trace main-window-painted"):
                    painted = float(line.split()[2])
        if proc.poll() is not None:
            raise RuntimeError(f"quillpost ended early with {proc.returncode}")
        time.sleep(0.02)
    time.sleep(5)
    memory = memory_kib(proc.pid)
    cpu = cpu_at_window(proc.pid, start)
    return proc, log, start, mapped, painted, memory, cpu


def seed_messages():
    """The messages both programs start with: one a minute up to now, from 500 senders, a third of them read."""
    base = int(time.time()) - MESSAGES * 60
    for i in range(MESSAGES):
        yield {"message_id": f"<bench-{i}@example.org>", "received_at": base + i * 60,
               "name": f"Sender {i % 500}", "email": f"sender{i % 500}@example.org",
               "subject": f"Message number {i} about the quarterly report", "snippet": f"Snippet of message {i}",
               "seen": i % 3 == 0}


def seed_quillpost(home):
    # A first start creates and migrates the store (and the Local Folders account with its folders).
    proc, log, *_ = run_quillpost(home, os.path.join(home, "seed.log"))
    stop(proc)
    log.close()
    db = sqlite3.connect(os.path.join(home, "data", "org.quillpost.Quillpost", "profile-default", "quillpost.db"))
    account, folder = db.execute(
        "SELECT account_id, id FROM folders ORDER BY (role='inbox') DESC, id LIMIT 1").fetchone()
    rows = ((account, folder, m["message_id"], m["received_at"],
             json.dumps([{"name": m["name"], "email": m["email"]}], separators=(",", ":")),
             m["subject"], m["snippet"], m["seen"])
            for m in seed_messages())
    with db:
        db.executemany(
            "INSERT INTO messages(account_id, folder_id, message_id, received_at, from_json, subject, snippet, seen)"
            " VALUES (?,?,?,?,?,?,?,?)", rows)
        db.execute("UPDATE folders SET total_count=(SELECT count(*) FROM messages WHERE folder_id=folders.id),"
                   " unread_count=(SELECT count(*) FROM messages WHERE folder_id=folders.id AND seen=0)")
    count = db.execute("SELECT count(*) FROM messages").fetchone()[0]
    db.close()
    return count


# ---------------------------------------------------------------- WebKitGTK's own window

# The floor under any GTK + WebKitGTK program: WebKitGTK's sample browser (shipped in the same library
# package the program runs on) opening the program's built interface page from disk, under the same Xvfb.
# What the program adds on top of it is its store, its back end and its own start-up work.
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web", "dist", "index.html")


def run_windowed(command, home, window):
    """Starts a program with HOME set to `home`; its start, the moment a window titled as `window` (a pattern
    on xwininfo's lines) is mapped, its memory 5 s later and its CPU in the first seconds."""
    env = dict(os.environ)
    env.update({"HOME": home})
    start = now_ms()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mapped = wait_for_window(window, proc, time.monotonic() + WAIT)
    time.sleep(5)
    memory = memory_kib(proc.pid)
    cpu = cpu_at_window(proc.pid, start)
    return proc, start, mapped, memory, cpu


def run_webkit_floor(home):
    # MiniBrowser titles its window with the page's title once the page has loaded.
    return run_windowed([MINIBROWSER, "file://" + os.path.abspath(PAGE)], home, r'"[^"]*Quillpost[^"]*": \(')


# ---------------------------------------------------------------- Thunderbird, the peer

# Measured when it is installed (`thunderbird` on PATH; QP_STARTUP_PEER names another program of the same
# command line), with a profile of its own whose one account is its Local Folders, holding the same messages
# as the mbox of its Inbox. A first start opens that Inbox, reads it into its summary file (Inbox.msf) and
# lets the global index take it; it is quit once both files have stopped growing, and the runs after it are
# the ones measured, as for quillpost. It has no trace of its own, so its time is that of its main window
# becoming visible.
PEER = os.environ.get("QP_STARTUP_PEER") or shutil.which("thunderbird")
PEER_WINDOW = r'"[^"]*Thunderbird[^"]*": \('
# The longest wait for the first start's summary and index; it ends once they stand still this long.
PEER_SEED_SECONDS = float(os.environ.get("QP_STARTUP_PEER_SEED", "300"))
PEER_SETTLED_SECONDS = 5
# The folder every start opens: the Inbox of the Local Folders account below.
PEER_INBOX = "mailbox://nobody@Local%20Folders/Inbox"


def peer_prefs(profile):
    """The profile's account: Local Folders (a server of type none in Mail/Local Folders) as its one account
    and the local folders' server. No start page (it is fetched from the network), no question about the
    default mail program and no account set-up offered, so that each start shows the Inbox as a returning
    user's does; the global index on, as it is by default."""
    folders = os.path.join(profile, "Mail", "Local Folders")
    prefs = {
        "mail.accountmanager.accounts": "account1",
        "mail.accountmanager.localfoldersserver": "server1",
        "mail.account.account1.server": "server1",
        "mail.server.server1.type": "none",
        "mail.server.server1.hostname": "Local Folders",
        "mail.server.server1.name": "Local Folders",
        "mail.server.server1.userName": "nobody",
        "mail.server.server1.directory": folders,
        "mail.server.server1.directory-rel": "[ProfD]Mail/Local Folders",
        "mailnews.database.global.indexer.enabled": True,
        "mailnews.start_page.enabled": False,
        "mail.shell.checkDefaultClient": False,
        "mail.provider.suppress_dialog_on_startup": True,
        "datareporting.policy.dataSubmissionEnabled": False,
        "app.update.auto": False,
    }
    return "".join(f"user_pref({json.dumps(k)}, {json.dumps(v)});\n" for k, v in prefs.items())


def write_peer_profile(profile):
    folders = os.path.join(profile, "Mail", "Local Folders")
    os.makedirs(folders)
    with open(os.path.join(profile, "user.js"), "w") as f:
        f.write(peer_prefs(profile))
    with open(os.path.join(folders, "Inbox"), "w", newline="\n") as mbox:
        for m in seed_messages():
            date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(m["received_at"]))
            mbox.write(f"From {m['email']} {time.asctime(time.gmtime(m['received_at']))}\n"
                       f"From: {m['name']} <{m['email']}>\n"
                       "To: reader@example.org\n"
                       f"Subject: {m['subject']}\n"
                       f"Date: {date}\n"
                       f"Message-ID: {m['message_id']}\n"
                       f"X-Mozilla-Status: {'0001' if m['seen'] else '0000'}\n"
                       "Content-Type: text/plain; charset=UTF-8\n"
                       "\n"
                       f"{m['snippet']}\n\n")
    return MESSAGES


def peer_index_files(profile):
    """The files the peer's first start must leave: the Inbox's summary and the global index."""
    return [os.path.join(profile, "Mail", "Local Folders", "Inbox.msf"),
            os.path.join(profile, "global-messages-db.sqlite")]


def seed_peer(home, profile):
    """The first start: until the Inbox's summary and the global index exist and have not grown for
    PEER_SETTLED_SECONDS (at most PEER_SEED_SECONDS), then quit. Answers the files' sizes, None where missing."""
    proc, *_ = run_peer(home, profile)
    files = peer_index_files(profile)
    deadline = time.monotonic() + PEER_SEED_SECONDS

    def sizes():
        return [os.path.getsize(f) if os.path.exists(f) else None for f in files]
    last, since = sizes(), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = sizes()
        if now != last:
            last, since = now, time.monotonic()
        elif None not in now and time.monotonic() - since >= PEER_SETTLED_SECONDS:
            break
    stop(proc)
    return sizes()


def run_peer(home, profile):
    return run_windowed([PEER, "--no-remote", "--profile", profile, "-mail", PEER_INBOX], home, PEER_WINDOW)


def main():
    dropped = drop_caches()
    print(f"messages per store: {MESSAGES}; page caches dropped before each run: {'yes' if dropped else 'no (warm-cache starts)'}")
    home = tempfile.mkdtemp(prefix="quillpost-startup-")
    try:
        print(f"quillpost store seeded with {seed_quillpost(home)} messages")
        for run in range(RUNS):
            drop_caches()
            proc, log, start, mapped, painted, (own, rss, pss), cpu = run_quillpost(
                home, os.path.join(home, f"run{run}.log"))
            stop(proc)
            log.close()
            painted_text = f"{painted - start:.0f} ms" if painted else "n/a"
            print(f"quillpost   run {run + 1}: window mapped {mapped - start:.0f} ms, page painted {painted_text}, "
                  f"RSS {own / 1024:.1f} MiB (with web processes {rss / 1024:.1f} MiB, PSS {pss / 1024:.1f} MiB), "
                  f"CPU in the first {CPU_WINDOW_MS // 1000} s {cpu:.2f} s")
        if os.access(MINIBROWSER, os.X_OK) and os.path.exists(PAGE):
            for run in range(RUNS):
                drop_caches()
                proc, start, mapped, (own, rss, pss), cpu = run_webkit_floor(home)
                stop(proc)
                print(f"webkit floor run {run + 1}: page window mapped {mapped - start:.0f} ms, "
                      f"RSS {own / 1024:.1f} MiB (with web processes {rss / 1024:.1f} MiB, PSS {pss / 1024:.1f} MiB), "
                      f"CPU in the first {CPU_WINDOW_MS // 1000} s {cpu:.2f} s")
        else:
            print(f"no WebKitGTK sample browser at {MINIBROWSER} or no built page at {PAGE}")
        if PEER:
            profile = os.path.join(home, "thunderbird")
            print(f"thunderbird profile seeded with {write_peer_profile(profile)} messages")
            indexed = seed_peer(home, profile)
            for path, size in zip(peer_index_files(profile), indexed):
                print(f"thunderbird first start left {os.path.basename(path)}: "
                      f"{'missing' if size is None else f'{size} bytes'}")
            if None in indexed:
                print("thunderbird did not read the messages in its first start: its figures are not comparable")
            for run in range(RUNS):
                drop_caches()
                proc, start, mapped, (own, rss, pss), cpu = run_peer(home, profile)
                stop(proc)
                print(f"thunderbird run {run + 1}: window mapped {mapped - start:.0f} ms, "
                      f"RSS {own / 1024:.1f} MiB (with its child processes {rss / 1024:.1f} MiB, PSS {pss / 1024:.1f} MiB), "
                      f"CPU in the first {CPU_WINDOW_MS // 1000} s {cpu:.2f} s")
        else:
            print("Thunderbird is not installed: no peer figures.")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
