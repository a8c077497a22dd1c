"""Mail a new user must not lose, checked with the real program against the test Dovecot and Postfix.

- Undo of a delete: a message of alice's Inbox is deleted (the Delete key), reaches Trash on the server,
  and Ctrl+Z brings it back to the Inbox on the server and in the program (pressed before the program's Trash
  has synchronized the message, it says that nothing was restored yet, and works once the message is there).
- A new mailbox (carol's, with only INBOX, Drafts and Sent on the server): a message written there is
  saved, survives a kill -9 of the program (it is in Drafts on the server and in the program after the
  restart), and once sent reaches bob, with its copy in Sent and nothing left in Drafts.
- Import mail into Local Folders through the file chooser (driven with X key events): the chooser lists
  only the .eml file of a folder that also holds an .mbox; an .mbox typed into it is refused on screen and
  queues no job; the .eml file is counted, imported and stored.
A screenshot of each step is kept in the output directory.

Usage: mail_safety_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import email.message
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

import media_flow
import new_user_flow as flow
from e2e_support import save_screen, store_rows

ALICE, ALICE_PASSWORD = flow.ALICE, flow.ALICE_PASSWORD
BOB, BOB_PASSWORD = flow.BOB, flow.BOB_PASSWORD
CAROL, CAROL_PASSWORD = "carol@example.test", "carol-secret"
APP, INBOX, OUT, PORTS = flow.APP, flow.INBOX, flow.OUT, flow.PORTS
wait_for = flow.wait_for


def plain(text):
    message = email.message.EmailMessage()
    message.set_content(text)
    return message


class MailSafetyFlow(flow.NewUserFlow):
    # The new user's own flow is not run again here.
    test_new_user_adds_account_reads_flags_moves_replies_and_sends = None

    add_account = media_flow.MediaFlow.add_account

    @classmethod
    def setUpClass(cls):
        cls.start_run("quillpost-safety-", "mail-safety-flow.log")
        flow.make_server_folders()
        # carol's mailbox is new: INBOX, and the Drafts and Sent folders saving and sending need (what an
        # earlier run left in them goes with them).
        imap = flow.imap_login(CAROL, CAROL_PASSWORD)
        try:
            for folder in ["Drafts", "Sent"]:
                imap.delete(f'"{folder}"')
                imap.create(f'"{folder}"')
        finally:
            imap.logout()

    @classmethod
    def tearDownClass(cls):
        cls.log.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def failure_page(self, driver, name):
        return self.failure_dump(driver, f"{name}-failure-page.txt", shot=f"{name}-failure", statuses=True)

    def test_undo_brings_a_deleted_message_back(self):
        self.noted = []
        subject = f"Undo me {self.token}"
        media_flow.MediaFlow.send(plain("Please keep this one.\n"), subject)
        wait_for("the message in alice's Inbox", lambda: flow.imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", subject),
                 timeout=60)
        driver = self.start()
        try:
            with self.failure_page(driver, "undo"):
                self.find(driver, "tree", "Folders")
                self.add_account(driver)
                self.open_message(driver, subject)
                self.statuses(driver)

                # 1. Delete: the message goes to Trash on the server.
                ActionChains(driver).send_keys(Keys.DELETE).perform()
                wait_for("the message in Trash on the server",
                         lambda: flow.imap_subjects(ALICE, ALICE_PASSWORD, "Trash", subject)
                         and not flow.imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", subject)
                         or self.fail_on_alert(driver, "deleting"))
                # The notice carries its Undo button, whose label follows the text.
                wait_for("undo to be available", lambda: any(
                    s.startswith("Moved to Deleted Items. Undo is available.") for s in self.statuses(driver))
                         or self.fail_on_alert(driver, "deleting"))
                self.shot(driver, "deleted")

                # 2. Ctrl+Z: back in the Inbox on the server, out of Trash, and listed in the Inbox again. Before
                # the program's Trash has synchronized the moved message, the undo says it restored nothing and
                # stays; once the message is listed there, the same undo restores it.
                not_yet = "Not restored yet: Deleted Items has not synchronized. Try Undo again in a moment."

                def in_local_trash():
                    return store_rows(self.home, "SELECT m.id FROM messages m JOIN folders f ON f.id = m.folder_id "
                                      "WHERE f.role = 'trash' AND m.subject = ?", (subject,))

                def undo():
                    said = self.statuses(driver).count(not_yet)
                    ActionChains(driver).key_down(Keys.CONTROL).send_keys("z").key_up(Keys.CONTROL).perform()
                    return wait_for("the undo's answer", lambda: (
                        "restored" if "Restore requested to the original folder." in self.statuses(driver)
                        else "not yet" if self.statuses(driver).count(not_yet) > said else None)
                        or self.fail_on_alert(driver, "undoing the delete"))
                if undo() == "not yet":
                    self.assertTrue(flow.imap_subjects(ALICE, ALICE_PASSWORD, "Trash", subject))
                    self.shot(driver, "undo-before-trash-synchronized")
                    wait_for("the message in the program's Trash", in_local_trash, timeout=120)
                    self.assertEqual(undo(), "restored")
                wait_for("the message back in the Inbox on the server",
                         lambda: flow.imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", subject)
                         and not flow.imap_subjects(ALICE, ALICE_PASSWORD, "Trash", subject), timeout=120)
                self.open_folder(driver, INBOX)
                self.message_row(driver, subject)
                self.no_unavailable(driver, "undoing the delete")
                self.shot(driver, "restored")
        finally:
            self.quit(driver)


    def server_folders(self, user, password):
        imap = flow.imap_login(user, password)
        try:
            status, listed = imap.list()
            return [line.decode(errors="replace").rsplit(" ", 1)[-1].strip('"') for line in listed or []]
        finally:
            imap.logout()

    def add_carol(self, driver):
        self.load(driver, APP + "?view=accounts")
        flow.add_imap_account(self, driver, CAROL, "Carol", CAROL_PASSWORD, PORTS, waiting="carol's account to be added")
        self.load(driver, APP)
        self.folder_item(driver, INBOX, account="Carol")
        accounts = self.command(driver, "accounts.list")
        return next(a["id"] for a in accounts["result"] if a.get("email") == CAROL)

    def write(self, driver, account, subject, text):
        self.load(driver, APP + f"?view=compose&kind=New&account={account}&to={BOB}&theme=system")
        self.assertTrue(driver.execute_script(flow.KEEP_WINDOW_OPEN))
        self.type_into(driver, "Subject", subject)
        body = self.find(driver, "textbox", "Write your message")
        body.click()
        body.send_keys(text)

    def open_carol_folder(self, driver, name):
        self.folder_item(driver, name, account="Carol").click()
        wait_for(f'folder "{name}" chosen',
                 lambda: self.folder_item(driver, name, account="Carol").get_attribute("aria-selected") == "true")

    def kill_program(self, driver):
        """Stops the program at once (SIGKILL), as a crash or a power cut would."""
        service = getattr(driver, "service", None)
        programs = flow.child_pids(service.process.pid) if service is not None and service.process else []
        self.assertTrue(programs, "the program's process")
        for pid in programs:
            os.kill(pid, signal.SIGKILL)
        wait_for("the program to end", lambda: not any(flow.alive(pid) for pid in programs), timeout=60)
        try:
            driver.quit()
        except Exception:
            pass

    def test_a_new_mailbox_keeps_and_sends_what_is_written(self):
        self.noted = []
        self.assertIn("Drafts", self.server_folders(CAROL, CAROL_PASSWORD))
        kept = f"Kept through a crash {self.token}"
        driver = self.start()
        try:
            with self.failure_page(driver, "inbox-only"):
                self.find(driver, "tree", "Folders")
                account = self.add_carol(driver)

                # 1. Saving what is being written: the server's Drafts holds it.
                self.write(driver, account, kept, f"Do not lose this. {self.token}")
                self.note_alerts(driver)
                self.click(driver, "button", "Save (Cmd/Ctrl S)")
                wait_for("the draft on the server", lambda: flow.imap_subjects(CAROL, CAROL_PASSWORD, "Drafts", kept)
                         or self.fail_on_alert(driver, "saving in a new mailbox"))
                self.shot(driver, "inbox-only-saved")
                self.kill_program(driver)
        except Exception:
            self.quit(driver)
            raise

        # 2. After a kill -9 the message is still there, on the server and in the program.
        driver = self.start()
        try:
            with self.failure_page(driver, "inbox-only"):
                self.assertTrue(flow.imap_subjects(CAROL, CAROL_PASSWORD, "Drafts", kept))
                self.open_carol_folder(driver, "Drafts")
                self.message_row(driver, kept)
                self.shot(driver, "inbox-only-after-kill")

                # 3. Sending: bob gets it, its copy is in Sent on the server, and Drafts keeps none of it.
                sent = f"Sent from a new mailbox {self.token}"
                self.write(driver, account, sent, f"Hello Bob. {self.token}")
                self.note_alerts(driver)
                self.click(driver, "button", "Send (Cmd/Ctrl Enter)")
                wait_for("the editor to finish sending", lambda: driver.execute_script("return window.__closeRequests") > 0
                         or self.statuses_say_queued(driver) or self.fail_on_alert(driver, "sending from a new mailbox"))
                wait_for("the message in bob's Inbox", lambda: flow.imap_subjects(BOB, BOB_PASSWORD, "INBOX", sent), timeout=120)
                wait_for("the copy in carol's Sent", lambda: flow.imap_subjects(CAROL, CAROL_PASSWORD, "Sent", sent), timeout=120)
                wait_for("nothing of it left in carol's Drafts",
                         lambda: not flow.imap_subjects(CAROL, CAROL_PASSWORD, "Drafts", sent), timeout=60)
                self.load(driver, APP)
                self.open_carol_folder(driver, "Sent")
                self.message_row(driver, sent)
                self.no_unavailable(driver, "sending from a new mailbox")
                self.shot(driver, "inbox-only-sent")
        finally:
            self.quit(driver)

    def choose_file(self, driver, path, show_folder=None):
        """Presses "Import mail" and answers the program's file chooser with `path`, typed into its location
        field by X key events; with `show_folder`, the chooser first opens that folder and the screen is kept."""
        def visible():
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ""], capture_output=True, text=True)
            return set(found.stdout.split())
        before = visible()
        # The chooser runs inside the page's command: the click is handed to the page so the driver returns.
        button = self.find(driver, "button", "Import mail", scope=self.find(driver, "toolbar", "Tools"))
        wait_for('"Import mail" enabled', lambda: button.is_enabled())
        driver.execute_script("const b = arguments[0]; setTimeout(() => b.click(), 0);", button)
        chooser = wait_for("the file chooser", lambda: sorted(visible() - before, key=int)[-1:])[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", chooser], check=True)

        def keys(*args):
            subprocess.run(["xdotool", "key", "--clearmodifiers", *args], check=True)

        def type_text(text):
            subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)
        if show_folder:
            keys("ctrl+l")
            type_text(show_folder.rstrip("/") + "/")
            keys("Return")
            self.shot_screen("import-chooser")
        keys("ctrl+l")
        keys("ctrl+a")
        type_text(path)
        # The location field may first take the Return for its completion of the typed name.
        for attempt in range(3):
            keys("Return")
            try:
                wait_for("the chooser to close", lambda: chooser not in visible(), timeout=15)
                return
            except AssertionError:
                if attempt == 2:
                    self.shot_screen("import-chooser-left-open")
                    raise

    def shot_screen(self, name):
        flow.PageFlow.step += 1
        save_screen(os.path.join(OUT, f"{flow.PageFlow.step:02d}-{name}.png"))

    def test_import_mail_takes_only_eml_files(self):
        self.noted = []
        folder = tempfile.mkdtemp(prefix="quillpost-import-")
        eml = os.path.join(folder, "one.eml")
        mbox = os.path.join(folder, "archive.mbox")
        subject = f"Imported {self.token}"
        message = plain("Kept in Local Folders.\n")
        media_flow.MediaFlow.address(message, subject)
        with open(eml, "wb") as f:
            f.write(bytes(message))
        with open(mbox, "wb") as f:
            f.write(b"From bob@example.test Thu Jan  1 00:00:00 2026\n" + bytes(message) + b"\n")
        driver = self.start()
        try:
            with self.failure_page(driver, "import"):
                self.find(driver, "tree", "Folders")
                self.folder_item(driver, INBOX, account="Local Folders").click()
                self.click(driver, "tab", "Tools")
                self.statuses(driver)

                # 1. An .mbox is refused where the import was started, and no job is made for it.
                self.choose_file(driver, mbox, show_folder=folder)
                alert = wait_for("the refusal", lambda: [a for a in self.alerts(driver) if "Only .eml files can be imported" in a])
                self.assertTrue(alert)
                self.assertFalse([s for s in self.statuses(driver) if s.startswith("Import queued")])
                self.assertEqual(store_rows(self.home, "SELECT count(*) FROM jobs WHERE kind LIKE '%Import%'"), [(0,)])
                self.shot(driver, "import-mbox-refused")

                # 2. The .eml file is counted, imported and stored in Local Folders' Inbox. The refusal of the
                # .mbox may still be shown when the wait below first looks: it is not this step's error.
                self.note_alerts(driver)
                self.choose_file(driver, eml)
                wait_for("the import notice", lambda: "Import queued: 1 .eml file." in self.statuses(driver)
                         or self.fail_on_alert(driver, "importing"))
                wait_for("the imported message in the store", lambda: store_rows(
                    self.home, "SELECT count(*) FROM messages WHERE subject = ?", (subject,)) == [(1,)])
                self.message_row(driver, subject)
                self.shot(driver, "import-eml-done")
        finally:
            self.quit(driver)
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
