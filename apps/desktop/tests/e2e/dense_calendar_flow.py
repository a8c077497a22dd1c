"""A week flooded by two dense series in the real program, against the real back end with Local Folders only:
a series every minute (9,998 occurrences) and one every second (18,001, on Tuesday) beside a stand-up on five
working days. A period holding more than 10,000 occurrences is one error: the week and Tuesday show why in the
notice line and draw none of their appointments. The day view of each other working day shows the stand-up
where a click reaches it (the element at its middle is the stand-up itself, not a piece of a flood drawn over
it) and opens it in the details, and the minutely flood is drawn as one block with its count that opens the
series. The web process's memory (PSS) and the time from asking for the week or the day to its drawing are
written to dense-calendar.json in the output directory, for the record: figures, not pass marks. Screenshots
of each view in the output directory.

Usage: dense_calendar_flow.py <quillpost program> <output directory>
"""

import datetime
import json
import os
import sys
import time
import unittest
import uuid

import calendar_people_flow as people
import look_feel_flow as look
from e2e_support import child_pids

OUT = look.OUT
wait_for = people.wait_for

# The stand-up buttons drawn in the day columns: for each, its column's label, whether the element at its
# middle belongs to it, and the button's width in pixels.
STAND_UPS = """
return [...document.querySelectorAll('section.day-column')].flatMap((column) =>
  [...column.querySelectorAll('button.appointment')].filter((b) => b.textContent.startsWith('Stand-up')).map((b) => {
    b.scrollIntoView({block: 'center'});
    const box = b.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return [column.getAttribute('aria-label'), !!hit && b.contains(hit), Math.round(box.width)];
  }));
"""

# Clicks the element at the middle of the n-th appointment whose text starts so (a stand-up by default), as a
# pointer would, and says what it was.
CLICK_STAND_UP = """
const title = arguments[1] || 'Stand-up';
const buttons = [...document.querySelectorAll('section.day-column button.appointment')].filter((b) => b.textContent.startsWith(title));
const b = buttons[arguments[0]];
if (!b) return null;
b.scrollIntoView({block: 'center'});
const box = b.getBoundingClientRect();
const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
const target = hit && hit.closest('button');
if (target) target.click();
return target ? target.textContent : null;
"""

# The blocks a crowded series is drawn as: for each, its column's label, its title and its count's text.
BLOCKS = """
return [...document.querySelectorAll('section.day-column button.appointment.gathered')].map((b) =>
  [b.closest('section').getAttribute('aria-label'), b.querySelector('.appointment-title').textContent,
   (b.querySelector('.appointment-count') || {}).textContent || '']);
"""

DETAILS_TITLE = "const h = document.querySelector('aside.appointment-details h2'); return h ? h.textContent : null;"


def web_pss_kib(program):
    """The PSS of the program's web processes (its descendants running WebKitWebProcess)."""
    total = 0
    pending = [program]
    while pending:
        pid = pending.pop()
        pending.extend(child_pids(pid))
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"WebKitWebProcess" not in f.read():
                    continue
            with open(f"/proc/{pid}/smaps_rollup") as f:
                total += next((int(line.split()[1]) for line in f if line.startswith("Pss:")), 0)
        except OSError:
            continue
    return total


# The refusals of a period with more occurrences than one answer holds.
TOO_MANY = ("Calendar occurrence limit exceeded", "request a smaller range")


def local_instant(day, hour=0, minute=0):
    return datetime.datetime.combine(day, datetime.time(hour, minute)).astimezone(datetime.timezone.utc)


