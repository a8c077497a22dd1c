"""A new user's calendar and address book in the real program, against the real back end with Local Folders
only: an appointment created in the week view, seen in the week and the month, edited and deleted; a contact
added and found by search. Screenshots of each step and axe-core's findings in the output directory.

Usage: calendar_people_flow.py <quillpost program> <output directory>
"""

import contextlib
import datetime
import os
import sys
import unittest

import e2e_support
import look_feel_flow as look

OUT = look.OUT
WAIT = look.WAIT


def wait_for(what, condition, timeout=WAIT, interval=0.2):
    return e2e_support.wait_for(what, condition, timeout, interval)


# Sets a form field found by its label inside the element named by role and name, as typing would: React
# follows the element's own value setter and the input event.
SET_FIELD = """
const [dialogName, label, value] = arguments;
const dialog = [...document.querySelectorAll('[role=dialog], [role=alertdialog]')]
  .find((d) => (d.getAttribute('aria-label') || d.querySelector('h2')?.textContent || '').trim() === dialogName);
if (!dialog) return 'no dialog ' + dialogName;
// A time field (hour and minute of its own) takes a whole time pasted into its hour.
const time = dialog.querySelector(`.time-input[aria-label="${label}"]`);
if (time) {
  const hour = time.querySelector('input');
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(hour, value);
  hour.dispatchEvent(new Event('input', {bubbles: true}));
  return time.dataset.value === value ? 'ok' : `time field ${label} holds ${time.dataset.value}`;
}
// A date field (day, month and year of their own, in the language's order) takes each part of a YYYY-MM-DD date.
const date = dialog.querySelector(`.date-input[aria-label="${label}"]`);
if (date) {
  const [year, month, day] = value.split('-');
  for (const [part, text] of [['day', day], ['month', month], ['year', year]]) {
    const segment = date.querySelector(`.date-${part}`);
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(segment, text);
    segment.dispatchEvent(new Event('input', {bubbles: true}));
  }
  return date.dataset.value === value ? 'ok' : `date field ${label} holds ${date.dataset.value}`;
}
const holder = [...dialog.querySelectorAll('label')].find((l) => l.textContent.trim().startsWith(label));
const field = holder ? holder.querySelector('input, textarea, select') : dialog.querySelector(`[aria-label="${label}"]`);
if (!field) return 'no field ' + label;
const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype
  : field instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, 'value').set.call(field, value);
field.dispatchEvent(new Event('input', {bubbles: true}));
field.dispatchEvent(new Event('change', {bubbles: true}));
return 'ok';
"""

# Appointment buttons of the shown view whose accessible name begins with the title.
# The values of the named dialog's fields, found by their labels.
FIELD_VALUES = """
const [dialogName, labels] = arguments;
const dialog = [...document.querySelectorAll('[role=dialog]')]
  .find((d) => (d.getAttribute('aria-label') || d.querySelector('h2')?.textContent || '').trim() === dialogName);
return labels.map((label) => {
  const time = dialog && dialog.querySelector(`.time-input[aria-label="${label}"], .date-input[aria-label="${label}"]`);
  if (time) return time.dataset.value;
  const holder = dialog && [...dialog.querySelectorAll('label')].find((l) => l.textContent.trim().startsWith(label));
  const field = holder ? holder.querySelector('input, textarea, select') : dialog && dialog.querySelector(`[aria-label="${label}"]`);
  return field ? field.value : null;
});
"""

# How the appointment editor shows its times beside the grid: whether the grid's hour labels and the editor's
# time fields name the half of the day, the hour segments' text, and the rows the start and end fields are on.
EDITOR_TIMES = """
const dialog = [...document.querySelectorAll('[role=dialog]')].find((d) => d.querySelector('h2')?.textContent.trim() === arguments[0]);
const labels = [...document.querySelectorAll('.hour-labels span')].map((s) => s.textContent.trim()).filter(Boolean);
const field = (name) => dialog.querySelector(`.time-input[aria-label="${name}"], .date-input[aria-label="${name}"]`);
const top = (e) => e ? Math.round(e.getBoundingClientRect().top) : null;
return {grid: labels[12] || null, gridHalfDay: labels.length > 0 && !/^\\d{1,2}[:.]\\d{2}$/.test(labels[12]),
        fieldHalfDay: !!field('Start time')?.querySelector('select'),
        shown: [...field('Start time').querySelectorAll('input, select')].map((e) => e.value),
        startDate: top(field('Start date')?.closest('.date-field')), startTime: top(field('Start time')?.closest('.time-field')),
        endDate: top(field('End date')?.closest('.date-field')), endTime: top(field('End time')?.closest('.time-field')),
        save: (() => {
          const b = [...dialog.querySelectorAll('.dialog-buttons button')].find((e) => e.textContent.trim() === 'Save');
          const r = b.getBoundingClientRect();
          const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return r.bottom <= window.innerHeight && !!at && (at === b || b.contains(at));
        })()};
"""

APPOINTMENTS = """
return [...document.querySelectorAll('button.appointment')].filter((b) => b.textContent.startsWith(arguments[0]));
"""

