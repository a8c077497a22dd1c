"""The file drive of a Workspace account, from the desktop program, against the fake drive service.

The fake drive program serves on loopback the drive with its sign-in server and the Workspace mail (JMAP)
of jo's account, with certificates of its own test CA, which the program is given through SSL_CERT_FILE.
The program is told the drive's address through QUILLPOST_TEST_DRIVE_ORIGIN (test builds only). The
xdg-open stand-in plays the browser: it shows the sign-in page, where jo consents at once, and hands the
page's redirect (a link into the program's own scheme) to a second start of the program, as the desktop
does with the program registered for that scheme.

The flow adds jo's Workspace account, links its drive in the accounts window, saves a message to a drive
folder (and finds it on the fake), then writes a new message with a copy of one drive file attached and
a share link to another inserted, and sends it (and finds both in what the Workspace mail was given to
send). Any "not available" answer fails the flow. Screenshots of each step are kept in the output
directory.

Usage: drive_flow.py <quillpost program> <output directory> <mail server state directory> <fake drive program>
"""

import email
import email.policy
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

FAKE_DRIVE = os.path.abspath(sys.argv.pop(4))

import new_user_flow  # noqa: E402  (reads the first three arguments)
import e2e_support  # noqa: E402
from e2e_support import add_account_by_hand, program_environment  # noqa: E402
from new_user_flow import APP, OUT, PROGRAM, NewUserFlow, wait_for, x_window_titles  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_BIN = os.path.abspath(os.path.join(HERE, "..", "..", "..", "..", "tests", "support", "fake_https", "bin"))
JO = "Jo@example.org"  # as the Workspace mail spells its identity
APP_SCHEME = "org.quillpost.Quillpost"


