"""Very large messages in the real program against the test Dovecot.

alice's Inbox holds a short note, a 10 MB message (text and HTML) and a 50 MB HTML-only message, put
straight into the mailbox (the submission server takes at most 10 MB). In the program alice opens the 10 MB
message in the reading pane while a sync runs in the background: its body is downloaded and reaches the
pane, shortened to its beginning, with its notice. Then the 50 MB message: the page keeps answering calls
while it opens, the notice shows, it is shown whole one part at a time and left for another message, and
its own window is opened and closed. The resident memory of the program (resident and proportional share)
and of its web processes (WebKitWebProcess below the program: their sum, the largest, their proportional
share) with no message open, before, at the highest and after each step goes to large-message-memory.json in
the output directory; the test holds it to generous bounds (the program once went from 0.85 GB to 9 GB and
kept it), the whole message to the bounds below, never to a time. Once the message shown whole is left, the
program's own process is back within 50 MiB of what it held before it was shown whole (a sanitizer build,
which keeps freed memory in quarantine, within a bound of its own).

Usage: large_message_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import email.utils
import json
import mmap
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest

import new_user_flow as flow
import media_flow
from new_user_flow import ALICE, ALICE_PASSWORD, BOB, INBOX, OUT, imap_subjects, wait_for
from user_faults_flow import send_close_request

MESSAGE_WINDOW = "Message, Quillpost"
LARGE_START = "Start of a very large letter"
LARGE_END = "END-OF-THE-LARGE-LETTER"
TRUNCATED = "too large to show in full"
GIB = 1024 * 1024  # KiB in a GiB

# Bounds that the old program broke many times over (it grew by 8 GB, its web process by 7 GB, and kept
# it); a sanitizer build holds freed memory for a while, hence the room.
PROGRAM_PEAK_GROWTH_KIB = 4 * GIB
PROGRAM_KEPT_GROWTH_KIB = 2 * GIB
WEB_PEAK_GROWTH_KIB = 3 * GIB
WEB_KEPT_GROWTH_KIB = 1 * GIB
# The whole 50 MB message shown (the web processes once took 7 GB for it, and kept 6 GB) is measured against
# what the web processes held with a small message open, not as a figure of its own: with no message open,
# their proportional share (libraries they share counted once) has been anywhere from 428 to 533 MiB from
# one run to the next on one machine, a spread as large as what the whole message adds. Shown, it has added
# 122-136 MiB at its peak; left again, 25-71 MiB to the page's web process and to their share. Every figure
# is written down.
WHOLE_WEB_PEAK_GROWTH_KIB = 384 * 1024
WHOLE_WEB_LEFT_GROWTH_KIB = 160 * 1024
# The program's own process, once the message shown whole is left: cleaning the 50 MB body builds a tree of
# about a gigabyte there, and the allocator kept 700 MB of it until the pages were handed back. A sanitizer
# build keeps freed blocks in quarantine (256 MB by default) and its allocator returns pages only slowly.
WHOLE_PROGRAM_LEFT_GROWTH_KIB = 50 * 1024
WHOLE_PROGRAM_LEFT_GROWTH_SANITIZED_KIB = 768 * 1024


def large_message(size, subject, with_text):
    """The raw bytes of a message whose HTML body is about `size` bytes of short paragraphs, with a
    marker at each end; with or without a text alternative."""
    paragraph = "<p>Paragraph after paragraph of a letter that never ends, caf\u00e9 au lait.</p>\n".encode()
    html = (f"<html><body><h1>{LARGE_START}</h1>\n".encode() + paragraph * max(1, size // len(paragraph))
            + f"<p>{LARGE_END}</p></body></html>\n".encode())
    head = (f"From: Bob <{BOB}>\r\nTo: Alice <{ALICE}>\r\nSubject: {subject}\r\n"
            f"Date: {email.utils.formatdate(time.time(), localtime=False)}\r\n"
            f"Message-ID: {email.utils.make_msgid(domain='example.test')}\r\nMIME-Version: 1.0\r\n").encode()
    html_part = b"Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + html
    if not with_text:
        return head + html_part
    return (head + b'Content-Type: multipart/alternative; boundary="large-b"\r\n\r\n--large-b\r\n'
            + b"Content-Type: text/plain; charset=utf-8\r\n\r\n" + f"{LARGE_START}\r\n(the same letter as text)\r\n".encode()
            + b"--large-b\r\n" + html_part + b"\r\n--large-b--\r\n")


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return next((int(line.split()[1]) for line in f if line.startswith("VmRSS:")), 0)
    except OSError:
        return 0


def pss_kib(pid):
    """The process's proportional share of resident memory: libraries shared with the other web processes
    count once among them."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            return next((int(line.split()[1]) for line in f if line.startswith("Pss:")), 0)
    except OSError:
        return 0


