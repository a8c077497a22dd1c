"""Sending a message later in the real program, against the test Dovecot and Postfix, with the program in UTC.

Adds alice's IMAP account, writes a message to bob and ticks "Send later": the date and time fields hold a
time at once, and a key pressed in the time field changes it without a day being picked first; in English
(24-hour times) "13" then "24" typed into the hour makes 13:24, and following the system (12-hour times) "23" is
11 PM and "13" is 1 PM. The day is moved to tomorrow and the message sent: it waits in the Outbox, listed at the time it was written (read back from
the program's store), and has not reached bob. In a window of 1024 x 640 the reading pane keeps room
for a message with the calendar overview folded away, and a notice floats without moving the panes and goes
after a few seconds. Esc in an editor with unsaved changes asks before closing, and "Save and close" keeps
the draft on the server. At the window's smallest size (900 x 600) nothing of the mail, calendar, people or
tasks surface runs past the window's edge, in English or in German. Screenshots of each step are kept in the output directory.

Usage: send_later_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import datetime
import email.message
import email.utils
import json
import os
import smtplib
import sys
import time
import unittest

from selenium.webdriver.common.keys import Keys

import new_user_flow as flow
from e2e_support import failure_dump
from new_user_flow import ALICE, ALICE_PASSWORD, APP, BOB, BOB_PASSWORD, KEEP_WINDOW_OPEN, imap_subjects, wait_for

# The value of the editor's send-later field of that name (the date field's "YYYY-MM-DD", the time field's
# "HH:MM", 24-hour).
FIELD = """
const group = document.querySelector('[role=group][aria-label="Date and time"]');
const field = group && group.querySelector(`.time-input[aria-label="${arguments[0]}"], .date-input[aria-label="${arguments[0]}"]`);
return field?.dataset.value || null;
"""

# A segment ("Hour" or "Minute") of the send-later time field.
SEGMENT = """
return document.querySelector(`[role=group][aria-label="Date and time"] .time-input input[aria-label="${arguments[0]}"]`);
"""

# The send-later time's half-day choice ("am" or "pm"), or null where the field shows 24 hours.
HALF_DAY = """
return document.querySelector('[role=group][aria-label="Date and time"] .time-input select')?.value ?? null;
"""

# Chooses the half of the day as a user picks it from the list.
CHOOSE_HALF = """
const field = document.querySelector('[role=group][aria-label="Date and time"] .time-input select');
Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(field, arguments[0]);
field.dispatchEvent(new Event('change', {bubbles: true}));
return field.value;
"""

# Sets the send-later date (YYYY-MM-DD) part by part: each segment's own setter and its input event.
SET_DATE = """
const field = document.querySelector('[role=group][aria-label="Date and time"] .date-input[aria-label="Send later date"]');
const [year, month, day] = arguments[0].split('-');
for (const [part, text] of [['day', day], ['month', month], ['year', year]]) {
  const segment = field.querySelector(`.date-${part}`);
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(segment, text);
  segment.dispatchEvent(new Event('input', {bubbles: true}));
}
return field.dataset.value;
"""


# The widths and places that show how the main window shares a narrow width.
LAYOUT = """
const reading = document.querySelector('.reading-pane');
const overview = document.querySelector('.calendar-overview');
const list = document.querySelector('.list-pane');
const notice = document.querySelector('.notice');
return {width: window.innerWidth, reading: reading ? reading.getBoundingClientRect().width : 0,
        overview: !!overview && getComputedStyle(overview).display !== 'none' && overview.getBoundingClientRect().width > 0,
        listTop: list ? list.getBoundingClientRect().top : null,
        notice: notice ? notice.textContent : null, noticePosition: notice ? getComputedStyle(notice).position : null};
