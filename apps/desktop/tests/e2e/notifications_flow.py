"""Desktop integration with the real program: new-mail notifications shown by a real notification daemon
(dunst) on the session bus, their "Open" and "Delete" buttons, message links handed to the running
program, and the native menu with its shortcut.

alice's IMAP account is added in the accounts page; bob then sends two messages through the test Postfix.
Each raises exactly one notification, whose summary is the sender's name and whose body is the subject and
preview, both without their control characters (a line break or tab among them: left out). dunst records every notification it shows (a rule script)
and presses a button when asked (its context menu, answered by a script of the test): "Open" opens the
message in a window of its own, "Delete" moves the message to alice's Trash on the server. A
quillpost://message/<id> link given to a second launch opens that message in the running program.
Dates and times follow the language chosen in the settings at once (German, English, the system's), and a
settings search that finds nothing says so. Ctrl+comma opens the settings window and the menu bar's
"Quillpost" menu opens the accounts window.
Windows are told apart by their role, which is the program's label for them. Screenshots of the whole
screen (the notification, the menu) and of the page are kept in the output directory.

Usage: notifications_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import email.header
import email.utils
import os
import re
import shutil
import smtplib
import subprocess
import sys
import time
import unittest
import uuid

import new_user_flow as flow  # the page helpers and the mail servers; same command line
from dunst_recorder import Dunst
from e2e_support import failure_dump, save_screen, save_screenshot

OUT, APP, WAIT = flow.OUT, flow.APP, flow.WAIT
ALICE, ALICE_PASSWORD, BOB, BOB_PASSWORD, PORTS = flow.ALICE, flow.ALICE_PASSWORD, flow.BOB, flow.BOB_PASSWORD, flow.PORTS
PROGRAM = flow.PROGRAM
CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")


# The shown times of a message, beside what the formatting locale makes of its received time: its row's time
# (or date, on another day) and the reading pane's date and time. `locale` null is the web view's own.
SHOWN_DATES = """
const [rowId, received, locale] = arguments;
const at = new Date(received);
const date = new Intl.DateTimeFormat(locale || undefined, {dateStyle: 'short'}).format(at);
const time = new Intl.DateTimeFormat(locale || undefined, {hour: '2-digit', minute: '2-digit'}).format(at);
const today = at.toDateString() === new Date().toDateString();
const dates = [...document.querySelectorAll('article.reading-view header dl dd')];
return {row: document.getElementById('message-row-' + rowId)?.querySelector('.time')?.textContent ?? null,
        pane: dates.length ? dates[dates.length - 1].textContent : null,
        expected_row: today ? time : date, expected_pane: `${date} ${time}`, lang: document.documentElement.lang};
