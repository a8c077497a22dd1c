"""A calendar invitation and account profiles in the real program, against the test Dovecot and Postfix.

bob invites alice to a meeting by mail. The test adds alice's IMAP account, puts an appointment of its
own in the Local Folders calendar at the same time, opens the invitation (its place is shown), checks the
availability (the appointment is listed as overlapping), accepts it, and finds the acceptance (an iTIP REPLY
with a Message-ID of alice's domain) in bob's Inbox over IMAP and the accepted appointment in the program's
database. Opened again, the invitation says it is accepted and offers the stored appointment's answers;
"Tentative" sends bob a second reply and the stored appointment keeps it. Then it saves an account profile holding only Local Folders, switches to it in the rail (alice's
folders leave the folder tree) and back to all accounts. Last, with a CalDAV account of alice's own
address (a Radicale started for the flow), a second invitation accepted is kept in Local Folders: the
CalDAV calendar is not changed here, and Radicale holds nothing of it.
A screenshot of each step is kept in the output directory.

Usage: invitation_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import datetime
import email.message
import email.utils
import json
import shutil
import sys
import time
import unittest

from selenium.webdriver.support.ui import Select

import caldav_flow
import media_flow
import new_user_flow as flow
from e2e_support import store_rows

ALICE, ALICE_PASSWORD = flow.ALICE, flow.ALICE_PASSWORD
BOB, BOB_PASSWORD = flow.BOB, flow.BOB_PASSWORD
APP, INBOX, OUT, PORTS = flow.APP, flow.INBOX, flow.OUT, flow.PORTS
wait_for = flow.wait_for


def header_of(user, password, folder, token, name):
    """The `name` header of the first message in `folder` whose subject holds `token`, or None."""
    imap = flow.imap_login(user, password)
    try:
        status, _ = imap.select(f'"{folder}"', readonly=True)
        if status != "OK":
            return None
        status, data = imap.search(None, "SUBJECT", f'"{token}"')
        if status != "OK" or not data or not data[0]:
            return None
        status, parts = imap.fetch(data[0].split()[0], f"(BODY.PEEK[HEADER.FIELDS ({name})])")
        if status != "OK":
            return None
        header = parts[0][1].decode(errors="replace")
        return header.split(":", 1)[1].strip() if ":" in header else None
    finally:
        imap.logout()


def utc_text(moment):
    return moment.strftime("%Y%m%dT%H%M%SZ")


def invitation(token, start, end):
    """bob's invitation of alice, as a calendar client sends it: text and a METHOD:REQUEST part."""
    calendar = "\r\n".join([
        "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Test//Invitations//EN", "METHOD:REQUEST",
        "BEGIN:VEVENT", f"UID:{token}@example.test", "SEQUENCE:0", f"DTSTAMP:{utc_text(start)}",
        f"DTSTART:{utc_text(start)}", f"DTEND:{utc_text(end)}", f"SUMMARY:Planning {token}",
        f"LOCATION:Room {token}\\, second floor",
        f"ORGANIZER;CN=Bob:mailto:{BOB}",
        f"ATTENDEE;CN=Alice;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:{ALICE}",
        "END:VEVENT", "END:VCALENDAR", ""])
    message = email.message.EmailMessage()
    message.set_content(f"Bob invites you to Planning {token}.\n")
    message.add_attachment(calendar.encode(), maintype="text", subtype="calendar", filename="invite.ics",
                           params={"method": "REQUEST"})
    return message