def stamp(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


class DenseCalendar(people.CalendarFlow):
    def add_series(self, driver, calendar, title, start, seconds, rule):
        draft = {
            "id": None, "calendar_id": calendar, "expected_revision": None,
            "creation_token": f"dense-{title}-{uuid.uuid4().hex}", "uid": None, "title": title, "description": "",
            "location": "", "start": stamp(start), "end": stamp(start + datetime.timedelta(seconds=seconds)),
            "all_day": False, "tz": None, "recurrence": {"rrule": rule, "rdates": [], "exdates": []},
            "recurrence_id": None, "organizer": None, "attendees": [], "reminders": [], "status": "Confirmed",
            "transparency": "Busy", "meet": None, "attachments": []}
        reply = self.command(driver, "events.upsert", {"event": draft, "sendInvites": False})
        self.assertTrue(reply.get("ok"), reply)

    def web_pss_mb(self, driver):
        return web_pss_kib(child_pids(driver.service.process.pid)[0]) / 1024

    def drawn(self, driver, stand_ups, started, timeout=people.WAIT):
        """Seconds from `started` until `stand_ups` stand-ups are drawn and painted."""
        wait_for(f"{stand_ups} stand-ups drawn",
                 lambda: len(driver.execute_script(people.APPOINTMENTS, "Stand-up,")) >= stand_ups, timeout)
        driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        return time.monotonic() - started

    def check_stand_ups(self, driver, expected):
        """Every stand-up drawn can be seen and clicked: the element at its middle is its own, and a click
        there opens it."""
        shown = driver.execute_script(STAND_UPS)
        self.assertEqual(len(shown), expected, shown)
        for column, reachable, width in shown:
            self.assertTrue(reachable, f"the stand-up of {column} is covered")
            self.assertGreater(width, 20, f"the stand-up of {column} is a sliver")
        for index in range(expected):
            self.assertTrue((driver.execute_script(CLICK_STAND_UP, index) or "").startswith("Stand-up"), index)
            wait_for(f"stand-up {index} opened", lambda: (driver.execute_script(DETAILS_TITLE) or "").startswith("Stand-up"))

    def refused(self, driver, started, timeout=people.WAIT):
        """Seconds from `started` until the period's refusal is shown; nothing of the period is drawn."""
        def alerts():
            return driver.execute_script(
                "return [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent.trim())")
        wait_for("the period refused", lambda: any(any(t in a for t in TOO_MANY) for a in alerts()), timeout)
        self.assertEqual(driver.execute_script(STAND_UPS), [])
        return time.monotonic() - started

    def check_floods(self, driver, minute_days, second_days):
        """The floods are drawn as one block a day with its count, and a click on a block opens its series."""
        blocks = driver.execute_script(BLOCKS)
        for title, days in (("Every minute", minute_days), ("Every second", second_days)):
            own = [b for b in blocks if b[1] == title]
            columns = [b[0] for b in own]
            self.assertEqual(len(columns), len(set(columns)), f"{title} drawn more than once a day: {own}")
            if isinstance(days, int):
                self.assertEqual(len(own), days, own)
            else:
                self.assertGreaterEqual(len(own), days[0], own)
            for _column, _title, count in own:
                self.assertIn("Occurrences", count)
            if own:
                self.assertTrue((driver.execute_script(CLICK_STAND_UP, 0, title) or "").startswith(title), title)
                wait_for(f"{title} opened", lambda: (driver.execute_script(DETAILS_TITLE) or "").startswith(title))

    def test_dense_series_leave_the_week_readable(self):
        figures = {}
        try:
            self.dense_week_and_days(figures)
        finally:
            # What was measured, also when a check failed on the way.
            with open(os.path.join(OUT, "dense-calendar.json"), "w") as f:
                json.dump(figures, f, indent=2)
            print(json.dumps(figures), file=sys.stderr)

    def dense_week_and_days(self, figures):
        with self.calendar_open() as (driver, _findings):
            calendars = self.command(driver, "calendars.list")
            self.assertTrue(calendars.get("ok"), calendars)
            calendar = next(c["calendar"]["id"] for c in calendars["result"] if c["calendar"]["can_write"])
            today = datetime.date.today()
            monday = today + datetime.timedelta(days=7 - today.weekday())
            self.add_series(driver, calendar, "Stand-up", local_instant(monday, 9), 15 * 60, "FREQ=DAILY;COUNT=5")
            self.add_series(driver, calendar, "Every minute", local_instant(monday), 60, "FREQ=MINUTELY;COUNT=9998")
            self.add_series(driver, calendar, "Every second", local_instant(monday + datetime.timedelta(days=1), 10), 1,
                            "FREQ=SECONDLY;COUNT=18001")

            # The week of those days: the next one, or the one after when the week starts on a Sunday. It holds
            # more occurrences than one answer may: the whole week is refused.
            self.press(driver, "Week")
            steps = 0
            started = time.monotonic()
            while True:
                self.press(driver, "Next period")
                steps += 1
                try:
                    figures["week_refused_s"] = round(self.refused(driver, started, 60 if steps == 1 else people.WAIT), 2)
                    break
                except AssertionError:
                    if steps == 2:
                        raise
                    started = time.monotonic()
            figures["week_web_pss_mb"] = round(self.web_pss_mb(driver))
            self.shot(driver, "dense-week")

            # The day view of each working day: it opens on the day the week was stepped to (today's weekday).
            self.press(driver, "Day")
            shown = today + datetime.timedelta(days=7 * steps)
            day_figures = figures.setdefault("days", [])
            for index in range(5):
                day = monday + datetime.timedelta(days=index)
                started = time.monotonic()
                while shown != day:
                    self.press(driver, "Next period" if shown < day else "Previous period")
                    shown += datetime.timedelta(days=1 if shown < day else -1)
                if index == 1:
                    # Tuesday: 1,440 minutes and 18,001 seconds.
                    day_figures.append({"day": day.isoformat(), "refused_s": round(self.refused(driver, started), 2)})
                    self.shot(driver, f"dense-day-{index + 1}")
                    continue
                seconds = self.drawn(driver, 1, started)
                day_figures.append({"day": day.isoformat(), "drawn_s": round(seconds, 2),
                                    "web_pss_mb": round(self.web_pss_mb(driver))})
                self.shot(driver, f"dense-day-{index + 1}")
                self.check_stand_ups(driver, 1)
                self.check_floods(driver, 1, 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