"""


def run(*command, **kwargs):
    return subprocess.run(list(command), capture_output=True, text=True, timeout=60, **kwargs)


def windows_by_role():
    """role -> X window id of every window of the program that has a role."""
    found = {}
    for line in flow.x_window_titles().splitlines():
        match = re.match(r"\s*(0x[0-9a-f]+) \"", line)
        if not match:
            continue
        role = run("xprop", "-id", match.group(1), "WM_WINDOW_ROLE").stdout
        role_match = re.search(r'= "(.*)"', role)
        if role_match:
            found[role_match.group(1)] = match.group(1)
    return found


def send_from_bob(subject_header, sender_name_header, text):
    """Sends bob's message as written: the headers reach the servers exactly as given (encoded words
    included), which Python's header policy would re-fold."""
    raw = (f"From: {sender_name_header} <{BOB}>\r\nTo: Alice <{ALICE}>\r\nSubject: {subject_header}\r\n"
           f"Date: {email.utils.formatdate(time.time(), localtime=False)}\r\n"
           f"Message-ID: {email.utils.make_msgid(domain='example.test')}\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text.replace("\n", "\r\n"))
    with smtplib.SMTP("localhost", int(PORTS["SUBMISSION_PORT"]), timeout=30) as smtp:
        smtp.starttls(context=flow.tls_context())
        smtp.login(BOB, BOB_PASSWORD)
        smtp.sendmail(BOB, [ALICE], raw.encode())


def encoded(text):
    """An RFC 2047 encoded word, so that control characters survive the trip through the servers."""
    return email.header.Header(text, "utf-8").encode()


class NotificationsFlow(flow.NewUserFlow):
    # Only this flow's test: the new user's flow has its own CTest test.
    test_new_user_adds_account_reads_flags_moves_replies_and_sends = None

    @classmethod
    def setUpClass(cls):
        cls.start_run("quillpost-notify-", "notifications-flow.log")
        cls.shots = 0
        flow.make_server_folders()
        # A message that is there before the account is added: its arrival in the list shows that the first
        # synchronisation is done (mail of a first synchronisation raises no notification).
        cls.baseline = f"Earlier news {cls.token}"
        send_from_bob(cls.baseline, "Bob", "An older message.\n")
        flow.wait_for("the earlier message in alice's Inbox",
                      lambda: flow.imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", cls.baseline), timeout=60)
        cls.dunst = Dunst(os.path.join(cls.home, "dunst"), os.path.join(OUT, "dunst.log"), flow.wait_for)
        cls.badges = open(os.path.join(OUT, "launcher-entry.txt"), "w")
        cls.monitor = subprocess.Popen(
            ["dbus-monitor", "--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'"],
            stdout=cls.badges, stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        cls.monitor.terminate()
        cls.monitor.wait(10)
        cls.badges.close()
        cls.dunst.stop()
        cls.log.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def screen(self, name):
        NotificationsFlow.shots += 1
        path = os.path.join(OUT, f"{NotificationsFlow.shots:02d}-{name}.png")
        save_screen(path)

    def page_shot(self, driver, name):
        NotificationsFlow.shots += 1
        save_screenshot(driver, os.path.join(OUT, f"{NotificationsFlow.shots:02d}-{name}.png"))

    def add_account(self, driver):
        self.load(driver, APP + "?view=accounts")
        flow.add_imap_account(self, driver, ALICE, "Alice", ALICE_PASSWORD, PORTS)
        self.load(driver, APP)
        self.open_folder(driver, flow.INBOX)

    def notifications_about(self, subject_part):
        return [n for n in self.dunst.shown() if subject_part in n.get("DUNST_BODY", "")]

    def deliver_and_wait(self, driver, subject, sender_name):
        """bob sends a message with control characters in its subject and sender name; answers the one
        notification it raised."""
        send_from_bob(encoded(subject), encoded(sender_name), f"Many thanks.\nAlice Liddell\nabout {self.token}.\n")
        flow.wait_for("the message on the server", lambda: flow.imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", subject.split()[-1]),
                      timeout=60)
        clean_subject = CONTROL.sub("", subject)

        def shown():
            found = self.notifications_about(clean_subject)
            if not found:
                self.command(driver, "sync.now", {})  # the next pass would come within a minute anyway
            return found
        found = flow.wait_for(f'the notification of "{clean_subject}"', shown, interval=3)
        # One message, one notification, also after further passes.
        self.command(driver, "sync.now", {})
        time.sleep(5)
        self.assertEqual(len(self.notifications_about(clean_subject)), 1, self.dunst.shown())
        return found[0]

    def activate(self, action):
        """Chooses a menu action as the menu does, through the application's exported actions."""
        result = run("gdbus", "call", "--session", "--dest", "org.quillpost.Quillpost", "--object-path",
                     "/org/quillpost/Quillpost", "--method", "org.gtk.Actions.Activate", action, "[]", "{}")
        self.assertEqual(result.returncode, 0, result.stderr)

    def action_enabled(self, action):
        result = run("gdbus", "call", "--session", "--dest", "org.quillpost.Quillpost", "--object-path",
                     "/org/quillpost/Quillpost", "--method", "org.gtk.Actions.Describe", action)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.startswith("((true,")

    def print_state(self):
        print("notifications shown: " + repr(self.dunst.shown()), file=sys.stderr)
        print("windows: " + repr(windows_by_role()), file=sys.stderr)

    def dates_follow_the_language(self, driver, message_id):
        self.load(driver, APP)
        self.open_folder(driver, flow.INBOX)
        received = self.command(driver, "messages.get", {"id": message_id})["result"]["headers"]["received_at"]
        self.message_row(driver, self.baseline).click()
        self.wait_for_message(driver, "the message whose dates are read", subject=self.baseline)
        seen = {}
        for setting, code, locale in (("de", "de", "de-DE"), ("en", "en", "en-GB"), ("system", "en", None)):
            reply = self.command(driver, "settings.set", {"patch": {"appearance.language": setting}})
            self.assertEqual(reply, {"ok": True, "result": None})
            self.assertEqual(self.command(driver, "settings.get", {})["result"].get("appearance.language"), setting)

            def follows():
                shown = driver.execute_script(SHOWN_DATES, message_id, received, locale)
                seen[setting] = shown
                return (shown["lang"] == code and shown["row"] == shown["expected_row"]
                        and shown["pane"] == shown["expected_pane"])
            try:
                flow.wait_for(f"the dates in the {setting} formats", follows, timeout=30)
            except Exception:
                self.fail(f"dates after choosing {setting}: {seen[setting]}")
            self.page_shot(driver, f"dates-{setting}")
        print(f"dates shown per language: {seen}", file=sys.stderr)
        # The three differ where the locales do: German writes the date with points, English day first.
        self.assertNotEqual(seen["de"]["pane"], seen["en"]["pane"])

    def settings_search_that_finds_nothing(self, driver):
        """A settings search without a match lists no section, says so and leaves no page of an earlier section
        shown; a match shows its section."""
        self.load(driver, APP + "?view=settings")
        self.find(driver, "checkbox", "Show a message preview in notifications")
        field = self.find(driver, "searchbox", "Search settings")
        field.send_keys("no such setting")
        flow.wait_for("the search's answer", lambda: driver.execute_script(
            "return [...document.querySelectorAll('[role=status]')].some((e) => e.textContent === 'No settings found.')"))
        left = driver.execute_script(
            "return {sections: document.querySelectorAll('nav li').length, heading: !!document.querySelector('main h1'),"
            " controls: document.querySelectorAll('main input, main select').length}")
        self.assertEqual(left, {"sections": 0, "heading": False, "controls": 0})
        self.page_shot(driver, "settings-search-nothing")
        field.clear()
        field.send_keys("theme")
        flow.wait_for("the Appearance section found", lambda: driver.execute_script(
            "return document.querySelector('main h1')?.textContent === 'Appearance'"))
        self.load(driver, APP)

    def test_notifications_actions_links_and_menu(self):
        driver = self.start()
        self.noted = []
        try:
            with failure_dump(driver, lambda: self.screen("failure"), then=self.print_state):
                self.add_account(driver)
                baseline_row = self.message_row(driver, self.baseline)
                baseline_id = baseline_row.get_attribute("id").removeprefix("message-row-")

                # 0. A link with credentials in a page is not opened; the page is told why.
                driver.execute_script("""
                    window.__linkErrors = [];
                    window.addEventListener('quillpost:message-link-error', (e) => window.__linkErrors.push(e.detail));
                    const a = document.createElement('a');
                    a.id = 'credential-link'; a.href = 'https://user:secret@example.test/'; a.textContent = 'link';
                    a.style = 'position:fixed;top:200px;left:300px;z-index:99999;background:white;padding:8px';
                    document.body.appendChild(a);
                """)
                driver.find_element("id", "credential-link").click()
                errors = flow.wait_for("the link error event", lambda: driver.execute_script("return window.__linkErrors"),
                                       timeout=30)
                self.assertEqual(errors, [{"url": "https://user:secret@example.test/",
                                           "message": "Only web links and email addresses without embedded credentials can be opened"}])
                self.assertTrue(driver.current_url.startswith("quillpost-app://app/"))
                driver.execute_script("document.getElementById('credential-link').remove()")

                # 1. A new message: one notification, the sender's name and the subject without control
                #    characters (a tab among them), the preview below the subject with the
                #    message's lines apart as words, and the two buttons.
                subject = f"Plans\tfor\x07the week {self.token}"
                shown = self.deliver_and_wait(driver, subject, "Bob\x1b Builder")
                self.assertEqual(shown["DUNST_APP_NAME"], "Quillpost")
                self.assertEqual(shown["DUNST_SUMMARY"], "Bob Builder")
                # The subject, and below it the preview when the message's text is known by then.
                lines = shown["DUNST_BODY"].split("\n")
                self.assertEqual(lines[0], f"Plansforthe week {self.token}")
                self.assertLessEqual(len(lines), 2)
                print(f"new-mail notification body: {lines!r}", file=sys.stderr)
                if len(lines) == 2:
                    # The message's line breaks are control characters: left out, nothing in their place.
                    self.assertEqual(lines[1], f"Many thanks.Alice Liddellabout {self.token}.")
                self.screen("new-mail-notification")
                # The unread count went to the launcher, for the desktop entry the package installs.
                flow.wait_for("the launcher count", lambda: "count" in open(self.badges.name).read(), timeout=30)
                self.assertIn("application://quillpost-desktop.desktop", open(self.badges.name).read())

                # 2. "Open": the message opens in a window of its own. The notification offered exactly the two
                #    buttons (dunst lists them in its menu with their keys).
                row = self.message_row(driver, f"week {self.token}")
                message_id = row.get_attribute("id").removeprefix("message-row-")
                self.dunst.press(shown["DUNST_ID"], "open:")
                menu = open(self.dunst.menus).read().split("\n---\n")[-2]
                buttons = re.findall(r"^#(\w+) \(.*\) \[" + shown["DUNST_ID"] + r",(\w+):([0-9]+)\]$", menu, re.M)
                self.assertEqual([(label, key) for (label, key, _) in buttons], [("Open", "open"), ("Delete", "delete")])
                self.assertEqual(buttons[0][2], buttons[1][2])  # one notice id in both keys
                flow.wait_for("the message window", lambda: f"message-{message_id}" in windows_by_role())
                time.sleep(3)  # its page painted
                self.screen("opened-from-notification")
                # That window's page shows this message (loaded here in the driven view).
                self.load(driver, APP + f"?view=message&id={message_id}&theme=system")
                flow.wait_for("the message in its page", lambda: f"week {self.token}" in driver.execute_script(
                    "return document.body.innerText") or self.fail_on_alert(driver, "message window"))
                self.page_shot(driver, "message-window-page")
                self.load(driver, APP)

                # 3. A quillpost://message/<id> link reaches the running program and opens that message.
                second = subprocess.run([PROGRAM, f"quillpost://message/{baseline_id}"], env=self.env,
                                        capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(second.returncode, 0, second.stderr)
                flow.wait_for("the linked message's window", lambda: f"message-{baseline_id}" in windows_by_role())
                time.sleep(3)
                self.screen("opened-from-link")

                # 4. "Delete" on the next message's notification: to alice's Trash on the server.
                doomed = f"Discount offer {uuid.uuid4().hex[:10]}"
                shown = self.deliver_and_wait(driver, doomed, "Bob")
                self.dunst.press(shown["DUNST_ID"], "delete:")
                flow.wait_for("the message in Trash on the server",
                              lambda: flow.imap_subjects(ALICE, ALICE_PASSWORD, "Trash", doomed.split()[-1])
                              and not flow.imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", doomed.split()[-1]))

                # 4b. Notifications switched off: the new message waits, unclaimed; switched on again (without
                #     previews) it is shown on the next pass, with the subject alone.
                reply = self.command(driver, "settings.set", {"patch": {"mail.notifications": False}})
                self.assertEqual(reply, {"ok": True, "result": None})
                quiet = f"Quiet hours {uuid.uuid4().hex[:10]}"
                send_from_bob(quiet, "Bob", "Not now.\n")
                flow.wait_for("the quiet message on the server",
                              lambda: flow.imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", quiet.split()[-1]), timeout=60)
                # In the list: synchronised, so its notice is recorded (and stays unclaimed).
                self.command(driver, "sync.now", {})
                self.open_folder(driver, flow.INBOX)
                self.message_row(driver, quiet)
                time.sleep(8)  # a settled pass has run
                self.assertEqual(self.notifications_about(quiet), [])
                reply = self.command(driver, "settings.set",
                                     {"patch": {"mail.notifications": True, "mail.notification_preview": False}})
                self.assertEqual(reply, {"ok": True, "result": None})
                shown = flow.wait_for("the quiet message's notification", lambda: self.notifications_about(quiet), timeout=60)
                self.assertEqual(shown[0]["DUNST_BODY"], quiet)

                # 4c. Dates and times follow the language chosen last, at once in the open window and in both
                #     directions: German, then English (its own locale, en-GB), then the system's language again.
                self.dates_follow_the_language(driver, baseline_id)
                self.settings_search_that_finds_nothing(driver)

                # 5. The menu: Ctrl+comma opens Settings; the menu bar's "Quillpost" menu opens Accounts.
                main = windows_by_role()["main"]
                run("xdotool", "windowfocus", "--sync", main)
                run("xdotool", "key", "ctrl+comma")
                flow.wait_for("the settings window", lambda: "settings" in windows_by_role())
                self.assertIn("Settings, Quillpost", flow.x_window_titles())
                run("xdotool", "windowfocus", "--sync", main)
                run("xdotool", "mousemove", "--window", main, "40", "12", "click", "1")
                time.sleep(1)
                self.screen("menu-open")
                run("xdotool", "key", "Down", "Down", "Return")
                flow.wait_for("the accounts window", lambda: "accounts" in windows_by_role())
                self.assertIn("Accounts, Quillpost", flow.x_window_titles())
                # Choosing it again brings the same window forward: still one.
                self.activate("quillpost-accounts")
                time.sleep(1)
                self.assertEqual(flow.x_window_titles().count("Accounts, Quillpost"), 1)
                self.screen("tool-windows")

                # 6. "Check for Updates…" twice: one dialog, the item disabled while it is open.
                self.activate("quillpost-updates")
                self.activate("quillpost-updates")
                dialog = flow.wait_for("the update dialog", lambda: windows_by_role().get("update-dialog"))
                time.sleep(1)
                self.assertEqual(list(windows_by_role()).count("update-dialog"), 1)
                self.assertFalse(self.action_enabled("quillpost-updates"))
                self.screen("update-dialog")
                run("xdotool", "windowfocus", "--sync", dialog)
                run("xdotool", "key", "Return")
                flow.wait_for("the update dialog to close", lambda: "update-dialog" not in windows_by_role())
                self.assertTrue(self.action_enabled("quillpost-updates"))

                # 7. "Restore display…" with the main window focused: its page answers (it reloads, or refuses
                #    to while something is open) and the run is logged with the window's class.
                run("xdotool", "windowfocus", "--sync", main)
                time.sleep(0.5)
                self.activate("quillpost-restore-display")
                log = os.path.join(self.home, "data", "org.quillpost.Quillpost", "logs", "display-recovery.log")
                line = flow.wait_for("the display recovery log", lambda: os.path.exists(log) and open(log).read().strip(),
                                     timeout=30)
                self.assertRegex(line, r"^[0-9]+ main manual-(reload-requested|editor-protected)$")
                self.screen("display-restored")
        finally:
            self.quit(driver)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