"""


# What of the page runs past the window's right or bottom edge where no scroll bar reaches it: each visible element
# that reaches past an edge while the nearest box that scrolls on that axis (if any) does too, once (the outermost);
# and the boxes that scroll sideways, with what reaches past their right edge.
PAST_THE_EDGE = """
const width = innerWidth, height = innerHeight;
const shown = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0
  && getComputedStyle(e).visibility !== 'hidden'; };
const scroller = (e, axis) => { for (let p = e.parentElement; p && p !== document.documentElement; p = p.parentElement) {
  const o = getComputedStyle(p)[axis === 'x' ? 'overflowX' : 'overflowY']; if (o === 'auto' || o === 'scroll') return p; } return null; };
const past = (e, axis) => { const r = e.getBoundingClientRect(); return axis === 'x' ? r.right > width + 1 : r.bottom > height + 1; };
const cut = (e, axis) => { if (!past(e, axis)) return false; const s = scroller(e, axis); return !s || past(s, axis); };
const found = [];
for (const e of document.body.querySelectorAll('*')) {
  if (!shown(e)) continue;
  for (const axis of ['x', 'y']) {
    if (!cut(e, axis) || (e.parentElement && e.parentElement !== document.body && cut(e.parentElement, axis))) continue;
    const r = e.getBoundingClientRect();
    found.push({axis, element: e.tagName.toLowerCase() + (e.className && typeof e.className === 'string' ? '.' + e.className.trim().split(/\\s+/).join('.') : ''),
                label: e.getAttribute('aria-label') || (e.textContent || '').trim().slice(0, 40),
                right: Math.round(r.right), bottom: Math.round(r.bottom)});
  }
}
// A pane that scrolls sideways over its own rows (a folder name that does not fit pushing them wider than the pane).
const sideways = [];
for (const e of document.body.querySelectorAll('*')) {
  const o = getComputedStyle(e).overflowX;
  if ((o !== 'auto' && o !== 'scroll') || !shown(e) || e.scrollWidth <= e.clientWidth + 1) continue;
  const edge = e.getBoundingClientRect().left + e.clientWidth;
  const wide = [...e.querySelectorAll('*')].filter((c) => shown(c) && c.getBoundingClientRect().right > edge + 1
    && !(c.parentElement && c.parentElement !== e && c.parentElement.getBoundingClientRect().right > edge + 1));
  sideways.push({element: e.tagName.toLowerCase() + '.' + String(e.className), scroll: e.scrollWidth, client: e.clientWidth,
                 wide: wide.slice(0, 5).map((c) => [c.tagName.toLowerCase() + '.' + String(c.className), (c.textContent || '').trim().slice(0, 40), Math.round(c.getBoundingClientRect().width)])});
}
return {width, height, found, sideways};
"""


def received_at(value):
    """The first "received_at" member anywhere in a command's answer."""
    if isinstance(value, dict):
        if "received_at" in value:
            return value["received_at"]
        value = list(value.values())
    if isinstance(value, list):
        for item in value:
            found = received_at(item)
            if found:
                return found
    return None


def send_with_attachment(subject, lines, name):
    """bob sends alice a message of those body lines with a file attached."""
    message = email.message.EmailMessage()
    message["From"] = f"Bob <{BOB}>"
    message["To"] = f"Alice <{flow.ALICE}>"
    message["Subject"] = subject
    message["Date"] = email.utils.formatdate(localtime=False)
    message["Message-ID"] = email.utils.make_msgid(domain="example.test")
    message.set_content("\n".join(lines) + "\n")
    message.add_attachment(b"%PDF-1.4\n" + b"0" * 4096, maintype="application", subtype="pdf", filename=name)
    with smtplib.SMTP("localhost", int(flow.PORTS["SUBMISSION_PORT"]), timeout=30) as smtp:
        smtp.starttls(context=flow.tls_context())
        smtp.login(BOB, BOB_PASSWORD)
        smtp.send_message(message)


