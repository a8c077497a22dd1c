"""A CalDAV account in the real program, against a real Radicale started for the flow.

The test starts Radicale on loopback with the test CA's certificate and alice's calendar "Work", address
book "Team contacts" and task list "Chores". It adds her CalDAV account in the accounts window, finds the calendar in
the program (and neither the address book nor the task list: a CalDAV account has calendars only), renames an
all-day event another client wrote with zoned dates (only its title changes on the server), creates an
appointment there and reads it back from Radicale over HTTP; it renames the appointment on Radicale and sees
the new title in the program after a sync, edits the appointment in the program (Radicale's copy changes in
place, keeping a property another client added) and deletes it there, finding it gone from Radicale. A weekly appointment made in the program reaches Radicale with its rule; an override of one
occurrence that another client writes (its RECURRENCE-ID, its own title) shows in the program after a sync,
the whole series edited in the program changes the master and keeps the override, and the deleted series
leaves Radicale. A screenshot of each step is kept in the output directory.

Usage: caldav_flow.py <quillpost program> <output directory> <mail server state directory>
(the mail servers are not used; their state directory holds the test CA and the loopback certificate)
"""

import base64
import datetime
import http.client
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
from urllib.parse import quote, unquote

from selenium.webdriver.support.ui import Select

import new_user_flow as flow
from calendar_people_flow import APPOINTMENTS, FIELD_VALUES, PRESS, SET_FIELD
from e2e_support import free_port

ALICE, ALICE_PASSWORD = flow.ALICE, flow.ALICE_PASSWORD
APP, OUT, PORTS, SERVERS = flow.APP, flow.OUT, flow.PORTS, flow.SERVERS
wait_for = flow.wait_for
ACCOUNT_NAME = "Alice Calendar"
CALENDAR, BOOK, TASKS = "Work", "Team contacts", "Chores"
DAV = "{DAV:}"

# Whether the group of that name lists an entry of that name.
GROUP_LISTS = """
const [group, entry] = arguments;
return [...document.querySelectorAll('[role=group]')].some((g) => g.getAttribute('aria-label') === group
  && [...g.querySelectorAll('li, [role=option], label, button')].some((e) => e.textContent.trim() === entry));
"""

# Whether the surface has read what it shows (no "Loading" placeholder left).
LOADED = """
return !/Loading(\\.\\.\\.|\u2026)/.test(document.body.innerText);
"""

# The colour dot of each listed calendar: [group, calendar, drawn colour].
SWATCHES = """
return [...document.querySelectorAll('.calendar-group')].flatMap((g) => [...g.querySelectorAll('.calendar-entry')].map((e) =>
  [g.getAttribute('aria-label'), e.querySelector('.calendar-name').textContent.trim(),
   getComputedStyle(e.querySelector('.swatch')).backgroundColor]));
"""


def with_override(text, days, title):
    """The calendar text with an override of the series' occurrence `days` after its first: a VEVENT of the
    same UID named by a RECURRENCE-ID in the master's form, at the occurrence's own times, with its own title."""
    lines = re.sub(r"\r\n[ \t]", "", text)
    uid = re.search(r"^UID:(.*)\r$", lines, re.M).group(1)
    starts = re.search(r"^DTSTART((?:;[^:\r\n]*)?):(\d{8}T\d{6})(Z?)\r$", lines, re.M)
    ends = re.search(r"^DTEND((?:;[^:\r\n]*)?):(\d{8}T\d{6})(Z?)\r$", lines, re.M)

    def later(value):
        moved = datetime.datetime.strptime(value, "%Y%m%dT%H%M%S") + datetime.timedelta(days=days)
        return moved.strftime("%Y%m%dT%H%M%S")

    params, start, zulu = starts.groups()
    end_params, end, end_zulu = ends.groups()
    override = "\r\n".join([
        "BEGIN:VEVENT", f"UID:{uid}", "DTSTAMP:20260101T090000Z", f"RECURRENCE-ID{params}:{later(start)}{zulu}",
        f"DTSTART{params}:{later(start)}{zulu}", f"DTEND{end_params}:{later(end)}{end_zulu}",
        f"SUMMARY:{title}", "SEQUENCE:0", "END:VEVENT", ""])
    tail = text.rindex("END:VCALENDAR")
    return text[:tail] + override + text[tail:]