def sanitized(pid):
    """Whether the program runs with AddressSanitizer: its runtime is mapped (GCC) or linked into the
    program file (Clang)."""
    try:
        with open(f"/proc/{pid}/maps") as f:
            if "libasan" in f.read():
                return True
        with open(f"/proc/{pid}/exe", "rb") as f:
            with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as image:
                return image.find(b"__asan_init") >= 0
    except (OSError, ValueError):
        return False


def web_processes(program):
    """The process ids of the program's web processes (its descendants running WebKitWebProcess)."""
    found = []
    pending = [program]
    while pending:
        pid = pending.pop()
        pending.extend(flow.child_pids(pid))
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read()
        except OSError:
            continue
        if b"WebKitWebProcess" in command:
            found.append(pid)
    return found


class MemoryWatch:
    """The program's and its web processes' resident memory, sampled every 0.2 s in the background: the
    highest since the last `reset` and the figures now."""

    def __init__(self, program):
        self.program = program
        self.lock = threading.Lock()
        self.peak_program = self.peak_web = self.peak_largest = 0
        self.stopped = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def now(self, pss=True):
        """The figures now; without `pss`, the resident sizes only (the proportional ones walk every mapping of
        the process, and a sanitized program has a great many: read five times a second, they cost the flow
        more CPU than the program's web process)."""
        web = web_processes(self.program)
        resident = [rss_kib(p) for p in web]
        sample = {"program_kib": rss_kib(self.program), "web_kib": sum(resident),
                  "web_largest_kib": max(resident, default=0), "web_processes": len(web)}
        if pss:
            sample.update({"program_pss_kib": pss_kib(self.program), "web_pss_kib": sum(pss_kib(p) for p in web)})
        return sample

    def run(self):
        while not self.stopped:
            sample = self.now(pss=False)
            with self.lock:
                self.peak_program = max(self.peak_program, sample["program_kib"])
                self.peak_web = max(self.peak_web, sample["web_kib"])
                self.peak_largest = max(self.peak_largest, sample["web_largest_kib"])
            time.sleep(0.2)

    def reset(self):
        """Starts a new highest-figure period from now."""
        with self.lock:
            self.peak_program = self.peak_web = self.peak_largest = 0

    def peak(self):
        with self.lock:
            return {"program_kib": self.peak_program, "web_kib": self.peak_web,
                    "web_largest_kib": self.peak_largest}

    def settled(self, rounds=90):
        """The figures once the sum has stayed within 8 MiB for five seconds in a row (at most `rounds`
        seconds): a window still loading its message or memory still being given back goes on moving."""
        last = self.now(pss=False)
        steady = 0
        for _ in range(rounds):
            time.sleep(1)
            sample = self.now(pss=False)
            moved = abs(sample["program_kib"] + sample["web_kib"] - last["program_kib"] - last["web_kib"])
            steady = steady + 1 if moved < 8192 else 0
            last = sample
            if steady >= 5:
                break
        return self.now()

    def stop(self):
        self.stopped = True
        self.thread.join()


