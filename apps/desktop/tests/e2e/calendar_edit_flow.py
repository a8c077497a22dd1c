"""Changing appointments and adding a contact with the pointer and the keyboard in the real program, with a
real Radicale started for the flow (as caldav_flow.py starts it) and the program in UTC.

The pointer is moved by X events (xdotool), as a user's mouse moves it. The appointments are made in the
computer's own calendar (the CalDAV account's calendars are read, not changed, here). A 23-minute appointment
made in the week view shows its title and keeps its times in UTC; dragged one day over and an hour down, it
is stored there; dragged onto the name of the CalDAV calendar, it moves to Radicale; its details offer no copy.
A weekly appointment opens in the editor as "Weekly" and keeps its rule when renamed; an occurrence of it
dragged is refused with the save's own text and the series stays as it was; the additional time zone and the
zoom stay over a visit to Mail. A new contact goes to the computer's address book. In the editor a moved start
takes the end along; a click on an appointment moves nothing under the pointer, and a double click opens it; a
right click shows no menu of the web engine's outside a text field; the address typed after "Add email
address" is kept and an empty address row is refused; a meeting moved offers no update the account cannot
send; with Radicale stopped the Accounts window says the connection failed and why. Screenshots of each step
are kept in the output directory.

The CalDAV account is added by hand with the server's user name "alice", which is not her address.

Usage: calendar_edit_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import datetime
import json
import os
import re
import subprocess
import sys
import unittest

import caldav_flow as dav

# The server's address book has the name of the computer's own, as a new user's server often has, and its
# user is "alice", not her address.
dav.BOOK = "Contacts"
EMAIL = dav.ALICE
dav.ALICE = "alice"

from calendar_people_flow import APPOINTMENTS, PRESS  # noqa: E402
from caldav_flow import ACCOUNT_NAME, APP, CALENDAR, FIELD_VALUES, wait_for  # noqa: E402
from e2e_support import SYNC_STATUS_LINES, PageFlow, failed_connection, save_screen, store_rows  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

# Whether the first appointment of that title shows its title inside its own box.
TITLE_SHOWN = """
const button = [...document.querySelectorAll('button.appointment')].find((b) => b.textContent.startsWith(arguments[0]));
const title = button && button.querySelector('.appointment-title');
if (!title) return null;
const box = button.getBoundingClientRect(), text = title.getBoundingClientRect();
return {shown: text.width > 10 && text.height > 0 && text.top >= box.top - 1 && text.bottom <= box.bottom + 1,
        box: [box.top, box.bottom], title: [text.top, text.bottom]};
"""

# The centre of an element in the page's coordinates.
CENTRE = """
const box = arguments[0].getBoundingClientRect();
return [box.left + box.width / 2, box.top + box.height / 2];
"""

# The day columns of the shown grid, left to right, with the index of the one holding the element.
COLUMNS = """
const columns = [...document.querySelectorAll('.day-column')];
return {centres: columns.map((c) => { const b = c.getBoundingClientRect(); return b.left + b.width / 2; }),
        own: columns.indexOf(arguments[0].closest('.day-column')),
        labels: columns.map((c) => c.getAttribute('aria-label'))};
