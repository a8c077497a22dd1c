"""What a new user met in the editor and the reading pane, checked with the real program against the test
Dovecot and Postfix.

After adding alice's account:
- the reading pane dates a message that took a day to arrive by its Date header, as the store holds it;
- a forwarded photo that bob's mailer sent as an attachment with a Content-ID is listed by its name in the
  editor once the draft is saved, and reaches bob as an attachment named "photo.png";
- Tab from the Subject goes on to the body: the text typed next is in the draft on the server, whose
  priority stays normal;
- at the editor's own size (800 x 720) "Saved in Drafts" is in view after Ctrl+S;
- a draft double-clicked twice in Drafts opens one editor window;
- in an editor on a draft that was sent meanwhile (from another editor), Send keeps what was written as a
  new draft on the server and sends nothing, Send again sends it; Discard of such a draft closes the
  editor without an error;
- Send of a message to bob and to an address with a doubled at sign is refused, naming that address: bob
  gets nothing, nothing is filed in Sent or recorded for sending, and the draft on the server keeps both;
- the body's formatting tools (strikethrough, subscript, a link, centred text, a table) reach bob as that
  markup in the message's HTML.
Screenshots of each step are kept in the output directory.

As in the new user's flow, WebDriver drives only the main window's view, so the editor's page is loaded into
it; the editor windows that the main window opens are counted among the X windows.

Usage: editor_faults_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import email.message
import email.utils
import os
import re
import smtplib
import sys
import time
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

import new_user_flow
import user_faults_flow
from e2e_support import StopWaiting, store_rows, x_window_titles
from new_user_flow import ALICE, ALICE_PASSWORD, APP, BOB, BOB_PASSWORD, INBOX, KEEP_WINDOW_OPEN, PORTS, imap_login, tls_context, wait_for
from user_faults_flow import imap_message, plain_text

# An address typed with its at sign doubled.
DOUBLED = "dave@@example.test"

# A 1x1 PNG.
PHOTO = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c63f8cfc0f01f0005000201a5f0b6bf0000000049454e44ae426082")

# Selects the text arguments[0] in the editor's body (the caret before it when arguments[1]).
SELECT_IN_BODY = """
const body = document.querySelector('.message-editor');
const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
for (let n = walker.nextNode(); n; n = walker.nextNode()) {
  const at = n.data.indexOf(arguments[0]);
  if (at < 0) continue;
  body.focus();
  const range = document.createRange();
  range.setStart(n, at);
  range.setEnd(n, arguments[1] ? at : at + arguments[0].length);
  const selection = getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
  document.dispatchEvent(new Event('selectionchange'));
  return true;
}
return false;
"""

SHOWN_DATE = """
const dt = [...document.querySelectorAll('.reading-view .reading-headers dt')].find((d) => d.textContent === 'Date');
return dt ? dt.nextElementSibling.textContent : null;
"""

# The date and time as the page writes them for an instant (the short date and the hour and minute).
PAGE_DATE = """
const d = new Date(arguments[0]);
const date = new Intl.DateTimeFormat(undefined, {dateStyle: 'short'}).format(d);
const time = new Intl.DateTimeFormat(undefined, {hour: '2-digit', minute: '2-digit'}).format(d);
return date + ' ' + time;
"""

# Whether an element is wholly inside the window and is what the window shows at its middle.
IN_VIEW = """
const el = arguments[0];
const r = el.getBoundingClientRect();
const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
return {top: r.top, bottom: r.bottom, height: window.innerHeight, shown: r.top >= 0 && r.bottom <= window.innerHeight && !!hit && (hit === el || el.contains(hit))};
"""


def raw_header(user, password, folder, token, name):
    """The header `name` as the server holds it, of the newest message in `folder` whose subject has `token`
    (empty when there is none): read as bytes, not through a parser that may mend a malformed address."""
    imap = imap_login(user, password)
    try:
        status, _ = imap.select(f'"{folder}"', readonly=True)
        if status != "OK":
            return ""
        status, data = imap.search(None, "SUBJECT", f'"{token}"')
        numbers = data[0].split() if status == "OK" and data and data[0] else []
        if not numbers:
            return ""
        status, parts = imap.fetch(numbers[-1], f"(BODY.PEEK[HEADER.FIELDS ({name})])")
        return parts[0][1].decode(errors="replace") if status == "OK" else ""
    finally:
        imap.logout()


class EditorFaultsFlow(user_faults_flow.UserFaultsFlow):
    test_dialogs_replies_editor_close_and_removal = None

    @classmethod
    def prepare_server(cls):
        super().prepare_server()
        cls.late = f"Late letter {cls.token}"
        # Written three days ago, delivered now.
        cls.late_date = time.time() - 3 * 86400 - 3 * 3600
        cls.send_raw_from_bob(cls.late, "Dated days ago.\n", date=cls.late_date)
        cls.photo_subject = f"Photo of the site {cls.token}"
        cls.send_raw_from_bob(cls.photo_subject, "The photo is attached.\n", photo=True)
        wait_for("bob's photo in alice's Inbox", lambda: imap_message(ALICE, ALICE_PASSWORD, "INBOX", cls.photo_subject), timeout=60)

    @staticmethod
    def send_raw_from_bob(subject, text, date=None, photo=False):
        message = email.message.EmailMessage()
        message["From"] = f"Bob <{BOB}>"
        message["To"] = f"Alice <{ALICE}>"
        message["Subject"] = subject
        message["Date"] = email.utils.formatdate(date if date is not None else time.time(), localtime=False)
        message["Message-ID"] = email.utils.make_msgid(domain="example.test")
        message.set_content(text)
        if photo:
            # As many mailers send a file: an attachment with a name, and a Content-ID all the same.
            message.add_attachment(PHOTO, maintype="image", subtype="png", filename="photo.png", cid="<photo.1@example.test>")
        with smtplib.SMTP("localhost", int(PORTS["SUBMISSION_PORT"]), timeout=30) as smtp:
            smtp.starttls(context=tls_context())
            smtp.login(BOB, BOB_PASSWORD)
            smtp.send_message(message)

    def save_now(self, driver, step):
        self.note_alerts(driver)
        self.find(driver, "textbox", "Subject").send_keys(Keys.CONTROL, "s")
        return wait_for(f"the draft saved ({step})", lambda: self.status_line(driver) == "Saved in Drafts" or self.fail_on_alert(driver, step))

    def status_line(self, driver):
        return driver.execute_script("const s = document.querySelector('.editor-window > .status-line'); return s ? s.textContent : null;")

    def editor_windows(self):
        return len(re.findall(r'"New message, Quillpost"', x_window_titles()))

    def draft_id(self, subject):
        """The id of the saved draft whose subject is `subject`, as the store holds it."""
        return str(wait_for(f'the draft "{subject}" in the store', lambda: (store_rows(
            self.home, "SELECT id FROM messages WHERE subject=? AND draft=1 ORDER BY id DESC", (subject,)) or [[None]])[0][0]))

    def select_in_body(self, driver, text, caret=False):
        self.assertTrue(driver.execute_script(SELECT_IN_BODY, text, caret), text)

    def formatted_message_reaches_bob(self, driver):
        subject = f"Formatted {self.token}"
        self.compose(driver, "New")
        self.type_into(driver, "To", BOB)
        self.type_into(driver, "Subject", subject)
        self.find(driver, "textbox", "Write your message").click()
        ActionChains(driver).send_keys("strike water H2O link centre").perform()
        for text, tool in (("strike", "Strikethrough"), ("2", "Subscript"), ("centre", "Align centre")):
            self.select_in_body(driver, text)
            self.click(driver, "button", tool)
        self.select_in_body(driver, "link")
        self.click(driver, "button", "Insert a link")
        self.type_into(driver, "Link address", "https://example.org/quillpost")
        self.click(driver, "button", "Apply link")
        self.select_in_body(driver, "centre", caret=True)
        self.click(driver, "button", "Insert table")
        self.find(driver, "toolbar", "Table editing")
        ActionChains(driver).send_keys(f"cell {self.token}").perform()
        self.shot(driver, "formatting-tools")
        self.send(driver, "formatted")
        received = wait_for("the formatted message in bob's Inbox", lambda: imap_message(BOB, BOB_PASSWORD, "INBOX", subject))[1]
        html = received.get_body(preferencelist=("html",)).get_content()
        for pattern in (r"<s>strike</s>", r"H<sub>2</sub>O", r'<a href="https://example\.org/quillpost"[^>]*>link</a>',
                        r'<(p|div) style="text-align: center;?">', r"<table[^>]*>.*<td[^>]*>cell " + re.escape(self.token)):
            self.assertRegex(html, re.compile(pattern, re.S))
        self.assertIn("strike water H2O link centre", re.sub(r"\s+", " ", plain_text(received)))

    def test_editor_and_reading_pane(self):
        self.noted = []
        driver = self.start()
        try:
            self.add_alice(driver)

            # 1. The reading pane's Date is the Date header's, not the arrival's.
            self.load(driver, APP)
            self.open_folder(driver, INBOX)
            row = self.message_row(driver, self.late)
            late_id = row.get_attribute("id").removeprefix("message-row-")
            row.click()
            self.wait_for_message(driver, "the late letter", subject=self.late)
            stored = self.call(driver, "messages.get", {"id": late_id})["headers"]
            self.assertEqual(stored["sent_at"], time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(self.late_date))))
            shown = driver.execute_script(SHOWN_DATE)
            self.shot(driver, "late-letter-dated")
            self.assertEqual(shown, driver.execute_script(PAGE_DATE, stored["sent_at"]), stored)
            self.assertNotEqual(shown, driver.execute_script(PAGE_DATE, stored["received_at"]), stored)

            # 2. Forward the photo: listed by its name once saved, and bob gets "photo.png" as an attachment.
            row = self.message_row(driver, self.photo_subject)
            photo_id = row.get_attribute("id").removeprefix("message-row-")
            row.click()
            self.wait_for_message(driver, "the photo", subject=self.photo_subject)
            self.compose(driver, "Forward", photo_id)
            self.type_into(driver, "To", BOB)
            self.save_now(driver, "forward")
            listed = lambda: driver.execute_script(  # noqa: E731
                "return [...document.querySelectorAll('ul.draft-attachments > li')].map((li) => li.textContent)")
            wait_for("the photo listed by its name", lambda: len(listed()) == 1 and listed()[0].startswith("photo.png ·"))
            self.shot(driver, "forward-saved")
            self.send(driver, "forward")
            forwarded = wait_for("the forward in bob's Inbox", lambda: imap_message(BOB, BOB_PASSWORD, "INBOX", f"Fwd: {self.photo_subject}"))[1]
            parts = [p for p in forwarded.iter_attachments()]
            self.assertEqual([(p.get_content_disposition(), p.get_filename(), p.get_content_type()) for p in parts],
                             [("attachment", "photo.png", "image/png")])
            self.assertEqual(parts[0].get_content(), PHOTO)

            # 3. Tab from the Subject goes on to the body; the priority stays normal. 4. At the editor's own
            # size the status line is in view after Ctrl+S.
            driver.set_window_size(800, 720)
            tab_subject = f"Tabbed {self.token}"
            self.compose(driver, "New")
            self.type_into(driver, "To", BOB)
            subject = self.find(driver, "textbox", "Subject")
            subject.click()
            subject.send_keys(tab_subject)
            ActionChains(driver).send_keys(Keys.TAB).perform()
            ActionChains(driver).send_keys(f"Hello after the tab {self.token}").perform()
            self.assertEqual(self.find(driver, "combobox", "Priority").get_attribute("value"), "Normal")
            self.save_now(driver, "tab")
            status = driver.execute_script("return document.querySelector('.editor-window > .status-line')")
            view = driver.execute_script(IN_VIEW, status)
            self.shot(driver, "saved-at-editor-size")
            self.assertTrue(view["shown"], f"the status line out of view: {view}")
            saved = wait_for("the tabbed draft on the server", lambda: imap_message(ALICE, ALICE_PASSWORD, "Drafts", tab_subject))[1]
            self.assertTrue(plain_text(saved).startswith(f"Hello after the tab {self.token}"), plain_text(saved))
            self.assertEqual(saved["X-Priority"], "3")
            driver.set_window_size(1440, 900)

            # 5. The draft double-clicked twice in Drafts: one editor window.
            self.load(driver, APP)
            self.open_folder(driver, "Drafts")
            before = self.editor_windows()
            for n in (1, 2):
                ActionChains(driver).double_click(self.message_row(driver, tab_subject)).perform()
                wait_for(f"the editor of the draft (opening {n})", lambda: self.editor_windows() == before + 1
                         or self.fail_on_alert(driver, "open the draft"))
                time.sleep(3)
                self.assertEqual(self.editor_windows(), before + 1, "a second editor on one draft")
            self.shot(driver, "draft-opened-twice")

            # 6. An editor on a draft sent meanwhile from another editor: Send keeps the text as a new draft.
            tabbed_id = self.draft_id(tab_subject)
            self.compose(driver, "New", tabbed_id)
            wait_for("the draft in the editor", lambda: self.find(driver, "textbox", "Subject").get_attribute("value") == tab_subject)
            self.type_into(driver, "Subject", f"{tab_subject} again")
            self.call(driver, "compose.send", {"draftId": tabbed_id, "options": {"send_at": None}})
            wait_for("the first send in bob's Inbox", lambda: imap_message(BOB, BOB_PASSWORD, "INBOX", tab_subject))
            self.note_alerts(driver)
            self.click(driver, "button", "Send (Cmd/Ctrl Enter)")
            wait_for("the editor's word on the new draft", lambda: (self.status_line(driver) or "").startswith(
                "This message was already sent or removed.") or self.fail_on_alert(driver, "send again"))
            self.assertEqual(driver.execute_script("return window.__closeRequests"), 0)
            self.shot(driver, "sent-elsewhere-kept")
            kept = wait_for("the new draft on the server", lambda: imap_message(ALICE, ALICE_PASSWORD, "Drafts", f"{tab_subject} again"))[1]
            self.assertTrue(plain_text(kept).startswith(f"Hello after the tab {self.token}"), plain_text(kept))
            self.send(driver, "the new draft")
            wait_for("the new draft in bob's Inbox", lambda: imap_message(BOB, BOB_PASSWORD, "INBOX", f"{tab_subject} again"))

            # 7. Discard of a draft sent meanwhile: the editor closes, no error.
            gone_subject = f"Sent meanwhile {self.token}"
            self.compose(driver, "New")
            self.type_into(driver, "To", BOB)
            self.type_into(driver, "Subject", gone_subject)
            self.save_now(driver, "the draft to discard")
            gone_id = self.draft_id(gone_subject)
            self.type_into(driver, "Subject", f"{gone_subject}, edited")
            self.call(driver, "compose.send", {"draftId": gone_id, "options": {"send_at": None}})
            self.note_alerts(driver)
            self.click(driver, "button", "Discard")
            question = self.find(driver, "alertdialog", "Discard draft?")
            self.click(driver, "button", "Discard draft", scope=question)
            wait_for("the editor to close", lambda: driver.execute_script("return window.__closeRequests") > 0
                     or self.fail_on_alert(driver, "discard"))
            wait_for("the message sent before in bob's Inbox", lambda: imap_message(BOB, BOB_PASSWORD, "INBOX", gone_subject))

            # 8. A recipient with a doubled at sign beside a good one: Send is refused naming that address,
            # nothing is delivered or recorded for sending, and the draft on the server keeps both addresses.
            self.compose(driver, "New")
            doubled_subject = f"Doubled at sign {self.token}"
            self.type_into(driver, "To", f"{BOB}, {DOUBLED}")
            self.type_into(driver, "Subject", doubled_subject)
            self.save_now(driver, "the draft with a doubled at sign")
            on_server = lambda: raw_header(ALICE, ALICE_PASSWORD, "Drafts", doubled_subject, "To")  # noqa: E731
            wait_for("the draft with both addresses on the server", lambda: BOB in on_server() and DOUBLED in on_server())
            sends = lambda: store_rows(self.home, """SELECT count(*) FROM local_ops WHERE kind='"Send"'""")[0][0]  # noqa: E731
            sends_before = sends()
            self.note_alerts(driver)
            self.click(driver, "button", "Send (Cmd/Ctrl Enter)")

            def refusal():
                if driver.execute_script("return window.__closeRequests") > 0:
                    raise StopWaiting("the editor closed as if the message had been sent")
                return [text for text in self.alerts(driver) if text not in self.noted]
            shown = wait_for("the refusal of the doubled at sign", refusal)
            self.shot(driver, "doubled-at-sign-refused")
            self.assertTrue(
                any("Enter a valid ASCII mailbox address; international domains need their ASCII form" in text for text in shown),
                shown,
            )
            self.assertEqual(sends(), sends_before)
            # The account's next pass sends nothing either.
            self.call(driver, "sync.now", {"accountId": None})
            time.sleep(10)
            self.assertIsNone(imap_message(BOB, BOB_PASSWORD, "INBOX", doubled_subject))
            self.assertIsNone(imap_message(ALICE, ALICE_PASSWORD, "Sent", doubled_subject))
            self.assertIn(BOB, on_server())
            self.assertIn(DOUBLED, on_server())

            # 9. The formatting tools' markup is what bob receives.
            self.formatted_message_reaches_bob(driver)
        except Exception:
            try:
                with open(os.path.join(self.OUT, "failure-page.txt"), "w") as f:
                    f.write(driver.current_url + "\n")
                    f.write("alerts: " + repr(self.alerts(driver)) + "\n")
                    f.write(driver.execute_script("return document.body.innerText"))
                self.shot(driver, "failure")
            except Exception as error:
                print(f"the page could not be recorded at the failure: {error!r}", file=sys.stderr)
            raise
        finally:
            self.quit(driver)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
