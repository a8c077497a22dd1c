"""Dates typed in the real program on a machine whose own order of dates is month first, checked where they
are stored: a real Radicale started for the flow.

The program runs with LANG and LC_TIME of a month-first locale (en_US) and the interface language English,
whose dates read day first. A date typed into the appointment dialog as "05/01/2027" reaches Radicale as
5 January 2027; "Go to date" typed the same way shows that week; "Change date and time…" typed "06/01/2027"
moves the appointment to 6 January on Radicale. With the language Deutsch a task's due date typed
"07.01.2027" reaches the VTODO collection as 7 January. A screenshot of each step is kept in the output
directory.

Usage: date_fields_flow.py <quillpost program> <output directory> <mail server state directory>
(the mail servers are not used; their state directory holds the test CA and the loopback certificate)
"""

import json
import os
import re
import sys
import unittest

from selenium.webdriver.support.ui import Select

import caldav_flow
import new_user_flow as flow
from caldav_flow import CALENDAR, TASK_LISTED, TASKS, Radicale

wait_for = flow.wait_for
LOCALES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../web/src/locales")

# The date field of that name: what it shows (its segments with the marks between them) and the date it holds.
DATE_FIELD = """
const field = [...document.querySelectorAll('.date-input')].find((f) => f.getAttribute('aria-label') === arguments[0]);
if (!field) return null;
return {shown: [...field.children].map((e) => e instanceof HTMLInputElement ? e.value : e.textContent).join(''),
        value: field.dataset.value, first: field.querySelector('input')};
"""


def content_lines(text):
    return re.sub(r"\r\n[ \t]", "", text)


class DateFieldsFlow(caldav_flow.CalDavFlow):
    test_caldav_account_calendar_and_contacts_round_trip = None
    test_caldav_account_syncs_again_after_a_restart = None

    @classmethod
    def setUpClass(cls):
        cls.start_run("quillpost-date-fields-", "date-fields-flow.log", 8)
        # The machine's own dates read month first.
        cls.env.update({"LANG": "en_US.UTF-8", "LC_TIME": "en_US.UTF-8"})
        cls.radicale = Radicale()
        with open(os.path.join(LOCALES, "de.json"), encoding="utf-8") as f:
            cls.german = json.load(f)

    def language(self, driver, code):
        self.assertEqual(self.command(driver, "settings.set", {"patch": {"appearance.language": code}}),
                         {"ok": True, "result": None})
        wait_for(f"the interface in {code}", lambda: driver.execute_script(
            "return document.documentElement.lang === arguments[0]", code) or driver.execute_script(
            "window.dispatchEvent(new Event('focus')); return false;"))

    def type_date(self, driver, label, keys, shown, value):
        """Clicks into the date field's first part and types the keys as a user does; the field then shows
        `shown` and holds `value` (YYYY-MM-DD)."""
        field = wait_for(f'date field "{label}"', lambda: driver.execute_script(DATE_FIELD, label))
        field["first"].click()
        field["first"].send_keys(*keys)
        got = wait_for(f'"{keys}" typed into {label}', lambda: (lambda f: f and f["value"] == value and f)(
            driver.execute_script(DATE_FIELD, label)) or None, timeout=10)
        self.assertEqual(got["shown"], shown, got)

    def stored(self, collection, text):
        found = wait_for(f"{text} on Radicale", lambda: self.radicale.find(collection, text))
        self.assertEqual(len(found), 1, found)
        return content_lines(found[0][2])

    def test_dates_typed_as_the_window_shows_them_are_stored_so(self):
        self.noted = []
        driver = self.start()
        try:
            with self.failure_dump(driver, address=False, alerts=False):
                self.language(driver, "en")
                # The web view follows the machine: its own dates read month first, where the window's read day first.
                self.assertEqual(driver.execute_script("return new Date(2027, 0, 5).toLocaleDateString()"), "1/5/2027")
                self.add_account_and_open_its_calendar(driver)

                # 1. The appointment dialog: "05/01/2027" is 5 January, on Radicale too.
                title = f"Planning day {self.token}"
                self.press(driver, "button", "New Appointment")
                editor = self.find(driver, "dialog", "New appointment")
                Select(self.find(driver, "combobox", "Calendar", scope=editor)).select_by_visible_text(CALENDAR)
                self.fill(driver, "New appointment", [("Title", title), ("Start time", "10:00"), ("End time", "11:00")])
                self.type_date(driver, "Start date", "05/01/2027", "05/01/2027", "2027-01-05")
                self.type_date(driver, "End date", "05/01/2027", "05/01/2027", "2027-01-05")
                self.fill(driver, "New appointment", [("Start time", "10:00"), ("End time", "11:00")])
                self.shot(driver, "date-typed-in-english")
                self.press(driver, "button", "Save", self.find(driver, "dialog", "New appointment"))
                self.assertRegex(self.stored("work", f"SUMMARY:{title}"), r"DTSTART[^:\r\n]*:20270105T")

                # 2. "Go to date" typed the same way shows that week, with the appointment.
                self.type_date(driver, "Go to date", "05/01/2027", "05/01/2027", "2027-01-05")
                self.appointment(driver, title)
                self.shot(driver, "went-to-the-typed-date")

                # 3. "Change date and time…": "06/01/2027" is 6 January.
                self.open_appointment(driver, title)
                self.press(driver, "button", "Change date and time…")
                self.find(driver, "dialog", "Move appointment")
                self.type_date(driver, "Local date", "06/01/2027", "06/01/2027", "2027-01-06")
                self.press(driver, "button", "Move", self.find(driver, "dialog", "Move appointment"))
                wait_for("the moved appointment on Radicale", lambda: any(
                    re.search(r"DTSTART[^:\r\n]*:20270106T", content_lines(body))
                    for _, _, body in self.radicale.find("work", f"SUMMARY:{title}")))

                # 4. Deutsch: a task's due date typed "07.01.2027" is 7 January.
                self.language(driver, "de")
                de = lambda text: self.german.get(text, text)  # noqa: E731
                chore = f"Belege ablegen {self.token}"
                self.click(driver, "button", de("Tasks"))
                self.press(driver, "button", de("New task"))
                editor = self.find(driver, "dialog", de("New task"))
                Select(self.find(driver, "combobox", de("Task list"), scope=editor)).select_by_visible_text(TASKS)
                self.fill(driver, de("New task"), [(de("Title"), chore)])
                self.type_date(driver, de("Due date"), "07.01.2027", "07.01.2027", "2027-01-07")
                self.shot(driver, "due-date-typed-in-german")
                self.press(driver, "button", de("Save"), self.find(driver, "dialog", de("New task")))
                wait_for("the saved task", lambda: driver.execute_script(TASK_LISTED, chore))
                self.assertRegex(self.stored("chores", f"SUMMARY:{chore}"), r"DUE[^:\r\n]*:20270107")
        finally:
            self.quit(driver)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[4:]])
