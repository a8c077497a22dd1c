"""Sending a message later in the real program, against the test Dovecot and Postfix, with the program in UTC.

Adds alice's IMAP account, writes a message to bob and ticks "Send later": the date and time fields hold a
time at once, and a key pressed in the time field changes it without a day being picked first; in English
(24-hour times) "13" then "24" typed into the hour makes 13:24. The day is moved to tomorrow and the message sent: it waits in the Outbox, listed at the time it will go (read back from
the program's store), and has not reached bob. In a window of 1024 x 640 the reading pane keeps room
for a message with the calendar overview folded away, and a notice floats without moving the panes and goes
after a few seconds. Esc in an editor with unsaved changes asks before closing, and "Save and close" keeps
the draft on the server. Screenshots of each step are kept in the output directory.

Usage: send_later_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import datetime
import sys
import unittest

from selenium.webdriver.common.keys import Keys

import new_user_flow as flow
from e2e_support import failure_dump
from new_user_flow import ALICE, ALICE_PASSWORD, APP, BOB, BOB_PASSWORD, KEEP_WINDOW_OPEN, imap_subjects, wait_for

# The value of the editor's send-later field of that name (the time field's "HH:MM", 24-hour).
FIELD = """
const group = document.querySelector('[role=group][aria-label="Date and time"]');
const time = group && group.querySelector(`.time-input[aria-label="${arguments[0]}"]`);
if (time) return time.dataset.value || null;
return group?.querySelector(`input[aria-label="${arguments[0]}"]`)?.value ?? null;
"""

# A segment ("Hour" or "Minute") of the send-later time field.
SEGMENT = """
return document.querySelector(`[role=group][aria-label="Date and time"] .time-input input[aria-label="${arguments[0]}"]`);
"""

# Sets the send-later date as a date picker does: the field's own setter and its input event.
SET_DATE = """
const field = document.querySelector('[role=group][aria-label="Date and time"] input[aria-label="Date"]');
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, arguments[0]);
field.dispatchEvent(new Event('input', {bubbles: true}));
field.dispatchEvent(new Event('change', {bubbles: true}));
return field.value;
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


class SendLaterFlow(flow.NewUserFlow):
    # The new user's mail flow is not run again here.
    test_new_user_adds_account_reads_flags_moves_replies_and_sends = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.env["TZ"] = "UTC"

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
                offered = wait_for("the offered send-later time", lambda: driver.execute_script(FIELD, "Date")
                                   and driver.execute_script(FIELD, "Time")
                                   and (driver.execute_script(FIELD, "Date"), driver.execute_script(FIELD, "Time")))
                datetime.datetime.strptime(" ".join(offered), "%Y-%m-%d %H:%M")

                # A key pressed in the time field changes the time, no day picked first.
                hour = driver.execute_script(SEGMENT, "Hour")
                hour.click()
                hour.send_keys(Keys.ARROW_UP)
                wait_for("the time changed by a key", lambda: driver.execute_script(FIELD, "Time") != offered[1])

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
                wait_for("13:24 typed", lambda: driver.execute_script(FIELD, "Time") == "13:24")
                self.assertEqual(driver.switch_to.active_element, driver.execute_script(SEGMENT, "Minute"))

                # Tomorrow, at the time now shown.
                tomorrow = (datetime.datetime.now(datetime.timezone.utc).date() + datetime.timedelta(days=1)).isoformat()
                self.assertEqual(driver.execute_script(SET_DATE, tomorrow), tomorrow)
                at = driver.execute_script(FIELD, "Time")
                self.assertEqual(at, "13:24")
                scheduled = datetime.datetime.strptime(f"{tomorrow} {at}", "%Y-%m-%d %H:%M").replace(tzinfo=datetime.timezone.utc)
                self.shot(driver, "send-later-time")

                self.assertTrue(driver.execute_script(KEEP_WINDOW_OPEN))
                self.click(driver, "button", "Send (Cmd/Ctrl Enter)")
                wait_for("the editor to hand the message over", lambda: driver.execute_script("return window.__closeRequests") > 0
                         or self.statuses_say_queued(driver) or self.fail_on_alert(driver, "send later"))

                # In the Outbox, listed at the time it will go.
                self.load(driver, APP)
                self.open_folder(driver, "Outbox")
                row = self.message_row(driver, subject)
                message_id = row.get_attribute("id").removeprefix("message-row-")
                self.shot(driver, "outbox-scheduled")
                reply = self.command(driver, "messages.get", {"id": message_id})
                self.assertTrue(reply.get("ok"), reply)
                listed = received_at(reply["result"])
                self.assertEqual(datetime.datetime.fromisoformat(listed.replace("Z", "+00:00")), scheduled, listed)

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
