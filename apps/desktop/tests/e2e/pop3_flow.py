"""A POP3 account in the real program, against the test Dovecot's POP3 and Postfix.

bob sends frank a message; the test adds frank's account as a POP3 account in the accounts window's
set-up dialog, changes its download policy there, then finds the message in frank's Inbox and reads it.
No answer "is not available" may appear on the way. A screenshot of each step is kept in the output
directory. It uses the driving helpers of the new user's flow (the same program, servers and keyring).

Usage: pop3_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import email.message
import email.utils
import poplib
import shutil
import smtplib
import sys
import time
import unittest

from selenium.webdriver.support.ui import Select

import new_user_flow as flow
from e2e_support import add_account_by_hand

FRANK, FRANK_PASSWORD = "frank@example.test", "frank-secret"
PORTS = flow.PORTS


def pop3_subjects(token):
    """The subjects in frank's maildrop that contain the run's token, read by the test over POP3."""
    pop = poplib.POP3_SSL("localhost", int(PORTS["POP3S_PORT"]), context=flow.tls_context(), timeout=30)
    try:
        pop.user(FRANK)
        pop.pass_(FRANK_PASSWORD)
        found = []
        for entry in pop.list()[1]:
            number = int(entry.split()[0])
            for line in pop.top(number, 0)[1]:
                text = line.decode(errors="replace")
                if text.lower().startswith("subject:") and token in text:
                    found.append(text.split(":", 1)[1].strip())
        return found
    finally:
        pop.quit()


class Pop3Flow(flow.NewUserFlow):
    # The new user's own flow is not run again here.
    test_new_user_adds_account_reads_flags_moves_replies_and_sends = None

    @classmethod
    def setUpClass(cls):
        cls.start_run("quillpost-pop3-", "pop3-flow.log")
        cls.subject = f"Minutes of the meeting {cls.token}"
        message = email.message.EmailMessage()
        message["From"] = f"Bob <{flow.BOB}>"
        message["To"] = f"Frank <{FRANK}>"
        message["Subject"] = cls.subject
        message["Date"] = email.utils.formatdate(time.time(), localtime=False)
        message["Message-ID"] = email.utils.make_msgid(domain="example.test")
        message.set_content("Hello Frank,\n\nthe minutes are below.\n\nBob\n")
        with smtplib.SMTP("localhost", int(PORTS["SUBMISSION_PORT"]), timeout=30) as smtp:
            smtp.starttls(context=flow.tls_context())
            smtp.login(flow.BOB, flow.BOB_PASSWORD)
            smtp.send_message(message)
        flow.wait_for("bob's message in frank's maildrop", lambda: pop3_subjects(cls.token), timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.log.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    # Unbuilt commands that this flow meets but that are not mail: the main window's calendar overview.
    NOT_MAIL = ("events.range",)

    def no_unbuilt_answer(self, driver, step):
        text = driver.execute_script("return document.body.innerText")
        # A command answering "… is not available" is an unbuilt command.
        unbuilt = [line for line in text.splitlines() if "is not available" in line
                   and not any(f"{name} is not available" in line for name in self.NOT_MAIL)]
        self.assertEqual(unbuilt, [], f"{step}: an unbuilt command answered")

    def test_pop3_account_is_added_reads_mail_and_changes_its_download_policy(self):
        self.noted = []
        driver = self.start()
        try:
            with self.failure_dump(driver, "pop3-failure-page.txt"):
                # 1. The set-up dialog adds frank's POP3 account.
                self.find(driver, "tree", "Folders")
                self.load(driver, flow.APP + "?view=accounts")
                add_account_by_hand(self, driver, FRANK, "Frank", [
                    ("Incoming server", f"localhost:{PORTS['POP3S_PORT']}"),
                    ("Outgoing server", f"localhost:{PORTS['SUBMISSION_PORT']}"),
                    ("Password", FRANK_PASSWORD)], kind="Pop3", shot=lambda: self.shot(driver, "pop3-account-setup"),
                    waiting="the POP3 account to be added", step="POP3 account setup")
                accounts = self.find(driver, "listbox", "Your accounts")
                frank = flow.wait_for("frank in the account list", lambda: [
                    o for o in self.find_all(driver, "option", "", exact=False, scope=accounts) if "Frank" in o.text])[0]
                self.no_unbuilt_answer(driver, "account setup")
                self.shot(driver, "pop3-account-added")

                # 2. Its download policy: keep a different period offline and download every body in advance.
                frank.click()
                properties = self.find(driver, "region", "Account properties")
                period = Select(self.find(driver, "combobox", "Offline mail", scope=properties))
                before = period.first_selected_option.get_attribute("value")
                other = next(o for o in period.options if o.get_attribute("value") != before)
                period.select_by_value(other.get_attribute("value"))
                on_open = properties.find_element(
                    "xpath", ".//label[contains(., 'Download messages only when opened')]//input[@type='checkbox']")
                if on_open.is_selected():
                    on_open.click()
                self.note_alerts(driver)
                self.click(driver, "button", "Save changes", scope=properties)
                account_id = self.frank_id(driver)

                def stored_policy():
                    answer = self.command(driver, "mail.download_policy", {"account": account_id})
                    self.assertTrue(answer.get("ok"), answer)
                    return answer["result"]["download_on_open"] is False or self.fail_on_alert(driver, "download policy")
                flow.wait_for("the stored download policy", stored_policy)
                self.no_unbuilt_answer(driver, "download policy")
                self.shot(driver, "pop3-download-policy")

                # 3. The main window: frank's Inbox holds bob's message, and it reads.
                self.load(driver, flow.APP)
                # The list may be drawn again (the account's first pass ends meanwhile): each click is made
                # on the element found afresh until it holds, not on one found before.
                flow.wait_for("frank's Inbox chosen", lambda: self.chosen(
                    lambda: self.folder_item(driver, flow.INBOX, account="Frank")))
                self.message_row(driver, self.subject)
                self.shot(driver, "pop3-inbox")
                self.note_alerts(driver)
                flow.wait_for("bob's message chosen", lambda: self.chosen(
                    lambda: self.message_row(driver, self.subject)))
                self.wait_for_message(driver, "opening the POP3 message")
                pane = self.find(driver, "region", "Reading pane")
                self.assertIn("the minutes are below.", pane.text)
                self.no_unbuilt_answer(driver, "reading")
                self.shot(driver, "pop3-message-open")
        finally:
            self.quit(driver)

    @staticmethod
    def chosen(find):
        """Clicks the element `find` answers unless it is selected already; answers whether it is now."""
        item = find()
        if item.get_attribute("aria-selected") != "true":
            item.click()
        return item.get_attribute("aria-selected") == "true"

    def frank_id(self, driver):
        answer = self.command(driver, "accounts.list")
        self.assertTrue(answer.get("ok"), answer)
        return next(a["id"] for a in answer["result"] if a.get("email") == FRANK)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
