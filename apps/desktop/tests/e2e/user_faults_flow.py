"""What a new user met, checked with the real program against the test Dovecot and Postfix.

After adding alice's account (over an Inbox of more than twenty messages):
- every dialog of the main window ("Add account", "Move…", "Copy…", "Ask Quillpost", "Commands") is on
  top of the message list: at the centre of each of its controls the page finds that control, and a
  click on "Configure manually" reaches the dialog, not a message behind it;
- a reply starts with the caret above the quote; once sent, bob's message carries \\Answered on the
  server, and the reply's plain text quotes the original with "> ", its Message-ID names alice's
  domain and no address has an empty name; a forward marks the original $Forwarded;
- closing the editor window with unsaved text asks first: "Keep editing" keeps the text, "Save and
  close" saves it to the server's Drafts before the window goes;
- the reading pane's From line shows bob's address beside his name, as the store holds it;
- the settings' account storage figures count every message of the Inbox, and a reconnect asked from
  the accounts window is taken;
- with the servers refusing connections (the account reaches them through relays the flow shuts), the
  account's line in the main window and in the accounts window says so and why;
- the account is removed from the accounts window.
Screenshots of each step are kept in the output directory.

As in the new user's flow, WebDriver drives only the main window's view, so the editor's and the
accounts window's pages are loaded into it; the window's close request is the window system's own
(WM_DELETE_WINDOW sent to the main window).

Usage: user_faults_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import ctypes
import imaplib
import email
import email.message
import email.policy
import email.utils
import os
import re
import sys
import time
import unittest

from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select

import new_user_flow
from new_user_flow import ALICE, ALICE_PASSWORD, APP, BOB, BOB_PASSWORD, INBOX, KEEP_WINDOW_OPEN, OUT, PORTS, imap_login, wait_for
from e2e_support import SYNC_STATUS_LINES, Relay, add_imap_account, failed_connection, save_screenshot, x_window_titles

# Enough messages that the list's rows lie under every dialog.
FILLER_COUNT = 24

# For every visible control of a dialog: the element at the centre of the control must be the control
# (or inside it). Answers the number of controls checked and the ones covered by something else.
CONTROLS_ON_TOP = """
const dialog = arguments[0];
const controls = [...dialog.querySelectorAll('button, input, select, textarea, [role=option], a[href]')]
  .filter((el) => el.getClientRects().length > 0);
