"""Imports and exports of message files as jobs in the real program, against the real back end with Local
Folders only. Message files are dropped onto two new Local folders by a drag from another program: a large
import whose progress the activity list shows while it works, and an import of the Python e-mail test
messages that waits for its turn. Neither offers a pause, resume or cancel; a pause asked for through the
bridge is refused and changes nothing. The program quits while the large import is unfinished; after a
restart both imports finish by themselves without adding any message twice, and the test messages are
exported back to files that carry exactly the fingerprints of the files that were imported. Screenshots of
each step in the output directory.

Usage: jobs_flow.py <quillpost program> <output directory>
"""

import glob
import hashlib
import os
import random
import shutil
import subprocess
import sys
import unittest

import e2e_support
import look_feel_flow as look

OUT = look.OUT
WAIT = look.WAIT
HERE = os.path.dirname(os.path.abspath(__file__))
DRAG_FILES = os.path.join(HERE, "drag_files.py")
# The e-mail test messages of Debian's Python; without them, the message files the import tests use.
CORPUS = sorted(glob.glob("/usr/lib/python3*/test/test_email/data/msg_*.txt"))[:256] or sorted(
    glob.glob(os.path.join(HERE, "..", "..", "..", "..", "components", "quillpost-core", "tests", "**", "*.eml"),
              recursive=True))
# The large import: enough distinct messages of some size that its progress can be watched and steered.
BALLAST_FILES = int(os.environ.get("QUILLPOST_JOBS_FILES", "60"))
BALLAST_BYTES = int(os.environ.get("QUILLPOST_JOBS_FILE_BYTES", "1000000"))
# How long a file of the large import may take at most, on a loaded machine with a sanitizer build.
PER_FILE = float(os.environ.get("QUILLPOST_JOBS_PER_FILE", "5"))


def wait_for(what, condition, timeout=WAIT, interval=0.2):
    return e2e_support.wait_for(what, condition, timeout, interval)


# The activity list's row of the job whose route ends at the named folder: its counter, state and buttons.
JOB_ROW = """
const [kind, folder] = arguments;
const rows = [...document.querySelectorAll('section.activity li')].filter((li) =>
  li.querySelector('.job-kind')?.textContent === kind
  && (li.querySelector('.job-route')?.textContent || '').endsWith(folder));
if (!rows.length) return null;
const li = rows[0];
return {count: li.querySelector('.job-count').textContent, state: li.querySelector('.job-state').textContent,
        buttons: [...li.querySelectorAll(':scope > button')].map((b) => b.textContent)};
"""

SHOW_ALL = """
const more = [...document.querySelectorAll('section.activity > button')].find((b) => b.textContent.startsWith('Show all'));
if (more) more.click();
return true;
"""