# The look-and-feel flow's search by role and name, then a click on the first enabled match.
PRESS = look.FIND.replace("return all.filter", "const matches = all.filter") + """
const button = matches.find((e) => !e.disabled);
if (button) button.click();
return !!button;
"""

SEARCH = """
const [label, value] = arguments;
const field = document.querySelector(`input[aria-label="${label}"]`);
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, value);
field.dispatchEvent(new Event('input', {bubbles: true}));
return true;
"""


class CalendarFlow(look.LookDriving):
    """The driving the calendar flows share (no tests of its own)."""

    def labelled(self, driver, name):
        """The element whose aria-label is `name` (landmarks and articles carry their name that way)."""
        wait_for(f'"{name}"', lambda: driver.execute_script(
            "return [...document.querySelectorAll('[aria-label]')].some((e) => e.getAttribute('aria-label') === arguments[0])", name))

    def set_field(self, driver, dialog, label, value):
        self.assertEqual(driver.execute_script(SET_FIELD, dialog, label, value), "ok", f"{dialog}: {label}")

    def appointment(self, driver, title):
        wait_for(f'appointment "{title}"', lambda: bool(driver.execute_script(APPOINTMENTS, title)))

    def open_appointment(self, driver, title):
        """Clicks the appointment in the page itself: a reload between finding and clicking cannot leave a
        stale handle."""
        wait_for(f'appointment "{title}" clicked', lambda: driver.execute_script(
            APPOINTMENTS.replace("return ", "const found = ") + "if (found.length) found[0].click(); return found.length > 0;", title))

    def gone(self, driver, title):
        wait_for(f'no appointment "{title}"', lambda: not driver.execute_script(APPOINTMENTS, title))

    def stored_titles(self, driver, day):
        start = datetime.datetime.combine(day, datetime.time()).astimezone(datetime.timezone.utc)
        end = start + datetime.timedelta(days=1)
        reply = self.command(driver, "events.range", {
            "from": start.strftime("%Y-%m-%dT%H:%M:%SZ"), "to": end.strftime("%Y-%m-%dT%H:%M:%SZ")})
        self.assertTrue(reply.get("ok"), reply)
        return sorted(i["event"]["title"] for i in reply["result"])

    def stored_times(self, driver, day):
        """The local start and end times (HH:MM) of the day's stored appointments."""
        start = datetime.datetime.combine(day, datetime.time()).astimezone(datetime.timezone.utc)
        reply = self.command(driver, "events.range", {
            "from": start.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "to": (start + datetime.timedelta(days=1)).strftime("%Y-%m-%dT%H:%M:%SZ")})
        self.assertTrue(reply.get("ok"), reply)

        def local(text):
            return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).astimezone().strftime("%H:%M")
        return sorted((local(i["start"]), local(i["end"])) for i in reply["result"])

    def press(self, driver, name, root_role=None, root_name=None):
        """Clicks the first enabled button of that name (inside the named dialog when given), in the page
        itself so that a re-render between finding and clicking cannot leave a stale handle."""
        def attempt():
            root = driver.execute_script(look.FIND, root_role, root_name, None)[0] if root_role else None
            return driver.execute_script(PRESS, "button", name, root)
        wait_for(f'button "{name}" pressed', attempt)

    def open_calendar(self, driver):
        """The main window at its usual size, switched to the calendar with the Local Folders calendar listed."""
        driver.set_window_size(1440, 900)
        self.wait_page(driver)
        self.find(driver, "tree", "Folders")
        self.click(driver, "button", "Calendar")
        self.labelled(driver, "Calendar workspace")
        self.find(driver, "group", "Local Folders")

    @contextlib.contextmanager
    def recorded(self, driver, findings):
        """Runs a flow's steps: after a failure a screenshot and the page's text, in any case axe-core's
        findings written out and the program ended; then the findings must be empty."""
        try:
            with self.failure_dump(driver):
                yield
        finally:
            with open(os.path.join(OUT, "axe-findings.txt"), "w") as f:
                f.write("\n".join(findings) + "\n")
            self.quit(driver)
        self.assertEqual("\n".join(findings), "")

    @contextlib.contextmanager
    def calendar_open(self):
        """The program started and its calendar open (open_calendar()), the steps run as recorded() runs them;
        yields the driver and the list of axe-core's findings."""
        driver = self.launch()
        findings = []
        with self.recorded(driver, findings):
            self.open_calendar(driver)
            yield driver, findings


