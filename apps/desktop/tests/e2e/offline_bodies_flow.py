"""Offline mail after a first sync, with the real program against the test Dovecot.

alice's Inbox holds 60 messages whose bodies share a word that no header carries. alice adds her account in
the accounts window, where a new account downloads a message's body when it is opened, and switches that off
in the account's properties: then every body is stored (the rows say so) and local search (the store's own
index) finds every message by the word of its body, without a message being opened. A screenshot of each step
is kept.

Usage: offline_bodies_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import email.message
import email.utils
import shutil
import sys
import time
import unittest

import new_user_flow as flow
from new_user_flow import ALICE, ALICE_PASSWORD, APP, BOB, INBOX, imap_login, wait_for

COUNT = 60


class OfflineBodiesFlow(flow.NewUserFlow):
    # The new user's own flow is not run again here.
    test_new_user_adds_account_reads_flags_moves_replies_and_sends = None

    @classmethod
    def setUpClass(cls):
        cls.start_run("quillpost-offline-", "offline-bodies-flow.log")
        cls.word = f"meadowlark{cls.token}"
        cls.prepare_server()

    @classmethod
    def prepare_server(cls):
        imap = imap_login(ALICE, ALICE_PASSWORD)
        try:
            for i in range(COUNT):
                message = email.message.EmailMessage()
                message["From"] = f"Bob <{BOB}>"
                message["To"] = f"Alice <{ALICE}>"
                message["Subject"] = f"Field notes {i} {cls.token}"
                message["Date"] = email.utils.formatdate(time.time() - i * 3600, localtime=False)
                message["Message-ID"] = email.utils.make_msgid(domain="example.test")
                message.set_content(f"Hello Alice,\n\ntoday's bird was a {cls.word}, number {i}.\n\nBob\n")
                status, _ = imap.append("INBOX", None, None, message.as_bytes())
                assert status == "OK", status
        finally:
            imap.logout()

    def test_first_sync_stores_every_body_and_search_finds_them(self):
        self.noted = []
        driver = self.start()
        try:
            with self.failure_dump(driver):
                self.find(driver, "tree", "Folders")
                self.add_alice_by_hand(driver)
                accounts = self.command(driver, "accounts.list")
                self.assertTrue(accounts.get("ok"), accounts)
                account = next(a["id"] for a in accounts["result"] if a.get("email") == ALICE)

                def download_on_open():
                    policy = self.command(driver, "mail.download_policy", {"account": account})
                    self.assertTrue(policy.get("ok"), policy)
                    return policy["result"]["download_on_open"]
                self.assertIs(download_on_open(), True, "a new account downloads a body when it is opened")
                # alice keeps her mail for reading offline: bodies downloaded ahead.
                listed = self.find(driver, "listbox", "Your accounts")
                wait_for("alice in the account list", lambda: [
                    o for o in self.find_all(driver, "option", "", exact=False, scope=listed) if "Alice" in o.text])[0].click()
                properties = self.find(driver, "region", "Account properties")
                on_open = properties.find_element(
                    "xpath", ".//label[contains(., 'Download messages only when opened')]//input[@type='checkbox']")
                self.assertTrue(on_open.is_selected(), "the properties show the policy of a new account")
                on_open.click()
                self.click(driver, "button", "Save changes", scope=properties)
                wait_for("the stored download policy", lambda: download_on_open() is False)
                self.shot(driver, "downloads-ahead")
                self.load(driver, APP)
                self.folder_item(driver, INBOX)
                self.shot(driver, "account-added")

                seen = {}

                def all_stored():
                    # The local index alone (the listing with a search text asks no server).
                    query = {"filters": None, "profile_id": None, "folder_id": None, "virtual": None,
                             "search": self.word, "sort": None, "group_by": None, "conversation": False,
                             "offset": 0, "limit": 200}
                    answer = self.command(driver, "messages.list", {"query": query})
                    self.assertTrue(answer.get("ok"), answer)
                    rows = answer["result"]["rows"]
                    seen["found"] = len(rows)
                    seen["stored"] = sum(1 for r in rows if r["body_cached"])
                    return len(rows) == COUNT and seen["stored"] == COUNT
                try:
                    wait_for("every body stored and found by its word", all_stored, interval=1.0)
                finally:
                    print(f"found by body word: {seen.get('found')}, stored: {seen.get('stored')}", file=sys.stderr)
                self.shot(driver, "bodies-stored")
        finally:
            self.quit(driver)
            shutil.rmtree(self.home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
