"""A reminder of a Local Folders appointment in the real program, shown by a real notification daemon (dunst)
on the test's session bus: the appointment is made in the calendar's editor with a reminder that is due at
once, its notification appears once with the appointment's title and one "Dismiss" button; snoozed for a
minute it closes and comes back once; dismissed from the notification it does not come back. An appointment
whose location is a meeting link offers "Open meeting", which hands the link to the desktop's link handler; the
handler's failure is told in the main window. Screenshots of the screen (the notification) and of the page in the
output directory.

Usage: reminder_flow.py <quillpost program> <output directory>
"""

import datetime
import os
import re
import sys
import time
import unittest
import uuid

import calendar_people_flow as cal
from dunst_recorder import Dunst
from e2e_support import failure_dump, save_screen

OUT = cal.OUT
# The watcher looks for due reminders every 30 s: a snooze of one minute is due again within 90 s.
COME_BACK = 150


class ReminderFlow(cal.CalendarAndPeople):
    # Only this flow's test: the calendar and people flow has its own CTest test.
    test_calendar_and_people = None

    @classmethod
    def setUpClass(cls):
        cal.CalendarAndPeople.setUpClass.__func__(cls)
        cls.dunst = Dunst(os.path.join(cls.home, "dunst"), os.path.join(OUT, "dunst.log"), cal.wait_for)

    @classmethod
    def tearDownClass(cls):
        cls.dunst.stop()
        cal.CalendarAndPeople.tearDownClass.__func__(cls)

    def screen(self, name):
        path = os.path.join(OUT, f"{name}.png")
        save_screen(path)
        self.shots.append(path)

    def shown_about(self, title):
        return [n for n in self.dunst.shown() if title in n.get("DUNST_BODY", "")]

    def due(self, driver, title):
        reply = self.command(driver, "events.reminders_due")
        self.assertTrue(reply.get("ok"), reply)
        return [r for r in reply["result"] if r["title"] == title]

    def after_failure(self):
        save_screen(os.path.join(OUT, "failure-screen.png"))
        print("notifications shown: " + repr(self.dunst.shown()), file=sys.stderr)

    def test_reminder_fires_snoozes_comes_back_and_is_dismissed(self):
        driver = self.launch()
        title = f"Standup {uuid.uuid4().hex[:8]}"
        try:
            with failure_dump(driver, lambda: self.shot(driver, "failure"), then=self.after_failure):
                driver.set_window_size(1440, 900)
                self.wait_page(driver)
                self.find(driver, "tree", "Folders")

                # 1. An appointment ten minutes from now with a reminder a quarter of an hour before: due at once.
                start = (datetime.datetime.now() + datetime.timedelta(minutes=10)).replace(second=0, microsecond=0)
                end = start + datetime.timedelta(minutes=30)
                self.click(driver, "button", "Calendar")
                self.labelled(driver, "Calendar workspace")
                self.press(driver, "Day")
                self.press(driver, "New Appointment")
                self.find(driver, "dialog", "New appointment")
                for label, value in (("Title", title), ("Start date", start.date().isoformat()),
                                     ("Start time", start.strftime("%H:%M")), ("End date", end.date().isoformat()),
                                     ("End time", end.strftime("%H:%M")), ("Reminder", "15")):
                    self.set_field(driver, "New appointment", label, value)
                self.shot(driver, "reminder-editor")
                self.press(driver, "Save", "dialog", "New appointment")
                wait_for_due = cal.wait_for("the reminder due", lambda: self.due(driver, title))
                self.assertEqual(wait_for_due[0]["minutes_before"], 15)

                # 2. One notification, titled for an appointment, with the appointment's title as its text.
                first = cal.wait_for("the reminder's notification", lambda: self.shown_about(title), timeout=90)
                self.assertEqual(len(first), 1, self.dunst.shown())
                self.assertEqual(first[0]["DUNST_APP_NAME"], "Quillpost")
                self.assertEqual(first[0]["DUNST_SUMMARY"], "Appointment reminder")
                self.assertEqual(first[0]["DUNST_BODY"], title)
                self.screen("reminder-notification")
                # Shown once: the next passes of the watcher (every 30 s) claim it no more.
                time.sleep(35)
                self.assertEqual(len(self.shown_about(title)), 1, self.dunst.shown())

                # 3. Snoozed for a minute: the notification closes, and the reminder comes back once.
                key = self.due(driver, title)[0]["key"]
                reply = self.command(driver, "events.reminder_snooze", {"key": key, "minutes": 1})
                self.assertEqual(reply, {"ok": True, "result": None})
                cal.wait_for("the snoozed notification closed", lambda: self.dunst.displayed() == 0, timeout=60)
                self.assertEqual(self.due(driver, title), [])
                again = cal.wait_for("the reminder back after its snooze",
                                     lambda: self.shown_about(title)[1:], timeout=COME_BACK)
                self.assertEqual(len(again), 1, self.dunst.shown())
                self.assertEqual(again[0]["DUNST_SUMMARY"], "Appointment reminder")
                self.screen("reminder-after-snooze")

                # 4. Dismissed with its one button: closed, no longer due, and not shown again.
                self.dunst.press(again[0]["DUNST_ID"], "dismiss:")
                with open(self.dunst.menus) as f:
                    menu = f.read().split("\n---\n")[-2]
                buttons = re.findall(r"^#(\w+) \(.*\) \[" + again[0]["DUNST_ID"] + r",(\w+):[0-9a-f]{64}\]$", menu, re.M)
                self.assertEqual(buttons, [("Dismiss", "dismiss")])
                cal.wait_for("the reminder dismissed", lambda: not self.due(driver, title), timeout=60)
                cal.wait_for("the dismissed notification closed", lambda: self.dunst.displayed() == 0, timeout=60)
                time.sleep(35)
                self.assertEqual(len(self.shown_about(title)), 2, self.dunst.shown())
                self.screen("reminder-dismissed")
        finally:
            self.quit(driver)


