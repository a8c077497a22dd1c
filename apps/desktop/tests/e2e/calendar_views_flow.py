"""The calendar's online meetings, list and year views in the real program, against the real back end with
Local Folders only: a new meeting gets its meeting link as it opens and is saved with it; a plain appointment
gets one through "Add Corvane Meet"; both show in the Agenda and the Year view, which opens their day.
Screenshots of each step and axe-core's findings in the output directory.

Usage: calendar_views_flow.py <quillpost program> <output directory>
"""

import datetime
import sys
import unittest

import calendar_people_flow as people
import look_feel_flow as look

OUT = look.OUT
wait_for = people.wait_for

# The text of the editor's alert lines, the link it shows and its location field.
EDITOR_STATE = """
const dialog = [...document.querySelectorAll('[role=dialog]')].find((d) => d.querySelector('h2')?.textContent.trim() === arguments[0]);
if (!dialog) return null;
const location = [...dialog.querySelectorAll('label')].find((l) => l.textContent.trim().startsWith('Location'));
return {
  alerts: [...dialog.querySelectorAll('[role=alert]')].map((a) => a.textContent.trim()),
  link: dialog.querySelector('output')?.textContent || null,
  location: location ? location.querySelector('input').value : null,
};
"""

class CalendarViews(people.CalendarFlow):
    def editor(self, driver, title):
        return driver.execute_script(EDITOR_STATE, title)

    def stored(self, driver, day):
        start = datetime.datetime.combine(day, datetime.time()).astimezone(datetime.timezone.utc)
        end = start + datetime.timedelta(days=1)
        reply = self.command(driver, "events.range", {
            "from": start.strftime("%Y-%m-%dT%H:%M:%SZ"), "to": end.strftime("%Y-%m-%dT%H:%M:%SZ")})
        self.assertTrue(reply.get("ok"), reply)
        return {i["event"]["title"]: i["event"] for i in reply["result"]}

    def test_meeting_links_and_views(self):
        with self.calendar_open() as (driver, findings):
            today = datetime.date.today()
            day = today.isoformat()

            # A new meeting asks for its link as it opens; the link goes into the empty location.
            self.press(driver, "New Meeting")
            self.find(driver, "dialog", "New meeting")
            wait_for("the meeting link", lambda: (self.editor(driver, "New meeting") or {}).get("link"))
            state = self.editor(driver, "New meeting")
            self.assertTrue(state["link"].startswith("https://"), state)
            self.assertEqual(state["location"], state["link"])
            meeting_link = state["link"]
            for label, value in (("Title", "Flow sync call"), ("Start date", day), ("Start time", "10:00"),
                                 ("End date", day), ("End time", "11:00"), ("Invitees", "ann@example.org")):
                self.set_field(driver, "New meeting", label, value)

            self.shot(driver, "meeting-with-link")
            findings += self.axe(driver, "meeting editor with its link")

            # Saved without invitations (Local Folders sends none): the link is stored with the meeting.
            self.set_field(driver, "New meeting", "Invitees", "")
            self.press(driver, "Save", "dialog", "New meeting")
            self.appointment(driver, "Flow sync call,")
            meeting = self.stored(driver, today)["Flow sync call"]
            self.assertEqual((meeting["meet"] or {}).get("url"), meeting_link, meeting)
            self.assertEqual(meeting["meet"]["provider"], "Corvane")
            self.assertIn("Join Corvane Meet: " + meeting_link, meeting["description"])

            # A plain appointment, then a link added to it from the editor.
            self.press(driver, "New Appointment")
            self.find(driver, "dialog", "New appointment")
            for label, value in (("Title", "Flow lunch"), ("Start date", day), ("Start time", "12:30"),
                                 ("End date", day), ("End time", "13:15"), ("Location", "Canteen")):
                self.set_field(driver, "New appointment", label, value)
            self.press(driver, "Save", "dialog", "New appointment")
            self.appointment(driver, "Flow lunch,")
            self.assertIsNone(self.stored(driver, today)["Flow lunch"]["meet"])
            self.open_appointment(driver, "Flow lunch,")
            self.labelled(driver, "Appointment details")
            self.press(driver, "Edit appointment")
            self.find(driver, "dialog", "Edit appointment")
            self.press(driver, "Add Corvane Meet", "dialog", "Edit appointment")
            wait_for("the added link", lambda: (self.editor(driver, "Edit appointment") or {}).get("link"))
            self.shot(driver, "appointment-link-added")
            findings += self.axe(driver, "appointment editor with an added link")
            lunch = self.stored(driver, today)["Flow lunch"]
            self.assertEqual(lunch["meet"]["url"], self.editor(driver, "Edit appointment")["link"])
            self.assertEqual(lunch["location"], "Canteen")
            # The editor goes on from the saved revision: a later change saves without a conflict.
            self.set_field(driver, "Edit appointment", "Title", "Flow lunch call")
            self.press(driver, "Save", "dialog", "Edit appointment")
            self.appointment(driver, "Flow lunch call,")
            self.assertEqual(self.stored(driver, today)["Flow lunch call"]["meet"]["url"], lunch["meet"]["url"])

            # Both in the Agenda, under today's heading.
            self.press(driver, "Agenda")
            self.appointment(driver, "Flow sync call,")
            self.appointment(driver, "Flow lunch call,")
            self.shot(driver, "agenda")
            findings += self.axe(driver, "agenda")

            # The year marks today as a day with two appointments; the day opens from there.
            self.press(driver, "Year")
            wait_for("today in the year", lambda: driver.execute_script(
                "const b = document.querySelector('.year-day[aria-current=date]');"
                "return !!b && b.classList.contains('has-appointments') && / 2 /.test(b.getAttribute('aria-label'))"))
            self.shot(driver, "year")
            findings += self.axe(driver, "year")
            driver.execute_script("document.querySelector('.year-day[aria-current=date]').click()")
            wait_for("the day view", lambda: driver.execute_script(
                "return [...document.querySelectorAll('button[aria-pressed=true]')].some((b) => b.textContent.trim() === 'Day')"))
            self.appointment(driver, "Flow sync call,")
            self.shot(driver, "day-from-year")

            # The meeting's details offer its link.
            self.open_appointment(driver, "Flow sync call,")
            self.labelled(driver, "Appointment details")
            self.find(driver, "button", "Open meeting link")
            self.shot(driver, "meeting-details")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
