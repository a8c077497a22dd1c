"""Mail that only the server holds, and wide newsletters, checked with the real program against the test
Dovecot.

alice keeps only her last 30 days of mail on this computer. Then:
- a message of four months ago, on the server only, is not found by the search of the folder, and the list
  offers no search on the server: the search reads what this computer holds;
- a newsletter laid out in fixed tables 900 to 1200 pixels wide is readable in the reading pane and in
  its message window at their default sizes: the body either fits or scrolls sideways inside its frame,
  the frame itself lies within the pane, and the right-most text can be scrolled into view.
Screenshots of each step are kept in the output directory.

Usage: offline_search_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import email.message
import email.utils
import imaplib
import sys
import time
import unittest

from selenium.webdriver.common.keys import Keys

import new_user_flow
import user_faults_flow
from new_user_flow import ALICE, ALICE_PASSWORD, APP, INBOX, imap_login, wait_for

# The message window's size when it opens (the main window's is the flow's own).
MESSAGE_WINDOW = (840, 720)

# In the body's frame: how wide its document is against the frame, whether the page lets it scroll sideways,
# and where the right-most marker text lies once scrolled into view.
MEASURE_BODY = """
const marker = arguments[0];
const root = document.scrollingElement || document.documentElement;
const style = getComputedStyle(document.documentElement);
const bodyStyle = getComputedStyle(document.body);
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
let node = null;
while (walker.nextNode()) { if (walker.currentNode.nodeValue.includes(marker)) { node = walker.currentNode; break; } }
if (!node) return {found: false};
const range = document.createRange();
range.selectNodeContents(node);
const before = range.getBoundingClientRect();
node.parentElement.scrollIntoView({block: 'nearest', inline: 'end'});
const after = range.getBoundingClientRect();
return {
  found: true,
  scrollWidth: root.scrollWidth,
  clientWidth: root.clientWidth,
  overflowX: [style.overflowX, bodyStyle.overflowX],
  rightBefore: before.right,
  left: after.left,
  right: after.right,
  scrolledX: window.scrollX,
};
"""

# In the page: the body frame against the region that holds it.
FRAME_IN_PANE = """
const frame = arguments[0];
const holder = frame.closest(arguments[1]) || document.body;
const f = frame.getBoundingClientRect(), h = holder.getBoundingClientRect();
return {frameLeft: f.left, frameRight: f.right, holderLeft: h.left, holderRight: h.right, viewport: window.innerWidth};
"""


def newsletter_html(token):
    """A newsletter of fixed-width tables (900, 1100 and 1200 pixels) as mailing tools write them; the
    right-most cell of the widest one ends with a marker."""
    rows = []
    for width in (900, 1100, 1200):
        cells = "".join(f'<td width="{width // 4}" style="width:{width // 4}px;padding:8px">Column {n} of the {width} pixel table</td>'
                        for n in range(1, 4))
        last = f"Right edge {width}" + (f" END-{token}" if width == 1200 else "")
        rows.append(f'<table width="{width}" style="width:{width}px;border-collapse:collapse" cellpadding="0" cellspacing="0">'
                    f'<tr>{cells}<td width="{width // 4}" style="width:{width // 4}px;padding:8px;text-align:right">{last}</td></tr>'
                    "</table>")
    return ("<html><body style=\"margin:0\"><center>"
            f"<h1>Wide news {token}</h1>" + "".join(rows) + "</center></body></html>")


class OfflineSearchFlow(user_faults_flow.UserFaultsFlow):
    # The flows this one builds on run as their own tests.
    test_dialogs_replies_editor_close_and_removal = None

    @classmethod
    def prepare_server(cls):
        super().prepare_server()
        cls.old_subject = f"Harbour survey {cls.token}"
        cls.old_word = f"quayside{cls.token}"
        cls.news_subject = f"Wide news {cls.token}"
        imap = imap_login(ALICE, ALICE_PASSWORD)
        try:
            # Four months old: outside the 30 days kept on this computer. Its word is in the text only.
            old = email.message.EmailMessage()
            old["From"] = "Harbour Office <office@example.test>"
            old["To"] = ALICE
            old["Subject"] = cls.old_subject
            old["Date"] = email.utils.formatdate(time.time() - 120 * 86400)
            old["Message-ID"] = email.utils.make_msgid(domain="example.test")
            old.set_content(f"The survey of the {cls.old_word} moorings is attached in words only.\n")
            imap.append("INBOX", "(\\Seen)", imaplib.Time2Internaldate(time.time() - 120 * 86400), old.as_bytes())

            news = email.message.EmailMessage()
            news["From"] = "Newsletter <news@example.test>"
            news["To"] = ALICE
            news["Subject"] = cls.news_subject
            news["Date"] = email.utils.formatdate(time.time() - 3600)
            news["Message-ID"] = email.utils.make_msgid(domain="example.test")
            news.set_content("This newsletter is best read as HTML.\n")
            news.add_alternative(newsletter_html(cls.token), subtype="html")
            imap.append("INBOX", "", imaplib.Time2Internaldate(time.time() - 3600), news.as_bytes())
        finally:
            imap.logout()

    def open_row(self, driver, subject, step):
        self.note_alerts(driver)
        self.message_row(driver, subject).click()
        self.wait_for_message(driver, step, subject)

    def body_frame(self, driver, holder):
        def frame():
            frames = driver.find_elements("css selector", f"{holder} iframe.message-body")
            return frames[0] if frames else None
        return wait_for(f"the formatted body in {holder}", frame)

    def check_wide_body(self, driver, holder, name):
        """The newsletter's body in `holder`: the frame lies within it, and inside the frame the document fits
        or scrolls sideways so that the right-most text comes fully into view."""
        frame = self.body_frame(driver, holder)
        placed = driver.execute_script(FRAME_IN_PANE, frame, holder)
        self.assertGreaterEqual(placed["frameLeft"], placed["holderLeft"] - 1, (name, placed))
        self.assertLessEqual(placed["frameRight"], placed["holderRight"] + 1, (name, placed))
        self.assertLessEqual(placed["frameRight"], placed["viewport"] + 1, (name, placed))
        self.shot(driver, f"{name}-left")
        driver.switch_to.frame(frame)
        try:
            measured = wait_for(f"the marker in the body ({name})",
                                lambda: (lambda m: m if m.get("found") else None)(
                                    driver.execute_script(MEASURE_BODY, f"END-{self.token}")))
        finally:
            driver.switch_to.default_content()
        print(f"{name}: {measured}", file=sys.stderr)
        if measured["scrollWidth"] > measured["clientWidth"]:
            # Wider than the frame: sideways scrolling must be possible and must reach the right edge.
            self.assertNotIn("hidden", measured["overflowX"], (name, measured))
            self.assertNotIn("clip", measured["overflowX"], (name, measured))
        self.assertGreaterEqual(measured["left"], -1, (name, measured))
        self.assertLessEqual(measured["right"], measured["clientWidth"] + 1, (name, measured))
        self.shot(driver, f"{name}-right")
        return measured

    def test_server_only_mail_is_not_found_and_wide_newsletters_read(self):
        self.noted = []
        driver = self.start()
        try:
            self.add_alice(driver, offline="Last 30 days")
            self.load(driver, APP)
            self.open_folder(driver, INBOX)
            self.message_row(driver, self.news_subject)
            self.message_row(driver, self.subject)

            # 1. The folder's own search does not know the old message: it is not on this computer.
            search = self.find(driver, "searchbox", "Search this folder")
            search.send_keys(self.old_word)
            self.find(driver, "status", "No messages found", exact=False)
            self.shot(driver, "local-search")

            # 2. Nothing offers to ask the server instead.
            self.assertFalse([b for b in driver.find_elements("css selector", "button") if "server" in b.text.lower()])

            # 3. The search cleared; the newsletter in the reading pane.
            search.send_keys(Keys.CONTROL, "a")
            search.send_keys(Keys.DELETE)
            self.open_row(driver, self.news_subject, "opening the newsletter")
            self.check_wide_body(driver, ".reading-pane", "newsletter-reading-pane")

            # 4. The same newsletter in its message window, at that window's size.
            message_id = self.message_row(driver, self.news_subject).get_attribute("id").removeprefix("message-row-")
            driver.set_window_size(*MESSAGE_WINDOW)
            self.load(driver, APP + f"?view=message&id={message_id}&theme=system")
            self.find(driver, "article", self.news_subject, exact=False)
            self.check_wide_body(driver, "body", "newsletter-message-window")
        finally:
            self.quit(driver)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