class MeetingLinkFlow(ReminderFlow):
    """A reminder's "Open meeting" button in the real program: the appointment's link reaches the desktop's
    link handler (xdg-open) as the program normalised it, and when the handler fails the main window says so
    in the program's own words."""

    test_reminder_fires_snoozes_comes_back_and_is_dismissed = None

    def test_open_meeting_hands_the_link_to_the_desktop_handler(self):
        opened_log = os.path.join(self.home, "xdg-open.log")
        # The desktop's link handler: records the link it is given and fails, as one without a browser does.
        handler_dir = os.path.join(self.home, "handler-bin")
        os.makedirs(handler_dir, exist_ok=True)
        with open(os.path.join(handler_dir, "xdg-open"), "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >>'{opened_log}'\nexit 3\n")
        os.chmod(os.path.join(handler_dir, "xdg-open"), 0o755)
        env = cal.look.program_environment(self.home, GTK_THEME="Adwaita",
                                           PATH=handler_dir + ":" + os.environ.get("PATH", ""))
        driver = cal.look.start_program(cal.look.PROGRAM, env, self.log.name, cal.look.WAIT)
        title = f"Call {uuid.uuid4().hex[:8]}"
        link = f"https://Meet.Example.test/{uuid.uuid4().hex[:8]}"
        try:
            with failure_dump(driver, lambda: self.shot(driver, "failure"), then=self.after_failure):
                driver.set_window_size(1440, 900)
                self.wait_page(driver)
                self.find(driver, "tree", "Folders")

                # An appointment ten minutes from now whose location is the meeting's link: due at once.
                start = (datetime.datetime.now() + datetime.timedelta(minutes=10)).replace(second=0, microsecond=0)
                end = start + datetime.timedelta(minutes=30)
                self.click(driver, "button", "Calendar")
                self.labelled(driver, "Calendar workspace")
                self.press(driver, "Day")
                self.press(driver, "New Appointment")
                self.find(driver, "dialog", "New appointment")
                for label, value in (("Title", title), ("Start date", start.date().isoformat()),
                                     ("Start time", start.strftime("%H:%M")), ("End date", end.date().isoformat()),
                                     ("End time", end.strftime("%H:%M")), ("Location", link), ("Reminder", "15")):
                    self.set_field(driver, "New appointment", label, value)
                self.press(driver, "Save", "dialog", "New appointment")
                cal.wait_for("the reminder due", lambda: self.due(driver, title))

                shown = cal.wait_for("the reminder's notification", lambda: self.shown_about(title), timeout=90)
                self.dunst.press(shown[0]["DUNST_ID"], "meeting:")
                with open(self.dunst.menus) as f:
                    menu = f.read().split("\n---\n")[-2]
                buttons = re.findall(r"^#(\w[\w ]*) \(.*\) \[" + shown[0]["DUNST_ID"] + r",(\w+):[0-9a-f]{64}\]$", menu, re.M)
                # dunst lists the buttons in an order of its own.
                self.assertEqual(sorted(buttons), [("Dismiss", "dismiss"), ("Open meeting", "meeting")])

                # The handler got the link once, normalised; its failure is told in the main window.
                cal.wait_for("the link handed to the desktop", lambda: os.path.exists(opened_log), timeout=30)
                with open(opened_log) as f:
                    self.assertEqual(f.read().splitlines(), ["https://meet.example.test/" + link.rsplit("/", 1)[1]])
                expected = ("Meeting could not be opened: The system could not open this link. Check your default "
                            "browser or email app and try again Open Calendar or Tasks to review this reminder.")
                cal.wait_for("the failure in the main window", lambda: expected in driver.execute_script(
                    "return document.body.innerText"), timeout=30)
                cal.wait_for("the notification closed", lambda: self.dunst.displayed() == 0, timeout=60)
                self.screen("meeting-link-failure")
                self.shot(driver, "meeting-link-failure-page")
        finally:
            self.quit(driver)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
