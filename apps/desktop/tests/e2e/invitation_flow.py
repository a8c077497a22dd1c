"""A calendar invitation and account profiles in the real program, against the test Dovecot and Postfix.

bob invites alice to a meeting by mail. The test adds alice's IMAP account, whose server has no calendar
service, and opens the invitation: the message shows no invitation banner, offers no answer, sends bob
nothing and stores no appointment. Then it saves an account profile holding only Local Folders, switches to
it in the rail (alice's folders leave the folder tree) and back to all accounts.
A screenshot of each step is kept in the output directory.

Usage: invitation_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import datetime
import email.message
import email.utils
import shutil
import sys
import time
import unittest

from selenium.webdriver.support.ui import Select

import media_flow
import new_user_flow as flow
from e2e_support import store_rows

ALICE, ALICE_PASSWORD = flow.ALICE, flow.ALICE_PASSWORD
BOB, BOB_PASSWORD = flow.BOB, flow.BOB_PASSWORD
APP, INBOX, OUT, PORTS = flow.APP, flow.INBOX, flow.OUT, flow.PORTS
wait_for = flow.wait_for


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

    @classmethod
    def setUpClass(cls):
        cls.start_run("quillpost-invitation-", "invitation-flow.log")
        cls.subject = f"Invitation: Planning {cls.token}"
        now = datetime.datetime.now(datetime.timezone.utc).replace(minute=0, second=0, microsecond=0)
        cls.meeting_start = now + datetime.timedelta(days=2, hours=1)
        cls.meeting_end = cls.meeting_start + datetime.timedelta(hours=1)
        flow.make_server_folders()
        media_flow.MediaFlow.send(invitation(cls.token, cls.meeting_start, cls.meeting_end), cls.subject)
        wait_for("the invitation in alice's Inbox",
                 lambda: flow.imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", cls.token), timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.log.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def stored_copies(self, token=None):
        """The program's stored copies of the invitation: title, location and attendees."""
        return store_rows(self.home, "SELECT title, location, attendees_json FROM events WHERE uid = ?",
                          (f"{token or self.token}@example.test",))

    def test_invitation_of_a_mail_account_is_not_answered_and_profiles_switch(self):
        self.noted = []
        driver = self.start()
        try:
            with self.failure_dump(driver, "invitation-failure-page.txt"):
                self.find(driver, "tree", "Folders")
                self.add_account(driver)

                # 1. The invitation opens as a message only: no banner, no answer, nothing sent or stored.
                self.open_message(driver, self.subject)
                pane = self.find(driver, "region", "Reading pane")
                wait_for("the invitation's text", lambda: f"Bob invites you to Planning {self.token}." in pane.text)
                time.sleep(2)
                self.assertFalse(self.find_all(driver, "region", "Calendar invitation"))
                self.assertFalse(self.find_all(driver, "button", "Accept and add to calendar"))
                self.no_unavailable(driver, "opening the invitation")
                self.shot(driver, "invitation-without-banner")
                self.assertEqual(self.stored_copies(), [], "nothing is stored")
                self.assertFalse(flow.imap_subjects(BOB, BOB_PASSWORD, "INBOX", f"Accepted: Planning {self.token}"))

                # 2. A profile of Local Folders alone hides alice's folders; all accounts bring them back.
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

        finally:
            self.quit(driver)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
