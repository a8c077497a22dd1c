"""A message being written survives a crash, checked with the real program against the test Dovecot and Postfix.

alice writes to bob (subject and text typed into the editor); well before the editor's own 30-second save,
the program is stopped with SIGKILL. Nothing of the message reached the store or the server, but its copy
is on the computer. Started again, the program offers it back ("Restore the message you were writing?");
restored, it opens in its own editor window, which sends it with Ctrl+Enter (X key events): bob receives
every word, and the copy is gone from the computer. A screenshot of each step is kept in the output
directory.

Usage: unsaved_message_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import os
import subprocess
import sys
import unittest

import mail_safety_flow
import media_flow
import new_user_flow as flow
from e2e_support import save_screen, store_rows

ALICE, ALICE_PASSWORD = flow.ALICE, flow.ALICE_PASSWORD
BOB, BOB_PASSWORD = flow.BOB, flow.BOB_PASSWORD
APP, OUT = flow.APP, flow.OUT
wait_for = flow.wait_for


def bob_received(subject):
    """The text of the message of bob's Inbox whose subject is `subject`, or None."""
    imap = flow.imap_login(BOB, BOB_PASSWORD)
    try:
        imap.select("INBOX", readonly=True)
        status, data = imap.search(None, "SUBJECT", f'"{subject}"')
        numbers = data[0].split() if status == "OK" and data and data[0] else []
        if not numbers:
            return None
        status, parts = imap.fetch(numbers[-1], "(BODY.PEEK[TEXT])")
        return b"".join(p[1] for p in parts if isinstance(p, tuple)).decode(errors="replace")
    finally:
        imap.logout()


class UnsavedMessageFlow(flow.NewUserFlow):
    # The new user's own flow is not run again here.
    test_new_user_adds_account_reads_flags_moves_replies_and_sends = None

    add_account = media_flow.MediaFlow.add_account
    kill_program = mail_safety_flow.MailSafetyFlow.kill_program

    @classmethod
    def setUpClass(cls):
        cls.start_run("quillpost-unsaved-", "unsaved-message-flow.log")
        flow.make_server_folders()

    def copies(self):
        """The copies of unsaved messages on the computer (file name to content)."""
        (db,) = [os.path.join(d, n) for d, _, names in os.walk(self.home) for n in names if n == "quillpost.db"]
        folder = os.path.join(os.path.dirname(db), "unsaved-messages")
        if not os.path.isdir(folder):
            return {}
        found = {}
        for name in os.listdir(folder):
            if name.endswith(".json") and not name.startswith("."):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    found[name] = f.read()
        return found

    def window_named(self, part):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", part], capture_output=True, text=True)
        return found.stdout.split()

    def test_a_message_typed_before_a_crash_is_restored_and_sent(self):
        self.noted = []
        subject = f"Written before a crash {self.token}"
        words = f"Every word typed here must reach Bob. {self.token}"
        driver = self.start()
        try:
            with self.failure_dump(driver, "unsaved-failure-page.txt", shot="unsaved-failure", statuses=True):
                self.find(driver, "tree", "Folders")
                self.add_account(driver)
                accounts = self.command(driver, "accounts.list")
                account = next(a["id"] for a in accounts["result"] if a.get("email") == ALICE)

                # 1. Typing into the editor: a moment later the copy is on the computer, before any save.
                self.load(driver, APP + f"?view=compose&kind=New&account={account}&to={BOB}&theme=system")
                self.assertTrue(driver.execute_script(flow.KEEP_WINDOW_OPEN))
                self.type_into(driver, "Subject", subject)
                body = self.find(driver, "textbox", "Write your message")
                body.click()
                body.send_keys(words)
                wait_for("the copy on the computer",
                         lambda: any(words in c for c in self.copies().values()) or self.fail_on_alert(driver, "typing"),
                         timeout=20)
                self.shot(driver, "unsaved-typed")
                self.kill_program(driver)
        except Exception:
            self.quit(driver)
            raise

        # Nothing of it was saved: the store and the server know nothing of the message.
        self.assertEqual(store_rows(self.home, "SELECT id FROM messages WHERE subject = ?", (subject,)), [])
        self.assertFalse(flow.imap_subjects(ALICE, ALICE_PASSWORD, "Drafts", self.token))

        # 2. Started again, the program offers the message back; restored, it opens in its own window.
        driver = self.start()
        try:
            with self.failure_dump(driver, "unsaved-failure-page.txt", shot="unsaved-failure", statuses=True):
                offer = self.find(driver, "alertdialog", "Restore the message you were writing?")
                self.assertIn(subject, offer.text)
                self.shot(driver, "unsaved-offered")
                (before,) = self.copies().keys()
                self.click(driver, "button", "Restore", scope=offer)
                windows = wait_for("the restored editor window", lambda: self.window_named(subject), timeout=60)
                # Once open, the restored editor keeps the copy under this run until the message is sent.
                wait_for("the copy kept again by the restored editor",
                         lambda: list(self.copies().keys()) not in ([], [before]), timeout=60)
                (kept,) = self.copies().values()
                self.assertIn(words, kept)
                editor = windows[0]
                subprocess.run(["xdotool", "windowfocus", "--sync", editor], check=True)
                # A click into the message body puts the keyboard there, inside the editor's page.
                geometry = dict(line.split("=", 1) for line in subprocess.run(
                    ["xdotool", "getwindowgeometry", "--shell", editor], capture_output=True, text=True,
                    check=True).stdout.split())
                x = int(geometry["X"]) + int(geometry["WIDTH"]) // 2
                y = int(geometry["Y"]) + int(geometry["HEIGHT"]) * 2 // 3
                subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], check=True)
                save_screen(os.path.join(OUT, "unsaved-restored.png"))

                # 3. Ctrl+Enter in the restored window sends it: bob gets every word, the copy goes.
                subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+Return"], check=True)
                text = wait_for("the message in bob's Inbox", lambda: bob_received(subject)
                                or self.fail_on_alert(driver, "sending the restored message"), timeout=120)
                self.assertIn(words, text)
                wait_for("the copy removed", lambda: self.copies() == {})
                self.no_unavailable(driver, "restoring an unsaved message")
                self.shot(driver, "unsaved-sent")
        finally:
            self.quit(driver)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
