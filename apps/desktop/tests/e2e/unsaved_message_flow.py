"""A message being written survives a crash, checked with the real program against the test Dovecot and Postfix.

alice writes to bob (subject and text typed into the editor); well before the editor's own 30-second save,
the program is stopped with SIGKILL. Nothing of the message reached the store or the server, but its copy
is on the computer. Started again, the program offers it back ("Restore the message you were writing?");
restored, it opens in its own editor window, which sends it with Ctrl+Enter (X key events): bob receives
every word, and the copy is gone from the computer. A screenshot of each step is kept in the output
directory.

A save the server refuses: grace's mailbox has only INBOX, and its mail directory is made read-only for the
server's mail user, so that Dovecot answers the program's CREATE of Drafts with NO. The editor says the
message is "Saved on this computer" with the server's reason, nothing of it is on the server, and after a
kill -9 it is offered back and restored; once the server takes folders again, it is sent and bob gets it.

Usage: unsaved_message_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import contextlib
import os
import stat
import subprocess
import sys
import unittest

import mail_safety_flow
import media_flow
import new_user_flow as flow
from e2e_support import save_screen, store_rows

ALICE, ALICE_PASSWORD = flow.ALICE, flow.ALICE_PASSWORD
BOB, BOB_PASSWORD = flow.BOB, flow.BOB_PASSWORD
GRACE, GRACE_PASSWORD = "grace@example.test", "grace-secret"
APP, OUT = flow.APP, flow.OUT
wait_for = flow.wait_for


def write_to_bob(test, driver, account, subject, words):
    """Opens a new message of `account` to bob in the editor (its window kept open) and types its subject
    and words."""
    test.load(driver, APP + f"?view=compose&kind=New&account={account}&to={BOB}&theme=system")
    test.assertTrue(driver.execute_script(flow.KEEP_WINDOW_OPEN))
    test.type_into(driver, "Subject", subject)
    body = test.find(driver, "textbox", "Write your message")
    body.click()
    body.send_keys(words)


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


def grace_folders():
    """The folders of grace's mailbox on the server."""
    imap = flow.imap_login(GRACE, GRACE_PASSWORD)
    try:
        status, listed = imap.list()
        return sorted(line.decode(errors="replace").rsplit(" ", 1)[-1].strip('"') for line in listed or [])
    finally:
        imap.logout()


def grace_inbox_only():
    """grace's mailbox as a new one: only INBOX (what an earlier run made goes again); selecting INBOX makes
    the server create the mail directory."""
    imap = flow.imap_login(GRACE, GRACE_PASSWORD)
    try:
        for folder in grace_folders():
            if folder.upper() != "INBOX":
                imap.delete(f'"{folder}"')
        imap.select("INBOX")
    finally:
        imap.logout()


@contextlib.contextmanager
def folders_refused():
    """While it lasts, the server refuses to create folders in grace's mailbox: its mail directory (where
    Dovecot makes each folder's directory) is not writable for the server's mail user. The flow runs as
    root, so the directory's own mode is what the server meets; it is given back afterwards."""
    directory = os.path.join(flow.SERVERS, "mail", "example.test", "grace")
    mode = stat.S_IMODE(os.stat(directory).st_mode)
    os.chmod(directory, mode & ~0o222)
    try:
        imap = flow.imap_login(GRACE, GRACE_PASSWORD)
        try:
            status, _ = imap.create('"Refused probe"')
        finally:
            imap.logout()
        assert status == "NO", f"the server still creates folders in {directory}"
        yield
    finally:
        os.chmod(directory, mode)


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

    def restore_offered(self, driver, subject, words, name):
        """Answers the start's offer of the message `subject` with "Restore": it opens in its own editor
        window, which keeps its copy (holding `words`) again, and a click into its body puts the keyboard
        there. The offer is kept as `name`-offered, the screen with the restored window as `name`-restored."""
        offer = self.find(driver, "alertdialog", "Restore the message you were writing?")
        self.assertIn(subject, offer.text)
        self.shot(driver, f"{name}-offered")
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
        flow.PageFlow.step += 1
        save_screen(os.path.join(OUT, f"{flow.PageFlow.step:02d}-{name}-restored.png"))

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
                write_to_bob(self, driver, account, subject, words)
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
                self.restore_offered(driver, subject, words, "unsaved")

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

    def test_a_save_the_server_refuses_stays_on_the_computer_through_a_crash_and_is_sent(self):
        self.noted = []
        subject = f"Refused by the server {self.token}"
        words = f"The server would not take this, but Bob must get every word. {self.token}"
        grace_inbox_only()
        self.assertEqual(grace_folders(), ["INBOX"])
        with folders_refused():
            driver = self.start()
            try:
                with self.failure_dump(driver, "refused-failure-page.txt", shot="refused-failure", statuses=True):
                    self.find(driver, "tree", "Folders")
                    self.load(driver, APP + "?view=accounts")
                    flow.add_imap_account(self, driver, GRACE, "Grace", GRACE_PASSWORD, flow.PORTS,
                                          waiting="grace's account to be added")
                    self.load(driver, APP)
                    self.folder_item(driver, flow.INBOX, account="Grace")
                    accounts = self.command(driver, "accounts.list")
                    account = next(a["id"] for a in accounts["result"] if a.get("email") == GRACE)

                    # 1. Saving: the server will not make Drafts; the editor says where the message is, and why.
                    write_to_bob(self, driver, account, subject, words)
                    self.click(driver, "button", "Save (Cmd/Ctrl S)")
                    said = wait_for("the editor's answer to the refused save", lambda: [
                        t for t in self.shown_texts(driver) if t.startswith("Saved on this computer: ")])
                    # Dovecot gives its reason and then, on the same line, when and how long it took.
                    reason = 'The server refused to create "Drafts": Internal error occurred.'
                    self.assertTrue(said[0].startswith("Saved on this computer: Invalid data or provider response: "
                                                       + reason), said[0])
                    self.assertTrue(any(words in c for c in self.copies().values()))
                    self.shot(driver, "refused-saved")
                    self.kill_program(driver)
            except Exception:
                self.quit(driver)
                raise

            # Nothing of it reached the servers: no folder was made, INBOX holds none of it, and bob has nothing.
            self.assertEqual(grace_folders(), ["INBOX"])
            self.assertFalse(flow.imap_subjects(GRACE, GRACE_PASSWORD, "INBOX", self.token))
            self.assertIsNone(bob_received(subject))

            # 2. Started again, the program offers the message back, and it is restored with every word.
            driver = self.start()
            try:
                with self.failure_dump(driver, "refused-failure-page.txt", shot="refused-failure", statuses=True):
                    self.restore_offered(driver, subject, words, "refused")
            except Exception:
                self.quit(driver)
                raise

        # 3. The server takes folders again: Ctrl+Enter in the restored window sends the message, bob gets
        # every word, grace's Sent keeps its copy and the copy on the computer goes.
        try:
            with self.failure_dump(driver, "refused-failure-page.txt", shot="refused-failure", statuses=True):
                subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+Return"], check=True)
                text = wait_for("the message in bob's Inbox", lambda: bob_received(subject)
                                or self.fail_on_alert(driver, "sending the refused message"), timeout=120)
                self.assertIn(words, text)
                wait_for("the copy in grace's Sent", lambda: flow.imap_subjects(GRACE, GRACE_PASSWORD, "Sent", subject),
                         timeout=120)
                wait_for("the copy removed", lambda: self.copies() == {})
                self.no_unavailable(driver, "sending a message the server refused to save")
                self.shot(driver, "refused-sent")
        finally:
            self.quit(driver)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