class LargeMessageFlow(media_flow.MediaFlow):
    # The media flow's own steps are not run again here.
    test_attachments_links_and_pictures = None

    @classmethod
    def setUpClass(cls):
        cls.start_run("quillpost-large-", "large-message-flow.log")
        cls.subject = f"Short note {cls.token}"
        cls.ten_mb_subject = f"Ten megabytes {cls.token}"
        cls.fifty_mb_subject = f"Fifty megabytes {cls.token}"
        cls.prepare_server()

    @classmethod
    def tearDownClass(cls):
        flow.NewUserFlow.tearDownClass.__func__(cls)

    @classmethod
    def prepare_server(cls):
        flow.NewUserFlow.send_from_bob(cls.subject, "Hello Alice,\n\na short note.\n\nBob\n")
        imap = flow.imap_login(ALICE, ALICE_PASSWORD)
        try:
            for raw in (large_message(10_000_000, cls.ten_mb_subject, True),
                        large_message(50_000_000, cls.fifty_mb_subject, False)):
                status, _ = imap.append("INBOX", None, None, raw)
                assert status == "OK", status
        finally:
            imap.logout()
        for subject in (cls.subject, cls.ten_mb_subject, cls.fifty_mb_subject):
            wait_for(f"{subject} in alice's Inbox", lambda s=subject: imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", s), timeout=60)

    def round_trip(self, driver):
        """One page call answered; its time in seconds (written down, never asserted)."""
        started = time.monotonic()
        self.assertEqual(self.command(driver, "reminder_fallback_enabled").get("ok"), True)
        return time.monotonic() - started

    def shortened_body(self, driver, step):
        """Waits for the open message's notice that it is shown shortened; answers the shown HTML."""
        pane = self.find(driver, "region", "Reading pane")
        wait_for(f"the shortened body's notice ({step})", lambda: [
            e for e in pane.find_elements("css selector", ".body-truncated") if TRUNCATED in e.text]
            or self.fail_on_alert(driver, step))
        frames = pane.find_elements("css selector", "iframe.message-body")
        self.assertEqual(len(frames), 1, step)
        return frames[0].get_attribute("srcdoc")

    def click_open(self, driver, subject, meanwhile):
        """Opens a message in the reading pane with a click on its row and waits for it to show shortened,
        downloading its body when offered and calling `meanwhile` about once a second; answers its id."""
        message_id = self.click_inbox_row(driver, subject)

        def shown():
            if self.find_all(driver, "article", subject) and driver.execute_script(
                    "return [...document.querySelectorAll('.body-truncated')].some((e) => e.textContent.includes(arguments[0]))",
                    TRUNCATED):
                return True
            download = self.find_all(driver, "button", "Download message")
            if download and download[0].is_enabled():
                download[0].click()
            meanwhile()
            return self.fail_on_alert(driver, subject)
        wait_for(f"{subject} shortened in the reading pane", shown, interval=1.0)
        return message_id

    def test_very_large_messages(self):
        self.noted = []
        driver = self.start()
        watch = None
        figures = {}
        try:
            with self.failure_dump(driver):
                self.find(driver, "tree", "Folders")
                self.add_account(driver)
                self.folder_item(driver, INBOX)
                program = flow.child_pids(driver.service.process.pid)[0]
                figures["sanitized"] = sanitized(program)
                watch = MemoryWatch(program)
                figures["no_message"] = watch.settled()
                self.open_message(driver, self.subject)
                before = watch.settled()
                figures["before"] = before
                # The web context took its memory settings: WebKit refuses a threshold set on the wrong side
                # of the other one, with a critical warning in the program's log, and keeps its default.
                with open(os.path.join(OUT, "large-message-flow.log"), errors="replace") as f:
                    self.assertNotIn("webkit_memory_pressure_settings", f.read())

                # 1. The 10 MB message in the reading pane while syncs are asked for: its body is downloaded
                # and reaches the pane shortened, however often the store says something changed meanwhile.
                started = time.monotonic()
                ten_mb_id = self.click_open(driver, self.ten_mb_subject, lambda: self.command(driver, "sync.now", {"accountId": None}))
                figures["ten_mb_shown_seconds"] = round(time.monotonic() - started, 2)
                shown = self.shortened_body(driver, "10 MB message")
                self.assertIn(LARGE_START, shown)
                self.assertNotIn(LARGE_END, shown)
                self.assertLess(len(shown.encode()), 2 * 1024 * 1024)
                self.find(driver, "button", "Show as plain text", scope=self.find(driver, "region", "Reading pane"))
                self.round_trip(driver)
                self.shot(driver, "ten-mb-message")
                self.no_unavailable(driver, "10 MB message")

                # 2. The 50 MB HTML message: the page answers calls while it opens, the notice shows, and
                # another message opens after it.
                started = time.monotonic()
                slowest = 0.0
                answered = 0

                def answer():
                    nonlocal slowest, answered
                    slowest = max(slowest, self.round_trip(driver))
                    answered += 1
                fifty_mb_id = self.click_open(driver, self.fifty_mb_subject, answer)
                figures["fifty_mb_shown_seconds"] = round(time.monotonic() - started, 2)
                figures["page_calls_while_opening"] = {"answered": answered, "slowest_seconds": round(slowest, 2)}
                shown = self.shortened_body(driver, "50 MB message")
                self.assertIn(LARGE_START, shown)
                self.assertNotIn(LARGE_END, shown)
                self.assertLess(len(shown.encode()), 2 * 1024 * 1024)
                self.shot(driver, "fifty-mb-message")
                self.no_unavailable(driver, "50 MB message")
                figures["reading_pane_peak"] = watch.peak()

                # 2b. The whole 50 MB message on request: it is shown one part at a time, with its end on the
                # last part, and leaving the message gives its memory back.
                pane = self.find(driver, "region", "Reading pane")
                whole_before = watch.settled()
                watch.reset()
                started = time.monotonic()
                self.click(driver, "button", "Show the whole message", scope=pane)
                parts = self.find(driver, "navigation", "Message parts", scope=pane)
                # Until its first part is offered (written down, never asserted).
                figures["whole_first_part_seconds"] = round(time.monotonic() - started, 2)
                figures["whole_shown"] = watch.settled()
                figures["whole_peak"] = watch.peak()
                last = driver.execute_script(
                    "const b = [...arguments[0].querySelectorAll('button')]; return b.length", parts)
                self.assertGreaterEqual(last, 2)
                # About a mebibyte of the body per part, the first one in the frame, never all of it.
                label = parts.text
                counted = re.search(r"Part 1 of (\d+)", label)
                self.assertIsNotNone(counted, label)
                figures["whole_parts"] = int(counted.group(1))
                self.assertGreaterEqual(figures["whole_parts"], 40, label)
                frames = pane.find_elements("css selector", "iframe.message-body")
                self.assertEqual(len(frames), 1)
                first = frames[0].get_attribute("srcdoc")
                self.assertIn(LARGE_START, first)
                self.assertNotIn(LARGE_END, first)
                self.assertLess(len(first.encode()), 2 * 1024 * 1024)
                self.shot(driver, "fifty-mb-message-whole")
                self.open_message(driver, self.subject)
                self.round_trip(driver)
                # Left, the pane shows none of the whole message: no parts, and the frame shows the other one.
                pane = self.find(driver, "region", "Reading pane")
                self.assertEqual(self.find_all(driver, "navigation", "Message parts", scope=pane), [])
                frames = pane.find_elements("css selector", "iframe.message-body")
                self.assertTrue(all(LARGE_START not in (f.get_attribute("srcdoc") or "") for f in frames))
                figures["whole_left"] = watch.settled()
                figures["whole_before"] = whole_before
                figures["whole_growth_kib"] = {
                    "web_peak": figures["whole_peak"]["web_kib"] - whole_before["web_kib"],
                    "web_after_leaving": figures["whole_left"]["web_kib"] - whole_before["web_kib"],
                    "program_peak": figures["whole_peak"]["program_kib"] - whole_before["program_kib"],
                    "program_after_leaving": figures["whole_left"]["program_kib"] - whole_before["program_kib"],
                    "program_pss_after_leaving":
                        figures["whole_left"]["program_pss_kib"] - whole_before["program_pss_kib"]}

                # 3. The 50 MB message's own window, opened and closed: the memory comes back.
                opened = subprocess.run([flow.PROGRAM, f"quillpost://message/{fifty_mb_id}"], env=self.env,
                                        capture_output=True, text=True, timeout=flow.WAIT)
                self.assertEqual(opened.returncode, 0, opened.stderr)
                wait_for("the 50 MB message's window", lambda: MESSAGE_WINDOW in flow.x_window_titles())
                figures["window_open"] = watch.settled()
                self.round_trip(driver)
                send_close_request(MESSAGE_WINDOW)
                wait_for("the 50 MB message's window closed", lambda: MESSAGE_WINDOW not in flow.x_window_titles())
                figures["window_closed"] = watch.settled()
                latest = watch.peak()
                figures["peak"] = {key: max(figures["reading_pane_peak"][key], latest[key])
                                   for key in ("program_kib", "web_kib")}
                self.round_trip(driver)
                self.assertIsNotNone(ten_mb_id)
        finally:
            if watch is not None:
                watch.stop()
            with open(os.path.join(OUT, "large-message-memory.json"), "w") as f:
                json.dump(figures, f, indent=2)
            self.quit(driver)
            shutil.rmtree(self.home, ignore_errors=True)

        base, peak, after = figures["before"], figures["peak"], figures["window_closed"]
        self.assertLess(peak["program_kib"] - base["program_kib"], PROGRAM_PEAK_GROWTH_KIB, figures)
        self.assertLess(after["program_kib"] - base["program_kib"], PROGRAM_KEPT_GROWTH_KIB, figures)
        self.assertLess(peak["web_kib"] - base["web_kib"], WEB_PEAK_GROWTH_KIB, figures)
        self.assertLess(after["web_kib"] - base["web_kib"], WEB_KEPT_GROWTH_KIB, figures)
        left = figures["whole_left"]
        self.assertLess(figures["whole_peak"]["web_kib"] - base["web_kib"], WHOLE_WEB_PEAK_GROWTH_KIB, figures)
        for key in ("web_largest_kib", "web_pss_kib"):
            self.assertLess(left[key] - base[key], WHOLE_WEB_LEFT_GROWTH_KIB, (key, figures))
        kept = WHOLE_PROGRAM_LEFT_GROWTH_SANITIZED_KIB if figures["sanitized"] else WHOLE_PROGRAM_LEFT_GROWTH_KIB
        for key in ("program_after_leaving", "program_pss_after_leaving"):
            self.assertLess(figures["whole_growth_kib"][key], kept, (key, figures))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