def fingerprint(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def ballast_message(i, size):
    """A distinct message of about `size` bytes: text lines of random words."""
    rng = random.Random(i)
    words = ["quill", "post", "import", "job", "folder", "message", "progress", "pause", "resume", "file"]
    lines = []
    length = 0
    while length < size:
        line = " ".join(rng.choice(words) for _ in range(12))
        lines.append(line)
        length += len(line) + 2
    head = (f"From: Ballast <ballast@example.test>\r\nTo: User <user@example.test>\r\nSubject: Ballast {i:04d}\r\n"
            f"Date: Tue, 15 Dec 2026 09:30:00 +0000\r\nMessage-ID: <ballast-{i}@example.test>\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n")
    return head + "\r\n".join(lines) + "\r\n"


class JobsFlow(look.LookDriving):

    def setUp(self):
        self.assertTrue(CORPUS, "no message files to import")
        self.corpus = os.path.join(self.home, "corpus")
        self.ballast = os.path.join(self.home, "ballast")
        self.exported = os.path.join(self.home, "exported")
        for d in (self.corpus, self.ballast, self.exported):
            os.makedirs(d)
        # The import takes ".eml" files: the test messages are copied under that name, byte for byte.
        for path in CORPUS:
            name = os.path.splitext(os.path.basename(path))[0] + ".eml"
            shutil.copyfile(path, os.path.join(self.corpus, name))
        for i in range(BALLAST_FILES):
            with open(os.path.join(self.ballast, f"ballast-{i:04d}.eml"), "w", newline="") as f:
                f.write(ballast_message(i, BALLAST_BYTES))

    def start(self):
        driver = self.launch()
        driver.set_window_size(1440, 900)
        self.wait_page(driver)
        self.find(driver, "tree", "Folders")
        return driver

    def call(self, driver, name, args=None):
        reply = self.command(driver, name, args)
        self.assertTrue(reply.get("ok"), f"{name}: {reply}")
        return reply["result"]

    def job(self, driver, job_id):
        return next(j for j in self.call(driver, "jobs.list") if j["id"] == job_id)

    def import_jobs(self, driver, folder_id):
        """The import jobs into the folder, oldest first."""
        jobs = [j for j in self.call(driver, "jobs.list")
                if j["kind"] == "ImportFile" and j["target"]["folder_ids"] == [folder_id]]
        return sorted(jobs, key=lambda j: int(j["id"]))

    def drop(self, driver, folder_id, paths, jobs_before):
        """Drops the files onto the folder's row in the tree, as from a file manager, and answers the new
        import job."""
        point = wait_for("the folder in the tree", lambda: driver.execute_script("""
            const item = document.getElementById('folder-' + arguments[0]);
            if (!item) return null;
            item.scrollIntoView({block: 'center'});
            const r = item.getBoundingClientRect();
            return [r.left + r.width / 2, r.top + r.height / 2];
        """, folder_id))
        frame = driver.get_window_rect()
        menu = frame["height"] - driver.execute_script("return window.innerHeight")
        x, y = int(frame["x"] + point[0]), int(frame["y"] + menu + point[1])
        drag = subprocess.run(["/usr/bin/python3", DRAG_FILES, str(x), str(y), *paths], capture_output=True,
                              text=True, timeout=WAIT)
        self.assertEqual(drag.returncode, 0, drag.stderr)
        return wait_for("the new import job", lambda: (self.import_jobs(driver, folder_id)[jobs_before:] or [None])[0])

    def row(self, driver, kind, folder):
        driver.execute_script(SHOW_ALL)
        return driver.execute_script(JOB_ROW, kind, folder)

    def folder_messages(self, driver, folder_id):
        page = self.call(driver, "messages.list", {"query": {
            "filters": None, "profile_id": None, "folder_id": folder_id, "virtual": None, "search": None,
            "sort": None, "group_by": None, "conversation": False, "offset": 0, "limit": 500}})
        return page["rows"]

    def test_import_progress_restart_and_export(self):
        corpus_files = sorted(glob.glob(os.path.join(self.corpus, "*.eml")))
        ballast_files = sorted(glob.glob(os.path.join(self.ballast, "*.eml")))
        driver = self.start()
        try:
            with self.failure_dump(driver):
                # Two folders of Local Folders to import into.
                local = next(a for a in self.call(driver, "accounts.list") if a["kind"] == "Local")
                folders = {name: self.call(driver, "folders.create", {"accountId": local["id"], "name": name})["id"]
                           for name in ("Ballast", "Corpus")}
                # A mark the page keeps until it is loaded again: every change below reaches it without a reload.
                driver.execute_script("window.__jobsFlowPage = true")

                # The large import starts; the test messages dropped next wait for their turn.
                ballast = self.drop(driver, folders["Ballast"], ballast_files, 0)
                self.assertEqual(ballast["progress"]["total"], len(ballast_files))
                waiting = self.drop(driver, folders["Corpus"], corpus_files, 0)
                wait_for("the waiting import in the activity list",
                         lambda: (self.row(driver, "Import mail", "Corpus") or {}).get("state") == "Queued")
                # An import, once recorded, runs to its end: the list offers no control of it.
                self.assertEqual(self.row(driver, "Import mail", "Corpus")["buttons"], [])
                self.shot(driver, "jobs-waiting")

                # The large import's counter moves in the activity list while it works.
                seen = []

                def counters():
                    shown = self.row(driver, "Import mail", "Ballast")
                    if shown and shown["count"] not in seen:
                        seen.append(shown["count"])
                    return len(seen) >= 4
                wait_for("the import's progress in the activity list", counters, interval=0.05)
                self.assertEqual(self.row(driver, "Import mail", "Ballast")["buttons"], [])
                self.shot(driver, "jobs-progress")

                # A pause asked for through the bridge is refused, and the import goes on.
                for name in ("jobs.pause", "jobs.cancel"):
                    for job_id in (ballast["id"], waiting["id"]):
                        refused = self.command(driver, name, {"id": job_id})
                        self.assertFalse(refused.get("ok"), refused)
                        self.assertEqual(refused["error"]["message"], "This is not a message transfer", refused)
                before = self.job(driver, ballast["id"])
                working = wait_for("the import to go on", lambda: (lambda j: j if j["state"] == "running" and
                                   j["progress"]["done"] > before["progress"]["done"] else None)(self.job(driver, ballast["id"])))
                self.assertEqual(self.job(driver, waiting["id"])["state"], "queued")
                self.assertEqual(self.job(driver, waiting["id"])["progress"]["done"], 0)
                # The program quits before the import has finished.
                self.assertLess(working["progress"]["done"], len(ballast_files), "the import ended before the restart")
                self.assertTrue(driver.execute_script("return window.__jobsFlowPage === true"), "the page was loaded again")
        finally:
            self.quit(driver)
        # The program is gone before it starts again (a second start would reach the first).
        wait_for("the program to end", lambda: '"Quillpost"' not in e2e_support.x_window_titles())
        driver = self.start()
        try:
            with self.failure_dump(driver):
                # The unfinished import is taken up again at the start and ends with each file imported once.
                wait_for("the import to finish after the restart",
                         lambda: self.job(driver, ballast["id"])["state"] == "done", timeout=WAIT + PER_FILE * len(ballast_files))
                finished = self.job(driver, ballast["id"])
                self.assertEqual(finished["progress"], {"total": len(ballast_files), "done": len(ballast_files),
                                                        "failed": 0, "skipped": 0})
                subjects = sorted(m["subject"] for m in self.folder_messages(driver, folders["Ballast"]))
                self.assertEqual(subjects, [f"Ballast {i:04d}" for i in range(len(ballast_files))])
                wait_for("the finished import in the activity list", lambda: (self.row(driver, "Import mail", "Ballast") or {})
                         .get("count") == f"{len(ballast_files)}/{len(ballast_files)}")
                self.shot(driver, "jobs-finished-after-restart")

                # The test messages, which were waiting for their turn when the program quit, are imported too.
                wait_for("the import of the test messages", lambda: self.job(driver, waiting["id"])["state"] == "done",
                         timeout=WAIT + PER_FILE * len(corpus_files))
                imported = self.job(driver, waiting["id"])
                failed = {f["path"]: f["error"] for f in imported["options"]["files"] if f["error"]}
                self.assertEqual(imported["progress"]["done"] + imported["progress"]["failed"], len(corpus_files))
                self.assertEqual(imported["progress"]["failed"], len(failed))
                with open(os.path.join(OUT, "import-failures.txt"), "w") as f:
                    f.write("".join(f"{os.path.basename(p)}: {e}\n" for p, e in sorted(failed.items())))
                self.shot(driver, "jobs-corpus-imported")

                # Exported back to files: one per message, with the fingerprints of the files imported.
                ids = [m["id"] for m in self.folder_messages(driver, folders["Corpus"])]
                expected = sorted({fingerprint(p) for p in corpus_files if p not in failed})
                self.assertEqual(len(ids), len(expected))
                export = self.call(driver, "messages.export_eml", {"ids": ids, "dir": self.exported})
                wait_for("the export", lambda: self.job(driver, export["id"])["state"] == "done")
                wait_for("the finished export in the activity list",
                         lambda: (driver.execute_script(SHOW_ALL) and driver.execute_script(
                             "return [...document.querySelectorAll('section.activity li')].some((li) =>"
                             " li.querySelector('.job-kind')?.textContent === 'Export mail'"
                             " && li.querySelector('.job-state')?.textContent === 'Completed')")))
                self.shot(driver, "jobs-exported")
                written = sorted(glob.glob(os.path.join(self.exported, "*.eml")))
                self.assertEqual(sorted(os.path.basename(p) for p in written), sorted(f"{i}.eml" for i in ids))
                self.assertEqual(sorted(fingerprint(p) for p in written), expected)
                self.assertEqual(glob.glob(os.path.join(self.exported, ".tmp*")), [])
        finally:
            self.quit(driver)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
