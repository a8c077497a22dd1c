"""A CalDAV account in the real program, against a real Radicale started for the flow.

The test starts Radicale on loopback with the test CA's certificate and alice's calendar "Work", address
book "Team contacts" and task list "Chores". It adds her CalDAV account in the accounts window and finds the
calendar in the program, in a colour of its own. An all-day event another client wrote with zoned dates opens
on its own date; an edit of it in the program is refused (the account's appointments are not changed here) and
Radicale keeps it as written. An appointment another client writes shows in the program after a sync, renamed
there it shows its new title, and deleted there it leaves the program. After a restart of the program (closed,
then killed) an appointment written on Radicale reaches the calendar. A screenshot of each step is kept in the
output directory.

Usage: caldav_flow.py <quillpost program> <output directory> <mail server state directory>
(the mail servers are not used; their state directory holds the test CA and the loopback certificate)
"""

import base64
import datetime
import http.client
import os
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

import new_user_flow as flow
from calendar_people_flow import APPOINTMENTS, FIELD_VALUES, PRESS, SET_FIELD
from e2e_support import free_port

ALICE, ALICE_PASSWORD = flow.ALICE, flow.ALICE_PASSWORD
APP, OUT, PORTS, SERVERS = flow.APP, flow.OUT, flow.PORTS, flow.SERVERS
wait_for = flow.wait_for
ACCOUNT_NAME = "Alice Calendar"
CALENDAR, BOOK, TASKS = "Work", "Team contacts", "Chores"
# The refusal an edit of the account's appointments shows.
REFUSED = "Remote calendar writes require durable synchronization"
DAV = "{DAV:}"

# Whether the group of that name lists an entry of that name.
GROUP_LISTS = """
const [group, entry] = arguments;
return [...document.querySelectorAll('[role=group]')].some((g) => g.getAttribute('aria-label') === group
  && [...g.querySelectorAll('li, [role=option], label, button')].some((e) => e.textContent.trim() === entry));
"""

# The colour dot of each listed calendar: [group, calendar, drawn colour].
SWATCHES = """
return [...document.querySelectorAll('.calendar-group')].flatMap((g) => [...g.querySelectorAll('.calendar-entry')].map((e) =>
  [g.getAttribute('aria-label'), e.querySelector('.calendar-name').textContent.trim(),
   getComputedStyle(e.querySelector('.swatch')).backgroundColor]));
"""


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

    def test_caldav_account_calendar_read_and_not_changed_here(self):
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

                # 2. The other client's all-day event opens on its own date; an edit in the program is refused
                # (the account's calendars are not changed here) and Radicale keeps the event as written.
                fair = f"Trade fair {self.token}"
                self.open_appointment(driver, fair)
                self.press(driver, "button", "Edit appointment")
                editor = self.find(driver, "dialog", "Edit appointment")
                shown_day = driver.execute_script(FIELD_VALUES, "Edit appointment", ["Start date"])[0]
                self.assertEqual(shown_day, self.fair_day.isoformat())
                self.fill(driver, "Edit appointment", [("Title", f"Trade fair booth 4 {self.token}")])
                self.note_alerts(driver)
                self.press(driver, "button", "Save", editor)
                wait_for("the refusal of the edit", lambda: any(
                    REFUSED in text for text in self.alerts(driver)))
                self.shot(driver, "caldav-edit-refused")
                self.assertFalse(self.radicale.find("work", f"SUMMARY:Trade fair booth 4 {self.token}"))
                self.assertEqual(len(self.radicale.find("work", f"SUMMARY:Trade fair {self.token}")), 1)
                self.load(driver, APP)
                self.click(driver, "button", "Calendar")
                self.press(driver, "button", "Week")

                # 3. An appointment another client writes shows after a sync; renamed there (with a property of
                # that client's own) it shows its new title; deleted there, it leaves the program.
                title = f"Design review {self.token}"
                today = datetime.date.today().strftime("%Y%m%d")
                path = f"/{quote(ALICE)}/work/review-{self.token}.ics"
                body = "\r\n".join([
                    "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Other//Client//EN", "BEGIN:VEVENT",
                    f"UID:review-{self.token}", "DTSTAMP:20240301T081500Z", f"DTSTART:{today}T100000Z",
                    f"DTEND:{today}T110000Z", f"SUMMARY:{title}", "LOCATION:Room 4", "END:VEVENT", "END:VCALENDAR", ""])
                status, _, _ = self.radicale.request("PUT", path, body, {"Content-Type": "text/calendar; charset=utf-8"})
                self.assertIn(status, (201, 204), status)
                self.sync_until(driver, "the appointment written on Radicale", lambda: title in self.calendar_titles(driver))
                self.appointment(driver, title)
                self.shot(driver, "caldav-appointment-from-server")
                stored = self.radicale.find("work", f"SUMMARY:{title}")
                self.assertEqual(len(stored), 1, stored)
                stored_path, etag, stored_body = stored[0]
                renamed = f"Design review moved {self.token}"
                status, _, _ = self.radicale.request(
                    "PUT", stored_path, stored_body.replace(f"SUMMARY:{title}", f"SUMMARY:{renamed}\r\nX-OTHER-CLIENT:kept"),
                    {"Content-Type": "text/calendar; charset=utf-8", "If-Match": etag})
                self.assertIn(status, (201, 204), status)
                self.sync_until(driver, "the renamed appointment", lambda: renamed in self.calendar_titles(driver))
                self.appointment(driver, renamed)
                self.shot(driver, "caldav-appointment-renamed-on-server")
                status, _, _ = self.radicale.request("DELETE", stored_path)
                self.assertIn(status, (200, 204), status)
                self.sync_until(driver, "the appointment to leave the program",
                                lambda: renamed not in self.calendar_titles(driver))
                wait_for(f'no appointment "{renamed}"', lambda: not driver.execute_script(APPOINTMENTS, renamed))
                self.shot(driver, "caldav-appointment-deleted-on-server")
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
