"""A new user's first session with the real program, against the test Dovecot and Postfix.

Starts the program with empty configuration and data directories, adds alice's IMAP account in the
accounts window, finds the folders and the Inbox, opens a message that bob sent, flags it, moves it,
replies and sends; then finds the reply in alice's Sent folder and, over IMAP from the test itself, in
bob's Inbox, and no draft of it left in alice's Drafts on the server. A screenshot of each step is kept in the output directory.

WebDriver drives the main window's web view (and the settings window's), so the steps of the accounts
and editor windows load those windows' own pages (the addresses the buttons open) in the main view; the
buttons themselves are pressed too, and the test checks that their windows appear.

Usage: new_user_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import email.message
import email.utils
import imaplib
import os
import shutil
import smtplib
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

from selenium.webdriver.common.keys import Keys

import e2e_support
from e2e_support import (  # noqa: F401  (the flows built on this one take these from here)
    PageFlow, add_account_by_hand, add_imap_account, alive, child_pids, program_environment, start_program, x_window_titles)

PROGRAM = os.path.abspath(sys.argv[1])
OUT = os.path.abspath(sys.argv[2])
SERVERS = os.path.abspath(sys.argv[3])
# Generous waits: the program is a sanitizer build on a shared machine, and sync runs in the background.
WAIT = float(os.environ.get("QUILLPOST_E2E_WAIT", "180"))
APP = "quillpost-app://app/index.html"

ALICE, ALICE_PASSWORD = "alice@example.test", "alice-secret"
BOB, BOB_PASSWORD = "bob@example.test", "bob-secret"
# The folders a mail server of a new user typically has; "Projects" is where the message is moved.
SERVER_FOLDERS = ["Drafts", "Sent", "Trash", "Archive", "Projects"]
# A folder with a role shows under the role's name: the server's "Trash" may read "Deleted Items".
SHOWN_AS = {"Trash": ["Trash", "Deleted Items"]}
# The server's name of the Inbox is shown as the server gives it.
INBOX = ["INBOX", "Inbox"]


def read_ports():
    ports = {}
    with open(os.path.join(SERVERS, "ports.env")) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key:
                ports[key] = value
    return ports


PORTS = read_ports()


def tls_context():
    return ssl.create_default_context(cafile=PORTS["CA_FILE"])


def imap_login(user, password):
    imap = imaplib.IMAP4_SSL("localhost", int(PORTS["IMAPS_PORT"]), ssl_context=tls_context(), timeout=30)
    imap.login(user, password)
    return imap


def imap_subjects(user, password, folder, token):
    """The subjects in one folder that contain the run's token, with their flags."""
    imap = imap_login(user, password)
    try:
        status, _ = imap.select(f'"{folder}"', readonly=True)
        if status != "OK":
            return []
        status, data = imap.search(None, "SUBJECT", f'"{token}"')
        found = []
        for number in (data[0].split() if status == "OK" and data and data[0] else []):
            status, parts = imap.fetch(number, "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            if status != "OK":
                continue
            flags = parts[0][0].decode(errors="replace")
            header = parts[0][1].decode(errors="replace")
            subject = header.split(":", 1)[1].strip() if ":" in header else ""
            found.append((subject, "\\Flagged" in flags))
        return found
    finally:
        imap.logout()


def make_server_folders():
    """alice's mailbox gets the usual folders of a new user's mailbox."""
    imap = imap_login(ALICE, ALICE_PASSWORD)
    try:
        for folder in SERVER_FOLDERS:
            imap.create(f'"{folder}"')  # "already exists" from an earlier run is fine
    finally:
        imap.logout()


def wait_for(what, condition, timeout=WAIT, interval=0.3):
    return e2e_support.wait_for(what, condition, timeout, interval)


# The editor closes its window after sending. In the driven view that window is the main one, whose
# close would end the program; the close request is recorded instead and answered as done.
# The handler object is a wrapper the engine may collect and make anew on the next lookup, losing the
# replaced function with it: the page keeps a reference so the same wrapper is found every time.
KEEP_WINDOW_OPEN = """
const handler = window.webkit.messageHandlers.quillpost;
window.__keptHandler = handler;
const post = handler.postMessage.bind(handler);
window.__closeRequests = 0;
handler.postMessage = (message) => {
  if (message && message.cmd === 'shell.close_window') {
    window.__closeRequests += 1;
    return Promise.resolve({ok: true, result: null});
  }
  return post(message);
};
return handler.postMessage !== post;
"""


class NewUserFlow(PageFlow):
    OUT = OUT
    WAIT = WAIT

    @classmethod
    def setUpClass(cls):
        cls.start_run("quillpost-flow-", "new-user-flow.log")
        cls.subject = f"Plans for the week {cls.token}"
        cls.prepare_server()

    @classmethod
    def start_run(cls, home_prefix, log_name, token_length=10):
        """What a flow's run starts with: a token that marks its messages, a private home and the program's
        environment there (trusting the test servers' CA), the program's log in the output directory, and
        the screenshots numbered from the first."""
        cls.token = uuid.uuid4().hex[:token_length]
        cls.home = tempfile.mkdtemp(prefix=home_prefix)
        cls.env = program_environment(cls.home, SSL_CERT_FILE=PORTS["CA_FILE"])
        cls.log = open(os.path.join(OUT, log_name), "w")
        PageFlow.step = 0

    @classmethod
    def tearDownClass(cls):
        cls.log.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    @classmethod
    def prepare_server(cls):
        # alice's mailbox has the usual folders, and bob's message reaches her through the servers.
        make_server_folders()
        # An Inbox is rarely empty: an older message is listed below bob's, so it is the one selected (and
        # downloaded) after the move.
        earlier = uuid.uuid4().hex[:10]
        cls.send_from_bob(f"Welcome to the team {earlier}", "Hello Alice,\n\nwelcome!\n\nBob\n", days_ago=1)
        wait_for("bob's earlier message in alice's Inbox", lambda: imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", earlier),
                 timeout=60)
        cls.send_from_bob(cls.subject, "Hello Alice,\n\nshall we meet on Thursday?\n\nBob\n")
        wait_for("bob's message in alice's Inbox", lambda: imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", cls.token),
                 timeout=60)

    @staticmethod
    def send_from_bob(subject, text, days_ago=0):
        message = email.message.EmailMessage()
        message["From"] = f"Bob <{BOB}>"
        message["To"] = f"Alice <{ALICE}>"
        message["Subject"] = subject
        message["Date"] = email.utils.formatdate(time.time() - days_ago * 86400, localtime=False)
        message["Message-ID"] = email.utils.make_msgid(domain="example.test")
        message.set_content(text)
        with smtplib.SMTP("localhost", int(PORTS["SUBMISSION_PORT"]), timeout=30) as smtp:
            smtp.starttls(context=tls_context())
            smtp.login(BOB, BOB_PASSWORD)
            smtp.send_message(message)

    # --- driving ---------------------------------------------------------------------------------

    def start(self):
        driver = start_program(PROGRAM, self.env, self.log.name, WAIT)
        driver.set_window_size(1440, 900)
        self.wait_page(driver)
        return driver

    def add_alice_by_hand(self, driver, **options):
        """Opens the accounts window with its button and adds alice's IMAP account in its page by hand
        (add_imap_account() takes the `options`)."""
        self.click(driver, "button", "Accounts")
        self.load(driver, APP + "?view=accounts")
        add_imap_account(self, driver, ALICE, "Alice", ALICE_PASSWORD, PORTS, **options)

    def folder_item(self, driver, names, account="Alice"):
        """The tree item of one of the account's folders; `names` lists the names it may have."""
        names = [names] if isinstance(names, str) else names

        def look():
            group = (self.find_all(driver, "group", account) or [None])[0]
            if group is None:
                return None
            for item in self.find_all(driver, "treeitem", "", exact=False, scope=group):
                label = driver.execute_script(
                    "const n = arguments[0].querySelector('.folder-name'); return n ? n.textContent.trim() : '';", item)
                if label in names:
                    return item
            return None
        return wait_for(f'folder "{names[0]}" of {account}', look)

    def message_row(self, driver, subject_part):
        def look():
            for row in self.find_all(driver, "option", "", exact=False):
                if (row.get_attribute("id") or "").startswith("message-row-") and subject_part in (
                        row.get_attribute("aria-label") or row.text):
                    return row
            return None
        return wait_for(f'message row "{subject_part}"', look)

    def open_folder(self, driver, names):
        wait_for(f'folder "{names}" clicked', lambda: self.folder_item(driver, names).click() or True)
        wait_for(f'folder "{names}" chosen', lambda: self.folder_item(driver, names).get_attribute("aria-selected") == "true")

    def click_inbox_row(self, driver, subject):
        """Clicks the row of the message in alice's Inbox, the messages shown before noted; answers its id."""
        self.open_folder(driver, INBOX)
        row = self.message_row(driver, subject)
        message_id = row.get_attribute("id").removeprefix("message-row-")
        self.note_alerts(driver)
        wait_for(f'message row "{subject}" clicked', lambda: row.click() or True)
        return message_id

    def open_message(self, driver, subject):
        message_id = self.click_inbox_row(driver, subject)
        def shown():
            if self.find_all(driver, "article", subject):
                return True
            download = self.find_all(driver, "button", "Download message")
            if download and download[0].is_enabled():
                download[0].click()
            return self.fail_on_alert(driver, f"opening {subject}")
        wait_for(f"{subject} in the reading pane", shown)
        return message_id

    def no_unavailable(self, driver, step):
        """The step showed no new error, in particular no "not available" answer (alerts that other,
        unbuilt parts of the window showed before the step were noted and do not count)."""
        new = [text for text in self.alerts(driver) if text not in self.noted]
        self.assertEqual(new, [], f"{step}: the program says {new}")

    # --- the flow --------------------------------------------------------------------------------

    def test_automation_stays_in_a_private_network(self):
        """In automation mode WebKit's remote inspector listens on a loopback port: the runner keeps the
        flow, its mail servers, the program and that port in a network namespace of their own, out of other
        users' reach, and the mail servers the flow talks to are the ones started in there."""
        runner = os.environ.get("QP_RUNNER_NETNS")
        self.assertTrue(runner, "the runner keeps no network namespace of its own")
        self.assertNotEqual(os.readlink("/proc/self/ns/net"), runner)
        self.assertEqual(SERVERS, os.environ.get("QP_PRIVATE_MAILSERVERS"))

    def test_new_user_adds_account_reads_flags_moves_replies_and_sends(self):
        self.noted = []
        driver = self.start()

        def at_failure():
            print("at the failure: alerts " + repr(self.alerts(driver)) + ", statuses " + repr(self.statuses(driver)),
                  file=sys.stderr)
        try:
            with self.failure_dump(driver, statuses=True, then=at_failure):
                # 1. An empty data directory: no account but Local Folders.
                self.find(driver, "tree", "Folders")
                self.shot(driver, "first-start")

                # 2. The Accounts button opens the accounts window; its page is driven in this view.
                self.click(driver, "button", "Accounts")
                wait_for("the accounts window", lambda: "Accounts, Quillpost" in x_window_titles())
                self.load(driver, APP + "?view=accounts")
                accounts = self.find(driver, "listbox", "Your accounts")
                before = len(self.find_all(driver, "option", "", exact=False, scope=accounts))
                add_imap_account(self, driver, ALICE, "Alice", ALICE_PASSWORD, PORTS, shown_kind="Imap",
                                 shot=lambda: self.shot(driver, "account-setup"))
                wait_for("alice in the account list", lambda: any(
                    "Alice" in o.text or ALICE in o.text
                    for o in self.account_rows(driver)))
                self.assertGreater(len(self.account_rows(driver)), before)
                self.shot(driver, "account-added")

                # 3. The main window: alice's folders and her Inbox with bob's message.
                self.load(driver, APP)
                for folder in [INBOX] + SERVER_FOLDERS:
                    self.folder_item(driver, SHOWN_AS.get(folder, folder) if isinstance(folder, str) else folder)
                self.open_folder(driver, INBOX)
                row = self.message_row(driver, self.subject)
                self.shot(driver, "inbox")

                # 4. Opening the message shows it in the reading pane.
                self.note_alerts(driver)
                row.click()
                self.wait_for_message(driver, "opening the message")
                pane = self.find(driver, "region", "Reading pane")
                self.assertIn("shall we meet on Thursday?", pane.text)
                # A formatted body would be in a frame that runs no script; this one is plain text.
                for frame in pane.find_elements("css selector", "iframe"):
                    self.assertNotIn("allow-scripts", frame.get_attribute("sandbox") or "")
                self.shot(driver, "message-open")

                # 5. Flag it: the button says so, and the server has the flag.
                self.note_alerts(driver)
                self.click(driver, "button", "Flag message")
                wait_for("the flag in the window", lambda: (self.overflowed(driver, "Flag message") or self.find(driver, "button", "Flag message")).get_attribute("aria-pressed") == "true"
                         or self.fail_on_alert(driver, "flag"))
                wait_for("the flag on the server", lambda: any(flagged for (_, flagged) in imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", self.token)))
                self.shot(driver, "flagged")

                # 6. Move it to Projects with the Move dialog.
                self.message_row(driver, self.subject).click()
                self.click(driver, "button", "Move to…")
                dialog = self.find(driver, "dialog", "Move selected messages to a folder")
                find_folder = self.find(driver, "combobox", "Find a folder", scope=dialog)
                find_folder.send_keys("Projects")
                destination = wait_for("the Projects destination", lambda: [
                    o for o in self.find_all(driver, "option", "Projects", exact=False, scope=dialog)
                    if (o.get_attribute("id") or "").startswith("destination-")])
                destination[0].click()
                self.shot(driver, "move-dialog")
                self.note_alerts(driver)
                self.statuses(driver)
                self.click(driver, "button", "Move", scope=dialog)
                wait_for("the move notice", lambda: any(s.startswith(("Moved: 1", "Move queued: 1")) for s in self.statuses(driver))
                         or self.fail_on_alert(driver, "move"))
                wait_for("the message in Projects on the server",
                         lambda: imap_subjects(ALICE, ALICE_PASSWORD, "Projects", self.token)
                         and not imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", self.token))
                self.open_folder(driver, "Projects")
                moved = self.message_row(driver, self.subject)
                moved_id = moved.get_attribute("id").removeprefix("message-row-")
                moved.click()
                self.wait_for_message(driver, "opening the moved message")
                self.shot(driver, "moved")

                # 7. Reply: the button opens the editor window; its page is driven in this view.
                self.note_alerts(driver)
                self.click(driver, "button", "Reply")
                wait_for("the reply window", lambda: "Reply, Quillpost" in x_window_titles())
                self.load(driver, APP + f"?view=compose&kind=Reply&source={moved_id}&theme=system")
                to = self.find(driver, "textbox", "To")
                wait_for("the reply's recipient", lambda: BOB in to.get_attribute("value") or self.fail_on_alert(driver, "reply"))
                subject = self.find(driver, "textbox", "Subject")
                self.assertIn(self.subject, subject.get_attribute("value"))
                body = self.find(driver, "textbox", "Write your message")
                body.click()
                body.send_keys(Keys.CONTROL, Keys.HOME)
                body.send_keys(f"Thursday works for me. {self.token}\n")
                self.shot(driver, "reply")

                # 8. Send. The editor asks to close its window once the message is handed over.
                self.assertTrue(driver.execute_script(KEEP_WINDOW_OPEN))
                self.note_alerts(driver)
                self.click(driver, "button", "Send (Cmd/Ctrl Enter)")
                wait_for("the editor to finish sending", lambda: driver.execute_script("return window.__closeRequests") > 0
                         or self.statuses_say_queued(driver) or self.fail_on_alert(driver, "send"))
                self.shot(driver, "sent")

                # 9. The reply in alice's Sent folder, in the window and on the server.
                self.load(driver, APP)
                wait_for("the reply in Sent on the server",
                         lambda: any(s.lower().startswith("re:") for (s, _) in imap_subjects(ALICE, ALICE_PASSWORD, "Sent", self.token)))
                # The draft the reply was prepared from leaves Drafts on the server once it is sent.
                wait_for("the sent reply to leave Drafts on the server",
                         lambda: not imap_subjects(ALICE, ALICE_PASSWORD, "Drafts", self.token), timeout=60)
                self.open_folder(driver, "Drafts")
                self.shot(driver, "drafts-after-send")
                self.open_folder(driver, "Sent")
                reply_row = wait_for("the reply in Sent", lambda: self.reply_row(driver))
                reply_row.click()
                self.shot(driver, "sent-folder")

                # 10. ... and in bob's Inbox, read over IMAP by the test.
                replies = wait_for("the reply in bob's Inbox", lambda: [
                    s for (s, _) in imap_subjects(BOB, BOB_PASSWORD, "INBOX", self.token) if s.lower().startswith("re:")])
                self.assertEqual(replies, [f"Re: {self.subject}"])
        finally:
            self.quit(driver)

    def wait_for_message(self, driver, step, subject=None):
        """Waits for the selected message (bob's, unless `subject` names another) in the reading pane; a body
        not yet downloaded is downloaded."""
        def shown():
            if self.find_all(driver, "article", subject or self.subject):
                return True
            download = self.find_all(driver, "button", "Download message")
            if download and download[0].is_enabled() and not getattr(self, "_downloading", False):
                self._downloading = True
                download[0].click()
            return self.fail_on_alert(driver, step)
        self._downloading = False
        wait_for(f"the message in the reading pane ({step})", shown)

    def reply_row(self, driver):
        for row in self.find_all(driver, "option", "", exact=False):
            label = row.get_attribute("aria-label") or row.text
            if (row.get_attribute("id") or "").startswith("message-row-") and f"Re: {self.subject}" in label:
                return row
        return None

    def statuses_say_queued(self, driver):
        return any(s.startswith(("Queued in Outbox", "Scheduled in Outbox")) for s in self.statuses(driver))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
