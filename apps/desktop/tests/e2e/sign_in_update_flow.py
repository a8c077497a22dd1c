"""An account's sign-in changed after setup, with the real program against the test Dovecot and Postfix.

alice's IMAP account is added by hand, and joins the profile "Work" ticked in the setup dialog: the store
holds the account in that profile and in no other. Its account window never shows the password. "Update
sign-in" checks the new sign-in before it is kept: a user name the server refuses is reported in the dialog
and stores nothing (the account's stored servers and keychain reference are as before); the right one is
accepted. The account still sends: bob receives a message written afterwards. A screenshot of each step is
kept in the output directory (and, when QUILLPOST_SCREENS names a directory, there as well).

Usage: sign_in_update_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import os
import shutil
import sys
import unittest

import new_user_flow as flow
from e2e_support import store_rows

ALICE, ALICE_PASSWORD = flow.ALICE, flow.ALICE_PASSWORD
BOB, BOB_PASSWORD = flow.BOB, flow.BOB_PASSWORD
APP, OUT, PORTS = flow.APP, flow.OUT, flow.PORTS
wait_for = flow.wait_for
SCREENS = os.environ.get("QUILLPOST_SCREENS")


def write_to_bob(test, driver, account, subject, words):
    """Opens a new message of `account` to bob in the editor (its window kept open) and types its subject
    and words."""
    test.load(driver, APP + f"?view=compose&kind=New&account={account}&to={BOB}&theme=system")
    test.assertTrue(driver.execute_script(flow.KEEP_WINDOW_OPEN))
    test.type_into(driver, "Subject", subject)
    body = test.find(driver, "textbox", "Write your message")
    body.click()
    body.send_keys(words)


def bob_received(subject):
    """The text of the message of bob's Inbox whose subject is `subject`, or None."""
    imap = flow.imap_login(BOB, BOB_PASSWORD)
    try:
        imap.select("INBOX", readonly=True)
        status, data = imap.search(None, "SUBJECT", f'"{subject}"')
        numbers = data[0].split() if status == "OK" and data and data[0] else []
        if not numbers:
            return None
        status, parts = imap.fetch(numbers[-1], "(BODY.PEEK[TEXT])")
        return b"".join(p[1] for p in parts if isinstance(p, tuple)).decode(errors="replace")
    finally:
        imap.logout()


class SignInUpdateFlow(flow.NewUserFlow):
    # The new user's own flow is not run again here.
    test_new_user_adds_account_reads_flags_moves_replies_and_sends = None

    @classmethod
    def setUpClass(cls):
        cls.start_run("quillpost-sign-in-", "sign-in-update-flow.log")
        flow.make_server_folders()

    def snap(self, driver, name):
        self.shot(driver, name)
        if SCREENS:
            os.makedirs(SCREENS, exist_ok=True)
            shutil.copy(os.path.join(OUT, f"{flow.PageFlow.step:02d}-{name}.png"),
                        os.path.join(SCREENS, f"sign-in-update-{name}.png"))

    def stored(self, account):
        """The account's stored settings text and keychain reference."""
        (row,) = store_rows(self.home, "SELECT settings_json, credential_ref FROM accounts WHERE id = ?", (account,))
        return row

    def test_a_changed_sign_in_is_checked_before_it_is_kept(self):
        self.noted = []
        subject = f"Sent after the sign-in change {self.token}"
        words = f"The account kept its servers. {self.token}"
        driver = self.start()
        try:
            with self.failure_dump(driver, "servers-failure-page.txt", shot="servers-failure", statuses=True):
                self.find(driver, "tree", "Folders")
                catalogue = self.call(driver, "profiles.get")
                for profile in ("Work", "Home"):
                    self.call(driver, "profiles.save", {"input": {
                        "id": None, "name": profile, "icon": catalogue["icons"][0],
                        "colour": catalogue["colours"][0], "account_ids": []}})
                self.add_alice_by_hand(driver, profiles=["Work"], shot=lambda: self.snap(driver, "profile-chosen"))
                accounts = self.call(driver, "accounts.list")
                account = next(a["id"] for a in accounts if a.get("email") == ALICE)
                before = self.stored(account)

                # 0. The account joined the profile ticked in the setup dialog, and only that one.
                self.assertEqual(store_rows(self.home, "SELECT p.name FROM account_profile_members m JOIN "
                                           "account_profiles p ON p.id = m.profile_id WHERE m.account_id = ?",
                                           (account,)), [("Work",)])

                # 1. The account window shows the account's sign-in, and no password.
                self.load(driver, APP + f"?view=accounts&account={account}")
                self.find(driver, "button", "Update sign-in")
                self.assertNotIn(ALICE_PASSWORD, driver.execute_script("return document.body.innerText"))
                self.snap(driver, "shown")

                # 2. Update sign-in: a user name the server refuses is reported, and nothing is stored.
                self.click(driver, "button", "Update sign-in")
                dialog = self.find(driver, "dialog", "Update sign-in")
                self.type_into(driver, "Username", BOB, scope=dialog)
                self.type_into(driver, "Password", ALICE_PASSWORD, scope=dialog)
                self.click(driver, "button", "Sign in", scope=dialog)
                refusal = self.wait_for("the refusal", lambda: [a for a in self.alerts(driver) if a])
                self.assertIn("Sign in required", refusal)
                self.assertIn("Your account has not been changed.", dialog.text)
                self.snap(driver, "refused")
                self.assertEqual(self.stored(account), before)

                # 3. The right user name and password are accepted; the account keeps its id and servers.
                self.type_into(driver, "Username", ALICE, scope=dialog)
                self.type_into(driver, "Password", ALICE_PASSWORD, scope=dialog)
                self.click(driver, "button", "Sign in", scope=dialog)
                self.wait_for("the dialog to close", lambda: not self.find_all(driver, "dialog", "Update sign-in")
                              or self.fail_on_alert(driver, "changing the sign-in"))
                self.wait_for("the saved notice", lambda: "Credentials saved. Reconnecting…" in self.shown_texts(driver))
                self.assertEqual(self.stored(account), before)
                self.assertEqual([a["id"] for a in self.call(driver, "accounts.list") if a.get("email") == ALICE],
                                 [account])
                self.snap(driver, "accepted")

                # 4. The account sends with its sign-in: bob receives the message.
                write_to_bob(self, driver, account, subject, words)
                self.click(driver, "button", "Send (Cmd/Ctrl Enter)")
                text = wait_for("the message in bob's Inbox", lambda: bob_received(subject)
                                or self.fail_on_alert(driver, "sending after the change"), timeout=120)
                self.assertIn(words, text)
                self.no_unavailable(driver, "changing the sign-in")
                self.snap(driver, "sent")
        finally:
            self.quit(driver)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