class Radicale:
    """A private Radicale for the flow: TLS with the loopback certificate of the test CA, alice's plain
    htpasswd entry, her calendar and address book; requests to it as another client of alice's would."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qp-caldav-flow-")
        self.port = free_port()
        home = os.path.join(self.dir, "store", "collection-root", ALICE)
        for name, props in (
                ("work", '{"tag":"VCALENDAR","D:displayname":"%s","C:supported-calendar-component-set":"VEVENT"}' % CALENDAR),
                ("people", '{"tag":"VADDRESSBOOK","D:displayname":"%s"}' % BOOK),
                ("chores", '{"tag":"VCALENDAR","D:displayname":"%s","C:supported-calendar-component-set":"VTODO"}' % TASKS)):
            os.makedirs(os.path.join(home, name))
            with open(os.path.join(home, name, ".Radicale.props"), "w") as f:
                f.write(props)
        with open(os.path.join(self.dir, "users"), "w") as f:
            f.write(f"{ALICE}:{ALICE_PASSWORD}\n")
        certs = os.path.join(SERVERS, "certs")
        config = os.path.join(self.dir, "config")
        with open(config, "w") as f:
            f.write(f"[server]\nhosts = 127.0.0.1:{self.port}\nssl = True\n"
                    f"certificate = {certs}/server.pem\nkey = {certs}/server.key\n"
                    f"[auth]\ntype = htpasswd\nhtpasswd_filename = {self.dir}/users\nhtpasswd_encryption = plain\n"
                    f"[storage]\nfilesystem_folder = {self.dir}/store\n[rights]\ntype = owner_only\n"
                    f"[logging]\nlevel = warning\n")
        self.log = open(os.path.join(OUT, "radicale.log"), "w")
        self.process = subprocess.Popen(["/usr/bin/radicale", "--config", config], stdout=self.log,
                                        stderr=subprocess.STDOUT)
        wait_for("Radicale to answer", lambda: self.process.poll() is None and self.request("OPTIONS", "/")[0] == 200,
                 timeout=60)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def url(self, path=""):
        return f"https://localhost:{self.port}/{quote(ALICE)}/{path}"

    def request(self, method, path, body=None, headers=None):
        """One request as alice: (status, headers, body text)."""
        connection = http.client.HTTPSConnection("localhost", self.port, timeout=30,
                                                 context=ssl.create_default_context(cafile=PORTS["CA_FILE"]))
        try:
            sent = {"Authorization": "Basic " + base64.b64encode(f"{ALICE}:{ALICE_PASSWORD}".encode()).decode()}
            sent.update(headers or {})
            connection.request(method, path, body=body.encode() if isinstance(body, str) else body, headers=sent)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read().decode(errors="replace")
        finally:
            connection.close()

    def resources(self, collection):
        """The member resources of one of alice's collections: {path: (etag, text)}."""
        base = f"/{quote(ALICE)}/{collection}/"
        status, _, body = self.request("PROPFIND", base, "<propfind xmlns='DAV:'><prop><getetag/></prop></propfind>",
                                       {"Depth": "1", "Content-Type": "application/xml"})
        if status != 207:
            raise AssertionError(f"PROPFIND {base}: {status}")
        found = {}
        for response in ElementTree.fromstring(body).iter(DAV + "response"):
            href = response.findtext(DAV + "href")
            if not href or unquote(href).rstrip("/") == unquote(base).rstrip("/"):
                continue
            status, headers, text = self.request("GET", href)
            if status == 200:
                found[href] = (headers.get("ETag") or headers.get("Etag"), text)
        return found

    def find(self, collection, text):
        """The (path, etag, body) of the collection's resources whose body holds the text."""
        return [(path, etag, body) for path, (etag, body) in self.resources(collection).items() if text in body]


