"""What the desktop end-to-end tests share: waiting, starting the program under WebDriver, commands
from the page, the X server's window list, and the driving of the program's page by the mail flows (a base
test case, adding an account in the accounts window, and what a failed flow leaves behind)."""

import contextlib
import json
import os
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.support.ui import Select
from selenium.webdriver.webkitgtk.options import Options

# Sends one command through the page's bridge and answers its reply (or the channel's failure).
CALL = """
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.quillpost.postMessage({cmd: arguments[0], args: arguments[1]})
  .then((reply) => done(reply), (error) => done({channelError: String(error)}));
"""


# The whole screen as the user sees it: native windows, the menu and the notification daemon's popups.
SCREENSHOT = """
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
root = Gdk.get_default_root_window()
Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(sys.argv[1], "png", [], [])
"""


class StopWaiting(Exception):
    """The program showed an error: waiting longer would not change the answer."""


def wait_for(what, condition, timeout, interval=0.3):
    """Polls `condition` until it gives a true value, which is answered. A StopWaiting it raises ends
    the wait at once; other exceptions (the page may be reloading) are retried."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = condition()
            if value:
                return value
        except StopWaiting as stop:
            raise AssertionError(f"{what}: {stop}") from None
        except Exception as error:
            last_error = error
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what} (last error: {last_error})")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def x_window_titles():
    return subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout


def save_screen(path):
    """A screenshot of the whole X screen into `path` (PNG)."""
    result = subprocess.run(["/usr/bin/python3", "-c", SCREENSHOT, path], capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError(f"screenshot failed: {result.stderr}")


# A page drawn without GL compositing (the program's choice where GL runs only in software) answers WebDriver's
# screenshot after its next paint, and a page at rest does not paint again. While a screenshot is taken, a
# transparent dot in a corner changes its opacity every frame: it paints nothing that shows, and the frame it
# asks for answers the screenshot. It stops by itself after about ten seconds.
REPAINT_START = """
let dot = document.getElementById('qp-e2e-repaint');
if (!dot) {
  dot = document.createElement('div');
  dot.id = 'qp-e2e-repaint';
  dot.setAttribute('aria-hidden', 'true');
  dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0.5';
  document.documentElement.appendChild(dot);
}
let frames = 0;
const step = () => {
  if (!dot.isConnected || ++frames > 600) return;
  dot.style.opacity = frames % 2 ? '0.4' : '0.5';
  requestAnimationFrame(step);
};
requestAnimationFrame(step);
"""
REPAINT_STOP = "const dot = document.getElementById('qp-e2e-repaint'); if (dot) dot.remove();"


def save_screenshot(driver, path):
    """WebDriver's screenshot of the driven window into `path` (PNG), with the page kept painting meanwhile
    (REPAINT_START)."""
    try:
        driver.execute_script(REPAINT_START)
    except WebDriverException:
        pass  # a page that takes no script (a failure being recorded) is shot as it is
    try:
        driver.save_screenshot(path)
    finally:
        try:
            driver.execute_script(REPAINT_STOP)
        except WebDriverException:
            pass


def program_environment(home, **extra):
    """This process's environment with `home` as the user's home and XDG directories, the interface in
    English, and `extra` on top."""
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "LANGUAGE": "en", "LANG": "C.UTF-8",
    })
    env.update(extra)
    return env


def start_program(program, env, log_path, script_timeout, ai_choice="never"):
    """Starts the program in automation mode under WebKit's WebDriver, with `env` as its whole
    environment, and answers the driver. Unless `ai_choice` is None, the local AI choice is made at once
    (the main window otherwise asks for it in a dialog over everything once an account exists), so that a
    flow about something else meets the window as a user who answered that question does."""
    # The driver starts the program with the environment of this process.
    os.environ.clear()
    os.environ.update(env)
    options = Options()
    options.binary_location = program
    options.add_argument("--automation")
    # The name the program gives its automation sessions.
    options.set_capability("browserName", "quillpost")
    driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", port=free_port(), options=options,
                                 service_log_path=log_path)
    driver.set_script_timeout(script_timeout)
    if ai_choice is not None:
        def chosen():
            reply = driver.execute_async_script(CALL, "ai.choice", {"choice": ai_choice})
            return isinstance(reply, dict) and "ok" in reply and reply
        reply = wait_for("the local AI choice", chosen, script_timeout)
        if not reply.get("ok"):
            print(f"the local AI choice was not taken: {reply}", file=sys.stderr)
    return driver


def ask(fake, request):
    """The answer of a fake server that takes one request a line on its input and answers each with a line of
    JSON on its output."""
    fake.stdin.write(request + "\n")
    fake.stdin.flush()
    return json.loads(fake.stdout.readline())


def store_rows(home, sql, params=(), name="quillpost.db"):
    """The rows a read-only query of the program's database `name` under `home` answers (the program may
    be running: SQLite's write-ahead log lets a reader in beside it)."""
    paths = [os.path.join(d, n) for d, _, names in os.walk(home) for n in names if n == name]
    if not paths:
        raise AssertionError(f"no {name} under {home}")
    db = sqlite3.connect(f"file:{paths[0]}?mode=ro", uri=True, timeout=30)
    try:
        return db.execute(sql, params).fetchall()
    finally:
        db.close()


