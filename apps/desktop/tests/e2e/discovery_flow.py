"""A new user types only an address and a password: the program finds the servers by itself.

The domain's mail service records come from a scripted name server on loopback (the program is told its
port through QUILLPOST_TEST_NAME_SERVER, which only accepts a loopback address), and point at the test
Dovecot and Postfix; discovery probes both before it offers them. They lie outside the address's domain, so the
user confirms them before signing in. The account is then added and syncs.
Screenshots of each step are kept in the output directory.

Usage: discovery_flow.py <quillpost program> <output directory> <mail server state directory> <name server program>
"""

import os
import subprocess
import sys
import tempfile
import unittest

NAME_SERVER = os.path.abspath(sys.argv.pop(4))

import new_user_flow  # noqa: E402  (reads the first three arguments)
from new_user_flow import ALICE, ALICE_PASSWORD, APP, INBOX, OUT, PORTS, SERVER_FOLDERS, NewUserFlow, wait_for, x_window_titles  # noqa: E402


class DiscoveryFlow(NewUserFlow):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        records = os.path.join(cls.home, "records.txt")
        with open(records, "w") as f:
            f.write(f"SRV _imaps._tcp.example.test 0 0 {PORTS['IMAPS_PORT']} localhost.\n")
            f.write(f"SRV _submission._tcp.example.test 0 0 {PORTS['SUBMISSION_PORT']} localhost.\n")
        cls.dns = subprocess.Popen([NAME_SERVER, records], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = cls.dns.stdout.readline().strip()
        cls.env["QUILLPOST_TEST_NAME_SERVER"] = f"127.0.0.1:{port}"
        cls.log.close()
        cls.log = open(os.path.join(OUT, "discovery-flow.log"), "w")

    @classmethod
    def tearDownClass(cls):
        cls.dns.stdin.close()
        cls.dns.wait(timeout=10)
        super().tearDownClass()

    def test_address_and_password_are_enough(self):
        self.noted = []
        driver = self.start()
        try:
            self.find(driver, "tree", "Folders")
            self.click(driver, "button", "Accounts")
            wait_for("the accounts window", lambda: "Accounts, Quillpost" in x_window_titles())
            self.load(driver, APP + "?view=accounts")
            self.click(driver, "button", "Add account")
            dialog = self.find(driver, "dialog", "Add account")
            self.type_into(driver, "Email address", ALICE, scope=dialog)
            self.type_into(driver, "Display name", "Alice", scope=dialog)
            self.shot(driver, "address-typed")
            self.note_alerts(driver)
            self.click(driver, "button", "Continue", scope=dialog)
            # Discovery found IMAP: the dialog says so and asks only for the password.
            found = self.find(driver, "textbox", "Password", scope=dialog)
            # The provider is named by its shown name, not the kind's internal word.
            wait_for("the detected provider", lambda: "Detected account provider: IMAP" in dialog.text
                     or self.fail_on_alert(driver, "discovery"))
            self.assertNotIn("Imap", dialog.text)
            # The servers came from the name server alone and lie outside the address's domain: the dialog
            # names them and asks before the password goes there.
            wait_for("the question about servers elsewhere",
                     lambda: "These servers are not at example.test." in dialog.text)
            self.assertIn("localhost", dialog.text)
            self.shot(driver, "servers-found")
            found.send_keys(ALICE_PASSWORD)
            self.assertFalse(self.find(driver, "button", "Connect account", scope=dialog).is_enabled())
            self.click(driver, "checkbox", "Use these servers", scope=dialog)
            self.click(driver, "button", "Connect account", scope=dialog)
            wait_for("the account to be added", lambda: not self.find_all(driver, "dialog", "Add account")
                     or self.fail_on_alert(driver, "account setup"))
            self.shot(driver, "account-added")
            # An IMAP account, signed in with the servers the name server published.
            accounts = self.command(driver, "accounts.list")
            self.assertTrue(accounts.get("ok"), accounts)
            alice = [a for a in accounts["result"] if a.get("email") == ALICE]
            self.assertTrue(alice, accounts)
            self.assertEqual(alice[0]["kind"], "Imap")
            # The account syncs: its folders appear in the main window.
            self.load(driver, APP)
            for folder in [INBOX] + SERVER_FOLDERS[:1]:
                self.folder_item(driver, folder)
            self.shot(driver, "synced")
        finally:
            self.quit(driver)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", "DiscoveryFlow.test_address_and_password_are_enough",
                        "DiscoveryFlow.test_automation_stays_in_a_private_network"])