class InvitationFlow(flow.NewUserFlow):
    # The new user's own flow is not run again here.
    test_new_user_adds_account_reads_flags_moves_replies_and_sends = None

    add_account = media_flow.MediaFlow.add_account
    add_caldav_account = caldav_flow.CalDavFlow.add_caldav_account

    @classmethod
    def setUpClass(cls):
        cls.start_run("quillpost-invitation-", "invitation-flow.log")
        cls.subject = f"Invitation: Planning {cls.token}"
        now = datetime.datetime.now(datetime.timezone.utc).replace(minute=0, second=0, microsecond=0)
        cls.meeting_start = now + datetime.timedelta(days=2, hours=1)
        cls.meeting_end = cls.meeting_start + datetime.timedelta(hours=1)
        flow.make_server_folders()
        media_flow.MediaFlow.send(invitation(cls.token, cls.meeting_start, cls.meeting_end), cls.subject)
        # The invitation accepted into alice's CalDAV calendar, a day later.
        cls.dav_token = f"dav{cls.token}"
        cls.dav_subject = f"Invitation: Planning {cls.dav_token}"
        day = datetime.timedelta(days=1)
        media_flow.MediaFlow.send(invitation(cls.dav_token, cls.meeting_start + day, cls.meeting_end + day), cls.dav_subject)
        wait_for("the invitations in alice's Inbox",
                 lambda: flow.imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", cls.token)
                 and flow.imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", cls.dav_token), timeout=60)
        cls.radicale = caldav_flow.Radicale()

    @classmethod
    def tearDownClass(cls):
        cls.radicale.stop()
        cls.log.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def local_appointment(self, driver, title):
        """An appointment of Local Folders' calendar overlapping the invitation's second half."""
        accounts = self.command(driver, "accounts.list")
        self.assertTrue(accounts.get("ok"), accounts)
        local_account = next(a["id"] for a in accounts["result"] if a.get("kind") == "Local")
        calendars = self.command(driver, "calendars.list")
        self.assertTrue(calendars.get("ok"), calendars)
        local = next(c["calendar"]["id"] for c in calendars["result"] if c["calendar"]["account_id"] == local_account)
        start = self.meeting_start + datetime.timedelta(minutes=30)
        draft = {
            "id": None, "calendar_id": local, "expected_revision": None,
            "creation_token": f"invitation-flow-{self.token}", "uid": None, "title": title,
            "description": "", "location": "", "start": start.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "end": (start + datetime.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "all_day": False, "tz": None, "recurrence": None, "recurrence_id": None, "organizer": None,
            "attendees": [], "reminders": [], "status": "Confirmed", "transparency": "Busy", "meet": None,
            "attachments": [],
        }
        saved = self.command(driver, "events.upsert", {"event": draft, "sendInvites": False})
        self.assertTrue(saved.get("ok"), saved)

    def stored_copies(self, token=None):
        """The program's stored copies of the invitation: title, location and attendees."""
        return store_rows(self.home, "SELECT title, location, attendees_json FROM events WHERE uid = ?",
                          (f"{token or self.token}@example.test",))

    def accepted_into_caldav(self, driver):
        """With a CalDAV account of alice's own address, the accepted invitation still goes to Local Folders."""
        self.add_caldav_account(driver)
        self.load(driver, APP)
        accounts = self.command(driver, "accounts.list")
        self.assertTrue(accounts.get("ok"), accounts)
        dav_account = next(a["id"] for a in accounts["result"] if a.get("display_name") == caldav_flow.ACCOUNT_NAME)

        def dav_calendars():
            listed = self.command(driver, "calendars.list")
            self.assertTrue(listed.get("ok"), listed)
            return [c["calendar"]["id"] for c in listed["result"] if c["calendar"]["account_id"] == dav_account]
        dav_calendar = wait_for(f'the calendar "{caldav_flow.CALENDAR}" of the CalDAV account', dav_calendars, timeout=60)
        uid = f"{self.dav_token}@example.test"

        self.open_message(driver, self.dav_subject)
        banner = self.find(driver, "region", "Calendar invitation")
        self.assertIn(f"Planning {self.dav_token}", banner.text)
        self.note_alerts(driver)
        self.click(driver, "button", "Accept and add to calendar", scope=banner)
        wait_for("the acceptance", lambda: any(
            s.text == "Accepted and added to your calendar." for s in self.find_all(driver, "status", "", exact=False, scope=banner))
            or self.fail_on_alert(driver, "accepting the invitation into the CalDAV calendar"))
        self.no_unavailable(driver, "accepting the invitation into the CalDAV calendar")
        self.shot(driver, "invitation-accepted-into-caldav")

        # The CalDAV calendar is not changed here: the program keeps the appointment in Local Folders, and
        # Radicale holds nothing of it.
        stored = wait_for("the stored copy in Local Folders", lambda: store_rows(
            self.home, "SELECT e.calendar_id FROM events e JOIN calendars c ON c.id = e.calendar_id "
            "JOIN accounts a ON a.id = c.account_id WHERE e.uid = ? AND a.kind = 'local'", (uid,)), timeout=60)
        self.assertEqual(len(stored), 1, stored)
        self.assertNotIn(str(stored[0][0]), [str(c) for c in dav_calendar])
        self.assertEqual(self.radicale.find("work", f"UID:{uid}"), [])
        wait_for("the acceptance in bob's Inbox",
                 lambda: flow.imap_subjects(BOB, BOB_PASSWORD, "INBOX", f"Accepted: Planning {self.dav_token}"),
                 timeout=60)

    @staticmethod
    def my_answer(attendees_json):
        """alice's answer among a stored appointment's attendees."""
        for attendee in json.loads(attendees_json or "[]"):
            if attendee.get("address", {}).get("email", "").lower() == ALICE:
                return attendee.get("partstat")
        return None

    def test_invitation_is_answered_and_profiles_switch(self):
        self.noted = []
        driver = self.start()
        try:
            with self.failure_dump(driver, "invitation-failure-page.txt"):
                self.find(driver, "tree", "Folders")
                self.add_account(driver)
                busy = f"Dentist {self.token}"
                self.local_appointment(driver, busy)

                # 1. The invitation's banner, with the local appointment it overlaps.
                self.open_message(driver, self.subject)
                banner = self.find(driver, "region", "Calendar invitation")
                self.assertIn(f"Planning {self.token}", banner.text)
                self.click(driver, "button", "Check availability", scope=banner)
                note = self.find(driver, "note", "", exact=False, scope=banner)
                wait_for("the overlapping appointment", lambda: busy in note.text)
                self.shot(driver, "invitation-availability")

                self.assertIn(f"Room {self.token}, second floor", banner.text)
                self.assertEqual(self.stored_copies(), [], "nothing is stored before the invitation is accepted")

                # 2. Accepting it sends bob the acceptance and keeps the appointment.
                self.note_alerts(driver)
                self.click(driver, "button", "Accept and add to calendar", scope=banner)
                wait_for("the acceptance", lambda: any(
                    s.text == "Accepted and added to your calendar." for s in self.find_all(driver, "status", "", exact=False, scope=banner))
                    or self.fail_on_alert(driver, "accepting the invitation"))
                self.no_unavailable(driver, "accepting the invitation")
                self.shot(driver, "invitation-accepted")
                wait_for("the acceptance in bob's Inbox",
                         lambda: flow.imap_subjects(BOB, BOB_PASSWORD, "INBOX", f"Accepted: Planning {self.token}"),
                         timeout=60)
                message_id = header_of(BOB, BOB_PASSWORD, "INBOX", f"Accepted: Planning {self.token}", "MESSAGE-ID")
                self.assertTrue(message_id and message_id.endswith("@" + ALICE.split("@")[1] + ">"), message_id)
                copies = wait_for("the accepted appointment in the store", self.stored_copies, timeout=60)
                self.assertEqual(len(copies), 1, copies)
                title, location, attendees = copies[0]
                self.assertEqual((title, location), (f"Planning {self.token}", f"Room {self.token}, second floor"))
                self.assertEqual(self.my_answer(attendees), "Accepted", attendees)

                # 2b. Opened again, it is accepted and the stored appointment takes the other answers.
                self.load(driver, APP)
                self.open_message(driver, self.subject)
                banner = self.find(driver, "region", "Calendar invitation")
                answers = self.find(driver, "group", "Send response", scope=banner)
                self.assertFalse(self.find_all(driver, "button", "Accept and add to calendar", scope=banner))
                self.assertIn("Accepted", banner.text)
                self.shot(driver, "invitation-stored-answers")
                self.click(driver, "button", "Tentative", scope=answers)
                wait_for("the answer", lambda: any(
                    s.text == "Response sent" for s in self.find_all(driver, "status", "", exact=False, scope=banner))
                    or self.fail_on_alert(driver, "answering the stored appointment"))
                wait_for("the tentative answer in bob's Inbox",
                         lambda: flow.imap_subjects(BOB, BOB_PASSWORD, "INBOX", f"Tentative: Planning {self.token}"),
                         timeout=60)
                wait_for("the tentative answer in the store",
                         lambda: [c for c in self.stored_copies() if self.my_answer(c[2]) == "Tentative"], timeout=60)
                self.no_unavailable(driver, "answering the stored appointment")
                self.shot(driver, "invitation-answered-tentative")

                # 3. A profile of Local Folders alone hides alice's folders; all accounts bring them back.
                state = self.command(driver, "profiles.get")
                self.assertTrue(state.get("ok"), state)
                accounts = self.command(driver, "accounts.list")
                local_id = next(a["id"] for a in accounts["result"] if a.get("kind") == "Local")
                profile = {"id": None, "name": f"Offline {self.token}", "icon": state["result"]["icons"][0],
                           "colour": state["result"]["colours"][0], "account_ids": [local_id]}
                saved = self.command(driver, "profiles.save", {"input": profile})
                self.assertTrue(saved.get("ok"), saved)
                self.load(driver, APP)
                self.folder_item(driver, INBOX)
                chooser = Select(self.find(driver, "combobox", "Account profiles"))
                chooser.select_by_visible_text(profile["name"])
                wait_for("alice's folders to leave the tree", lambda: not self.find_all(driver, "group", "Alice"))
                self.shot(driver, "profile-local-only")
                Select(self.find(driver, "combobox", "Account profiles")).select_by_value("")
                self.folder_item(driver, INBOX)
                self.no_unavailable(driver, "switching profiles")
                self.shot(driver, "profile-all-accounts")

                # 4. A second invitation, with alice's CalDAV calendar beside: accepted into it.
                self.accepted_into_caldav(driver)
        finally:
            self.quit(driver)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