def child_pids(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except (OSError, IndexError):
        return False


def _quietly(step):
    try:
        step()
    except Exception:
        pass


# Closes the main window the way its close button does.
CLOSE_WINDOW = "window.webkit.messageHandlers.quillpost.postMessage({cmd: 'shell.close_window', args: {}});"


def close_and_quit(driver):
    """Closes the main window, ends the driver and gives the program a second to leave; a failure of either
    step (a program already gone) is passed over."""
    _quietly(lambda: driver.execute_script(CLOSE_WINDOW))
    _quietly(driver.quit)
    time.sleep(1)


# Finds elements by role and accessible name the way a screen reader names them: aria-label,
# aria-labelledby, a wrapping <label>, then the text. `exact` false matches a name's beginning.
FIND = """
const [role, name, exact, scope] = arguments;
const implicit = {button: 'button', textbox: 'input:not([type]),input[type=text],input[type=email],input[type=password],textarea',
  combobox: 'select', searchbox: 'input[type=search]', checkbox: 'input[type=checkbox]', article: 'article', navigation: 'nav', complementary: 'aside',
  region: 'section[aria-label],section[aria-labelledby]', group: 'fieldset'};
const selector = `[role="${role}"]` + (implicit[role] ? ',' + implicit[role] : '');
const root = scope || document;
const text = (el) => (el ? el.textContent.replace(/\\s+/g, ' ').trim() : '');
const nameOf = (el) => {
  if (el.getAttribute('aria-label')) return el.getAttribute('aria-label').trim();
  const by = el.getAttribute('aria-labelledby');
  if (by) return by.split(/\\s+/).map((id) => text(document.getElementById(id))).join(' ').trim();
  if (el.id) { const l = document.querySelector(`label[for="${el.id}"]`); if (l) return text(l); }
  const label = el.closest('label');
  if (label && label !== el) {
    const copy = label.cloneNode(true);
    copy.querySelectorAll('input,select,textarea').forEach((c) => c.remove());
    return text(copy);
  }
  if (el.tagName === 'INPUT' && el.placeholder) return el.placeholder.trim();
  const legend = el.tagName === 'FIELDSET' ? el.querySelector(':scope > legend') : null;
  if (legend) return text(legend);
  return text(el);
};
const visible = (el) => !!(el.offsetWidth || el.offsetHeight || el.getClientRects().length);
return [...root.querySelectorAll(selector)].filter((el) => {
  if (el.matches('[role]') && el.getAttribute('role') !== role) return false;
  if (!visible(el)) return false;
  const n = nameOf(el);
  return exact ? n === name : n.startsWith(name);
});
"""

# Records every status text the page shows from now on, in order.
WATCH_STATUSES = """
const now = () => [...document.querySelectorAll('[role=status]')].map((e) => e.textContent.trim()).filter(Boolean);
if (!window.__statusLog) {
  window.__statusLog = [];
  const note = () => {
    for (const text of now()) {
      if (window.__statusLog[window.__statusLog.length - 1] !== text) window.__statusLog.push(text);
    }
  };
  new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});
  note();
}
"""


@contextlib.contextmanager
def failure_dump(driver, shot=None, page=None, lines=(), then=None):
    """What a flow leaves for its reader when the block fails: `shot()` (a screenshot), the file `page` with
    one line of each of `lines` (functions answering text: the address, the messages shown) and the page's
    text, then `then()`. A fault while recording is passed over; the block's exception goes on."""
    try:
        yield
    except Exception:
        try:
            if shot is not None:
                shot()
            if page is not None:
                with open(page, "w") as f:
                    for line in lines:
                        f.write(line() + "\n")
                    f.write(driver.execute_script("return document.body.innerText"))
            if then is not None:
                then()
        except Exception:
            pass
        raise


class PageFlow(unittest.TestCase):
    """The driving the mail flows share, on the page of the program's window: finding by role and accessible
    name, clicking and typing, numbered screenshots, commands, the messages the page shows, and closing the
    program. A flow sets OUT (where screenshots go) and WAIT (how long a wait may take)."""

    OUT = None
    WAIT = 180.0
    INTERVAL = 0.3
    # The screenshots taken so far: they are numbered in the order taken, across the flow's tests.
    step = 0

    def wait_for(self, what, condition, timeout=None):
        return wait_for(what, condition, self.WAIT if timeout is None else timeout, self.INTERVAL)

    def wait_page(self, driver):
        self.wait_for("the page", lambda: driver.current_url.startswith("quillpost-app://app/")
                      and driver.execute_script("return document.readyState") == "complete"
                      and driver.execute_script("return !!document.getElementById('root') "
                                                "&& document.getElementById('root').childElementCount > 0"))

    def load(self, driver, address):
        driver.get(address)
        self.wait_page(driver)

    def find(self, driver, role, name, exact=True, scope=None, timeout=None):
        """`scope` is an element or a function that finds it: a dialog the page draws again after it was
        found leaves the element found earlier stale, so a function is asked anew on each try."""
        def look():
            where = scope() if callable(scope) else scope
            return (driver.execute_script(FIND, role, name, exact, where) or [None])[0]
        return self.wait_for(f'{role} "{name}"', look, timeout=timeout)

    def find_all(self, driver, role, name, exact=True, scope=None):
        return driver.execute_script(FIND, role, name, exact, scope)

    def overflowed(self, driver, name):
        """A toolbar button named `name` that did not fit the width (it sits in "More actions"), if any."""
        return driver.execute_script(
            "return [...document.querySelectorAll('[role=toolbar] > button[data-overflow=hidden]')]"
            ".find((b) => (b.getAttribute('aria-label') || b.textContent).trim() === arguments[0]) || null", name)

    def click(self, driver, role, name, exact=True, scope=None):
        hidden = self.overflowed(driver, name) if role == "button" and scope is None else None
        if hidden is not None:
            self.wait_for(f'{role} "{name}" enabled', lambda: hidden.get_attribute("disabled") is None)
            toolbar = driver.execute_script("return arguments[0].closest('[role=toolbar]')", hidden)
            self.click(driver, "button", "More actions", scope=toolbar)
            self.click(driver, "menuitem", name, exact, self.find(driver, "menu", "More actions"))
            return hidden
        element = self.find(driver, role, name, exact, scope)
        self.wait_for(f'{role} "{name}" enabled',
                      lambda: element.is_enabled() and element.get_attribute("aria-disabled") != "true")
        # Right after a page load or a layout change the driver may still find the element not
        # interactable: the click is tried again until it lands.
        self.wait_for(f'{role} "{name}" clicked', lambda: self.click_shown(driver, element))
        return element

    @staticmethod
    def click_shown(driver, element):
        """Clicks `element` brought to the middle of what is shown. WebKit's driver clicks at an element's
        middle without scrolling when part of it is shown, and a control low in a list that scrolls inside a
        scrolled dialog may have its middle outside what is shown."""
        driver.execute_script("arguments[0].scrollIntoView({block: 'center', inline: 'nearest'})", element)
        element.click()
        return True

    def account_rows(self, driver):
        """The rows of the accounts page's list of accounts."""
        return self.find_all(driver, "option", "", exact=False, scope=self.find(driver, "listbox", "Your accounts"))

    def type_into(self, driver, name, value, scope=None):
        # Under load the driver now and then answers a keystroke with an error that has no message; the
        # field is found again (the page may have drawn it anew), emptied and typed into until it takes.
        def typed():
            field = self.find(driver, "textbox", name, scope=scope)
            field.clear()
            field.send_keys(value)
            return field
        return self.wait_for(f'textbox "{name}" typed into', typed)

    def shot(self, driver, name):
        PageFlow.step += 1
        # Two animation frames: what the page shows has been painted. The wait only makes the picture
        # complete: when the driver loses its answer (WebKit's driver now and then cannot read the result
        # of a script under load), a short pause stands in for it rather than failing the flow.
        try:
            driver.execute_async_script(
                "const done = arguments[arguments.length - 1]; setTimeout(() => done(false), 2000);"
                "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        except WebDriverException:
            time.sleep(0.5)
        save_screenshot(driver, os.path.join(self.OUT, f"{PageFlow.step:02d}-{name}.png"))

    def alerts(self, driver):
        return driver.execute_script(
            "return [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent.trim()).filter(Boolean)")

    def statuses(self, driver):
        """The status lines shown now and, once watched, every one shown since (a notice can be replaced
        by the next one, such as the download of the message selected after a move, between two polls)."""
        return driver.execute_script(WATCH_STATUSES + "return [...window.__statusLog, ...now()];")

    def shown_texts(self, driver):
        return driver.execute_script(
            "return [...document.querySelectorAll('[role=alert],[role=status],.error-text')]"
            ".map((e) => e.textContent.trim()).filter(Boolean)")

    def command(self, driver, name, args=None):
        return driver.execute_async_script(CALL, name, args or {})

    def call(self, driver, name, args=None):
        """The result of a command that must succeed."""
        reply = self.command(driver, name, args)
        self.assertTrue(reply.get("ok"), f"{name}: {reply}")
        return reply["result"]

    def quit(self, driver):
        """Closes the main window the way a user does; a program that does not end is stopped."""
        service = getattr(driver, "service", None)
        driver_pid = service.process.pid if service is not None and service.process is not None else None
        programs = child_pids(driver_pid) if driver_pid else []
        _quietly(lambda: driver.execute_script(CLOSE_WINDOW))
        # The driver's quit waits for the program's windows to close; a program that keeps one open would hold
        # it for minutes, so the quit runs aside and the program is stopped if it has not ended in time.
        quitting = threading.Thread(target=lambda: _quietly(driver.quit), daemon=True)
        quitting.start()
        quitting.join(30)
        deadline = time.monotonic() + (30 if not quitting.is_alive() else 0)
        while time.monotonic() < deadline and any(alive(pid) for pid in programs):
            time.sleep(0.2)
        for pid in programs:
            if alive(pid):
                print(f"the program (pid {pid}) did not end; stopping it", file=sys.stderr)
                os.kill(pid, 15)
        quitting.join(30)

    def note_alerts(self, driver):
        """Takes note of the messages shown now (commands the flow does not use may be unbuilt)."""
        shown = self.alerts(driver)
        for text in shown:
            if text not in self.noted:
                self.noted.append(text)
                print(f"shown before the step: {text}", file=sys.stderr)
        return shown

    def refuse_unavailable(self, driver, step):
        """Nothing a flow uses may answer that it is not available; waits end on such an answer."""
        unavailable = [text for text in self.shown_texts(driver) if "not available" in text.lower()]
        if unavailable:
            raise AssertionError(f"{step}: the program says {unavailable}")
        return False

    def step_shot(self, driver, name):
        """A screenshot of a step that nothing it used answered as not available."""
        self.refuse_unavailable(driver, name)
        self.shot(driver, name)

    def fail_on_alert(self, driver, step):
        """Ends a wait when the step made the program show an error it did not show before."""
        new = [text for text in self.alerts(driver) if text not in self.noted]
        if new:
            raise StopWaiting(f"{step}: the program says {new}")
        return False

    def failure_dump(self, driver, page="failure-page.txt", shot="failure", address=True, alerts=True,
                     statuses=False, shown=False, own_lines=(), then=None):
        """failure_dump() with this flow's screenshot `shot` and the file `page` in the output directory,
        which starts, as asked, with the page's address, the alerts, the status lines and every text shown as
        a message, then the flow's `own_lines`."""
        lines = [lambda: driver.current_url] if address else []
        if alerts:
            lines.append(lambda: "alerts: " + repr(self.alerts(driver)))
        if statuses:
            lines.append(lambda: "statuses: " + repr(self.statuses(driver)))
        if shown:
            lines.append(lambda: "shown: " + repr(self.shown_texts(driver)))
        return failure_dump(driver, lambda: self.shot(driver, shot), os.path.join(self.OUT, page),
                            [*lines, *own_lines], then)


def add_account_by_hand(flow, driver, address, name, fields, kind=None, shown_kind=None, offline=None, shot=None,
                        waiting="the account to be added", step="account setup", watch=None, note=True, profiles=()):
    """Adds an account in the accounts window's page (already loaded) by its "Add account" dialog: the
    address and the name, the offline mail period `offline` when given, each profile named in `profiles` ticked
    (the account joins them), "Configure manually", the account
    type `kind` chosen or, with `shown_kind`, the type the dialog offers checked, then each (label, value) of
    `fields` typed in order; `shot()` when given, the
    messages shown noted (unless `note` is false), and "Connect account". Waits for the dialog to close; an error the
    page shows (`watch(driver, step)`, the flow's fail_on_alert by default) ends the wait."""
    watch = watch or flow.fail_on_alert
    flow.click(driver, "button", "Add account")
    dialog = flow.find(driver, "dialog", "Add account")
    flow.type_into(driver, "Email address", address, scope=dialog)
    flow.type_into(driver, "Display name", name, scope=dialog)
    if offline:
        Select(flow.find(driver, "combobox", "Offline mail", scope=dialog)).select_by_visible_text(offline)
    for profile in profiles:
        flow.click(driver, "checkbox", profile, scope=dialog)
    flow.click(driver, "button", "Configure manually", scope=dialog)
    if kind is not None:
        Select(flow.find(driver, "combobox", "Account type", scope=dialog)).select_by_value(kind)
    if shown_kind is not None:
        flow.assertEqual(flow.find(driver, "combobox", "Account type", scope=dialog).get_attribute("value"), shown_kind)
    for label, value in fields:
        flow.type_into(driver, label, value, scope=dialog)
    if shot is not None:
        shot()
    if note:
        flow.note_alerts(driver)
    flow.click(driver, "button", "Connect account", scope=dialog)
    flow.wait_for(waiting, lambda: not flow.find_all(driver, "dialog", "Add account") or watch(driver, step))


def add_imap_account(flow, driver, address, name, password, ports, **options):
    """add_account_by_hand() of an IMAP account on the test servers (`ports`, their ports.env), as the dialog
    offers it (the account type left as it is)."""
    add_account_by_hand(flow, driver, address, name, [
        ("Incoming server", f"localhost:{ports['IMAPS_PORT']}"),
        ("Outgoing server", f"localhost:{ports['SUBMISSION_PORT']}"),
        ("Password", password)], **options)


class Relay:
    """A TCP relay in front of one port of the test servers, on a port of its own that an account is set up with.
    Not `open`, it takes each new connection and closes it before the server's greeting, as a server that is down
    would (`turned_away` counts those, `changed` is notified); shut, it stops listening and drops the connections
    it carries, as a server that went away does: new connections are refused."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.open = True
        self.turned_away = 0
        self.changed = threading.Condition()
        self.carried = []
        # "localhost" may be tried over IPv6 first.
        if socket.has_dualstack_ipv6():
            self.listener = socket.create_server(("", 0), family=socket.AF_INET6, dualstack_ipv6=True)
        else:
            self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if not self.open:
                client.close()
                with self.changed:
                    self.turned_away += 1
                    self.changed.notify_all()
                continue
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=30)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            with self.changed:
                self.carried += [client, upstream]
            for source, sink in ((client, upstream), (upstream, client)):
                threading.Thread(target=self.pump, args=(source, sink), daemon=True).start()

    @staticmethod
    def pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            # Each socket is the source of one pump, which closes it.
            source.close()

    def shut(self):
        self.stop()
        with self.changed:
            for s in self.carried:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def stop(self):
        # Closing alone would not end the accept() under way in the serving thread, which would go on taking
        # connections.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


# The texts of the accounts window's "Sync status" group: the account's state, what it means, then what failed,
# if anything.
SYNC_STATUS_LINES = """
const f = [...document.querySelectorAll('fieldset')].find((x) => x.querySelector('legend')?.textContent === 'Sync status');
return f ? [...f.querySelectorAll('p')].map((p) => p.textContent) : null;
"""


def failed_connection(flow, driver, account):
    """Waits until the back end's sync status of `account` says that its server could not be reached (a sync is
    asked now and then, not at every look: each one starts an attempt, which ends the state looked for), and
    answers that status."""
    asked = [0.0]
    last = [None]

    def failed():
        if time.monotonic() - asked[0] > 20:
            flow.call(driver, "sync.now", {"accountId": account})
            asked[0] = time.monotonic()
        status = [s for s in flow.call(driver, "sync.status") if s["account_id"] == account]
        last[0] = status
        return status and status[0]["state"] in ("backoff", "error") and "Network unavailable" in (status[0]["detail"] or "") and status[0]
    try:
        return flow.wait_for("the failed connection in the sync status", failed)
    except AssertionError as waited:
        raise AssertionError(f"{waited}; the last status: {last[0]}") from None
