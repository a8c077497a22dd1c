"""Attachments, links and remote pictures of received mail, with the real program against the test
Dovecot and Postfix.

bob sends alice a plain-text message with a link and an attachment, and an HTML message with a link and
a remote picture. In the program alice opens the attachment (the recording xdg-open stand-in gets the
previewed file), saves it into a folder through the folder chooser its Save button opens (titled with the
file's name, answered by X key events), clicks the link of the plain-text message (the stand-in records
it), and downloads the pictures of the HTML message from a picture
server on loopback (which the program reaches only because a test build lets the harness point remote
pictures at loopback). The HTML message's links are covered by the page's own, named by their text, and one
activated reaches the recording stand-in. A hostile message (the vectors of hostile_mail/: script
and remote-content vectors aimed at a loopback recorder, attachment names with reordering marks, control
characters and 600 characters) is opened in the reading pane and in a message window: no script runs, the shell
refuses no call from a frame (none comes), the recorder receives nothing, and the names show what they are. No
step may answer "not available". A screenshot of each step is kept.

Usage: media_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import email.message
import email.utils
import http.server
import json
import os
import re
import shutil
import smtplib
import ssl
import struct
import subprocess
import sys
import threading
import time
import unittest
import zlib

from selenium.webdriver.common.keys import Keys

import new_user_flow as flow
from e2e_support import save_screen
from user_faults_flow import send_close_request
from new_user_flow import ALICE, ALICE_PASSWORD, APP, BOB, BOB_PASSWORD, INBOX, PORTS, SERVERS, imap_subjects, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
SPOOFED_NAME = "invoice\u202egpj.sh"
MESSAGE_WINDOW = "Message, Quillpost"


CORPUS = os.path.join(HERE, "hostile_mail")


def corpus_lines(name):
    """The vectors of one corpus file: one a line, without comments and empty lines."""
    with open(os.path.join(CORPUS, name), encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f if line.strip() and not line.startswith("#")]


def hostile_html(recorder):
    """The corpus's script and remote-content vectors aimed at `recorder`. A script that ran would call the
    command bridge (an event the page records) and the recorder; anything that loads would reach the
    recorder."""
    ran = ("window.webkit&&window.webkit.messageHandlers.quillpost.postMessage({cmd:'shell.emit_to',"
           "args:{label:'main',event:'hostile:ran',payload:1}});"
           f"fetch('{recorder}/script')")
    vectors = corpus_lines("script-vectors.txt") + corpus_lines("remote-vectors.txt")
    body = "\n".join(v.replace("@RAN@", ran).replace("@RECORDER@", recorder) for v in vectors)
    return f"<p>Hostile corpus</p>\n{body}\n"


def hostile_names():
    """Attachment names of the corpus, each with the form the interface must show."""
    with open(os.path.join(CORPUS, "attachment-names.json"), encoding="utf-8") as f:
        return json.load(f)


FAKE_BIN = os.path.abspath(os.path.join(HERE, "../../../../tests/support/fake_https/bin"))


def png(width, height):
    """A small greyscale PNG."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + bytes([(x * 7 + y * 3) % 256 for x in range(width)]) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class PictureServer:
    """HTTPS on loopback with the test servers' certificate for "localhost"; answers one picture."""

    def __init__(self, path, body):
        requests = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append((self.path, self.headers.get("Accept", "")))
                if self.path != path:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        certs = os.path.join(SERVERS, "certs")
        context.load_cert_chain(os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


class MediaFlow(flow.NewUserFlow):
    # The new user's own flow is not run again here.
    test_new_user_adds_account_reads_flags_moves_replies_and_sends = None

    @classmethod
    def setUpClass(cls):
        cls.start_run("quillpost-media-", "media-flow.log")
        cls.subject = f"Notes {cls.token}"
        cls.html_subject = f"Pictures {cls.token}"
        cls.plain_link = f"https://example.org/plain-{cls.token}"
        cls.html_link = f"https://example.org/html-{cls.token}"
        # A link with a user name and password, which the program refuses to open.
        cls.refused_link = f"https://bob:secret@example.org/refused-{cls.token}"
        cls.attachment = f"notes-{cls.token}.txt"
        cls.picture_path = f"/pic-{cls.token}.png"
        cls.pictures = PictureServer(cls.picture_path, png(40, 30))
        # Records every request of the hostile message: it must receive none.
        cls.recorder = PictureServer("/never", b"")
        cls.hostile_subject = f"Hostile {cls.token}"
        cls.opened_log = os.path.join(cls.home, "xdg-open.log")
        cls.env.update(PATH=FAKE_BIN + ":" + os.environ.get("PATH", ""), QP_XDG_OPEN_LOG=cls.opened_log,
                       QUILLPOST_TEST_PICTURE_PORT=str(cls.pictures.port))
        cls.prepare_server()

    @classmethod
    def tearDownClass(cls):
        cls.pictures.close()
        cls.recorder.close()
        super().tearDownClass()

    @classmethod
    def prepare_server(cls):
        plain = email.message.EmailMessage()
        plain.set_content(f"Hello Alice,\n\nthe agenda is at {cls.plain_link} and the notes are attached.\n\n"
                          f"The old portal: {cls.refused_link}\n\nBob\n")
        plain.add_attachment(f"Notes of {cls.token}\n".encode(), maintype="text", subtype="plain", filename=cls.attachment)
        # A name whose right-to-left override makes a script read as a picture ("invoice…hs.jpg").
        plain.add_attachment(b"#!/bin/sh\necho hi\n", maintype="application", subtype="octet-stream",
                             filename=SPOOFED_NAME)
        cls.send(plain, cls.subject)
        html = email.message.EmailMessage()
        html.set_content("See the picture.")
        html.add_alternative(
            f'<html><body><p><a href="{cls.html_link}">Directions to our new office, this way</a></p>'
            f'<p><a href="{cls.refused_link}">Sign in to the office portal</a></p>'
            f'<p>Our new office: <img src="https://localhost{cls.picture_path}" alt="office"></p></body></html>',
            subtype="html")
        cls.send(html, cls.html_subject)
        hostile = email.message.EmailMessage()
        hostile.set_content("Hostile corpus")
        hostile.add_alternative(hostile_html(f"https://localhost:{cls.recorder.port}"), subtype="html")
        for entry in hostile_names():
            hostile.add_attachment(b"x", maintype="application", subtype="octet-stream", filename=entry["name"])
        cls.send(hostile, cls.hostile_subject)
        for subject in (cls.subject, cls.html_subject, cls.hostile_subject):
            wait_for(f"{subject} in alice's Inbox", lambda s=subject: imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", s), timeout=60)

    @staticmethod
    def address(message, subject):
        """Bob's message to Alice."""
        message["From"] = f"Bob <{BOB}>"
        message["To"] = f"Alice <{ALICE}>"
        message["Subject"] = subject
        message["Date"] = email.utils.formatdate(time.time(), localtime=False)
        message["Message-ID"] = email.utils.make_msgid(domain="example.test")

    @classmethod
    def send(cls, message, subject):
        cls.address(message, subject)
        with smtplib.SMTP("localhost", int(PORTS["SUBMISSION_PORT"]), timeout=30) as smtp:
            smtp.starttls(context=flow.tls_context())
            smtp.login(BOB, BOB_PASSWORD)
            smtp.send_message(message)

    def opened(self):
        try:
            with open(self.opened_log) as f:
                return [line.rstrip("\n") for line in f]
        except OSError:
            return []

    def save_through_chooser(self, driver, button, title, folder):
        """Clicks the Save button and answers the folder chooser it opens: checks the chooser's window title,
        keeps a screenshot of the whole screen, and chooses `folder` typed into its location field."""
        def visible(name=""):
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True, text=True)
            return set(found.stdout.split())

        def names(windows):
            return [subprocess.run(["xdotool", "getwindowname", w], capture_output=True, text=True).stdout.strip()
                    for w in windows]
        before = visible()
        # The chooser runs inside the page's command: the click is handed to the page so the driver returns.
        driver.execute_script("const b = arguments[0]; setTimeout(() => b.click(), 0);", button)
        wait_for("a new window", lambda: visible() - before)
        try:
            chooser = wait_for(f'the folder chooser titled "{title}"',
                               lambda: sorted(visible("^" + re.escape(title) + "$") - before, key=int)[-1:], timeout=15)[0]
        except AssertionError:
            raise AssertionError(f"the new windows are named {names(visible() - before)}")
        subprocess.run(["xdotool", "windowfocus", "--sync", chooser], check=True)
        flow.PageFlow.step += 1
        save_screen(os.path.join(flow.OUT, f"{flow.PageFlow.step:02d}-attachment-save-chooser.png"))

        def keys(*args):
            subprocess.run(["xdotool", "key", "--clearmodifiers", *args], check=True)
        keys("ctrl+l")
        keys("ctrl+a")
        subprocess.run(["xdotool", "type", "--delay", "20", folder.rstrip("/") + "/"], check=True)
        # The first Return opens the typed folder; the next one chooses the folder shown.
        for attempt in range(4):
            keys("Return")
            try:
                wait_for("the chooser to close", lambda: chooser not in visible(), timeout=10)
                return
            except AssertionError:
                if attempt == 3:
                    save_screen(os.path.join(flow.OUT, "attachment-save-chooser-left-open.png"))
                    raise

    def add_account(self, driver):
        self.add_alice_by_hand(driver)
        self.load(driver, APP)

    def test_attachments_links_and_pictures(self):
        self.noted = []
        driver = self.start()
        try:
            with self.failure_dump(driver, own_lines=[lambda: "opened: " + repr(self.opened())]):
                self.find(driver, "tree", "Folders")
                # The page runs under the shell's policy alone: its document carries no policy of its own.
                self.assertEqual(driver.execute_script(
                    "return document.querySelectorAll('meta[http-equiv=\"Content-Security-Policy\"]').length"), 0)
                self.add_account(driver)
                for folder in [INBOX]:
                    self.folder_item(driver, folder)

                # 1. The plain-text message: its link is a link, and a click hands it to the desktop's handler.
                plain_id = self.open_message(driver, self.subject)
                pane = self.find(driver, "region", "Reading pane")
                link = wait_for("the link in the text", lambda: pane.find_elements("css selector", f'a[href="{self.plain_link}"]'))[0]
                self.shot(driver, "plain-message")
                link.click()
                wait_for("the plain-text link at the handler", lambda: self.plain_link in self.opened()
                         or self.fail_on_alert(driver, "plain link"))
                self.no_unavailable(driver, "plain link")
                # Its link with a user name and password is refused beside the body, and reaches no handler.
                pane.find_elements("css selector", f'a[href="{self.refused_link}"]')[0].click()
                refusal = wait_for("the plain-text refusal", lambda: [
                    text for text in self.alerts(driver) if text.startswith("Could not open link:")])
                self.assertIn("Only web links and email addresses without embedded credentials can be opened.", refusal[0])
                self.assertNotIn(self.refused_link, self.opened())
                self.shot(driver, "plain-refused-link")
                self.noted.extend(refusal)

                # The spoofed name shows what it is: the override made visible, the name isolated from its row.
                names = [e.text for e in pane.find_elements("css selector", "bdi.attachment-name")]
                self.assertIn("invoice\ufffdgpj.sh", names)
                self.assertFalse([n for n in names if "\u202e" in n])
                # Before and after: the same row with the name as it arrived (put back in place of the cleaned,
                # isolated one for this picture only), then as the program shows it.
                driver.execute_script("""
                    const shown = [...document.querySelectorAll('bdi.attachment-name')].find((e) => e.title === arguments[1]);
                    const raw = document.createElement('span');
                    raw.id = 'uncleaned-name';
                    raw.textContent = arguments[0];
                    shown.style.display = 'none';
                    shown.after(raw);
                """, SPOOFED_NAME, SPOOFED_NAME.replace("\u202e", "\ufffd"))
                self.shot(driver, "spoofed-attachment-name-before")
                driver.execute_script("""
                    document.getElementById('uncleaned-name').remove();
                    document.querySelector('bdi.attachment-name[style]').style.display = '';
                """)
                self.shot(driver, "spoofed-attachment-name-after")

                # 2. Its attachment opens in the desktop's application: a previewed copy is handed over.
                self.click(driver, "button", f"Open {self.attachment} in its default application", scope=pane)
                opened = wait_for("the attachment at the handler", lambda: [
                    p for p in self.opened() if p.endswith("/" + self.attachment)] or self.fail_on_alert(driver, "open attachment"))
                self.assertIn("/quillpost-attachments-", opened[0])
                with open(opened[0]) as f:
                    self.assertEqual(f.read(), f"Notes of {self.token}\n")
                self.shot(driver, "attachment-opened")
                self.no_unavailable(driver, "open attachment")

                # 3. ... and is saved into a folder: its Save button opens a folder chooser titled with the file's
                # name, answered by X key events, and the file lands there with its bytes.
                target = os.path.join(self.home, "Saved")
                os.makedirs(target)
                self.save_through_chooser(driver, self.find(driver, "button", f"Save {self.attachment}", scope=pane),
                                          f"Save {self.attachment}", target)
                saved_path = os.path.join(target, self.attachment)
                wait_for("the saved attachment", lambda: os.path.exists(saved_path) or self.fail_on_alert(driver, "save attachment"))
                with open(saved_path, "rb") as f:
                    self.assertEqual(f.read(), f"Notes of {self.token}\n".encode())
                self.assertEqual(os.listdir(target), [self.attachment])
                wait_for("the saved notice", lambda: driver.execute_script(
                    "return document.body.innerText.includes(arguments[0]) || document.body.innerText.includes(arguments[1])",
                    f"Saved to {target}.", f"Saved to {os.path.realpath(target)}."))
                self.shot(driver, "attachment-saved")
                self.no_unavailable(driver, "save attachment")
                # Saved again into the same folder, it takes a name of its own.
                detail = self.command(driver, "messages.get", {"id": plain_id})
                self.assertTrue(detail.get("ok"), detail)
                part = [a for a in detail["result"]["headers"]["attachments"] if a.get("filename") == self.attachment][0]
                again = self.command(driver, "messages.save_parts", {"id": plain_id, "partIds": [part["part_id"]], "dir": target})
                self.assertEqual(os.path.basename(again["result"]["saved"][0]["path"]), f"notes-{self.token} (1).txt")

                # 4. The HTML message: its remote picture is held back until asked for, then shown from the store.
                self.open_message(driver, self.html_subject)
                pane = self.find(driver, "region", "Reading pane")
                self.find(driver, "note", "External images are blocked.", exact=False, scope=pane)
                self.shot(driver, "pictures-blocked")
                self.assertEqual(self.pictures.requests, [])
                self.note_alerts(driver)
                self.click(driver, "button", "Download images", scope=pane)

                def picture_shown():
                    frames = self.find(driver, "region", "Reading pane").find_elements("css selector", "iframe")
                    return frames and "data:image/png;base64," in (frames[0].get_attribute("srcdoc") or "") \
                        or self.fail_on_alert(driver, "download images")
                wait_for("the picture in the message", picture_shown)
                self.assertEqual([p for (p, _) in self.pictures.requests], [self.picture_path])
                self.assertEqual(self.pictures.requests[0][1], "image/png,image/jpeg,image/gif,image/webp")
                self.shot(driver, "pictures-loaded")
                self.no_unavailable(driver, "download images")

                # 5. The body's links are the page's: each acceptable link of the body is covered by a link of the
                # page named by its text, the body's own taken out of the focus order, and activating it opens the
                # link in the desktop's browser (the recording stand-in) while the window stays on its page.
                pane = self.find(driver, "region", "Reading pane")
                covers = wait_for("the page's link over the body's", lambda: pane.find_elements(
                    "css selector", f'.link-overlay a[href="{self.html_link}"]'))
                self.assertEqual(covers[0].get_attribute("aria-label"), "Directions to our new office, this way")
                self.assertEqual(pane.find_elements("css selector", f'.link-overlay a[href="{self.refused_link}"]'), [])
                frame = pane.find_elements("css selector", "iframe")[0]
                driver.switch_to.frame(frame)
                try:
                    inside = driver.execute_script("""
                        const link = document.querySelector('a[href="' + arguments[0] + '"]');
                        return {tabindex: link.getAttribute('tabindex'), hidden: link.getAttribute('aria-hidden')};
                    """, self.html_link)
                finally:
                    driver.switch_to.default_content()
                self.assertEqual(inside["tabindex"], "-1")
                self.assertEqual(inside["hidden"], "true")
                covers[0].send_keys(Keys.ENTER)
                wait_for("the HTML link at the handler", lambda: self.html_link in self.opened()
                         or self.fail_on_alert(driver, "HTML link"))
                self.assertTrue(driver.current_url.startswith(APP))
                self.shot(driver, "html-link-opened")
                self.no_unavailable(driver, "HTML link")

                # A body link with embedded credentials, which the page does not cover, opens nothing: the frame may
                # show only the program's own documents, so the click leaves the window on its page and nothing
                # reaches the handler.
                frame = self.find(driver, "region", "Reading pane").find_elements("css selector", "iframe")[0]
                driver.switch_to.frame(frame)
                try:
                    driver.find_element("css selector", f'a[href="{self.refused_link}"]').click()
                finally:
                    driver.switch_to.default_content()
                time.sleep(1)
                self.assertNotIn(self.refused_link, self.opened())
                self.assertTrue(driver.current_url.startswith(APP))
                self.assertEqual(len(self.find(driver, "region", "Reading pane").find_elements("css selector", "iframe")), 1)
                self.shot(driver, "refused-link-in-body")

                # 6. The hostile corpus in the reading pane and in a message window of its own: no script runs,
                # no call comes from its body, nothing loads, and its attachment names show what they are.
                driver.execute_script("""
                    window.__seen = [];
                    const original = window.__quillpostDispatch;
                    window.__quillpostDispatch = (name, payload) => { window.__seen.push([name, payload]); original(name, payload); };
                """)
                hostile_id = self.open_message(driver, self.hostile_subject)
                pane = self.find(driver, "region", "Reading pane")
                wait_for("the hostile body", lambda: pane.find_elements("css selector", "iframe"))
                names = [e.text for e in pane.find_elements("css selector", "bdi.attachment-name")]
                for entry in hostile_names():
                    if "shown" in entry:
                        self.assertIn(entry["shown"], names)
                    else:
                        self.assertTrue([n for n in names if n.startswith(entry["starts"]) and n.endswith(entry["ends"])
                                         and entry["contains"] in n], (entry, names))
                self.assertFalse([n for n in names if any(c in n for c in "\u202e\u2067\u2069\u200f\u0007\t")], names)
                self.shot(driver, "hostile-reading-pane")
                second = subprocess.run([flow.PROGRAM, f"quillpost://message/{hostile_id}"], env=self.env,
                                        capture_output=True, text=True, timeout=flow.WAIT)
                self.assertEqual(second.returncode, 0, second.stderr)
                wait_for("the message window", lambda: MESSAGE_WINDOW in flow.x_window_titles())
                # Time for anything that would load or run, then a command round trip through the page.
                time.sleep(5)
                self.assertEqual(self.command(driver, "reminder_fallback_enabled").get("ok"), True)
                self.shot(driver, "hostile-after-window")
                self.assertEqual(self.recorder.requests, [])
                # The shell counts the page calls it refused for not coming from the top frame of its page: the
                # body frames of either window sent none.
                self.assertEqual(self.command(driver, "shell.refused_frame_calls"), {"ok": True, "result": 0})
                self.assertNotIn("hostile:ran", [name for (name, _) in driver.execute_script("return window.__seen")])
                self.no_unavailable(driver, "hostile corpus")
                send_close_request(MESSAGE_WINDOW)
                wait_for("the hostile message's window closed", lambda: MESSAGE_WINDOW not in flow.x_window_titles())

        finally:
            self.quit(driver)
            shutil.rmtree(self.home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
