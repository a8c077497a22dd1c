"""An Exchange account in the real program, against the fake Exchange server program.

The fake serves jo's mailbox on loopback over HTTPS with a certificate of its own test CA (given to the
program through SSL_CERT_FILE) and takes NTLMv2 sign-in only. The flow adds the account in the accounts
window with its EWS address (signing in with the e-mail address; a wrong password first, which the window
answers with advice on what to check and which adds nothing), sees the Inbox synchronised, reads a message (the
server marks it read), flags it and moves it to "Archive" (both seen on the server), writes and sends a
new message (the server is handed it), opens the calendar and renames the server's appointment of today
(the server's copy changes), and sets automatic replies in the account settings, reading them back.
Any "not available" answer fails the flow; at the end the password is in none of the program's files or
logs, in clear, in Basic form or as UTF-16. A screenshot of each step is kept in the output directory.

Usage: exchange_flow.py <quillpost program> <output directory> <mail server state directory> <fake EWS program>
(the mail servers are not used)
"""

import base64
import datetime
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

FAKE_EWS = os.path.abspath(sys.argv.pop(4))

import new_user_flow as flow  # noqa: E402  (reads the first three arguments)
from calendar_people_flow import APPOINTMENTS, FIELD_VALUES, PRESS, SET_FIELD  # noqa: E402
import e2e_support  # noqa: E402
from e2e_support import program_environment  # noqa: E402

APP, OUT = flow.APP, flow.OUT
wait_for = flow.wait_for
JO = "jo@example.test"
ACCOUNT_NAME = "Jo Exchange"
SUBJECT = "Quarterly figures"
# A password no other text holds, so that a search for it finds only leaks.
PASSWORD = "Ex-" + os.urandom(6).hex()
# What the accounts window says when the server refuses the sign-in.
EXCHANGE_ADVICE = ("Exchange did not accept the sign-in. Check the exact EWS URL and use DOMAIN\\username or your "
                   "Exchange sign-in address, which can differ from your mailbox email. If these work on another "
                   "computer, run the Windows EWS diagnostic to check authentication policy and transport support.")


# The value of the Title field of an open editor dialog, or None once it is gone.
EDITOR_TITLE = """
const editor = arguments[0];
if (!editor.isConnected) return null;
const holder = [...editor.querySelectorAll('label')].find((l) => l.textContent.trim().startsWith('Title'));
return holder ? holder.querySelector('input').value : null;
"""

# What the page holds when an editor did not show what was typed into it: whether the editor found first is
# still in the page, the surface shown, and each open dialog's heading and Title field.
EDITOR_STATE = """
const editor = arguments[0];
const dialogs = [...document.querySelectorAll('[role=dialog], [role=alertdialog]')].map((d) => {
  const holder = [...d.querySelectorAll('label')].find((l) => l.textContent.trim().startsWith('Title'));
  return {heading: d.querySelector('h2')?.textContent.trim() ?? null, title: holder ? holder.querySelector('input').value : null,
          same: d === editor};
});
return {connected: editor.isConnected, surface: document.querySelector('main')?.className ?? null, dialogs,
        focused: document.activeElement?.outerHTML.slice(0, 120) ?? null, errors: window.__pageErrors ?? null};
"""

# Keeps the page's uncaught errors (a component that fails to draw takes the whole page down with it).
KEEP_PAGE_ERRORS = """
window.__pageErrors = [];
window.addEventListener('error', (e) => window.__pageErrors.push(String(e.message)));
window.addEventListener('unhandledrejection', (e) => window.__pageErrors.push('rejected: ' + String(e.reason)));
"""

EDITOR_OPEN = """
return [...document.querySelectorAll('[role=dialog] h2')].some((h) => h.textContent.trim() === 'Edit appointment');
"""

# Clicks the named enabled button of a dialog that is still open; false when the dialog is gone.
PRESS_IN_OPEN = """
const [dialog, name] = arguments;
if (!dialog.isConnected) return false;
const button = [...dialog.querySelectorAll('button')].find((b) => b.textContent.trim() === name && !b.disabled);
if (button) button.click();
return !!button;
"""


