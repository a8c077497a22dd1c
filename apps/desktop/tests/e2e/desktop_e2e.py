"""End-to-end test of the desktop program, driven through WebKit's WebDriver.

Starts the real program with fresh configuration and data directories, waits for the main window,
calls a command from the page and receives an event, keeps a screenshot, quits; starts again and
checks the saved window size; hands a route link to the running program from a second launch.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import e2e_support
from e2e_support import CALL, program_environment, start_program, x_window_titles

PROGRAM = os.path.abspath(sys.argv[1])
OUT = os.path.abspath(sys.argv[2])
# Generous waits: the tests run beside full sanitizer builds on a shared machine.
# The shell over its fake back end (commands "test.echo" and "test.fail") instead of the store.
FAKE_BACK_END = os.path.basename(PROGRAM) == "quillpost_fake_back_end"
WAIT = float(os.environ.get("QUILLPOST_E2E_WAIT", "120"))


def wait_for(what, condition, timeout=WAIT, interval=0.2):
    return e2e_support.wait_for(what, condition, timeout, interval)


RECORD_EVENTS = """
window.__seen = [];
const original = window.__quillpostDispatch;
window.__quillpostDispatch = (name, payload) => { window.__seen.push([name, payload]); original(name, payload); };
"""

DRAG_FILES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "drag_files.py")

class DesktopProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="quillpost-e2e-")
        cls.env = program_environment(cls.home)
        cls.size_file = os.path.join(cls.home, "config", "org.quillpost.Quillpost", "window-size.json")
        cls.log = open(os.path.join(OUT, "quillpost-e2e.log"), "w")

    @classmethod
    def tearDownClass(cls):
        cls.log.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def start(self):
        driver = start_program(PROGRAM, self.env, self.log.name, WAIT)
        wait_for("the main page", lambda: driver.current_url.startswith("quillpost-app://app/")
                 and driver.execute_script("return document.readyState") == "complete"
                 and driver.execute_script("return !!window.__quillpostDispatch"))
        return driver

    def call(self, driver, command, args=None):
        return driver.execute_async_script(CALL, command, args or {})

    def quit(self, driver):
        # Closing the main window ends the program the way a user does; the window size is saved.
        self.call_and_forget(driver, "shell.close_window")
        try:
            driver.quit()
        except Exception:
            pass
        wait_for("the program to end", lambda: '"Quillpost"' not in x_window_titles())

    @staticmethod
    def menu_bar_height(driver):
        """The height of the window's menu bar: what the window has above its page."""
        return driver.get_window_rect()["height"] - driver.execute_script("return window.innerHeight")

    def call_and_forget(self, driver, command):
        try:
            driver.execute_script(
                "window.webkit.messageHandlers.quillpost.postMessage({cmd: arguments[0], args: {}}); return true;",
                command)
        except Exception:
            pass

    def test_start_call_event_screenshot_size_and_second_launch(self):
        driver = self.start()
        try:
            # The label and the in-program flags are there before the page's own scripts.
            self.assertEqual(driver.execute_script("return window.__quillpostWindowLabel"), "main")
            self.assertEqual(driver.execute_script("return window.__quillpostNativeMessageLinks"), True)
            self.assertEqual(driver.execute_script("return JSON.stringify(window.__quillpostRegional)"), "{}")

            # A command from the page and its reply.
            self.assertEqual(self.call(driver, "reminder_fallback_enabled"), {"ok": True, "result": False})
            self.assertEqual(self.call(driver, "no.such_command"),
                             {"ok": False, "error": "Command no.such_command not found"})

            # An event reaches the page, its payload intact however hostile.
            driver.execute_script("""
                window.__seen = [];
                const original = window.__quillpostDispatch;
                window.__quillpostDispatch = (name, payload) => { window.__seen.push([name, payload]); original(name, payload); };
            """)
            payload = {"text": "\");alert(1);(\"</script>\u2028", "n": [1, 2.5, None]}
            self.assertEqual(self.call(driver, "shell.emit_to", {"label": "main", "event": "test:ping", "payload": payload}),
                             {"ok": True, "result": None})
            seen = wait_for("the event", lambda: driver.execute_script("return window.__seen.length ? window.__seen : null"))
            self.assertEqual(seen, [["test:ping", payload]])

            # The page's policy holds: inline script does not run, the interface's style sheet applies.
            driver.execute_script("""
                const s = document.createElement('script');
                s.textContent = 'window.__inlineRan = true;';
                document.head.appendChild(s);
            """)
            # An allowed inline script would have run inside appendChild.
            self.assertIsNone(driver.execute_script("return window.__inlineRan === undefined ? null : true"))
            self.assertEqual(driver.execute_script("return getComputedStyle(document.body).marginTop"), "0px")

            # Navigation away from the app origin is refused; the page stays.
            driver.execute_script("window.__stillHere = true; window.location.href = 'https://example.org/';")
            # The refusal is decided before anything loads; a command round trip later the page is the same.
            self.assertEqual(self.call(driver, "reminder_fallback_enabled"), {"ok": True, "result": False})
            self.assertTrue(driver.current_url.startswith("quillpost-app://app/"))
            self.assertTrue(driver.execute_script("return window.__stillHere === true"))

            # The shell answers the page's window requests only with its own pages.
            refused = self.call(driver, "shell.open_window", {
                "label": "settings", "url": "https://example.org/", "title": "x",
                "width": 900, "height": 700, "minWidth": 600, "minHeight": 500})
            self.assertEqual(refused, {"ok": False, "error": "Invalid window request"})

            # A command of the back end and the event its change sends to every window.
            if not FAKE_BACK_END:
                driver.execute_script("window.__seen = [];")
                reply = self.call(driver, "settings.set", {"patch": {"appearance.theme": "dark"}})
                self.assertEqual(reply, {"ok": True, "result": None})
                changed = wait_for("the settings change event", lambda: [
                    p for (n, p) in driver.execute_script("return window.__seen")
                    if n == "store:changed" and isinstance(p, dict) and p.get("scope") == "settings"])
                self.assertTrue(changed)
                settings = self.call(driver, "settings.get")
                self.assertTrue(settings["ok"], settings)
                self.assertEqual(settings["result"]["appearance.theme"], "dark")
                # A back-end error record keeps its three members.
                missing = self.call(driver, "messages.get", {"id": "999999"})
                self.assertFalse(missing["ok"])
                self.assertEqual(sorted(missing["error"]), ["code", "message", "retryable"])
            else:
                echoed = self.call(driver, "test.echo", {"x": [1, "y"]})
                self.assertEqual(echoed, {"ok": True, "result": {"x": [1, "y"]}})
                wait_for("the echo event", lambda: ["test:echoed", {"x": [1, "y"]}] in driver.execute_script("return window.__seen"))

            wait_for("the interface", lambda: driver.execute_script(
                "return document.getElementById('root') && document.getElementById('root').childElementCount > 0"))
            e2e_support.save_screenshot(driver, os.path.join(OUT, "main-window.png"))

            # A size to remember. The window's menu bar sits above the page: its height is read while the
            # window is settled, since just after a resize the window may have its new size before the page.
            bar = self.menu_bar_height(driver)
            driver.set_window_size(1000, 700)
            wait_for("the resize", lambda: driver.execute_script("return [window.innerWidth, window.innerHeight]") == [1000, 700 - bar])
        finally:
            self.quit(driver)

        with open(self.size_file) as f:
            saved = json.load(f)
        self.assertEqual(saved, {"width": 1000.0, "height": 700.0})

        driver = self.start()
        try:
            self.assertEqual(driver.execute_script("return [window.innerWidth, window.innerHeight]"),
                             [1000, 700 - self.menu_bar_height(driver)])

            # A second launch hands its link to the running program and ends.
            second = subprocess.run([PROGRAM, "quillpost://message/42"], env=self.env, capture_output=True,
                                    text=True, timeout=WAIT)
            self.assertEqual(second.returncode, 0, second.stderr)
            wait_for("the message window", lambda: "Message, Quillpost" in x_window_titles())

            # An event link brings the main window to that event: the page is told which one.
            driver.execute_script("""
                window.__seen = [];
                const original = window.__quillpostDispatch;
                window.__quillpostDispatch = (name, payload) => { window.__seen.push([name, payload]); original(name, payload); };
            """)
            third = subprocess.run([PROGRAM, "quillpost://event/7"], env=self.env, capture_output=True, text=True,
                                   timeout=WAIT)
            self.assertEqual(third.returncode, 0, third.stderr)
            wait_for("the route event", lambda: ["route:open", {"kind": "event", "id": "7"}]
                     in driver.execute_script("return window.__seen"))
        finally:
            self.quit(driver)


    def test_automation_stays_in_a_private_network(self):
        """In automation mode WebKit's remote inspector listens on a loopback port: the runner keeps the
        program, its driver and that port in a network namespace of their own, out of other users' reach."""
        runner = os.environ.get("QP_RUNNER_NETNS")
        self.assertTrue(runner, "the runner keeps no network namespace of its own")
        self.assertNotEqual(os.readlink("/proc/self/ns/net"), runner)

    def test_frames_inside_the_page_get_no_bridge(self):
        """Only the top frame of the program's own page reaches the shell. A frame like the message body's
        (an opaque origin), here even one allowed to run script, finds no command handler, cannot reach
        the page's window, and its own events reach nothing; the page itself still calls as before."""
        driver = self.start()
        try:
            wait_for("the interface", lambda: driver.execute_script(
                "return document.getElementById('root') && document.getElementById('root').childElementCount > 0"))
            driver.execute_script(RECORD_EVENTS)
            driver.execute_script("""
                const frame = document.createElement('iframe');
                frame.id = 'hostile-frame';
                frame.setAttribute('sandbox', 'allow-scripts');
                frame.srcdoc = '<p>Mail content</p>';
                document.body.appendChild(frame);
            """)
            frame = wait_for("the frame", lambda: driver.find_element("id", "hostile-frame"))
            wait_for("the frame's document", lambda: frame.get_attribute("srcdoc"))
            driver.switch_to.frame(frame)
            try:
                found = wait_for("the frame's answer", lambda: driver.execute_script("""
                    if (!document.body || !document.body.textContent.includes('Mail content')) return null;
                    const out = {origin: window.origin};
                    out.handler = typeof (window.webkit && window.webkit.messageHandlers
                                           && window.webkit.messageHandlers.quillpost);
                    try { out.parentHandler = typeof parent.webkit.messageHandlers.quillpost; }
                    catch (e) { out.parentHandler = 'refused'; }
                    try { parent.dispatchEvent(new CustomEvent('quillpost:bridge-call', {detail: '{}'})); out.parentEvent = 'sent'; }
                    catch (e) { out.parentEvent = 'refused'; }
                    // The event the page's stand-in sends, from inside the frame: nothing relays it.
                    window.dispatchEvent(new CustomEvent('quillpost:bridge-call', {detail: JSON.stringify(
                        {id: 1, message: {cmd: 'shell.emit_to', args: {label: 'main', event: 'frame:reached', payload: 1}}})}));
                    return out;
                """))
            finally:
                driver.switch_to.default_content()
            self.assertEqual(found, {"origin": "null", "handler": "undefined", "parentHandler": "refused",
                                     "parentEvent": "refused"})
            # The page's own call goes through and its event arrives; the frame's never did.
            self.assertEqual(self.call(driver, "shell.emit_to", {"label": "main", "event": "page:reached", "payload": 2}),
                             {"ok": True, "result": None})
            wait_for("the page's event", lambda: ["page:reached", 2] in driver.execute_script("return window.__seen"))
            self.assertNotIn("frame:reached", [n for (n, _) in driver.execute_script("return window.__seen")])
            # The shell got no call from the frame at all: it refused none.
            self.assertEqual(self.call(driver, "shell.refused_frame_calls"), {"ok": True, "result": 0})
        finally:
            self.quit(driver)

    def test_files_dragged_in_from_another_program(self):
        """A drop from the file manager reaches the page as paths, and with the real back end a mail file
        dropped onto a Local folder is imported (its path was granted to the back end by the drop)."""
        dropped = os.path.join(self.home, "Dropped note.eml")
        with open(dropped, "w", newline="") as f:
            f.write("From: Bob <bob@example.test>\r\nTo: Alice <alice@example.test>\r\nSubject: Dropped in\r\n"
                    "Date: Tue, 15 Dec 2026 09:30:00 +0000\r\nMessage-ID: <dropped@example.test>\r\n\r\nHello\r\n")
        driver = self.start()
        try:
            wait_for("the interface", lambda: driver.execute_script(
                "return document.getElementById('root') && document.getElementById('root').childElementCount > 0"))
            driver.execute_script(RECORD_EVENTS)
            if FAKE_BACK_END:
                point = driver.execute_script("return [window.innerWidth / 2, window.innerHeight / 2]")
            else:
                # A folder of Local Folders (numbered), not the unified Inbox.
                point = wait_for("a Local folder in the tree", lambda: driver.execute_script("""
                    const item = [...document.querySelectorAll('[role=treeitem]')]
                      .find((e) => /^folder-[0-9]+$/.test(e.id) && e.textContent.includes('Inbox'));
                    if (!item) return null;
                    const r = item.getBoundingClientRect();
                    return [r.left + r.width / 2, r.top + r.height / 2];
                """))
            frame = driver.get_window_rect()
            x, y = int(frame["x"] + point[0]), int(frame["y"] + self.menu_bar_height(driver) + point[1])
            drag = subprocess.run(["/usr/bin/python3", DRAG_FILES, str(x), str(y), dropped], capture_output=True,
                                  text=True, timeout=WAIT)
            self.assertEqual(drag.returncode, 0, drag.stderr)
            drops = wait_for("the drop event", lambda: [
                p for (n, p) in driver.execute_script("return window.__seen") if n == "quillpost:files-dropped"])
            self.assertEqual(drops[0]["paths"], [dropped])
            ratio = driver.execute_script("return window.devicePixelRatio || 1")
            self.assertLessEqual(abs(drops[0]["x"] / ratio - point[0]), 2)
            self.assertLessEqual(abs(drops[0]["y"] / ratio - point[1]), 2)
            if not FAKE_BACK_END:
                # The page hands the dropped file to the import command: queued, or the back end's own answer
                # where this build has no mail import.
                shown = "return [...document.querySelectorAll('[role=status],[role=alert]')].map((e) => e.textContent)"
                try:
                    answer = wait_for("the import answer", lambda: [
                        s for s in driver.execute_script(shown)
                        if s.startswith("Import queued: 1") or "messages.import_files" in s])
                except AssertionError as error:
                    raise AssertionError(f"{error}; shown: {driver.execute_script(shown)}") from None
                if answer[0].startswith("Import queued"):
                    wait_for("the imported message", lambda: driver.execute_script(
                        "return [...document.querySelectorAll('[role=option]')].some((e) => e.textContent.includes('Dropped in'))"))
            e2e_support.save_screenshot(driver, os.path.join(OUT, "files-dropped.png"))
        finally:
            self.quit(driver)

    def test_an_empty_database_beside_an_earlier_store_is_refused_and_kept(self):
        """A profile whose quillpost.db is empty while the blob files of an earlier store lie beside it (a
        disk that filled, a copy cut short) is not a new user: the program says so on its error output, ends
        with status 101, and leaves the database and the blobs as they were."""
        if FAKE_BACK_END:
            self.skipTest("the fake back end has no store")
        home = tempfile.mkdtemp(prefix="quillpost-e2e-empty-")
        try:
            profile = os.path.join(home, "data", "org.quillpost.Quillpost", "profile-default")
            database = os.path.join(profile, "quillpost.db")
            blob = os.path.join(profile, "blobs", "ab", "cd", "abcd" + "0" * 60)
            body = "the body of a message of the earlier store"
            os.makedirs(os.path.dirname(blob))
            open(database, "w").close()
            with open(blob, "w") as f:
                f.write(body)
            log_path = os.path.join(OUT, "empty-database.log")
            with open(log_path, "w") as log:
                program = subprocess.Popen([PROGRAM], env=program_environment(home), stdout=log,
                                           stderr=subprocess.STDOUT)
            try:
                def read_log():
                    with open(log_path, errors="replace") as f:
                        return f.read()
                wait_for("the refusal", lambda: "could not build: The mail database quillpost.db is empty or missing"
                         in read_log())
                # The program ends with its failure status by itself.
                self.assertEqual(program.wait(timeout=WAIT), 101, read_log()[-2000:])
            finally:
                if program.poll() is None:
                    program.kill()
                    program.wait()
            self.assertEqual(os.path.getsize(database), 0, "the database was written")
            with open(blob) as f:
                self.assertEqual(f.read(), body)
        finally:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
