"""Mail a new user must not lose, checked with the real program against the test Dovecot and Postfix.

- Undo of a delete: a message of alice's Inbox is deleted (the Delete key), reaches Trash on the server,
  and Ctrl+Z brings it back to the Inbox on the server and in the program.
A screenshot of each step is kept in the output directory.

Usage: mail_safety_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import email.message
import os
import shutil
import sys
import tempfile
import unittest
import uuid

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

import media_flow
import new_user_flow as flow
from e2e_support import program_environment

ALICE, ALICE_PASSWORD = flow.ALICE, flow.ALICE_PASSWORD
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
    open_message = media_flow.MediaFlow.open_message
    no_unavailable = media_flow.MediaFlow.no_unavailable

    @classmethod
    def setUpClass(cls):
        cls.token = uuid.uuid4().hex[:10]
        cls.home = tempfile.mkdtemp(prefix="quillpost-safety-")
        cls.env = program_environment(cls.home, SSL_CERT_FILE=PORTS["CA_FILE"])
        cls.log = open(os.path.join(OUT, "mail-safety-flow.log"), "w")
        flow.NewUserFlow.step = 0
        imap = flow.imap_login(ALICE, ALICE_PASSWORD)
        try:
            for folder in flow.SERVER_FOLDERS:
                imap.create(f'"{folder}"')  # "already exists" from an earlier run is fine
        finally:
            imap.logout()

    @classmethod
    def tearDownClass(cls):
        cls.log.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def failure_page(self, driver, name):
        try:
            self.shot(driver, f"{name}-failure")
            with open(os.path.join(OUT, f"{name}-failure-page.txt"), "w") as f:
                f.write(driver.current_url + "\n")
                f.write("alerts: " + repr(self.alerts(driver)) + "\n")
                f.write("statuses: " + repr(self.statuses(driver)) + "\n")
                f.write(driver.execute_script("return document.body.innerText"))
        except Exception:
            pass

    def test_undo_brings_a_deleted_message_back(self):
        self.noted = []
        subject = f"Undo me {self.token}"
        media_flow.MediaFlow.send(plain("Please keep this one.\n"), subject)
        wait_for("the message in alice's Inbox", lambda: flow.imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", subject),
                 timeout=60)
        driver = self.start()
        try:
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
            wait_for("undo to be available", lambda: "Moved to Deleted Items. Undo is available." in self.statuses(driver)
                     or self.fail_on_alert(driver, "deleting"))
            self.shot(driver, "deleted")

            # 2. Ctrl+Z: back in the Inbox on the server, out of Trash, and listed in the Inbox again.
            ActionChains(driver).key_down(Keys.CONTROL).send_keys("z").key_up(Keys.CONTROL).perform()
            wait_for("the restore", lambda: "Restore requested to the original folder." in self.statuses(driver)
                     or self.fail_on_alert(driver, "undoing the delete"))
            wait_for("the message back in the Inbox on the server",
                     lambda: flow.imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", subject)
                     and not flow.imap_subjects(ALICE, ALICE_PASSWORD, "Trash", subject), timeout=120)
            self.open_folder(driver, INBOX)
            self.message_row(driver, subject)
            self.no_unavailable(driver, "undoing the delete")
            self.shot(driver, "restored")
        except Exception:
            self.failure_page(driver, "undo")
            raise
        finally:
            self.quit(driver)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