class CalendarAndPeople(CalendarFlow):
    def test_calendar_and_people(self):
        with self.calendar_open() as (driver, findings):
            today = datetime.date.today()
            day = today.isoformat()

            # The calendar, on the week of today, with the Local Folders calendar.
            self.press(driver, "Week")
            self.press(driver, "New Appointment")
            self.find(driver, "dialog", "New appointment")
            self.shot(driver, "calendar-new-appointment")
            findings += self.axe(driver, "appointment editor")
            for label, value in (("Title", "Flow planning"), ("Start date", day), ("Start time", "10:00"),
                                 ("End date", day), ("End time", "11:00"), ("Location", "Room 4")):
                self.set_field(driver, "New appointment", label, value)
            # The editor shows times as the grid beside it does (both name the half of the day, or neither),
            # and each end field sits beside the other on the row under the start, in a wide and a small window.
            for size in ((1440, 900), (1024, 640)):
                driver.set_window_size(*size)
                times = wait_for(f"the editor's times at {size}", lambda: (
                    lambda t: t if t["grid"] and t["endTime"] is not None else None)(
                    driver.execute_script(EDITOR_TIMES, "New appointment")))
                print(f"appointment editor at {size[0]}x{size[1]}: {times}", file=sys.stderr)
                self.assertEqual(times["fieldHalfDay"], times["gridHalfDay"], times)
                self.assertEqual(times["shown"][:2], ["10", "00"], times)
                self.assertEqual(times["startDate"], times["startTime"], times)
                self.assertEqual(times["endDate"], times["endTime"], times)
                self.assertGreater(times["endTime"], times["startTime"], times)
                # The dialog's buttons stay in view however much of it is scrolled out.
                self.assertTrue(times["save"], times)
                self.shot(driver, f"calendar-new-appointment-times-{size[0]}x{size[1]}")
            driver.set_window_size(1440, 900)
            self.press(driver, "Save", "dialog", "New appointment")
            self.appointment(driver, "Flow planning,")
            self.shot(driver, "calendar-week-created")
            findings += self.axe(driver, "calendar week")
            self.assertEqual(self.stored_titles(driver, today), ["Flow planning"])
            self.assertEqual(self.stored_times(driver, today), [("10:00", "11:00")])

            self.press(driver, "Month")
            self.appointment(driver, "Flow planning,")
            self.shot(driver, "calendar-month-created")
            findings += self.axe(driver, "calendar month")

            # Edit it from its details: a new title and a later hour.
            self.open_appointment(driver, "Flow planning,")
            self.labelled(driver, "Appointment details")
            self.press(driver, "Edit appointment")
            self.find(driver, "dialog", "Edit appointment")
            self.set_field(driver, "Edit appointment", "Title", "Flow review")
            self.set_field(driver, "Edit appointment", "Start time", "14:00")
            self.set_field(driver, "Edit appointment", "End time", "15:30")
            self.press(driver, "Save", "dialog", "Edit appointment")
            self.appointment(driver, "Flow review,")
            self.gone(driver, "Flow planning,")
            self.press(driver, "Week")
            self.appointment(driver, "Flow review,")
            self.shot(driver, "calendar-week-edited")
            self.assertEqual(self.stored_titles(driver, today), ["Flow review"])
            self.assertEqual(self.stored_times(driver, today), [("14:00", "15:30")])

            # Delete it.
            self.open_appointment(driver, "Flow review,")
            self.labelled(driver, "Appointment details")
            self.press(driver, "Delete appointment")
            self.find(driver, "alertdialog", "Delete appointment")
            self.shot(driver, "calendar-delete-question")
            self.press(driver, "Delete", "alertdialog", "Delete appointment")
            self.gone(driver, "Flow review,")
            self.shot(driver, "calendar-week-deleted")
            self.assertEqual(self.stored_titles(driver, today), [])

            # A contact in the Local Folders address book, found again by search.
            self.click(driver, "button", "People")
            self.labelled(driver, "Contacts workspace")
            self.press(driver, "New contact")
            self.find(driver, "dialog", "New contact")
            self.set_field(driver, "New contact", "First name", "Ada")
            self.set_field(driver, "New contact", "Last name", "Lovelace")
            self.press(driver, "Add", "group", "Email addresses")
            self.set_field(driver, "New contact", "Email addresses 1", "ada@example.org")
            self.shot(driver, "people-new-contact")
            findings += self.axe(driver, "contact editor")
            self.press(driver, "Save", "dialog", "New contact")
            # The saved contact is listed (its card may be replaced by a reload the store's change notice
            # starts, which keeps the list).
            wait_for("the saved contact", lambda: driver.execute_script(
                "return [...document.querySelectorAll('[role=option], [aria-label]')]"
                ".some((e) => (e.getAttribute('aria-label') || e.textContent).includes('Ada Lovelace'))"))
            driver.execute_script(SEARCH, "Search contacts", "lovelace")
            wait_for("the search", lambda: driver.execute_script(
                "const o = [...document.querySelectorAll('[role=option]')]; return o.length === 1 && o[0].textContent.includes('Ada Lovelace')"))
            self.shot(driver, "people-search")
            findings += self.axe(driver, "people")
            driver.execute_script(SEARCH, "Search contacts", "nobody-by-this-name")
            self.find(driver, "status", "No contacts found.")

            self.click(driver, "button", "Tasks")
            wait_for("the tasks surface", lambda: driver.execute_script(
                "return !!document.querySelector('main.pim-surface:not(.people-surface)') "
                "&& !document.body.textContent.includes('Loading…')"))
            self.shot(driver, "tasks")
            findings += self.axe(driver, "tasks")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