class DriveFlow(NewUserFlow):
    @classmethod
    def setUpClass(cls):
        new_user_flow.PageFlow.step = 0
        cls.home = tempfile.mkdtemp(prefix="quillpost-drive-flow-")
        cls.fake = subprocess.Popen([FAKE_DRIVE, JO], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        lines = dict(cls.fake.stdout.readline().strip().split(" ", 1) for _ in range(3))
        cls.origin, cls.session_url, ca_file = lines["origin"], lines["jmap"], lines["ca"]
        cls.opened_log = os.path.join(cls.home, "xdg-open.log")
        cls.env = program_environment(
            cls.home, SSL_CERT_FILE=ca_file, PATH=FAKE_BIN + ":" + os.environ.get("PATH", ""),
            QP_XDG_OPEN_LOG=cls.opened_log, QP_XDG_OPEN_BROWSE="1",
            QP_XDG_OPEN_RESULT=os.path.join(cls.home, "xdg-open-result.log"),
            QP_XDG_OPEN_HANDLERS=f"{APP_SCHEME}={PROGRAM}",
            QUILLPOST_TEST_DRIVE_ORIGIN=cls.origin)
        cls.log = open(os.path.join(OUT, "drive-flow.log"), "w")

    @classmethod
    def tearDownClass(cls):
        cls.fake.stdin.close()
        cls.fake.wait(timeout=10)
        for name in ("xdg-open.log", "xdg-open-result.log"):
            if os.path.exists(os.path.join(cls.home, name)):
                shutil.copy(os.path.join(cls.home, name), os.path.join(OUT, name))
        cls.log.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def ask_fake(self, request):
        return e2e_support.ask(self.fake, request)

    def pick_drive_file(self, driver, name):
        """Opens the drive panel of the editor and takes `name` from the Projects folder."""
        self.click(driver, "button", "From Drive")
        panel = self.find(driver, "dialog", "From Drive")
        self.click(driver, "button", "Personal", scope=panel)
        self.click(driver, "option", "Projects", scope=panel)
        self.click(driver, "option", name, scope=panel)
        wait_for(f'"{name}" chosen', lambda: self.find(driver, "option", name, scope=panel)
                 .get_attribute("aria-selected") == "true" or self.refuse_unavailable(driver, "drive panel"))
        return panel

    # --- the flow --------------------------------------------------------------------------------

    def test_a_linked_drive_keeps_mail_and_gives_files_and_links_to_a_draft(self):
        self.noted = []
        driver = self.start()
        try:
            with self.failure_dump(driver, alerts=False, shown=True):
                # 1. Jo's Workspace account, added in the accounts window with its session address.
                self.find(driver, "tree", "Folders")
                self.click(driver, "button", "Accounts")
                wait_for("the accounts window", lambda: "Accounts, Quillpost" in x_window_titles())
                self.load(driver, APP + "?view=accounts")
                add_account_by_hand(self, driver, JO, "Jo", [("JMAP session URL", self.session_url), ("Password", "jo-secret")],
                                    kind="Corvane", shot=lambda: self.step_shot(driver, "workspace-account"))
                jo = [a for a in self.call(driver, "accounts.list") if a.get("email") == JO]
                self.assertTrue(jo)
                self.assertEqual(jo[0]["kind"], "Corvane")
                account_id = jo[0]["id"]

                # 2. Link the drive: the browser signs in and the program gets the deep link.
                wait_for("jo in the account list", lambda: [
                    o for o in self.account_rows(driver)
                    if "Jo" in o.text or JO in o.text])[0].click()
                drive = wait_for("the Corvane Drive settings", lambda: driver.find_elements("css selector", "fieldset.drive-link"))[0]
                self.assertEqual(self.call(driver, "drive.status", {"account": account_id})["url"], self.origin)
                self.step_shot(driver, "drive-not-linked")
                self.click(driver, "button", "Link Corvane Drive", scope=drive)
                wait_for("the drive linked", lambda: f"Linked as {JO}" in drive.text
                         or self.refuse_unavailable(driver, "linking"))
                with open(self.opened_log) as f:
                    opened = f.read().splitlines()
                self.assertTrue(opened[0].startswith(self.origin + "/login?"), opened)
                self.assertTrue(any(line.startswith(APP_SCHEME + ":/oauth?code=") for line in opened), opened)
                self.assertEqual(self.call(driver, "drive.status", {"account": account_id})["linked_as"], JO)
                self.step_shot(driver, "drive-linked")

                # 3. Save a message of jo's Inbox to the drive's "Mail archive" folder.
                self.load(driver, APP)
                self.open_folder_of(driver, ["Inbox", "INBOX"], "Jo")
                row = self.message_row(driver, "Quarterly report")
                row.click()
                self.subject = "Quarterly report"
                self.wait_for_message(driver, "opening the message")
                self.click(driver, "tab", "Organize")
                self.click(driver, "button", "Save to Drive")
                panel = self.find(driver, "dialog", "Save to Drive")
                self.click(driver, "button", "Personal", scope=panel)
                self.click(driver, "option", "Mail archive", scope=panel)
                wait_for("the Mail archive folder open", lambda: "Mail archive" in panel.text and "This folder is empty." in panel.text
                         or self.refuse_unavailable(driver, "save to drive"))
                self.step_shot(driver, "save-to-drive")
                self.note_alerts(driver)
                self.click(driver, "button", "Save to Drive", scope=panel)
                uploads = wait_for("the message on the drive", lambda: self.ask_fake("uploads")
                                   or self.refuse_unavailable(driver, "save to drive") or self.fail_on_alert(driver, "save to drive"))
                self.assertEqual(len(uploads), 1, uploads)
                self.assertEqual(uploads[0]["folder_id"], "f0000000-0000-0000-0000-000000000001")
                self.assertIn("Subject: Quarterly report", uploads[0]["content"])
                # The job's progress in the activity list ends as completed.
                wait_for("the finished job in the activity list", lambda: "Drive save finished" in driver.execute_script(
                    "const a = [...document.querySelectorAll('section,aside,div')].find((e) => e.firstElementChild"
                    " && e.firstElementChild.textContent.trim() === 'Activity'); return a ? a.textContent : '';")
                    or self.refuse_unavailable(driver, "save to drive"))
                self.step_shot(driver, "saved-to-drive")

                # 4. A new message from jo with a copy of a drive file and a share link to another.
                # The main window's New message of jo's folder opens the editor with jo's account.
                self.load(driver, APP + f"?view=compose&kind=New&account={account_id}&theme=system")
                sender = self.find(driver, "combobox", "From")
                wait_for("jo as the sender", lambda: sender.get_attribute("value") == account_id
                         or self.fail_on_alert(driver, "new message"))
                self.type_into(driver, "To", "friend@example.org")
                self.type_into(driver, "Subject", "The project files")
                body = self.find(driver, "textbox", "Write your message")
                body.click()
                body.send_keys("Hello, the plan is attached and the budget is linked. ")
                panel = self.pick_drive_file(driver, "Project plan.txt")
                self.step_shot(driver, "drive-file-chosen")
                self.click(driver, "button", "Attach a copy", scope=panel)
                wait_for("the copy attached", lambda: "Drive file attached to draft." in " ".join(self.shown_texts(driver))
                         or self.fail_on_alert(driver, "attach from drive"))
                wait_for("the attachment listed", lambda: "Project plan.txt" in driver.find_element("tag name", "body").text)
                self.step_shot(driver, "drive-file-attached")

                panel = self.pick_drive_file(driver, "Budget.csv")
                self.click(driver, "button", "Insert link", scope=panel)
                link = self.origin + "/s/a0000000-0000-0000-0000-000000000002/"
                wait_for("the share link in the text", lambda: link in driver.execute_script(
                    "const b = arguments[0]; return b.value ?? b.innerHTML;", self.find(driver, "textbox", "Write your message"))
                         or self.fail_on_alert(driver, "insert link"))
                self.step_shot(driver, "share-link-inserted")

                # 5. Send: the Workspace mail is given the message with the attachment and the link.
                self.assertTrue(driver.execute_script(new_user_flow.KEEP_WINDOW_OPEN))
                self.note_alerts(driver)
                self.click(driver, "button", "Send (Cmd/Ctrl Enter)")
                sent = wait_for("the message handed to the Workspace mail", lambda: self.ask_fake("sent")
                                or self.refuse_unavailable(driver, "send") or self.fail_on_alert(driver, "send"))
                self.assertEqual(len(sent), 1, sent)
                message = email.message_from_string(sent[0]["raw"], policy=email.policy.default)
                self.assertEqual(message["Subject"], "The project files")
                attached = [part for part in message.iter_attachments() if part.get_filename() == "Project plan.txt"]
                self.assertEqual(len(attached), 1, sent[0]["raw"])
                self.assertIn(b"Collect the requirements.", attached[0].get_payload(decode=True))
                texts = [part.get_content() for part in message.walk() if part.get_content_maintype() == "text"
                         and not part.get_filename()]
                self.assertTrue(any(link in text for text in texts), sent[0]["raw"])
                self.step_shot(driver, "sent")
        finally:
            self.quit(driver)

    def open_folder_of(self, driver, names, account):
        wait_for(f"{account}'s folder chosen", lambda: self.folder_item(driver, names, account).click()
                 or self.folder_item(driver, names, account).get_attribute("aria-selected") == "true")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", "DriveFlow.test_a_linked_drive_keeps_mail_and_gives_files_and_links_to_a_draft",
                        "DriveFlow.test_automation_stays_in_a_private_network"])
