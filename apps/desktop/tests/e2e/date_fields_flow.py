"""Dates typed in the real program on a machine whose own order of dates is month first, checked where they
are stored: the program's store (the computer's own calendar and task list; a CalDAV account started for the
flow opens the calendar, whose appointments are not changed here).

The program runs with LANG and LC_TIME of a month-first locale (en_US) and the interface language English,
whose dates read day first. A date typed into the appointment dialog as "05/01/2027" is stored as 5 January
2027; "Go to date" typed the same way shows that week; "Change date and time…" typed "06/01/2027" moves the
appointment to 6 January; a new series every second week on Tuesday and Friday whose last date is typed
"22/01/2027" is stored with that rule and ends on 22 January. With the language Deutsch a task's due date typed
"07.01.2027" is stored as 7 January. A screenshot of each step is kept in the output directory.

Usage: date_fields_flow.py <quillpost program> <output directory> <mail server state directory>
(the mail servers are not used; their state directory holds the test CA and the loopback certificate)
"""

import json
import os
import sys
import unittest

from selenium.webdriver.support.ui import Select

import caldav_flow
import new_user_flow as flow
from caldav_flow import Radicale
from e2e_support import store_rows

# Whether a task whose title holds the text is listed.
TASK_LISTED = """
return [...document.querySelectorAll('.pim-item-title')].some((e) => e.textContent.includes(arguments[0]));
"""

wait_for = flow.wait_for
LOCALES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../web/src/locales")

# The date field of that name: what it shows (its segments with the marks between them) and the date it holds.
DATE_FIELD = """
const field = [...document.querySelectorAll('.date-input')].find((f) => f.getAttribute('aria-label') === arguments[0]);
if (!field) return null;
return {shown: [...field.children].map((e) => e instanceof HTMLInputElement ? e.value : e.textContent).join(''),
        value: field.dataset.value, first: field.querySelector('input')};
"""