def files_holding_password(root):
    forms = [PASSWORD.encode(), PASSWORD.encode("utf-16-le"), base64.b64encode(f"{JO}:{PASSWORD}".encode())]
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if any(form in data for form in forms):
                found.append(path)
    return found


class ExchangeFlow(flow.NewUserFlow):
    # The new user's IMAP flow is not run again here.
    test_new_user_adds_account_reads_flags_moves_replies_and_sends = None

    @classmethod
    def setUpClass(cls):
        flow.PageFlow.step = 0
        cls.subject = SUBJECT
        cls.home = tempfile.mkdtemp(prefix="quillpost-exchange-flow-")
        cls.fake = subprocess.Popen([FAKE_EWS, "--ntlm", "--password", PASSWORD], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        lines = dict(cls.fake.stdout.readline().strip().split(" ", 1) for _ in range(2))
        cls.ews_url, ca_file = lines["url"], lines["ca"]
        cls.env = program_environment(cls.home, SSL_CERT_FILE=ca_file)
        cls.log = open(os.path.join(OUT, "exchange-flow.log"), "w")

    @classmethod
    def tearDownClass(cls):
        cls.fake.stdin.close()
        cls.fake.wait(timeout=10)
        cls.log.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def ask_fake(self, request):
        return e2e_support.ask(self.fake, request)

    def server_item(self, folder, subject):
        return [item for item in self.ask_fake(f"items {folder}") if item["subject"] == subject]

    def local_sent(self, subject):
        """The server ids of the stored messages of the account's Sent folder with this subject (None for a row
        without one)."""
        return [remote for (remote,) in e2e_support.store_rows(
            self.home, "SELECT m.remote_id FROM messages m JOIN folders f ON f.id=m.folder_id "
            "WHERE f.role='sent' AND m.subject=? ORDER BY m.id", (subject,))]

    # --- checks ------------------------------------------------------------------------------------

    def watch(self, driver, step):
        """Ends a wait on a new error or on a "not available" answer."""
        return self.refuse_unavailable(driver, step) or self.fail_on_alert(driver, step)

    def press(self, driver, role, name, scope=None):
        wait_for(f'{role} "{name}" pressed', lambda: driver.execute_script(PRESS, role, name, scope))

    def fill(self, driver, dialog, fields):
        """Sets the fields of the dialog and reads them back, again until every one holds its value: the editor
        fills in what it loaded once it opens, which on a busy machine may come after the fields were set."""
        def filled():
            for label, value in fields:
                self.assertEqual(driver.execute_script(SET_FIELD, dialog, label, value), "ok", f"{dialog}: {label}")
            shown = driver.execute_script(FIELD_VALUES, dialog, [label for label, _ in fields])
            return shown == [value for _, value in fields]
        wait_for(f"the fields of {dialog}", filled)

    def stored_instances(self, driver):
        """The appointments stored from a week before to a week after now."""
        now = datetime.datetime.now(datetime.timezone.utc)
        span = datetime.timedelta(days=7)
        return self.call(driver, "events.range", {
            "from": (now - span).strftime("%Y-%m-%dT%H:%M:%SZ"), "to": (now + span).strftime("%Y-%m-%dT%H:%M:%SZ")})

    def open_appointment(self, driver, title):
        wait_for(f'appointment "{title}" opened', lambda: driver.execute_script(
            APPOINTMENTS.replace("return ", "const found = ") + "if (found.length) found[0].click(); return found.length > 0;",
            title) or self.watch(driver, "calendar"))

    # --- the flow --------------------------------------------------------------------------------

    def refusal_explained(self, driver, step):
        """Ends the wait once the refused sign-in's advice is shown, and on any other new error: the advice
        can appear between the two reads of the alerts, so an error that turns out to be it ends the wait too."""
        if EXCHANGE_ADVICE in self.alerts(driver):
            return True
        try:
            return self.watch(driver, step)
        except e2e_support.StopWaiting:
            if EXCHANGE_ADVICE in self.alerts(driver):
                return True
            raise

    def add_exchange_account(self, driver):
        # The first render after start may replace the button between finding and clicking it.
        wait_for("the Accounts button clicked", lambda: self.click(driver, "button", "Accounts"))
        self.load(driver, APP + "?view=accounts")
        # A password the server refuses first: the dialog stays open and says where to look, and nothing is added.
        flow.add_account_by_hand(self, driver, JO, ACCOUNT_NAME,
                                 [("EWS server URL", self.ews_url), ("Password", "wrong-" + PASSWORD)], kind="ExchangeEws",
                                 waiting="the refused sign-in explained",
                                 watch=self.refusal_explained)
        dialog = self.find(driver, "dialog", "Add account")
        self.assertIn(EXCHANGE_ADVICE, self.alerts(driver))
        self.assertEqual([a for a in self.call(driver, "accounts.list") if a.get("email") == JO], [])
        self.assertEqual(self.ask_fake("ntlm")["sign_ins"], 0)
        self.step_shot(driver, "exchange-sign-in-refused")
        # The right password in the same dialog adds the account.
        self.type_into(driver, "Password", PASSWORD, scope=dialog)
        self.step_shot(driver, "exchange-account-setup")
        self.note_alerts(driver)
        self.click(driver, "button", "Connect account", scope=dialog)
        wait_for("the account to be added", lambda: not self.find_all(driver, "dialog", "Add account")
                 or self.watch(driver, "account setup"))
        wait_for("the account in the list", lambda: any(
            ACCOUNT_NAME in o.text or JO in o.text
            for o in self.account_rows(driver)))
        self.assertGreaterEqual(self.ask_fake("ntlm")["sign_ins"], 1)
        self.step_shot(driver, "exchange-account-added")

    def test_exchange_account_mail_calendar_and_automatic_replies(self):
        self.noted = []
        driver = self.start()
        try:
            with self.failure_dump(driver, alerts=False, shown=True):
                self.find(driver, "tree", "Folders")
                self.add_exchange_account(driver)
                accounts = [a for a in self.call(driver, "accounts.list") if a.get("email") == JO]
                self.assertEqual(len(accounts), 1, accounts)
                self.assertEqual(accounts[0]["kind"], "ExchangeEws")
                account_id = accounts[0]["id"]

                # 1. The Inbox synchronised: the server's messages are listed.
                self.load(driver, APP)
                self.folder_item(driver, "Archive", ACCOUNT_NAME)
                wait_for(f"{ACCOUNT_NAME}'s Inbox chosen", lambda: self.folder_item(driver, ["Inbox"], ACCOUNT_NAME).click()
                         or self.folder_item(driver, ["Inbox"], ACCOUNT_NAME).get_attribute("aria-selected") == "true")
                self.message_row(driver, "Lunch on Friday")
                row = self.message_row(driver, SUBJECT)
                self.step_shot(driver, "exchange-inbox")

                # 2. Reading a message shows its text; the server marks it read.
                self.note_alerts(driver)
                row.click()
                self.wait_for_message(driver, "opening the message")
                pane = self.find(driver, "region", "Reading pane")
                wait_for("the message text", lambda: "Revenue is up four percent." in pane.text or self.watch(driver, "reading"))
                wait_for("the message read on the server", lambda: self.server_item("inbox", SUBJECT)[0]["read"]
                         or self.watch(driver, "reading"))
                self.step_shot(driver, "exchange-message-open")

                # 3. Flag it: the button says so, and the server has the flag.
                self.click(driver, "button", "Flag message")
                wait_for("the flag in the window", lambda: (self.overflowed(driver, "Flag message") or self.find(
                    driver, "button", "Flag message")).get_attribute("aria-pressed") == "true" or self.watch(driver, "flag"))
                wait_for("the flag on the server", lambda: self.server_item("inbox", SUBJECT)[0]["flagged"]
                         or self.watch(driver, "flag"))
                self.step_shot(driver, "exchange-flagged")

                # 4. Move it to Archive with the Move dialog; the server holds it there, and no longer in the Inbox.
                self.message_row(driver, SUBJECT).click()
                self.click(driver, "button", "Move to…")
                dialog = self.find(driver, "dialog", "Move selected messages to a folder")
                self.find(driver, "combobox", "Find a folder", scope=dialog).send_keys("Archive")
                destination = wait_for("the Archive destination", lambda: [
                    o for o in self.find_all(driver, "option", "Archive", exact=False, scope=dialog)
                    if (o.get_attribute("id") or "").startswith("destination-")])
                destination[0].click()
                self.step_shot(driver, "exchange-move-dialog")
                self.note_alerts(driver)
                self.click(driver, "button", "Move", scope=dialog)
                wait_for("the message in Archive on the server", lambda: (
                    self.server_item("Archive", SUBJECT) and not self.server_item("inbox", SUBJECT))
                    or self.watch(driver, "move"))
                self.open_folder_of(driver, "Archive")
                self.message_row(driver, SUBJECT).click()
                self.wait_for_message(driver, "opening the moved message")
                self.step_shot(driver, "exchange-moved")

                # 5. A new message from jo, sent through Exchange.
                self.load(driver, APP + f"?view=compose&kind=New&account={account_id}&theme=system")
                sender = self.find(driver, "combobox", "From")
                wait_for("jo as the sender", lambda: sender.get_attribute("value") == account_id or self.watch(driver, "new message"))
                self.type_into(driver, "To", "sam@example.test")
                self.type_into(driver, "Subject", "Re: the quarterly figures")
                body = self.find(driver, "textbox", "Write your message")
                body.click()
                body.send_keys("Thanks Sam, good news. ")
                self.step_shot(driver, "exchange-new-message")
                self.assertTrue(driver.execute_script(flow.KEEP_WINDOW_OPEN))
                self.note_alerts(driver)
                self.click(driver, "button", "Send (Cmd/Ctrl Enter)")
                sent = wait_for("the message handed to Exchange", lambda: self.ask_fake("sent") or self.watch(driver, "send"))
                self.assertEqual(len(sent), 1, sent)
                self.assertIn("Subject: Re: the quarterly figures", sent[0]["mime"])
                self.assertIn("sam@example.test", sent[0]["mime"])
                # Exchange keeps the copy in Sent Items; the local Sent lists the message once, as that copy.
                copies = wait_for("the copy in Sent Items", lambda: self.server_item("sentitems", "Re: the quarterly figures")
                                  or self.watch(driver, "send"))
                self.assertEqual(len(copies), 1, copies)
                self.call(driver, "sync.now", {"accountId": account_id})
                wait_for("the sent message once in the local Sent, as the copy in Sent Items", lambda: (
                    self.local_sent("Re: the quarterly figures") == [copies[0]["id"]]) or self.watch(driver, "send"))
                self.step_shot(driver, "exchange-sent")

                # 6. The calendar: the server's appointment of today, renamed in the program.
                self.load(driver, APP)
                driver.execute_script(KEEP_PAGE_ERRORS)
                self.click(driver, "button", "Calendar")
                self.press(driver, "button", "Week")
                wait_for('appointment "Planning meeting"', lambda: driver.execute_script(APPOINTMENTS, "Planning meeting")
                         or self.watch(driver, "calendar"))
                self.step_shot(driver, "exchange-calendar")
                self.open_appointment(driver, "Planning meeting")
                self.press(driver, "button", "Edit appointment")
                editor = self.find(driver, "dialog", "Edit appointment")
                self.fill(driver, "Edit appointment", [("Title", "Planning meeting in Room 5")])
                # The page took the typing: the field shows it in the same editor.
                try:
                    wait_for("the new title in the editor", lambda: driver.execute_script(EDITOR_TITLE, editor)
                             == "Planning meeting in Room 5" or self.watch(driver, "appointment edit"))
                except AssertionError as waited:
                    raise AssertionError(f"{waited}; the page: {driver.execute_script(EDITOR_STATE, editor)!r}") from None
                self.step_shot(driver, "exchange-appointment-edit")
                self.note_alerts(driver)
                # Save in the editor that was filled; one that closed meanwhile is a fault of its own.
                wait_for("Save pressed in the filled editor", lambda: driver.execute_script(PRESS_IN_OPEN, editor, "Save")
                         or self.watch(driver, "appointment edit"))
                wait_for("the editor closed after saving", lambda: not driver.execute_script(EDITOR_OPEN)
                         or self.watch(driver, "appointment save"))
                wait_for("the renamed appointment stored", lambda: any(
                    i["event"]["title"] == "Planning meeting in Room 5" for i in self.stored_instances(driver))
                    or self.watch(driver, "appointment save"))
                try:
                    wait_for("the renamed appointment on the server", lambda: any(
                        "Planning meeting in Room 5" in (a["subject"] + a["mime"]) for a in self.ask_fake("appointments"))
                        or self.watch(driver, "appointment save"))
                except AssertionError as waited:
                    raise AssertionError(f"{waited}; outbound jobs: {self.call(driver, 'jobs.list')!r}") from None
                wait_for('appointment "Planning meeting in Room 5"',
                         lambda: driver.execute_script(APPOINTMENTS, "Planning meeting in Room 5") or self.watch(driver, "calendar"))
                self.step_shot(driver, "exchange-appointment-saved")

                # 7. Automatic replies, set in the account's settings and read back from the server.
                self.load(driver, APP + "?view=accounts")
                wait_for("the account chosen", lambda: [
                    o for o in self.account_rows(driver)
                    if ACCOUNT_NAME in o.text or JO in o.text])[0].click()
                self.click(driver, "button", "Set automatic replies…")
                oof = self.find(driver, "dialog", f"Automatic replies · {ACCOUNT_NAME}", exact=False)
                toggle = wait_for("the automatic replies loaded", lambda: driver.execute_script(
                    "return [...arguments[0].querySelectorAll('label')].find((l) => l.textContent.trim() === 'Send automatic replies')"
                    "?.querySelector('input')", oof) or self.watch(driver, "automatic replies"))
                if not toggle.is_selected():
                    toggle.click()
                self.type_into(driver, "Reply message", "I am away until Monday.", scope=oof)
                self.step_shot(driver, "exchange-automatic-replies")
                self.note_alerts(driver)
                self.click(driver, "button", "Save automatic replies", scope=oof)
                wait_for("the automatic replies on the server", lambda: self.ask_fake("oof")["state"] != "Disabled"
                         or self.watch(driver, "automatic replies"))
                self.assertIn("I am away until Monday.", self.ask_fake("oof")["message"])
                got = self.call(driver, "oof.get", {"accountId": account_id})
                self.assertTrue(got["enabled"], got)
                self.assertIn("I am away until Monday.", got["text"])
                self.step_shot(driver, "exchange-automatic-replies-saved")
        finally:
            self.quit(driver)

        # 8. The password is in none of the program's files or logs.
        self.log.flush()
        searched = [self.home, OUT]
        self.assertTrue(any(name == "quillpost.db" for _, _, names in os.walk(self.home) for name in names))
        canary = os.path.join(self.home, "canary.txt")
        with open(canary, "w") as f:
            f.write("before " + PASSWORD + " after")
        self.assertEqual(files_holding_password(self.home), [canary])
        os.remove(canary)
        self.assertEqual([path for root in searched for path in files_holding_password(root)], [])

    def open_folder_of(self, driver, name):
        wait_for(f"{ACCOUNT_NAME}'s {name} chosen", lambda: self.folder_item(driver, [name], ACCOUNT_NAME).click()
                 or self.folder_item(driver, [name], ACCOUNT_NAME).get_attribute("aria-selected") == "true")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", "ExchangeFlow.test_exchange_account_mail_calendar_and_automatic_replies",
                        "ExchangeFlow.test_automation_stays_in_a_private_network"])