class CalDavFlow(flow.NewUserFlow):
    # The new user's mail flow is not run again here.
    test_new_user_adds_account_reads_flags_moves_replies_and_sends = None

    @classmethod
    def setUpClass(cls):
        cls.start_run("quillpost-caldav-", "caldav-flow.log", 8)
        cls.radicale = Radicale()
        # An all-day event another client wrote: dates with the organizer's zone, an escaped address.
        cls.fair_day = datetime.date.today()
        day = cls.fair_day.strftime("%Y%m%d")
        next_day = (cls.fair_day + datetime.timedelta(days=1)).strftime("%Y%m%d")
        fair = "\r\n".join([
            "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Lotus Development Corporation//NONSGML Notes 9.0.1//EN_C",
            "BEGIN:VTIMEZONE", "TZID:Europe/Berlin",
            "BEGIN:DAYLIGHT", "TZOFFSETFROM:+0100", "TZOFFSETTO:+0200", "TZNAME:CEST", "DTSTART:19700329T020000",
            "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "END:DAYLIGHT",
            "BEGIN:STANDARD", "TZOFFSETFROM:+0200", "TZOFFSETTO:+0100", "TZNAME:CET", "DTSTART:19701025T030000",
            "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU", "END:STANDARD", "END:VTIMEZONE",
            "BEGIN:VEVENT", f"UID:fair-{cls.token}", "DTSTAMP:20240301T081500Z",
            f"DTSTART;VALUE=DATE;TZID=Europe/Berlin:{day}", f"DTEND;VALUE=DATE;TZID=Europe/Berlin:{next_day}",
            f"SUMMARY:Trade fair {cls.token}", "ATTENDEE;PARTSTAT=NEEDS-ACTION;X-NUM-GUESTS=0:mailto:ops%23desk@example.com",
            "SEQUENCE:0", "X-LOTUS-NOTICETYPE:A", "END:VEVENT", "END:VCALENDAR", ""])
        status, _, _ = cls.radicale.request("PUT", f"/{quote(ALICE)}/work/fair-{cls.token}.ics", fair,
                                            {"Content-Type": "text/calendar; charset=utf-8"})
        if status not in (201, 204):
            raise AssertionError(f"the all-day event was not stored: {status}")

    @classmethod
    def tearDownClass(cls):
        cls.radicale.stop()
        cls.log.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    # --- driving ---------------------------------------------------------------------------------

    def press(self, driver, role, name, scope=None):
        """Clicks the first enabled element of that role and name in the page itself (a re-render between
        finding and clicking cannot leave a stale handle)."""
        wait_for(f'{role} "{name}" pressed', lambda: driver.execute_script(PRESS, role, name, scope))

    def set_field(self, driver, dialog, label, value):
        self.assertEqual(driver.execute_script(SET_FIELD, dialog, label, value), "ok", f"{dialog}: {label}")

    def fill(self, driver, dialog, fields):
        """Sets the fields of the dialog and reads them back, again until every one holds its value (the
        editor fills in its defaults once it opens, which may come after the first fields were set)."""
        def filled():
            for label, value in fields:
                self.set_field(driver, dialog, label, value)
            shown = driver.execute_script(FIELD_VALUES, dialog, [label for label, _ in fields])
            return shown == [value for _, value in fields]
        wait_for(f"the fields of {dialog}", filled)

    def appointment(self, driver, title):
        wait_for(f'appointment "{title}"', lambda: bool(driver.execute_script(APPOINTMENTS, title)))

    def open_appointment(self, driver, title):
        """Opens the appointment's details from the shown view, clicking in the page itself, and waits until
        the details show it: on a busy machine the pane can still show the appointment opened before, whose
        buttons the next step would otherwise press."""
        wait_for(f'appointment "{title}" opened', lambda: driver.execute_script(
            "const shown = document.querySelector('aside.appointment-details h2');"
            "if (shown && shown.textContent.startsWith(arguments[0])) return true;"
            + APPOINTMENTS.replace("return ", "const found = ") + "if (found.length) found[0].click(); return false;",
            title))

    def sync_until(self, driver, what, condition):
        """Asks for a sync of every account until the condition holds (a pass already running when the
        server changed may not have seen the change)."""
        def synced():
            if condition():
                return True
            reply = self.command(driver, "sync.now", {"accountId": None})
            self.assertTrue(reply.get("ok"), reply)
            time.sleep(2)
            return condition()
        wait_for(what, synced)

    def calendar_titles(self, driver):
        today = datetime.date.today()
        start = datetime.datetime.combine(today, datetime.time()).astimezone(datetime.timezone.utc)
        reply = self.command(driver, "events.range", {
            "from": start.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "to": (start + datetime.timedelta(days=1)).strftime("%Y-%m-%dT%H:%M:%SZ")})
        self.assertTrue(reply.get("ok"), reply)
        return sorted(i["event"]["title"] for i in reply["result"])

    def add_caldav_account(self, driver):
        self.click(driver, "button", "Accounts")
        self.load(driver, APP + "?view=accounts")
        flow.add_account_by_hand(self, driver, ALICE, ACCOUNT_NAME, [
            ("CalDAV URL", self.radicale.url()), ("Password", ALICE_PASSWORD)], kind="CalDav",
            shot=lambda: self.shot(driver, "caldav-account-setup"))
        wait_for("the account in the list", lambda: any(
            ACCOUNT_NAME in o.text
            for o in self.account_rows(driver)))
        self.shot(driver, "caldav-account-added")

    def add_account_and_open_its_calendar(self, driver):
        """The account added in the accounts window; then the main window's calendar shows its calendar in a
        group of its own, in the week view."""
        self.find(driver, "tree", "Folders")
        self.add_caldav_account(driver)
        self.load(driver, APP)
        self.click(driver, "button", "Calendar")
        wait_for(f'calendar "{CALENDAR}" of {ACCOUNT_NAME}', lambda: driver.execute_script(GROUP_LISTS, ACCOUNT_NAME, CALENDAR))
        self.press(driver, "button", "Week")

    # --- the flow --------------------------------------------------------------------------------

    def holds_server_copy(self, driver, text, titles):
        """Syncs until the program's appointments of those titles carry the revision Radicale gives the resource
        holding the text: an editor opened then saves on the revision the program will keep."""
        def same():
            found = self.radicale.find("work", text)
            if len(found) != 1:
                return False
            etag = (found[0][1] or "").removeprefix("W/").strip('"')
            start = datetime.datetime.combine(datetime.date.today() - datetime.timedelta(days=1), datetime.time())
            reply = self.command(driver, "events.range", {
                "from": start.strftime("%Y-%m-%dT%H:%M:%SZ"),
                "to": (start + datetime.timedelta(days=16)).strftime("%Y-%m-%dT%H:%M:%SZ")})
            self.assertTrue(reply.get("ok"), reply)
            revisions = [(i["event"]["remote"].get("remote_rev") or "").removeprefix("W/").strip('"')
                         for i in reply["result"] if i["event"]["title"] in titles]
            return bool(revisions) and all(r == etag for r in revisions)
        self.sync_until(driver, f"the program's copy of {text}", same)

    def recurring_series_round_trip(self, driver):
        """A weekly appointment: created, one occurrence overridden by another client, the whole series edited,
        then deleted, each step checked in Radicale's copy of the resource."""
        # 9. A weekly appointment created in the program reaches Radicale with its rule.
        weekly = f"Weekly sync {self.token}"
        day = datetime.date.today()
        self.press(driver, "button", "New Appointment")
        editor = self.find(driver, "dialog", "New appointment")
        Select(self.find(driver, "combobox", "Calendar", scope=editor)).select_by_visible_text(CALENDAR)
        self.fill(driver, "New appointment", [("Title", weekly), ("Start date", day.isoformat()), ("Start time", "14:00"),
                                              ("End date", day.isoformat()), ("End time", "15:00"), ("Repeat", "Weekly")])
        self.shot(driver, "caldav-new-weekly-appointment")
        self.press(driver, "button", "Save", self.find(driver, "dialog", "New appointment"))
        self.appointment(driver, weekly)
        series = wait_for("the weekly appointment on Radicale", lambda: self.radicale.find("work", f"SUMMARY:{weekly}"))
        self.assertEqual(len(series), 1, series)
        path, _, text = series[0]
        self.assertIn("RRULE:FREQ=WEEKLY", text)
        self.assertNotIn("RECURRENCE-ID", text)
        self.holds_server_copy(driver, f"SUMMARY:{weekly}", [weekly])

        # 10. Another client writes an override of next week's occurrence into Radicale, named by its
        # RECURRENCE-ID and with its own title; after a sync the program shows that occurrence with it.
        moved = f"Weekly sync moved {self.token}"
        status, _, _ = self.radicale.request(
            "PUT", path, with_override(text, 7, moved),
            {"Content-Type": "text/calendar; charset=utf-8", "If-Match": series[0][1]})
        self.assertIn(status, (201, 204), status)
        self.holds_server_copy(driver, f"SUMMARY:{moved}", [weekly, moved])
        self.press(driver, "button", "Next period")
        self.appointment(driver, moved)
        self.assertFalse(driver.execute_script(APPOINTMENTS, weekly))
        self.shot(driver, "caldav-override-from-server")

        # 11. The whole series edited from this week's occurrence: the master's title changes on Radicale, the
        # override keeps its own.
        self.press(driver, "button", "Previous period")
        planning = f"Weekly planning {self.token}"
        self.open_appointment(driver, weekly)
        self.press(driver, "button", "Edit appointment")
        editor = self.find(driver, "dialog", "Edit appointment")
        self.fill(driver, "Edit appointment", [("Title", planning)])
        self.press(driver, "button", "Save", editor)
        self.appointment(driver, planning)
        changed = wait_for("the series edit on Radicale", lambda: self.radicale.find("work", f"SUMMARY:{planning}"))
        self.assertEqual(changed[0][0], path)
        text = changed[0][2]
        events = text.split("BEGIN:VEVENT")[1:]
        self.assertEqual(len(events), 2, text)
        master = [e for e in events if "RECURRENCE-ID" not in e]
        override = [e for e in events if "RECURRENCE-ID" in e]
        self.assertEqual((len(master), len(override)), (1, 1), text)
        self.assertIn(f"SUMMARY:{planning}\r\n", master[0])
        self.assertIn("RRULE:FREQ=WEEKLY", master[0])
        self.assertIn(f"SUMMARY:{moved}\r\n", override[0])
        self.assertNotIn(f"SUMMARY:{weekly}\r\n", text)
        self.shot(driver, "caldav-series-edited")
        self.holds_server_copy(driver, f"SUMMARY:{planning}", [planning, moved])

        # 12. The whole series deleted: its resource leaves Radicale.
        self.open_appointment(driver, planning)
        self.press(driver, "button", "Delete appointment")
        self.find(driver, "alertdialog", "Delete appointment")
        # Pressed by name alone: the page may draw the question again after a sync, and a button of the
        # dialog found before that would be pressed in a copy no longer shown.
        self.press(driver, "button", "Delete entire series")

        def series_gone():
            # A question drawn again by a sync between the press and its handling is answered again; a
            # press that was taken closes the question, so nothing is deleted twice.
            if self.find_all(driver, "alertdialog", "Delete appointment"):
                driver.execute_script(PRESS, "button", "Delete entire series", None)
            return not driver.execute_script(APPOINTMENTS, planning)
        wait_for(f'no appointment "{planning}"', series_gone, interval=2)
        wait_for("the series to leave Radicale", lambda: path not in self.radicale.resources("work"))
        self.shot(driver, "caldav-series-deleted")

    def test_caldav_account_calendar_round_trip(self):
        self.noted = []
        driver = self.start()
        try:
            with self.failure_dump(driver, address=False, alerts=False):
                # 1. The calendar of the account, in its own group beside Local Folders.
                self.add_account_and_open_its_calendar(driver)
                self.shot(driver, "caldav-calendars")
                # A new account starts in a colour no other account has: its calendar's dot is not the one of
                # Local Folders, in the store's list and as drawn.
                accounts = self.command(driver, "accounts.list")["result"]
                colours = {a["display_name"]: a["colour"].upper() for a in accounts}
                self.assertEqual(len(set(colours.values())), len(colours), colours)
                listed = self.command(driver, "calendars.list")["result"]
                by_account = {}
                for view in listed:
                    by_account.setdefault(view["calendar"]["account_id"], set()).add(view["display_colour"].upper())
                shared = [c for a in by_account for c in by_account[a]
                          if any(c in by_account[b] for b in by_account if b != a)]
                self.assertEqual(shared, [], listed)
                dots = driver.execute_script(SWATCHES)
                print(f"calendar colour dots: {dots}", file=sys.stderr)
                drawn = {}
                for group, _, colour in dots:
                    drawn.setdefault(group, set()).add(colour)
                self.assertGreaterEqual(len(drawn), 2, dots)
                self.assertFalse(set.intersection(*drawn.values()), dots)

                # 2. The other client's all-day event opens on its own date; renamed in the program, only its title
                # changes on Radicale: the zoned dates and the escaped address stay as that client wrote them.
                fair = f"Trade fair {self.token}"
                self.open_appointment(driver, fair)
                self.press(driver, "button", "Edit appointment")
                editor = self.find(driver, "dialog", "Edit appointment")
                shown_day = driver.execute_script(
                    "return [...arguments[0].querySelectorAll('label')].find((l) => l.textContent.trim().startsWith('Start date'))"
                    ".querySelector('input').value", editor)
                self.assertEqual(shown_day, self.fair_day.isoformat())
                self.fill(driver, "Edit appointment", [("Title", f"Trade fair booth 4 {self.token}")])
                self.shot(driver, "caldav-zoned-all-day-edit")
                self.press(driver, "button", "Save", editor)
                renamed_fair = wait_for("the renamed all-day event on Radicale",
                                        lambda: self.radicale.find("work", f"SUMMARY:Trade fair booth 4 {self.token}"))
                # Read as content lines: a line the program changed may come back folded anywhere.
                fair_text = renamed_fair[0][2].replace("\r\n ", "").replace("\r\n\t", "")
                # Radicale writes the parameters in an order of its own; the date and its zone are what count.
                self.assertRegex(fair_text, f"DTSTART;[^:\\r\\n]*TZID=Europe/Berlin[^:\\r\\n]*:{self.fair_day.strftime('%Y%m%d')}\\r\\n")
                self.assertIn("mailto:ops%23desk@example.com", fair_text)
                self.assertIn("X-LOTUS-NOTICETYPE:A", fair_text)

                # 3. An appointment created in the program reaches Radicale.
                title = f"Design review {self.token}"
                day = datetime.date.today().isoformat()
                self.press(driver, "button", "New Appointment")
                editor = self.find(driver, "dialog", "New appointment")
                Select(self.find(driver, "combobox", "Calendar", scope=editor)).select_by_visible_text(CALENDAR)
                self.fill(driver, "New appointment", [("Title", title), ("Start date", day), ("Start time", "10:00"),
                                                      ("End date", day), ("End time", "11:00"), ("Location", "Room 4")])
                self.shot(driver, "caldav-new-appointment")
                self.note_alerts(driver)
                self.press(driver, "button", "Save", self.find(driver, "dialog", "New appointment"))
                self.appointment(driver, title)
                stored = wait_for("the appointment on Radicale", lambda: self.radicale.find("work", f"SUMMARY:{title}"))
                self.assertEqual(len(stored), 1, stored)
                self.assertIn("LOCATION:Room 4", stored[0][2])
                self.shot(driver, "caldav-appointment-created")

                # 3b. A meeting on the account, which cannot send invitations (CalDAV without scheduling): the
                # editor does not offer them, says so in view, and the meeting with its attendee is saved.
                meeting = f"Planning with Ann {self.token}"
                self.press(driver, "button", "New Meeting")
                editor = self.find(driver, "dialog", "New meeting")
                Select(self.find(driver, "combobox", "Calendar", scope=editor)).select_by_visible_text(CALENDAR)
                self.fill(driver, "New meeting", [("Title", meeting), ("Start date", day), ("Start time", "14:00"),
                                                  ("End date", day), ("End time", "15:00"), ("Invitees", "ann@example.org")])
                invite = self.find(driver, "checkbox", "Send invitations", scope=editor)
                self.assertFalse(invite.is_selected())
                self.assertFalse(invite.is_enabled())
                hint = driver.execute_script("return document.getElementById('appointment-no-invitations')")
                self.assertEqual(hint.text, "This account cannot send invitations from Quillpost.")
                driver.execute_script("arguments[0].scrollIntoView({block: 'nearest'})", hint)
                self.shot(driver, "caldav-new-meeting-without-invitations")
                # The dialog's buttons (and a refusal beside them) are in view, however far the fields scroll.
                save = self.find(driver, "button", "Save", scope=editor)
                shown = driver.execute_script(
                    "const r = arguments[0].getBoundingClientRect(); const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                    "return r.bottom <= window.innerHeight && (hit === arguments[0] || arguments[0].contains(hit));", save)
                self.assertTrue(shown, "the Save button is out of view")
                self.note_alerts(driver)
                self.press(driver, "button", "Save", self.find(driver, "dialog", "New meeting"))
                stored_meeting = wait_for("the meeting on Radicale", lambda: self.radicale.find("work", f"SUMMARY:{meeting}")
                                          or self.fail_on_alert(driver, "the meeting's save"))
                self.assertIn("mailto:ann@example.org", stored_meeting[0][2].replace("\r\n ", ""))
                self.shot(driver, "caldav-meeting-created")

                # 4. The server's address book and task list are not the account's: neither is listed once the
                # surface has read its collections (Local Folders' own book is).
                self.click(driver, "button", "People")
                wait_for("the address books read", lambda: driver.execute_script(GROUP_LISTS, "Local Folders", "Contacts"))
                self.assertFalse(driver.execute_script(GROUP_LISTS, ACCOUNT_NAME, BOOK))
                self.shot(driver, "caldav-no-address-book")
                self.click(driver, "button", "Tasks")
                wait_for("the task lists read", lambda: driver.execute_script(LOADED))
                self.assertFalse(driver.execute_script(GROUP_LISTS, ACCOUNT_NAME, TASKS))
                self.shot(driver, "caldav-no-task-list")

                # 5. The appointment renamed on Radicale shows its new title after a sync.
                # The other client also adds a property of its own, which the program must keep.
                path, etag, body = stored[0]
                renamed = f"Design review moved {self.token}"
                status, _, _ = self.radicale.request(
                    "PUT", path, body.replace(f"SUMMARY:{title}", f"SUMMARY:{renamed}\r\nX-OTHER-CLIENT:kept"),
                    {"Content-Type": "text/calendar; charset=utf-8", "If-Match": etag})
                self.assertIn(status, (201, 204), status)
                self.click(driver, "button", "Calendar")
                self.press(driver, "button", "Week")
                self.sync_until(driver, "the renamed appointment", lambda: renamed in self.calendar_titles(driver))
                self.appointment(driver, renamed)
                self.shot(driver, "caldav-appointment-renamed-on-server")

                # 6. Edited in the program, it changes on Radicale in place: the other client's property stays.
                self.open_appointment(driver, renamed)
                self.press(driver, "button", "Edit appointment")
                editor = self.find(driver, "dialog", "Edit appointment")
                edited = f"Design review confirmed {self.token}"
                self.fill(driver, "Edit appointment", [("Title", edited)])
                self.press(driver, "button", "Save", editor)
                self.appointment(driver, edited)
                changed = wait_for("the edit on Radicale", lambda: self.radicale.find("work", f"SUMMARY:{edited}"))
                self.assertIn("X-OTHER-CLIENT:kept", changed[0][2])
                self.assertIn("LOCATION:Room 4", changed[0][2])
                self.assertIn("SEQUENCE:1", changed[0][2])
                self.shot(driver, "caldav-appointment-edited")

                # 8. The appointment deleted in the program leaves Radicale.
                self.click(driver, "button", "Calendar")
                self.press(driver, "button", "Week")
                self.open_appointment(driver, edited)
                self.press(driver, "button", "Delete appointment")
                dialog = self.find(driver, "alertdialog", "Delete appointment")
                self.shot(driver, "caldav-delete-question")
                self.press(driver, "button", "Delete", dialog)
                wait_for(f'no appointment "{edited}"', lambda: not driver.execute_script(APPOINTMENTS, edited))
                wait_for("the appointment to leave Radicale", lambda: path not in self.radicale.resources("work"))
                self.assertNotIn(edited, self.calendar_titles(driver))
                self.shot(driver, "caldav-appointment-deleted")

                self.recurring_series_round_trip(driver)
        finally:
            self.quit(driver)

    def test_caldav_account_syncs_again_after_a_restart(self):
        """The program started again over the same profile, once after closing and once after being killed:
        an appointment another client writes then reaches the calendar after a sync (the account is added
        first when this runs on its own)."""
        self.noted = []
        driver = self.start()
        try:
            listed = self.command(driver, "accounts.list")
            self.assertTrue(listed.get("ok"), listed)
            if not any(a["kind"] == "CalDav" for a in listed["result"]):
                self.add_caldav_account(driver)
                self.sync_until(driver, "the account's first sync",
                                lambda: any(t.startswith("Trade fair") for t in self.calendar_titles(driver)))
        finally:
            self.quit(driver)

        for ending in ("closed", "killed"):
            title = f"After the program was {ending} {self.token}"
            today = datetime.date.today().strftime("%Y%m%d")
            body = "\r\n".join([
                "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Other//Client//EN", "BEGIN:VEVENT",
                f"UID:restart-{ending}-{self.token}", "DTSTAMP:20240301T081500Z", f"DTSTART:{today}T120000Z",
                f"DTEND:{today}T130000Z", f"SUMMARY:{title}", "END:VEVENT", "END:VCALENDAR", ""])
            driver = self.start()
            try:
                with self.failure_dump(driver, f"failure-after-{ending}-page.txt", shot=f"failure-after-{ending}", address=False,
                                   alerts=False):
                    status, _, _ = self.radicale.request(
                        "PUT", f"/{quote(ALICE)}/work/restart-{ending}-{self.token}.ics", body,
                        {"Content-Type": "text/calendar; charset=utf-8"})
                    self.assertIn(status, (201, 204), status)
                    self.sync_until(driver, f"the appointment written after the program was {ending}",
                                    lambda: title in self.calendar_titles(driver))
                    self.shot(driver, f"caldav-after-{ending}")
                    if ending == "closed":
                        # The next start follows a kill in the middle of a sync.
                        self.command(driver, "sync.now", {"accountId": None})
                        service = getattr(driver, "service", None)
                        pid = service.process.pid if service is not None and service.process is not None else None
                        for program in (flow.child_pids(pid) if pid else []):
                            os.kill(program, signal.SIGKILL)
            finally:
                self.quit(driver)


if __name__ == "__main__":
    # Further arguments choose tests, as unittest takes them (for example -k restart).
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[4:]])