class DateFieldsFlow(caldav_flow.CalDavFlow):
    test_caldav_account_calendar_read_and_not_changed_here = None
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

    def own_calendar(self, driver):
        """The id of the computer's own writable calendar."""
        views = self.command(driver, "calendars.list")["result"]
        local = [a["id"] for a in self.command(driver, "accounts.list")["result"] if a["kind"] == "Local"]
        own = [v["calendar"]["id"] for v in views if v["calendar"]["account_id"] in local and v["calendar"]["can_write"]]
        self.assertEqual(len(own), 1, views)
        return own[0]

    def stored_start(self, driver, title):
        """The start of the stored appointment of that title, as the store keeps it (UTC), or None."""
        reply = self.command(driver, "events.range", {"from": "2026-12-20T00:00:00Z", "to": "2027-01-20T00:00:00Z"})
        self.assertTrue(reply.get("ok"), reply)
        starts = [i["event"]["start"] for i in reply["result"] if i["event"]["title"] == title]
        return starts[0] if len(starts) == 1 else None

    def test_dates_typed_as_the_window_shows_them_are_stored_so(self):
        self.noted = []
        driver = self.start()
        try:
            with self.failure_dump(driver, address=False, alerts=False):
                self.language(driver, "en")
                # The web view follows the machine: its own dates read month first, where the window's read day first.
                self.assertEqual(driver.execute_script("return new Date(2027, 0, 5).toLocaleDateString()"), "1/5/2027")
                self.add_account_and_open_its_calendar(driver)

                # 1. The appointment dialog: "05/01/2027" is 5 January, in the store too.
                title = f"Planning day {self.token}"
                self.press(driver, "button", "New Appointment")
                editor = self.find(driver, "dialog", "New appointment")
                Select(self.find(driver, "combobox", "Calendar", scope=editor)).select_by_value(str(self.own_calendar(driver)))
                self.fill(driver, "New appointment", [("Title", title), ("Start time", "10:00"), ("End time", "11:00")])
                self.type_date(driver, "Start date", "05/01/2027", "05/01/2027", "2027-01-05")
                self.type_date(driver, "End date", "05/01/2027", "05/01/2027", "2027-01-05")
                self.fill(driver, "New appointment", [("Start time", "10:00"), ("End time", "11:00")])
                self.shot(driver, "date-typed-in-english")
                self.press(driver, "button", "Save", self.find(driver, "dialog", "New appointment"))
                start = wait_for("the stored appointment", lambda: self.stored_start(driver, title))
                self.assertTrue(start.startswith("2027-01-05T"), start)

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
                wait_for("the moved appointment stored", lambda: (self.stored_start(driver, title) or "").startswith("2027-01-06T"))

                # 4. A new series every second week on Tuesday and Friday, ending on a last date typed
                # "22/01/2027": the store keeps that rule, and the calendar shows its four days.
                series = f"Review {self.token}"
                self.press(driver, "button", "New Appointment")
                editor = self.find(driver, "dialog", "New appointment")
                Select(self.find(driver, "combobox", "Calendar", scope=editor)).select_by_value(str(self.own_calendar(driver)))
                self.fill(driver, "New appointment", [("Title", series)])
                self.type_date(driver, "Start date", "05/01/2027", "05/01/2027", "2027-01-05")
                self.type_date(driver, "End date", "05/01/2027", "05/01/2027", "2027-01-05")
                self.fill(driver, "New appointment", [("Start time", "09:00"), ("End time", "09:30"), ("Repeat", "Weekly")])
                self.fill(driver, "New appointment", [("Repeat interval", "2"), ("Repeat ends", "date")])
                self.click(driver, "checkbox", "Fri", scope=self.find(driver, "dialog", "New appointment"))
                self.type_date(driver, "Last date", "22/01/2027", "22/01/2027", "2027-01-22")
                self.shot(driver, "series-pattern-chosen")
                self.press(driver, "button", "Save", self.find(driver, "dialog", "New appointment"))
                rule = wait_for("the stored series", lambda: (store_rows(self.home, "SELECT rrule FROM events WHERE title = ?", (series,)) or [[None]])[0][0])
                parts = dict(p.split("=", 1) for p in rule.split(";"))
                self.assertEqual({k: parts.get(k) for k in ("FREQ", "INTERVAL", "BYDAY")}, {"FREQ": "WEEKLY", "INTERVAL": "2", "BYDAY": "TU,FR"}, rule)
                self.assertTrue(parts.get("UNTIL", "").startswith("2027012"), rule)
                reply = self.command(driver, "events.range", {"from": "2027-01-01T00:00:00Z", "to": "2027-02-15T00:00:00Z"})
                days = sorted(i["start"][:10] for i in reply["result"] if i["event"]["title"] == series)
                self.assertEqual(days, ["2027-01-05", "2027-01-08", "2027-01-19", "2027-01-22"], reply)

                # 5. Deutsch: a task's due date typed "07.01.2027" is 7 January.
                self.language(driver, "de")
                de = lambda text: self.german.get(text, text)  # noqa: E731
                chore = f"Belege ablegen {self.token}"
                self.click(driver, "button", de("Tasks"))
                self.press(driver, "button", de("New task"))
                editor = self.find(driver, "dialog", de("New task"))
                lists = self.find_all(driver, "combobox", de("Task list"), scope=editor)
                if lists:
                    # The computer's own list, the one that takes new tasks here.
                    choice = Select(lists[0])
                    self.assertTrue(choice.first_selected_option.get_attribute("value"), [o.text for o in choice.options])
                self.fill(driver, de("New task"), [(de("Title"), chore)])
                self.type_date(driver, de("Due date"), "07.01.2027", "07.01.2027", "2027-01-07")
                self.shot(driver, "due-date-typed-in-german")
                self.press(driver, "button", de("Save"), self.find(driver, "dialog", de("New task")))
                wait_for("the saved task", lambda: driver.execute_script(TASK_LISTED, chore))
                due = wait_for("the stored task", lambda: store_rows(self.home, "SELECT due_sort FROM tasks WHERE title = ?", (chore,)))
                self.assertTrue(str(due[0][0]).startswith("2027-01-07"), due)
        finally:
            self.quit(driver)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[4:]])