"""


def unfold(text):
    return re.sub(r"\r\n[ \t]", "", text)


class CalendarEditFlow(dav.CalDavFlow):
    # The CalDAV round trip is caldav_flow.py's own.
    test_caldav_account_calendar_read_and_not_changed_here = None
    # The restart check of the CalDAV flow adds an account of its own; it runs there, not here.
    test_caldav_account_syncs_again_after_a_restart = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.env["TZ"] = "UTC"

    def add_caldav_account(self, driver):
        """Adds the CalDAV account by hand with her address and the server's own user name for her."""
        self.click(driver, "button", "Accounts")
        self.load(driver, APP + "?view=accounts")
        dav.flow.add_account_by_hand(self, driver, EMAIL, ACCOUNT_NAME, [
            ("CalDAV URL", self.radicale.url()), ("Username", dav.ALICE), ("Password", dav.ALICE_PASSWORD)],
            kind="CalDav", shot=lambda: self.shot(driver, "caldav-account-user-name"), note=False)
        wait_for("the account in the list", lambda: any(
            ACCOUNT_NAME in o.text
            for o in self.account_rows(driver)))

    # --- the pointer, as X events ----------------------------------------------------------------

    def raise_page_window(self, driver):
        """Puts the driven page's window above the program's other windows. The X server here runs no
        window manager, so a window opened later (the accounts window, at the same corner) stays above
        the main one where they overlap, and the pointer's events there go to it instead."""
        subprocess.run(["xdotool", "search", "--name", f"^{re.escape(driver.title or 'Quillpost')}$",
                        "windowraise", "%@"], check=False, capture_output=True)

    def screen_offset(self, driver):
        """Where the page's (0, 0) is on the screen: the pointer is moved over the page by X and the page
        reports the event's screen and page coordinates."""
        self.raise_page_window(driver)
        driver.execute_script(
            "window.__qpOffset = null; window.addEventListener('mousemove', (e) => {"
            " window.__qpOffset = [e.screenX - e.clientX, e.screenY - e.clientY]; }, {once: true});")
        rect = driver.get_window_rect()
        for dx in (0, 7):
            subprocess.run(["xdotool", "mousemove", str(rect["x"] + rect["width"] // 2 + dx),
                            str(rect["y"] + rect["height"] // 2)], check=True)
        return wait_for("the page's place on the screen", lambda: driver.execute_script("return window.__qpOffset"),
                        timeout=30)

    def pointer_click(self, driver, point, button=1, repeat=1):
        """Clicks (`repeat` times in quick succession: 2 is a double click) at `point` (page coordinates)."""
        ox, oy = self.screen_offset(driver)
        subprocess.run(["xdotool", "mousemove", str(int(point[0] + ox)), str(int(point[1] + oy)), "sleep", "0.2",
                        "click", "--repeat", str(repeat), "--delay", "120", str(button)], check=True)

    def context_menu(self, driver):
        """What the last right click showed of the web engine's own menu."""
        return self.call(driver, "shell.context_menu")

    @staticmethod
    def shown_windows():
        """The X server's visible top-level windows (a menu the toolkit shows is one of its own)."""
        return set(subprocess.run(["xdotool", "search", "--onlyvisible", "--maxdepth", "1", "--name", ".*"],
                                  capture_output=True, text=True).stdout.split())

    def right_click(self, driver, point):
        """A right click at `point`; answers what it showed, once the shell has seen it. A menu shown is seen on
        the screen and closed with Escape (it holds the pointer while it is open)."""
        before, windows = self.context_menu(driver)["clicks"], self.shown_windows()
        self.pointer_click(driver, point, button=3)
        shown = wait_for("the right click seen", lambda: (lambda m: m if m["clicks"] > before else None)(
            self.context_menu(driver)), timeout=30)
        if shown["shown"]:
            wait_for("the menu on the screen", lambda: self.shown_windows() - windows, timeout=30)
            save_screen(os.path.join(self.OUT, f"{PageFlow.step:02d}-menu-shown.png"))

            def closed():
                subprocess.run(["xdotool", "key", "Escape"], check=False)
                return not self.shown_windows() - windows
            wait_for("the menu closed", closed, timeout=30)
        return shown

    def drag(self, driver, start, end, steps=8):
        """Presses the first button at `start` (page coordinates), moves to `end` in steps and lets go."""
        ox, oy = self.screen_offset(driver)
        sx, sy = int(start[0] + ox), int(start[1] + oy)
        ex, ey = int(end[0] + ox), int(end[1] + oy)
        commands = ["mousemove", str(sx), str(sy), "sleep", "0.2", "mousedown", "1"]
        for i in range(1, steps + 1):
            commands += ["sleep", "0.05", "mousemove", str(sx + (ex - sx) * i // steps), str(sy + (ey - sy) * i // steps)]
        commands += ["sleep", "0.2", "mouseup", "1"]
        subprocess.run(["xdotool", *commands], check=True)

    # --- the server's copies ---------------------------------------------------------------------

    def stored_events(self, driver, day):
        start = datetime.datetime.combine(day - datetime.timedelta(days=7), datetime.time(), datetime.timezone.utc)
        reply = self.command(driver, "events.range", {
            "from": start.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "to": (start + datetime.timedelta(days=15)).strftime("%Y-%m-%dT%H:%M:%SZ")})
        self.assertTrue(reply.get("ok"), reply)
        return [i["event"] for i in reply["result"]]

    def calendar_ids(self, driver):
        """The ids of the server's calendar and of the computer's own."""
        reply = self.command(driver, "calendars.list")
        self.assertTrue(reply.get("ok"), reply)
        views = reply["result"]
        work = [v["calendar"]["id"] for v in views if v["calendar"]["name"] == CALENDAR]
        accounts = self.command(driver, "accounts.list")["result"]
        local = [a["id"] for a in accounts if a["kind"] == "Local"]
        own = [v["calendar"]["id"] for v in views if v["calendar"]["account_id"] in local and v["calendar"]["can_write"]]
        self.assertEqual((len(work), len(own)), (1, 1), views)
        return work[0], own[0]

    def server_copy(self, what, text, collection="work"):
        found = wait_for(what, lambda: self.radicale.find(collection, text))
        self.assertEqual(len(found), 1, found)
        return found[0]

    # --- the flow --------------------------------------------------------------------------------

    def choose_own_calendar(self, driver, editor):
        """Chooses the computer's own calendar in the editor."""
        _, local = self.calendar_ids(driver)
        Select(self.find(driver, "combobox", "Calendar", scope=editor)).select_by_value(str(local))

    def stored(self, driver, title, day):
        """The stored appointments of that title around the day."""
        return [e for e in self.stored_events(driver, day) if e["title"] == title]

    def stored_rule(self, driver, title, day):
        """The recurrence rule of the stored appointment of that title, or None."""
        rules = {(e.get("recurrence") or {}).get("rrule") for e in self.stored(driver, title, day)}
        return rules.pop() if len(rules) == 1 else None

    def new_appointment(self, driver, fields):
        """A new appointment in the computer's own calendar, its editor's `fields` filled, saved."""
        self.press(driver, "button", "New Appointment")
        editor = self.find(driver, "dialog", "New appointment")
        self.choose_own_calendar(driver, editor)
        self.fill(driver, "New appointment", fields)
        self.press(driver, "button", "Save", self.find(driver, "dialog", "New appointment"))

    def short_appointment_dragged_and_dropped(self, driver):
        today = datetime.datetime.now(datetime.timezone.utc).date()
        title = f"Quick sync {self.token}"
        self.new_appointment(driver, [("Title", title), ("Start date", today.isoformat()), ("Start time", "10:00"),
                                      ("End date", today.isoformat()), ("End time", "10:23")])
        self.appointment(driver, title)

        # Stored at its UTC times.
        day = today.isoformat()
        wait_for("the short appointment stored", lambda: [(e["start"][:16], e["end"][:16]) for e in self.stored(
            driver, title, today)] == [(f"{day}T10:00", f"{day}T10:23")])

        # The 23-minute appointment shows its title in its box.
        shown = wait_for("the short appointment's title", lambda: driver.execute_script(TITLE_SHOWN, title))
        self.shot(driver, "short-appointment-title")
        # Noted rather than stopping here, so that a run shows each wall that stands.
        if not shown["shown"]:
            self.walls.append(f"the short appointment hides its title: {shown}")

        # Dragged one day over (the day before when today ends the week) and an hour down.
        button = driver.execute_script(APPOINTMENTS, title)[0]
        columns = driver.execute_script(COLUMNS, button)
        own = columns["own"]
        other = own + 1 if own + 1 < len(columns["centres"]) else own - 1
        start = driver.execute_script(CENTRE, button)
        self.drag(driver, start, (columns["centres"][other], start[1] + 48))
        moved_date = today + datetime.timedelta(days=other - own)
        moved_day = moved_date.strftime("%Y%m%d")
        wait_for("the dragged appointment stored", lambda: [(e["start"][:16], e["end"][:16]) for e in self.stored(
            driver, title, today)] == [(f"{moved_date.isoformat()}T11:00", f"{moved_date.isoformat()}T11:23")])
        self.shot(driver, "appointment-dragged")

        # Dragged onto the name of the CalDAV calendar, it moves to Radicale and leaves the computer's calendar.
        work, local = self.calendar_ids(driver)
        button = driver.execute_script(APPOINTMENTS, title)[0]
        target = driver.execute_script(
            "return document.querySelector(`[data-calendar-drop='${arguments[0]}'] .calendar-name`)", work)
        self.assertIsNotNone(target, "the CalDAV calendar takes drops")
        self.drag(driver, driver.execute_script(CENTRE, button), driver.execute_script(CENTRE, target))
        _, _, moved = self.server_copy("the dropped appointment on Radicale", f"SUMMARY:{title}")
        self.assertRegex(unfold(moved), f"(?m)^DTSTART[^:\r\n]*:{moved_day}T110000Z?\r$")
        wait_for("the appointment in the CalDAV calendar", lambda: [
            e["calendar_id"] for e in self.stored(driver, title, today)] == [work])
        self.shot(driver, "appointment-dropped-on-calendar")

        # Its details offer no copy into another calendar.
        self.open_appointment(driver, title)
        self.assertEqual(self.find_all(driver, "button", "Copy to…"), [])

    def start_moves_the_end_and_a_double_click_opens(self, driver):
        """An appointment of an hour whose start is moved keeps its hour (the end goes along), as stored too;
        then, in a window of 1024 by 640, a click on it moves nothing under the pointer, a double click opens it,
        and a right click beside the grid shows no menu of the web engine's."""
        today = datetime.datetime.now(datetime.timezone.utc).date()
        title = f"Moved start {self.token}"
        self.press(driver, "button", "New Appointment")
        editor = self.find(driver, "dialog", "New appointment")
        self.choose_own_calendar(driver, editor)
        self.fill(driver, "New appointment", [("Title", title), ("Start date", today.isoformat()), ("Start time", "21:30")])
        ends = [driver.execute_script(FIELD_VALUES, "New appointment", ["End date", "End time"])]
        self.fill(driver, "New appointment", [("Start time", "14:15")])
        ends.append(driver.execute_script(FIELD_VALUES, "New appointment", ["End date", "End time"]))
        self.shot(driver, "start-moved")
        if ends != [[today.isoformat(), "22:30"], [today.isoformat(), "15:15"]]:
            self.walls.append(f"the end does not follow the start: {ends}")
            self.fill(driver, "New appointment", [("End date", today.isoformat()), ("End time", "15:15")])
        self.press(driver, "button", "Save", self.find(driver, "dialog", "New appointment"))
        self.appointment(driver, title)
        day = today.isoformat()
        wait_for("the moved appointment stored", lambda: [(e["start"][:16], e["end"][:16]) for e in self.stored(
            driver, title, today)] == [(f"{day}T14:15", f"{day}T15:15")])

        driver.set_window_size(1024, 640)
        # The grid's scroll position is put back afterwards: the next steps drag from where it shows.
        scrolled = driver.execute_script("return document.querySelector('.time-grid-body').scrollTop")
        try:
            button = driver.execute_script(APPOINTMENTS, title)[0]
            driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", button)
            point = driver.execute_script(CENTRE, button)
            under = "const e = document.elementFromPoint(arguments[0], arguments[1]); const b = e && e.closest('button.appointment');" \
                    " return b ? b.textContent : (e ? e.tagName + '.' + e.className : null);"
            self.pointer_click(driver, point)
            self.find(driver, "complementary", "Appointment details")
            self.shot(driver, "appointment-clicked")
            after = driver.execute_script(under, *point)
            if not (after or "").startswith(title):
                self.walls.append(f"the click moved what lies under the pointer: now {after!r}")
            self.pointer_click(driver, point, repeat=2)
            try:
                opened = wait_for("a dialog after the double click", lambda: (
                    "edit" if self.find_all(driver, "dialog", "Edit appointment") else
                    "new" if self.find_all(driver, "dialog", "New appointment") else None), timeout=20)
            except AssertionError:
                opened = None
            self.shot(driver, "appointment-double-clicked")
            if opened != "edit":
                self.walls.append(f"a double click on the appointment opened {'a new appointment' if opened else 'nothing'}")
                if opened:
                    self.press(driver, "button", "Cancel", self.find(driver, "dialog", "New appointment"))
            else:
                shown = driver.execute_script(FIELD_VALUES, "Edit appointment", ["Title", "Start time"])
                self.assertEqual(shown, [title, "14:15"])
                self.press(driver, "button", "Cancel", self.find(driver, "dialog", "Edit appointment"))
            wait_for("the editor closed", lambda: not self.find_all(driver, "dialog", "Edit appointment")
                     and not self.find_all(driver, "dialog", "New appointment"))

            # A right click beside the grid (on the period's title): no menu of the engine's (Back, Reload...).
            heading = driver.execute_script("return document.querySelector('.calendar-period h2')")
            menu = self.right_click(driver, driver.execute_script(CENTRE, heading))
            self.shot(driver, "right-click-beside-the-grid")
            if menu["shown"]:
                self.walls.append(f"a right click beside the grid shows the engine's menu: {menu['items']}")
        finally:
            driver.set_window_size(1440, 900)
            driver.execute_script("document.querySelector('.time-grid-body').scrollTop = arguments[0]", scrolled)
            details = driver.execute_script("return document.querySelector('aside.appointment-details')")
            if details is not None:
                self.press(driver, "button", "Close", details)

    def drag_down(self, driver, title, pixels):
        """Drags the appointment of that title down the grid by `pixels` (48 is an hour), in view first."""
        button = driver.execute_script(APPOINTMENTS, title)[0]
        driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", button)
        start = driver.execute_script(CENTRE, button)
        self.drag(driver, start, (start[0], start[1] + pixels))

    def meeting_moved_with_the_update_choice(self, driver):
        """A meeting with an invitee on the computer's own calendar, saved without invitations, dragged in the
        week: the question offers the update, which the computer's own calendar cannot send, and the refusal is
        shown; moved without an update, the meeting is stored there with its invitee."""
        today = datetime.datetime.now(datetime.timezone.utc).date()
        title = f"Planning {self.token}"
        invitee = f"ann.{self.token}@example.org"
        self.click(driver, "button", "Calendar")
        self.press(driver, "button", "Week")
        self.press(driver, "button", "New Meeting")
        editor = self.find(driver, "dialog", "New meeting")
        self.choose_own_calendar(driver, editor)
        self.fill(driver, "New meeting", [("Title", title), ("Start date", today.isoformat()), ("Start time", "12:00"),
                                          ("End date", today.isoformat()), ("End time", "13:00"), ("Invitees", invitee)])
        invite = self.find(driver, "checkbox", "Send invitations", scope=self.find(driver, "dialog", "New meeting"))
        if invite.is_selected():
            self.click_shown(driver, invite)
        wait_for("invitations not to be sent", lambda: not invite.is_selected())
        self.press(driver, "button", "Save", self.find(driver, "dialog", "New meeting"))
        self.appointment(driver, title)
        wait_for("the meeting stored with its invitee", lambda: [
            invitee in json.dumps(e.get("attendees", [])).lower() for e in self.stored(driver, title, today)] == [True])

        day = today.isoformat()
        self.drag_down(driver, title, 48)
        ask = lambda: self.find(driver, "alertdialog", "Move appointment")  # noqa: E731
        self.find(driver, "button", "Move and send update", scope=ask)
        self.shot(driver, "meeting-move-question")
        # Chosen as the user chose it: the save is refused, and the refusal stays in view.
        self.press(driver, "button", "Move and send update", ask())
        refusal = wait_for("the refused move said", lambda: [a for a in self.alerts(driver) if "invitations" in a], timeout=20)
        print(f"the refused move: {refusal}", file=sys.stderr)
        self.shot(driver, "meeting-move-with-update-refused")
        self.assertEqual([e["start"][:16] for e in self.stored(driver, title, today)], [f"{day}T12:00"],
                         "the refused move left the meeting as it was")
        self.drag_down(driver, title, 48)
        self.press(driver, "button", "Move without update", ask())
        wait_for("the meeting moved", lambda: [(e["start"][:16], e["end"][:16]) for e in self.stored(
            driver, title, today)] == [(f"{day}T13:00", f"{day}T14:00")])
        self.assertIn(invitee, json.dumps(self.stored(driver, title, today)[0].get("attendees", [])).lower())
        self.shot(driver, "meeting-moved-without-update")

    def server_down_named(self, driver):
        """With Radicale stopped, a sync fails to connect; the Accounts window names the state and the failure."""
        self.radicale.process.terminate()
        self.radicale.process.wait(timeout=30)
        accounts = {a["display_name"]: a["id"] for a in self.call(driver, "accounts.list")}
        account = accounts[ACCOUNT_NAME]

        status = failed_connection(self, driver, account)
        self.load(driver, APP + f"?view=accounts&account={account}")
        expected = "Connection failed" if driver.execute_script("return navigator.onLine") else "Offline"
        sign_in = lambda: driver.execute_script(SYNC_STATUS_LINES)  # noqa: E731
        try:
            shown = wait_for("the state and the failure in the Accounts window",
                             lambda: (lambda p: p if p and p[0] == expected and status["detail"] in p else None)(sign_in()), timeout=30)
            print(f"the Accounts window with the server down: {shown}", file=sys.stderr)
        except AssertionError:
            self.walls.append(f"with the server down the Accounts window shows {sign_in()}, the sync status {status}")
        self.shot(driver, "server-down-accounts-window")

    def weekly_rule_read_back(self, driver):
        today = datetime.datetime.now(datetime.timezone.utc).date()
        weekly = f"Weekly review {self.token}"
        self.new_appointment(driver, [("Title", weekly), ("Start date", today.isoformat()), ("Start time", "14:00"),
                                      ("End date", today.isoformat()), ("End time", "15:00"), ("Repeat", "Weekly")])
        self.appointment(driver, weekly)
        rule = wait_for("the weekly appointment stored", lambda: self.stored_rule(driver, weekly, today))
        self.assertIn("FREQ=WEEKLY", rule)

        # Opened again, the editor shows the rule as "Weekly", and a rename keeps the rule.
        self.open_appointment(driver, weekly)
        self.press(driver, "button", "Edit appointment")
        self.find(driver, "dialog", "Edit appointment")
        repeat = wait_for("the editor's repetition", lambda: (driver.execute_script(FIELD_VALUES, "Edit appointment", ["Repeat"]) or [None])[0])
        self.shot(driver, "weekly-appointment-editor")
        if repeat != "Weekly":
            self.walls.append(f"the weekly appointment opens as {repeat!r}")
        renamed = f"Weekly planning {self.token}"
        for attempt in range(3):
            self.fill(driver, "Edit appointment", [("Title", renamed)])
            self.press(driver, "button", "Save", self.find(driver, "dialog", "Edit appointment"))
            saved = wait_for("the editor to save or refuse", lambda: (
                "saved" if not self.find_all(driver, "dialog", "Edit appointment") else
                "refused" if any("reload before saving" in a for a in self.alerts(driver)) else None))
            if saved == "saved":
                break
            # A sync brought a newer revision while the editor was open: as a user would, open it again.
            self.press(driver, "button", "Cancel", self.find(driver, "dialog", "Edit appointment"))
            if self.find_all(driver, "button", "Discard changes"):
                self.press(driver, "button", "Discard changes")
            self.open_appointment(driver, weekly)
            self.press(driver, "button", "Edit appointment")
            self.find(driver, "dialog", "Edit appointment")
        self.assertEqual(wait_for("the renamed weekly appointment stored",
                                  lambda: self.stored_rule(driver, renamed, today)), rule)

    def series_occurrence_dragged(self, driver):
        """An occurrence of the weekly series dragged an hour down: the save is refused for a single occurrence
        and the calendar says so; the series stays as it was. Its details offer "Change date and time…"."""
        renamed = f"Weekly planning {self.token}"
        today = datetime.datetime.now(datetime.timezone.utc).date()
        before = self.stored(driver, renamed, today)
        self.appointment(driver, renamed)
        self.drag_down(driver, renamed, 48)
        refusal = "Not supported: Editing an individual calendar occurrence"
        wait_for("the refusal of a dragged occurrence", lambda: any(refusal in a for a in self.alerts(driver)))
        self.shot(driver, "series-occurrence-drag-refused")
        self.assertEqual(self.stored(driver, renamed, today), before)
        self.open_appointment(driver, renamed)
        self.find(driver, "button", "Change date and time…")

    def zone_and_zoom_kept_over_mail(self, driver):
        """The additional time zone and the zoom stay when the window shows Mail and comes back to the calendar;
        only clearing the zone removes it."""
        self.press(driver, "button", "Manage Additional Time Zones…")
        self.fill(driver, "Additional time zone", [("Additional time zone", "Asia/Tokyo")])
        self.press(driver, "button", "Save", self.find(driver, "dialog", "Additional time zone"))
        zoom = """
const slider = document.querySelector('input[aria-label="Calendar zoom"]');
if (arguments[0] !== null) {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(slider, arguments[0]);
  slider.dispatchEvent(new Event('input', {bubbles: true}));
  slider.dispatchEvent(new Event('change', {bubbles: true}));
}
return {zoom: slider.value, zone: [...document.querySelectorAll('.zone-name')].map((e) => e.textContent.trim())};
"""
        first = driver.execute_script(zoom, None)["zoom"]
        wait_for("the zone and the zoom chosen", lambda: driver.execute_script(zoom, "3") == {"zoom": "3", "zone": ["Asia/Tokyo", "Local time"]})
        self.click(driver, "button", "Mail")
        self.find(driver, "tree", "Folders")
        self.click(driver, "button", "Calendar")
        kept = wait_for("the calendar again", lambda: driver.execute_script(
            "return !!document.querySelector('input[aria-label=\"Calendar zoom\"]')") and driver.execute_script(zoom, None))
        self.shot(driver, "zone-and-zoom-after-mail")
        self.assertEqual(kept, {"zoom": "3", "zone": ["Asia/Tokyo", "Local time"]})
        # Cleared, the zone goes; the zoom goes back to where the next steps' drags expect it.
        self.press(driver, "button", "Manage Additional Time Zones…")
        self.fill(driver, "Additional time zone", [("Additional time zone", "")])
        self.press(driver, "button", "Save", self.find(driver, "dialog", "Additional time zone"))
        wait_for("the zone cleared and the zoom back", lambda: driver.execute_script(zoom, first) == {"zoom": first, "zone": []})

    def contact_goes_to_the_computers_book(self, driver):
        self.click(driver, "button", "People")
        self.press(driver, "button", "New contact")
        editor = self.find(driver, "dialog", "New contact")
        if self.find_all(driver, "combobox", "Address book", scope=editor):
            # Books of several accounts are named with their account: the computer's own is chosen.
            choice = Select(self.find(driver, "combobox", "Address book", scope=editor))
            names = [o.text for o in choice.options]
            self.assertEqual(len(set(names)), len(names), names)
            choice.select_by_visible_text(next(n for n in names if n != f"Contacts ({ACCOUNT_NAME})"))
        self.shot(driver, "address-book-choice")
        self.fill(driver, "New contact", [("First name", "Ada"), ("Last name", f"Byron {self.token}")])
        # A right click in a text field shows the editing items only.
        menu = self.right_click(driver, driver.execute_script(CENTRE, self.find(driver, "textbox", "Display name", scope=editor)))
        if not menu["shown"] or "Paste" not in menu["items"] or {"Back", "Reload"} & set(menu["items"]):
            self.walls.append(f"a right click in a text field shows {menu}")
        # The address is typed right after the address group's "Add", as a user does: it goes into the new row.
        address = f"ada.{self.token}@example.org"
        addresses = lambda: self.find(driver, "group", "Email addresses", scope=self.find(driver, "dialog", "New contact"))  # noqa: E731
        self.press(driver, "button", "Add", addresses())
        wait_for("the new row drawn", lambda: self.find_all(driver, "textbox", "Email addresses 1"))
        driver.switch_to.active_element.send_keys(address)
        typed = driver.execute_script(FIELD_VALUES, "New contact", ["Email addresses 1"])[0]
        if typed != address:
            self.walls.append(f"the address typed after Add went elsewhere (the row holds {typed!r})")
            self.fill(driver, "New contact", [("Email addresses 1", address)])
        # A second row left empty is left out of the saved contact.
        self.press(driver, "button", "Add", addresses())
        self.shot(driver, "empty-address-row")
        self.press(driver, "button", "Save", self.find(driver, "dialog", "New contact"))
        stored = wait_for("the contact stored", lambda: self.contact_rows(f"Byron {self.token}"))
        self.assertEqual(len(stored), 1, stored)
        self.assertEqual(stored[0][1], "local")
        if address not in (stored[0][0] or ""):
            self.walls.append(f"the contact was stored without its address: {stored!r}")
        if len(json.loads(stored[0][0] or "[]")) != 1:
            self.walls.append(f"the contact was stored with more than its one address: {stored!r}")

    def contact_rows(self, name):
        """The addresses and the account kind of the stored contacts whose name holds the text."""
        return store_rows(self.home, "SELECT c.emails_json, a.kind FROM contacts c JOIN addressbooks b ON b.id = "
                          "c.addressbook_id JOIN accounts a ON a.id = b.account_id WHERE c.display_name LIKE ?",
                          (f"%{name}%",))

    def test_drag_copy_weekly_rule_and_contact_book(self):
        self.noted = []
        self.walls = []
        driver = self.start()
        try:
            with self.failure_dump(driver, address=False, alerts=False):
                self.add_account_and_open_its_calendar(driver)
                self.short_appointment_dragged_and_dropped(driver)
                self.weekly_rule_read_back(driver)
                self.series_occurrence_dragged(driver)
                self.zone_and_zoom_kept_over_mail(driver)
                self.start_moves_the_end_and_a_double_click_opens(driver)
                self.contact_goes_to_the_computers_book(driver)
                self.meeting_moved_with_the_update_choice(driver)
                self.server_down_named(driver)
                self.assertEqual(self.walls, [])
        except Exception:
            print("walls met:", self.walls, file=sys.stderr)
            raise
        finally:
            self.quit(driver)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