class SendLaterFlow(flow.NewUserFlow):
    # The new user's mail flow is not run again here.
    test_new_user_adds_account_reads_flags_moves_replies_and_sends = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.env["TZ"] = "UTC"

    def fits_at_the_minimum_size(self, driver):
        """At the main window's smallest size every part of it fits, in English and in German (whose labels are
        longer): the reading pane with a message's subject, body and attachments, and the calendar, people and
        tasks surfaces. The reading pane ran 66 px past the window's edge (93 px in German), its lines, subject
        and attachments cut off with no scroll bar."""
        subject = f"The figures of the quarter and what the team plans for the next three months {self.token}"
        name = f"quarterly-figures-{self.token}.pdf"
        send_with_attachment(subject, [
            "Hello Alice,", "",
            "here are the figures of the quarter; the plans for the next three months are in the attached file.", "",
            "Bob"], name)
        wait_for("bob's message with a file in alice's Inbox",
                 lambda: imap_subjects(flow.ALICE, flow.ALICE_PASSWORD, "INBOX", self.token), timeout=60)
        driver.set_window_size(900, 600)
        wait_for("the smallest size", lambda: driver.execute_script("return window.innerWidth") == 900)
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../web/src/locales/de.json")) as f:
            german = json.load(f)
        walls = []
        try:
            for language in ("en", "de"):
                words = (lambda text: text) if language == "en" else (lambda text: german[text])
                self.assertEqual(self.command(driver, "settings.set", {"patch": {"appearance.language": language}}),
                                 {"ok": True, "result": None})
                wait_for(f"the window in {language}", lambda: driver.execute_script(
                    "return document.documentElement.lang === arguments[0]", language) or driver.execute_script(
                    "window.dispatchEvent(new Event('focus')); return false;"))
                self.click(driver, "button", words("Mail"))
                if language == "en":
                    # Opened once: the message stays selected when the language changes.
                    self.open_folder(driver, flow.INBOX)
                    self.sync_until_listed(driver, subject)
                    self.message_row(driver, subject).click()
                wait_for("the message with its file", lambda: driver.execute_script(
                    "const a = document.querySelector('.reading-pane [role=region] button, .reading-pane .attachment-name');"
                    " return !!a && document.querySelector('.reading-pane').textContent.includes(arguments[0])", name))
                for surface in ("Mail", "Calendar", "People", "Tasks"):
                    self.click(driver, "button", words(surface))
                    time.sleep(1.5)
                    layout = driver.execute_script(PAST_THE_EDGE)
                    self.shot(driver, f"smallest-size-{language}-{surface.lower()}")
                    if layout["found"] or layout["sideways"]:
                        print(f"past the window's edge: {surface} in {language}: {layout}", file=sys.stderr)
                        walls.append(f"{surface} in {language} at {layout['width']}x{layout['height']}: {layout['found']} {layout['sideways']}")
                self.click(driver, "button", words("Mail"))
        finally:
            self.command(driver, "settings.set", {"patch": {"appearance.language": "en"}})
            driver.set_window_size(1440, 900)
        self.assertEqual(walls, [])

    def sync_until_listed(self, driver, subject):
        """Asks for mail until the message of that subject is listed."""
        def listed():
            if driver.execute_script("return [...document.querySelectorAll('[role=option]')].some((o) => o.textContent.includes(arguments[0]))", subject):
                return True
            self.command(driver, "sync.now", {"accountId": None})
            time.sleep(2)
            return False
        wait_for(f"{subject} listed", listed)

    def test_send_later_fields_and_outbox_time(self):
        self.noted = []
        driver = self.start()
        subject = f"Agenda for tomorrow {self.token}"
        try:
            with failure_dump(driver, lambda: self.shot(driver, "failure")):
                self.find(driver, "tree", "Folders")
                self.add_alice_by_hand(driver, note=False)
                self.load(driver, APP)
                self.folder_item(driver, flow.INBOX)

                self.load(driver, APP + f"?view=compose&kind=New&to={BOB}&theme=system")
                wait_for("the recipient", lambda: BOB in self.find(driver, "textbox", "To").get_attribute("value"))
                self.type_into(driver, "Subject", subject)
                body = self.find(driver, "textbox", "Write your message")
                body.click()
                body.send_keys(f"Here is the agenda. {self.token}\n")

                # Ticked, the fields hold a time at once.
                self.click(driver, "checkbox", "Send later")
                offered = wait_for("the offered send-later time", lambda: driver.execute_script(FIELD, "Send later date")
                                   and driver.execute_script(FIELD, "Send later time")
                                   and (driver.execute_script(FIELD, "Send later date"), driver.execute_script(FIELD, "Send later time")))
                datetime.datetime.strptime(" ".join(offered), "%Y-%m-%d %H:%M")

                # A key pressed in the time field changes the time, no day picked first.
                hour = driver.execute_script(SEGMENT, "Hour")
                hour.click()
                hour.send_keys(Keys.ARROW_UP)
                wait_for("the time changed by a key", lambda: driver.execute_script(FIELD, "Send later time") != offered[1])

                # The hour takes two digits, then typing goes on in the minutes: "13" then "24" is 13:24 (the
                # web view's own field ran all four digits into the hour and made 23:00). English shows times
                # in 24 hours; the field has no half-day choice then.
                self.assertEqual(self.command(driver, "settings.set", {"patch": {"appearance.language": "en"}}),
                                 {"ok": True, "result": None})
                wait_for("24-hour times in English", lambda: driver.execute_script(
                    "return document.documentElement.lang === 'en' && !document.querySelector("
                    "'[role=group][aria-label=\"Date and time\"] .time-input select')") or driver.execute_script(
                    "window.dispatchEvent(new Event('focus')); return false;"))
                hour = driver.execute_script(SEGMENT, "Hour")
                hour.click()
                hour.send_keys("1", "3", "2", "4")
                wait_for("13:24 typed", lambda: driver.execute_script(FIELD, "Send later time") == "13:24")
                self.assertEqual(driver.switch_to.active_element, driver.execute_script(SEGMENT, "Minute"))

                # Following the system, the web view's English shows 12-hour times with a half-day choice. An
                # afternoon hour typed as in 24 hours is that hour past noon: "13" then "24" is 01:24 PM
                # (it was 03 PM, and "23" was 02 with its 3 in the minutes), whichever half was chosen.
                self.assertEqual(self.command(driver, "settings.set", {"patch": {"appearance.language": "system"}}),
                                 {"ok": True, "result": None})
                wait_for("12-hour times", lambda: driver.execute_script(HALF_DAY) or driver.execute_script(
                    "window.dispatchEvent(new Event('focus')); return false;"))
                self.assertEqual(driver.execute_script(CHOOSE_HALF, "am"), "am")
                hour = driver.execute_script(SEGMENT, "Hour")
                hour.click()
                hour.send_keys("2", "3", "0", "5")
                wait_for("23:05 typed in 12 hours", lambda: driver.execute_script(FIELD, "Send later time") == "23:05")
                self.assertEqual(driver.execute_script(CHOOSE_HALF, "am"), "am")
                hour.click()
                hour.send_keys("1", "3", "2", "4")
                wait_for("13:24 typed in 12 hours", lambda: driver.execute_script(FIELD, "Send later time") == "13:24")
                self.assertEqual([driver.execute_script(SEGMENT, "Hour").get_attribute("value"), driver.execute_script(HALF_DAY)],
                                 ["01", "pm"])
                self.shot(driver, "send-later-time-12-hour")

                # Tomorrow, at the time now shown.
                tomorrow = (datetime.datetime.now(datetime.timezone.utc).date() + datetime.timedelta(days=1)).isoformat()
                self.assertEqual(driver.execute_script(SET_DATE, tomorrow), tomorrow)
                at = driver.execute_script(FIELD, "Send later time")
                self.assertEqual(at, "13:24")
                scheduled = datetime.datetime.strptime(f"{tomorrow} {at}", "%Y-%m-%d %H:%M").replace(tzinfo=datetime.timezone.utc)
                self.shot(driver, "send-later-time")

                self.assertTrue(driver.execute_script(KEEP_WINDOW_OPEN))
                self.click(driver, "button", "Send (Cmd/Ctrl Enter)")
                wait_for("the editor to hand the message over", lambda: driver.execute_script("return window.__closeRequests") > 0
                         or self.statuses_say_queued(driver) or self.fail_on_alert(driver, "send later"))

                # In the Outbox, listed at the time it was written, not the time it will go.
                self.load(driver, APP)
                self.open_folder(driver, "Outbox")
                row = self.message_row(driver, subject)
                message_id = row.get_attribute("id").removeprefix("message-row-")
                self.shot(driver, "outbox-scheduled")
                reply = self.command(driver, "messages.get", {"id": message_id})
                self.assertTrue(reply.get("ok"), reply)
                listed = received_at(reply["result"])
                listed_at = datetime.datetime.fromisoformat(listed.replace("Z", "+00:00"))
                self.assertLessEqual(listed_at, datetime.datetime.now(datetime.timezone.utc), listed)
                self.assertLess(listed_at, scheduled, listed)

                # Not sent yet: the send is a day away.
                self.assertEqual(imap_subjects(BOB, BOB_PASSWORD, "INBOX", self.token), [])

                # A narrow window: the reading pane keeps room for the message and the calendar overview gives
                # way; a notice floats over the window and moves nothing, and goes after a few seconds.
                driver.set_window_size(1024, 640)
                self.open_folder(driver, flow.INBOX)
                self.message_row(driver, self.subject).click()
                self.wait_for_message(driver, "opening a message in a narrow window")
                layout = wait_for("the narrow layout", lambda: (lambda l: l["width"] <= 1024 and l)(driver.execute_script(LAYOUT)))
                self.assertGreaterEqual(layout["reading"], 360, layout)
                self.assertFalse(layout["overview"], layout)
                self.click(driver, "button", "Send & Receive")
                shown = wait_for("the sync notice", lambda: (lambda l: l["notice"] == "Sync requested." and l)(driver.execute_script(LAYOUT)))
                self.shot(driver, "narrow-window-notice")
                self.assertEqual(shown["noticePosition"], "fixed", shown)
                self.assertEqual(shown["listTop"], layout["listTop"], shown)
                wait_for("the notice to go", lambda: driver.execute_script(LAYOUT)["notice"] == "", timeout=30)

                self.fits_at_the_minimum_size(driver)

                # Esc in an editor with unsaved changes asks first; "Save and close" keeps the draft, on the server too.
                kept = f"Kept as a draft {self.token}"
                self.load(driver, APP + f"?view=compose&kind=New&to={BOB}&theme=system")
                wait_for("the recipient", lambda: BOB in self.find(driver, "textbox", "To").get_attribute("value"))
                self.assertTrue(driver.execute_script(KEEP_WINDOW_OPEN))
                self.type_into(driver, "Subject", kept).send_keys(Keys.ESCAPE)
                question = self.find(driver, "alertdialog", "Save changes before closing?")
                self.shot(driver, "editor-escape-question")
                self.assertEqual(driver.execute_script("return window.__closeRequests"), 0)
                self.click(driver, "button", "Save and close", scope=question)
                wait_for("the editor to close", lambda: driver.execute_script("return window.__closeRequests") > 0
                         or self.fail_on_alert(driver, "save and close"))
                wait_for("the draft on the server", lambda: [
                    s for (s, _) in imap_subjects(ALICE, ALICE_PASSWORD, "Drafts", self.token) if s == kept])
        finally:
            self.quit(driver)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