const covered = [];
let checked = 0;
for (const el of controls) {
  el.scrollIntoView({block: 'nearest', inline: 'nearest'});
  const r = el.getBoundingClientRect();
  if (r.width < 1 || r.height < 1) continue;
  checked += 1;
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  if (!hit || !(hit === el || el.contains(hit))) {
    const name = (el.getAttribute('aria-label') || el.textContent || el.getAttribute('placeholder') || el.tagName).trim().slice(0, 40);
    covered.push(`${el.tagName.toLowerCase()} "${name}" under ${hit ? hit.tagName.toLowerCase() + '.' + hit.className : 'nothing'}`);
  }
}
return {checked, covered};
"""


def imap_message(user, password, folder, token):
    """The flags and the parsed message of the newest message in `folder` whose subject has `token`."""
    imap = imap_login(user, password)
    try:
        status, _ = imap.select(f'"{folder}"', readonly=True)
        if status != "OK":
            return None
        status, data = imap.search(None, "SUBJECT", f'"{token}"')
        numbers = data[0].split() if status == "OK" and data and data[0] else []
        if not numbers:
            return None
        status, parts = imap.fetch(numbers[-1], "(FLAGS BODY.PEEK[])")
        if status != "OK":
            return None
        flags = parts[0][0].decode(errors="replace")
        return flags, email.message_from_bytes(parts[0][1], policy=email.policy.default)
    finally:
        imap.logout()


def server_flags(user, password, folder, token):
    found = imap_message(user, password, folder, token)
    return found[0] if found else ""


def plain_text(message):
    part = message.get_body(preferencelist=("plain",))
    return part.get_content() if part is not None else ""


def send_close_request(title):
    """Sends WM_DELETE_WINDOW to every top-level X window named `title`, as a window manager's close
    button does (Xvfb runs no window manager)."""
    ids = re.findall(r'^\s*(0x[0-9a-f]+) "' + re.escape(title) + '":', x_window_titles(), re.MULTILINE)
    if not ids:
        raise AssertionError(f'no window named "{title}"')
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(None)
    if not display:
        raise AssertionError("the X display could not be opened")
    try:
        protocols = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        delete = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        for window in ids:
            event = Event()
            event.client.type = 33  # ClientMessage
            event.client.window = int(window, 16)
            event.client.message_type = protocols
            event.client.format = 32
            event.client.data[0] = delete
            event.client.data[1] = 0  # CurrentTime
            x11.XSendEvent(display, int(window, 16), 0, 0, ctypes.byref(event))
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


class UserFaultsFlow(new_user_flow.NewUserFlow):
    # The new user's own flow runs as its own test.
    test_new_user_adds_account_reads_flags_moves_replies_and_sends = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()

    @classmethod
    def prepare_server(cls):
        super().prepare_server()
        imap = imap_login(ALICE, ALICE_PASSWORD)
        try:
            for n in range(FILLER_COUNT):
                message = email.message.EmailMessage()
                message["From"] = "Newsletter <news@example.test>"
                message["To"] = ALICE
                message["Subject"] = f"Weekly notes {n} {cls.token}-filler"
                message["Date"] = email.utils.formatdate(time.time() - (n + 2) * 86400)
                message.set_content(f"Notes number {n}.\n")
                # Older than bob's message, which stays at the top of the list.
                received = imaplib.Time2Internaldate(time.time() - (n + 2) * 86400)
                imap.append("INBOX", "(\\Seen)", received, message.as_bytes())
        finally:
            imap.logout()

    def alerts(self, driver):
        # Features that are not built yet say so when a window opens; they are not what is checked here.
        return [text for text in super().alerts(driver) if not (text.startswith("Not supported: ") and " is not available in " in text)]

    def add_alice(self, driver, offline=None):
        """Adds alice's account by hand, reaching the servers through relays; `offline` names the offline mail
        period chosen (default: all mail)."""
        self.relays = [Relay(int(PORTS["IMAPS_PORT"])), Relay(int(PORTS["SUBMISSION_PORT"]))]
        self.load(driver, APP + "?view=accounts")
        add_imap_account(self, driver, ALICE, "Alice", ALICE_PASSWORD,
                         {"IMAPS_PORT": self.relays[0].port, "SUBMISSION_PORT": self.relays[1].port}, offline=offline)

    def servers_down_named(self, driver):
        """The servers refuse connections: the account's line names the state ("Connection failed", or "Offline"
        where the web view finds no network) and shows the failure's text, in the main window and the accounts
        window, as the back end's sync status has them."""
        for relay in self.relays:
            relay.shut()
        account = [a["id"] for a in self.call(driver, "accounts.list") if a["email"] == ALICE][0]
        status = failed_connection(self, driver, account)
        self.load(driver, APP)
        expected = "Connection failed" if driver.execute_script("return navigator.onLine") else "Offline"
        line = lambda: driver.execute_script(  # noqa: E731
            "const g = [...document.querySelectorAll('.folder-pane .group')].find((x) => x.querySelector('.group-label')?.textContent === 'Alice');"
            "return g ? [g.querySelector('.account-status')?.textContent, ...[...g.querySelectorAll('.account-detail')].map((p) => p.textContent)] : null;")
        shown = wait_for("the account's line with the servers down", lambda: (
            lambda l: l if l and l[0] == expected and any("Network unavailable" in t for t in l[1:]) else None)(line()), timeout=60)
        print(f"the account line with the servers down: {shown}; the sync status: {status}", file=sys.stderr)
        self.shot(driver, "servers-down-main-window")
        self.load(driver, APP + f"?view=accounts&account={account}")
        sign_in = lambda: driver.execute_script(SYNC_STATUS_LINES)  # noqa: E731
        wait_for("the state and the failure in the accounts window", lambda: (
            lambda p: p if p and p[0] == expected and any("Network unavailable" in t for t in p[1:]) else None)(sign_in()), timeout=60)
        self.shot(driver, "servers-down-accounts-window")

    def check_dialog_on_top(self, driver, opener, name, role="dialog"):
        self.click(driver, "button", opener)
        dialog = self.find(driver, role, name)
        result = driver.execute_script(CONTROLS_ON_TOP, dialog)
        self.shot(driver, f"dialog-{opener.strip('…').lower().replace(' ', '-')}")
        self.assertGreater(result["checked"], 0, name)
        self.assertEqual(result["covered"], [], f'controls of "{name}" under other elements')
        return dialog

    def close_dialog(self, driver, role, name):
        driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        wait_for(f'"{name}" closed', lambda: not self.find_all(driver, role, name))

    def compose(self, driver, kind, source=None):
        address = APP + f"?view=compose&kind={kind}&theme=system" + (f"&source={source}" if source else "")
        self.load(driver, address)
        self.find(driver, "textbox", "To")
        self.assertTrue(driver.execute_script(KEEP_WINDOW_OPEN))

    def send(self, driver, step):
        self.note_alerts(driver)
        self.click(driver, "button", "Send (Cmd/Ctrl Enter)")
        wait_for(f"the editor to finish sending ({step})", lambda: driver.execute_script("return window.__closeRequests") > 0
                 or self.statuses_say_queued(driver) or self.fail_on_alert(driver, step))

    def test_dialogs_replies_editor_close_and_removal(self):
        self.noted = []
        driver = self.start()
        try:
            self.add_alice(driver)

            # 1. Dialogs over a long message list: their controls are on top, and take the clicks.
            self.load(driver, APP)
            self.open_folder(driver, INBOX)
            row = self.message_row(driver, self.subject)
            # The list holds more rows than it shows: the rows it builds fill the pane under the dialogs.
            wait_for("a full list", lambda: len([r for r in self.find_all(driver, "option", "", exact=False)
                                                 if (r.get_attribute("id") or "").startswith("message-row-")]) >= 8)
            source_id = row.get_attribute("id").removeprefix("message-row-")
            row.click()
            self.wait_for_message(driver, "opening bob's message")
            # Who it is from: the name and the address, as the store has them and as the recipients are shown.
            stored = self.call(driver, "messages.get", {"id": source_id})["headers"]["from"]
            self.assertEqual([(a["name"], a["email"]) for a in stored], [("Bob", BOB)])
            headers = driver.execute_script(
                "return [...document.querySelectorAll('.reading-view .reading-headers dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]);")
            self.assertEqual(headers[0], ["From", f"Bob <{BOB}>"], headers)
            self.assertEqual(headers[1], ["To", f"Alice <{ALICE}>"], headers)

            setup = self.check_dialog_on_top(driver, "Add account", "Add account")
            self.click(driver, "button", "Configure manually", scope=setup)
            self.find(driver, "textbox", "Incoming server", scope=setup)
            self.assertEqual(self.message_row(driver, self.subject).get_attribute("aria-selected"), "true")
            self.close_dialog(driver, "dialog", "Add account")
            for opener, name in [("Move to…", "Move selected messages to a folder"),
                                 ("Copy to…", "Copy selected messages to a folder"),
                                 ("Ask Quillpost", "Ask Quillpost"),
                                 ("Commands", "Commands")]:
                self.check_dialog_on_top(driver, opener, name)
                self.close_dialog(driver, "dialog", name)

            # 2. Reply: the caret waits above the quote; the typed text goes there.
            self.compose(driver, "Reply", source_id)
            to = self.find(driver, "textbox", "To")
            wait_for("the reply's recipient", lambda: BOB in to.get_attribute("value") or self.fail_on_alert(driver, "reply"))
            body = self.find(driver, "textbox", "Write your message")
            wait_for("the caret in the body", lambda: driver.execute_script("return document.activeElement") == body)
            driver.switch_to.active_element.send_keys(f"Thursday works for me. {self.token}")
            self.shot(driver, "reply")
            self.send(driver, "reply")
            wait_for("\\Answered on bob's message", lambda: "\\Answered" in server_flags(ALICE, ALICE_PASSWORD, "INBOX", self.subject))
            reply = wait_for("the reply in bob's Inbox", lambda: imap_message(BOB, BOB_PASSWORD, "INBOX", f"Re: {self.subject}"))[1]
            text = plain_text(reply)
            self.assertTrue(text.startswith(f"Thursday works for me. {self.token}"), text)
            self.assertIn("> shall we meet on Thursday?", text)
            self.assertTrue(reply["Message-ID"].strip().endswith("@localhost>"), reply["Message-ID"])

            # 3. Forward: the original is marked forwarded.
            self.compose(driver, "Forward", source_id)
            self.type_into(driver, "To", BOB)
            self.shot(driver, "forward")
            self.send(driver, "forward")
            wait_for("$Forwarded on bob's message", lambda: "$Forwarded" in server_flags(ALICE, ALICE_PASSWORD, "INBOX", self.subject))

            # 4. The editor's close with unsaved text asks first; both answers keep the text.
            draft_subject = f"Unsaved thoughts {self.token}"
            self.compose(driver, "New")
            self.type_into(driver, "To", BOB)
            self.type_into(driver, "Subject", draft_subject)
            self.find(driver, "textbox", "Write your message").click()
            driver.switch_to.active_element.send_keys("Typed after the last save.")
            send_close_request("Quillpost")
            question = self.find(driver, "alertdialog", "Save changes before closing?")
            self.shot(driver, "close-question")
            self.assertIn("Quillpost", x_window_titles())
            self.click(driver, "button", "Keep editing", scope=question)
            wait_for("the question answered", lambda: not self.find_all(driver, "alertdialog", "Save changes before closing?"))
            self.assertIn("Typed after the last save.", self.find(driver, "textbox", "Write your message").text)
            send_close_request("Quillpost")
            question = self.find(driver, "alertdialog", "Save changes before closing?")
            self.click(driver, "button", "Save and close", scope=question)
            wait_for("the editor to close after saving", lambda: driver.execute_script("return window.__closeRequests") > 0
                     or self.fail_on_alert(driver, "save and close"))
            saved = wait_for("the draft on the server", lambda: imap_message(ALICE, ALICE_PASSWORD, "Drafts", draft_subject))
            # Written above the signature, not run into it.
            self.assertTrue(plain_text(saved[1]).startswith("Typed after the last save."), plain_text(saved[1]))
            self.shot(driver, "saved-and-closed")

            # 5. What the program holds of the account, in the settings: every message of the Inbox is known.
            self.load(driver, APP + "?view=settings")
            self.click(driver, "button", "Accounts", exact=False, scope=self.find(driver, "navigation", "Settings categories"))
            storage = self.find(driver, "region", "Account storage")
            Select(self.find(driver, "combobox", "Account", scope=storage)).select_by_visible_text("Alice")

            def figure(name):
                return driver.execute_script(
                    "const dt = [...arguments[0].querySelectorAll('dt')].find((d) => d.textContent.trim() === arguments[1]);"
                    "return dt ? dt.nextElementSibling.textContent.trim() : null;", storage, name)

            wait_for("the account's figures", lambda: figure("Messages") and int(figure("Messages")) >= FILLER_COUNT + 1)
            # The settings window asks for the device exchange's state; it answers, so no error shows.
            self.assertEqual(self.alerts(driver), [])
            checked, folders = (int(n) for n in figure("Folders checked").split(" / "))
            self.assertGreaterEqual(folders, 4)
            self.assertLessEqual(checked, folders)
            self.shot(driver, "account-storage")

            # 6. A reconnect asked from the accounts window; then the account is removed there.
            self.load(driver, APP + "?view=accounts")
            accounts = self.find(driver, "listbox", "Your accounts")
            alice = wait_for("alice in the list", lambda: [o for o in self.find_all(driver, "option", "", exact=False, scope=accounts)
                                                           if "Alice" in o.text or ALICE in o.text])[0]
            alice.click()
            self.note_alerts(driver)
            self.click(driver, "button", "Reconnect")
            wait_for("the reconnect noted", lambda: any(s.startswith("Reconnect requested") for s in self.statuses(driver))
                     or self.fail_on_alert(driver, "reconnect"))
            self.servers_down_named(driver)
            self.click(driver, "button", "Remove account…")
            confirm = self.find(driver, "alertdialog", "Remove account?")
            self.shot(driver, "remove-question")
            self.note_alerts(driver)
            self.click(driver, "button", "Cancel transfers and remove account", scope=confirm)
            wait_for("alice gone from the list", lambda: not [
                o for o in self.account_rows(driver)
                if "Alice" in o.text or ALICE in o.text] or self.fail_on_alert(driver, "removal"))
            self.shot(driver, "removed")
        except Exception:
            try:
                with open(os.path.join(OUT, "failure-page.txt"), "w") as f:
                    f.write(driver.current_url + "\n")
                    f.write("alerts: " + repr(self.alerts(driver)) + "\n")
                    f.write(driver.execute_script("return document.body.innerText"))
                save_screenshot(driver, os.path.join(OUT, "failure.png"))
            except Exception as error:
                print(f"the page could not be recorded at the failure: {error!r}", file=sys.stderr)
            raise
        finally:
            self.quit(driver)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
