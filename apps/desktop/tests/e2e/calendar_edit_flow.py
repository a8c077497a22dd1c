"""Changing appointments and adding a contact with the pointer and the keyboard in the real program, against a
real Radicale started for the flow (as caldav_flow.py starts it), with the program in UTC.

The pointer is moved by X events (xdotool), as a user's mouse moves it. A 23-minute appointment made in the
week view shows its title; Radicale's copy holds its times in UTC form, with no TZID on them. Dragged one
day over and an hour down, it is saved there on Radicale; dragged onto the name of the computer's own
calendar, it leaves Radicale; copied back from its details, Radicale and the computer each hold a copy.
A weekly appointment opens in the editor as "Weekly" and keeps its rule on Radicale when renamed. A new
contact's address-book choice offers the computer's own "Contacts" book and not the server's book of the same
name (a CalDAV account has calendars only), and the contact is saved there. In the editor a moved start takes the end along (Radicale's
copy keeps the hour); a click on an appointment moves nothing under the pointer, and a double click opens
it; a right click shows no menu of the web engine's outside a text field; the address typed after "Add email
address" goes into the new row and an empty address row is refused; with Radicale stopped the Accounts window
says the connection failed and why. Screenshots of each step are kept in the output directory.

The CalDAV account is added by hand with the server's user name "alice", which is not her address.

Usage: calendar_edit_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import datetime
import os
import re
import subprocess
import sys
import time
import unittest

import caldav_flow as dav

# The server's address book has the name of the computer's own, as a new user's server often has, and its
# user is "alice", not her address.
dav.BOOK = "Contacts"
EMAIL = dav.ALICE
dav.ALICE = "alice"

from calendar_people_flow import APPOINTMENTS, PRESS  # noqa: E402
from caldav_flow import ACCOUNT_NAME, APP, CALENDAR, FIELD_VALUES, GROUP_LISTS, wait_for  # noqa: E402
from e2e_support import SIGN_IN_LINES, PageFlow, failed_connection, save_screen  # noqa: E402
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

# Whether a contact whose card or name holds the text is listed.
CONTACT_LISTED = """
return [...document.querySelectorAll('[role=option], [aria-label]')]
  .some((e) => (e.getAttribute('aria-label') || e.textContent).includes(arguments[0]));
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
    test_caldav_account_calendar_round_trip = None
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
            ("CalDAV URL", self.radicale.url()), ("User name", dav.ALICE), ("Password", dav.ALICE_PASSWORD)],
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

    def new_appointment(self, driver, fields):
        """A new appointment in the account's calendar, its editor's `fields` filled, saved."""
        self.press(driver, "button", "New Appointment")
        editor = self.find(driver, "dialog", "New appointment")
        Select(self.find(driver, "combobox", "Calendar", scope=editor)).select_by_visible_text(CALENDAR)
        self.fill(driver, "New appointment", fields)
        self.press(driver, "button", "Save", self.find(driver, "dialog", "New appointment"))

    def short_appointment_dragged_copied_and_dropped(self, driver):
        today = datetime.datetime.now(datetime.timezone.utc).date()
        title = f"Quick sync {self.token}"
        self.new_appointment(driver, [("Title", title), ("Start date", today.isoformat()), ("Start time", "10:00"),
                                      ("End date", today.isoformat()), ("End time", "10:23")])
        self.appointment(driver, title)

        # Written in UTC form, no TZID on a UTC time (RFC 5545 3.3.5).
        path, _, text = self.server_copy("the short appointment on Radicale", f"SUMMARY:{title}")
        text = unfold(text)
        day = today.strftime("%Y%m%d")
        if "TZID" in text or f"DTSTART:{day}T100000Z\r\n" not in text or f"DTEND:{day}T102300Z\r\n" not in text:
            self.walls.append("the appointment's times are not in UTC form: " + " ".join(
                line for line in text.split("\r\n") if line.startswith(("DTSTART", "DTEND"))))

        # The 23-minute appointment shows its title in its box.
        shown = wait_for("the short appointment's title", lambda: driver.execute_script(TITLE_SHOWN, title))
        self.shot(driver, "short-appointment-title")
        # Noted rather than stopping here, so that a run shows each wall that stands.
        if not shown["shown"]:
            self.walls.append(f"the short appointment hides its title: {shown}")
        self.holds_server_copy(driver, f"SUMMARY:{title}", [title])

        # Dragged one day over (the day before when today ends the week) and an hour down.
        button = driver.execute_script(APPOINTMENTS, title)[0]
        columns = driver.execute_script(COLUMNS, button)
        own = columns["own"]
        other = own + 1 if own + 1 < len(columns["centres"]) else own - 1
        start = driver.execute_script(CENTRE, button)
        self.drag(driver, start, (columns["centres"][other], start[1] + 48))
        moved_day = (today + datetime.timedelta(days=other - own)).strftime("%Y%m%d")
        moved = wait_for("the dragged appointment on Radicale", lambda: [
            t for t in (unfold(b) for _, _, b in self.radicale.find("work", f"SUMMARY:{title}"))
            if re.search(f"^DTSTART[^:\r\n]*:{moved_day}T110000Z?\r$", t, re.M)])
        self.assertRegex(moved[0], f"(?m)^DTEND[^:\r\n]*:{moved_day}T112300Z?\r$")
        self.assertIn("SEQUENCE:1", moved[0])
        self.shot(driver, "appointment-dragged")
        self.holds_server_copy(driver, f"SUMMARY:{title}", [title])

        # Dragged onto the name of the computer's own calendar, it moves there and leaves Radicale.
        work, local = self.calendar_ids(driver)
        button = driver.execute_script(APPOINTMENTS, title)[0]
        target = driver.execute_script(
            "return document.querySelector(`[data-calendar-drop='${arguments[0]}'] .calendar-name`)", local)
        self.assertIsNotNone(target, "the computer's calendar takes drops")
        self.drag(driver, driver.execute_script(CENTRE, button), driver.execute_script(CENTRE, target))
        wait_for("the dropped appointment to leave Radicale", lambda: path not in self.radicale.resources("work")
                 and not self.radicale.find("work", f"SUMMARY:{title}"))
        wait_for("the appointment in the computer's calendar", lambda: [
            e["calendar_id"] for e in self.stored_events(driver, today) if e["title"] == title] == [local])
        self.shot(driver, "appointment-dropped-on-calendar")

        # Copied back into the server's calendar from its details: both copies are kept. The page may
        # still be drawing the appointment's move when its details are opened: the move gives it a new
        # identity in the other calendar, so the details of the one it had close once the view has
        # caught up, with the dialog they opened. They are opened and the dialog asked for until it
        # stays, one press at a time: a wait for the button would outlast the details it was on.
        def copy_dialog():
            if self.find_all(driver, "dialog", "Copy appointments"):
                return True
            self.open_appointment(driver, title)
            driver.execute_script(PRESS, "button", "Copy to…", None)
            return False
        wait_for("the copy dialog", copy_dialog)
        # The page may draw the dialog again after it is found: it is looked up anew for each step.
        dialog = lambda: self.find(driver, "dialog", "Copy appointments")  # noqa: E731
        Select(self.find(driver, "combobox", "Destination calendar", scope=dialog)).select_by_value(work)
        self.shot(driver, "copy-appointment")
        self.press(driver, "button", "Copy", self.find(driver, "dialog", "Copy appointments"))
        _, _, copied = self.server_copy("the copy on Radicale", f"SUMMARY:{title}")
        self.assertRegex(unfold(copied), f"(?m)^DTSTART[^:\r\n]*:{moved_day}T110000Z?\r$")
        wait_for("both copies in the program", lambda: sorted(
            e["calendar_id"] for e in self.stored_events(driver, today) if e["title"] == title) == sorted([work, local]))
        self.shot(driver, "appointment-copied")

    def start_moves_the_end_and_a_double_click_opens(self, driver):
        """An appointment of an hour whose start is moved keeps its hour (the end goes along), on Radicale too;
        then, in a window of 1024 by 640, a click on it moves nothing under the pointer, a double click opens it,
        and a right click beside the grid shows no menu of the web engine's."""
        today = datetime.datetime.now(datetime.timezone.utc).date()
        title = f"Moved start {self.token}"
        self.press(driver, "button", "New Appointment")
        editor = self.find(driver, "dialog", "New appointment")
        Select(self.find(driver, "combobox", "Calendar", scope=editor)).select_by_visible_text(CALENDAR)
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
        _, _, text = self.server_copy("the moved appointment on Radicale", f"SUMMARY:{title}")
        day = today.strftime("%Y%m%d")
        self.assertIn(f"DTSTART:{day}T141500Z\r\n", unfold(text))
        self.assertIn(f"DTEND:{day}T151500Z\r\n", unfold(text))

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
        """A meeting with an invitee dragged in the week: the account (a CalDAV server without scheduling) cannot
        send the invitee an update, and the question says so instead of offering it; moved without an update, the
        meeting is saved there on Radicale with its invitee."""
        today = datetime.datetime.now(datetime.timezone.utc).date()
        title = f"Planning {self.token}"
        invitee = f"ann.{self.token}@example.org"
        self.click(driver, "button", "Calendar")
        self.press(driver, "button", "Week")
        self.press(driver, "button", "New Meeting")
        editor = self.find(driver, "dialog", "New meeting")
        Select(self.find(driver, "combobox", "Calendar", scope=editor)).select_by_visible_text(CALENDAR)
        self.fill(driver, "New meeting", [("Title", title), ("Start date", today.isoformat()), ("Start time", "12:00"),
                                          ("End date", today.isoformat()), ("End time", "13:00"), ("Invitees", invitee)])
        self.press(driver, "button", "Save", self.find(driver, "dialog", "New meeting"))
        self.appointment(driver, title)
        _, _, text = self.server_copy("the meeting on Radicale", f"SUMMARY:{title}")
        self.assertIn(invitee, unfold(text).lower())
        self.holds_server_copy(driver, f"SUMMARY:{title}", [title])

        day = today.strftime("%Y%m%d")
        self.drag_down(driver, title, 48)
        ask = lambda: self.find(driver, "alertdialog", "Move appointment")  # noqa: E731
        send = self.find(driver, "button", "Move and send update", scope=ask)
        self.shot(driver, "meeting-move-question")
        if send.get_property("disabled"):
            reason = driver.execute_script(
                "return document.getElementById(arguments[0].getAttribute('aria-describedby') || '')?.textContent ?? null", send)
            self.assertEqual(reason, "This account cannot send invitations from Quillpost.")
        else:
            # Chosen as the user chose it: the save is refused, and the refusal must stay in view.
            self.walls.append("the move question offers an update the account cannot send")
            self.press(driver, "button", "Move and send update", ask())
            try:
                refusal = wait_for("the refused move said", lambda: [a for a in self.alerts(driver) if "invitations" in a], timeout=20)
                print(f"the refused move: {refusal}", file=sys.stderr)
            except AssertionError:
                self.walls.append(f"the refused move with an update says nothing (alerts: {self.alerts(driver)})")
            self.shot(driver, "meeting-move-with-update-refused")
            found = self.radicale.find("work", f"SUMMARY:{title}")
            self.assertTrue(found and f"DTSTART:{day}T120000Z" in unfold(found[0][2]), "the refused move left Radicale's copy as it was")
            self.drag_down(driver, title, 48)
        self.press(driver, "button", "Move without update", ask())
        moved = wait_for("the meeting moved on Radicale", lambda: [
            t for t in (unfold(b) for _, _, b in self.radicale.find("work", f"SUMMARY:{title}"))
            if re.search(f"^DTSTART[^:\r\n]*:{day}T130000Z?\r$", t, re.M)])
        self.assertRegex(moved[0], f"(?m)^DTEND[^:\r\n]*:{day}T140000Z?\r$")
        self.assertIn(invitee, moved[0].lower())
        self.shot(driver, "meeting-moved-without-update")
        self.holds_server_copy(driver, f"SUMMARY:{title}", [title])
        return title

    def refused_move_stays_in_view(self, driver, title):
        """With Radicale stopped, a meeting moved is kept on the computer until the server is back; moved again
        meanwhile, the program refuses the second change, and says so above the calendar where it stays (the
        move read the period again at once, and that read took the refusal away)."""
        self.load(driver, APP)
        self.click(driver, "button", "Calendar")
        self.press(driver, "button", "Week")
        self.appointment(driver, title)
        today = datetime.datetime.now(datetime.timezone.utc).date()
        # Where the appointment lies in the grid (its top, from the grid's start).
        top = lambda: driver.execute_script(  # noqa: E731
            "const b = [...document.querySelectorAll('button.appointment')].find((e) => e.textContent.startsWith(arguments[0]));"
            " return b ? b.getBoundingClientRect().top + document.querySelector('.time-grid-body').scrollTop : null;", title)
        for step in (1, 2):
            placed = top()
            self.drag_down(driver, title, 48)
            self.press(driver, "button", "Move without update", self.find(driver, "alertdialog", "Move appointment"))
            if step == 1:
                wait_for("the first move kept on the computer", lambda: [
                    e["start"][:16] for e in self.stored_events(driver, today) if e["title"] == title] == [f"{today.isoformat()}T14:00"])
                # The second drag starts from the appointment as the page shows it after the first.
                wait_for("the first move drawn", lambda: (lambda now: now is not None and now > placed + 24)(top()))
                time.sleep(1)
        refused = "This item has a pending server change; synchronize before editing again"
        try:
            wait_for("the refusal shown", lambda: refused in " ".join(self.alerts(driver)), timeout=20)
            # The period is read again after the refusal: the banner is still there afterwards.
            time.sleep(1.5)
            self.assertIn(refused, " ".join(self.alerts(driver)))
        except AssertionError:
            self.walls.append(f"the refused second move is not kept in view (alerts: {self.alerts(driver)})")
        self.shot(driver, "refused-move-in-view")
        # Nothing of the refused move was saved: the program holds the first move.
        self.assertEqual([e["start"][:16] for e in self.stored_events(driver, today) if e["title"] == title],
                         [f"{today.isoformat()}T14:00"])

    def server_down_named(self, driver):
        """With Radicale stopped, a sync fails to connect; the Accounts window names the state and the failure."""
        self.radicale.process.terminate()
        self.radicale.process.wait(timeout=30)
        accounts = {a["display_name"]: a["id"] for a in self.call(driver, "accounts.list")}
        account = accounts[ACCOUNT_NAME]

        status = failed_connection(self, driver, account)
        self.load(driver, APP + f"?view=accounts&account={account}")
        expected = "Connection failed" if driver.execute_script("return navigator.onLine") else "Offline"
        sign_in = lambda: driver.execute_script(SIGN_IN_LINES)  # noqa: E731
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
        _, _, text = self.server_copy("the weekly appointment on Radicale", f"SUMMARY:{weekly}")
        text = unfold(text)
        if "TZID" in text or f"DTSTART:{today.strftime('%Y%m%d')}T140000Z\r\n" not in text:
            self.walls.append("the weekly appointment's start is not in UTC form")
        rule = re.search(r"^RRULE:(.*)\r$", text, re.M).group(1)
        self.assertIn("FREQ=WEEKLY", rule)
        self.holds_server_copy(driver, f"SUMMARY:{weekly}", [weekly])

        # Opened again, the editor shows the rule as "Weekly", and a rename keeps the rule on Radicale.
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
            self.holds_server_copy(driver, f"SUMMARY:{weekly}", [weekly])
            self.open_appointment(driver, weekly)
            self.press(driver, "button", "Edit appointment")
            self.find(driver, "dialog", "Edit appointment")
        _, _, text = self.server_copy("the renamed weekly appointment on Radicale", f"SUMMARY:{renamed}")
        self.assertEqual(re.search(r"^RRULE:(.*)\r$", unfold(text), re.M).group(1), rule)

    def contact_goes_to_the_computers_book(self, driver):
        self.click(driver, "button", "People")
        self.assertFalse(driver.execute_script(GROUP_LISTS, ACCOUNT_NAME, dav.BOOK))
        self.press(driver, "button", "New contact")
        editor = self.find(driver, "dialog", "New contact")
        choices = self.find_all(driver, "combobox", "Address book", scope=editor)
        if choices:
            names = [o.text for o in Select(choices[0]).options]
            self.assertNotIn(f"Contacts ({ACCOUNT_NAME})", names)
        self.shot(driver, "address-book-choice")
        self.fill(driver, "New contact", [("First name", "Ada"), ("Last name", f"Byron {self.token}")])
        # A right click in a text field shows the editing items only.
        menu = self.right_click(driver, driver.execute_script(CENTRE, self.find(driver, "textbox", "Display name", scope=editor)))
        if not menu["shown"] or "Paste" not in menu["items"] or {"Back", "Reload"} & set(menu["items"]):
            self.walls.append(f"a right click in a text field shows {menu}")
        # The address is typed right after "Add email address", as a user does: it goes into the new row.
        address = f"ada.{self.token}@example.org"
        self.press(driver, "button", "Add email address", self.find(driver, "dialog", "New contact"))
        wait_for("the new row drawn", lambda: self.find_all(driver, "textbox", "Email addresses 1"))
        driver.switch_to.active_element.send_keys(address)
        typed = driver.execute_script(FIELD_VALUES, "New contact", ["Email addresses 1"])[0]
        if typed != address:
            self.walls.append(f"the address typed after Add email address went elsewhere (the row holds {typed!r})")
            self.fill(driver, "New contact", [("Email addresses 1", address)])
        # A second row left empty: the save is refused with the reason, and nothing reaches Radicale.
        self.press(driver, "button", "Add email address", self.find(driver, "dialog", "New contact"))
        self.press(driver, "button", "Save", self.find(driver, "dialog", "New contact"))
        try:
            wait_for("the empty row refused", lambda: "Fill in or remove the empty entry under “Email addresses”." in self.alerts(driver),
                     timeout=20)
            self.shot(driver, "empty-address-row")
            self.press(driver, "button", "Remove Email addresses 2", self.find(driver, "dialog", "New contact"))
            self.press(driver, "button", "Save", self.find(driver, "dialog", "New contact"))
        except AssertionError:
            self.walls.append("a contact with an empty address row is saved without a word")
        wait_for("the saved contact", lambda: driver.execute_script(CONTACT_LISTED, f"Byron {self.token}"))
        self.assertFalse(self.radicale.find("people", f"Byron {self.token}"))

    def test_drag_copy_weekly_rule_and_contact_book(self):
        self.noted = []
        self.walls = []
        driver = self.start()
        try:
            with self.failure_dump(driver, address=False, alerts=False):
                self.add_account_and_open_its_calendar(driver)
                self.short_appointment_dragged_copied_and_dropped(driver)
                self.weekly_rule_read_back(driver)
                self.start_moves_the_end_and_a_double_click_opens(driver)
                self.contact_goes_to_the_computers_book(driver)
                meeting = self.meeting_moved_with_the_update_choice(driver)
                self.server_down_named(driver)
                self.refused_move_stays_in_view(driver, meeting)
                self.assertEqual(self.walls, [])
        except Exception:
            print("walls met:", self.walls, file=sys.stderr)
            raise
        finally:
            self.quit(driver)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
