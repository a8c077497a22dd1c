"""Google and Microsoft 365 accounts signed in through the desktop program, against fake sign-in services.

The fake services (quillpost_fake_cloud_server) answer on loopback under the real host names: the program of a
test build sends those hosts there (QUILLPOST_TEST_CLOUD_CONNECT_TO) and trusts the fakes' test CA through
SSL_CERT_FILE of this run only; the xdg-open stand-in plays the browser and completes the consent at once.
The flow adds a Google and a Microsoft 365 account in the account dialog (the fakes serve accounts without
mail, so both sync to the end at once), makes their access tokens expire and sees both refreshed, takes the
access back at the fakes and sees both accounts ask for a new sign-in, signs both in again from that offer,
and finally looks for every token the fakes handed out in the program's data directories, its output and
everything else kept from the run: none may be there.
Grants live in the throw-away keyring of the run's session bus. Screenshots of each step in the output
directory.

Usage: sign_in_flow.py <quillpost program> <output directory> <fake cloud server program>
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import urllib.request

import e2e_support
import look_feel_flow as look
from e2e_support import CALL, program_environment, save_screen, start_program, x_window_titles

PROGRAM = os.path.abspath(sys.argv[1])
OUT = os.path.abspath(sys.argv[2])
FAKE_CLOUD = os.path.abspath(sys.argv[3])
WAIT = float(os.environ.get("QUILLPOST_E2E_WAIT", "180"))
APP = "quillpost-app://app/index.html"
HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_BROWSER = os.path.normpath(os.path.join(HERE, "..", "..", "..", "..", "tests", "support", "fake_https", "bin"))

# The test registration that a test build uses against the fakes (apps/desktop/src/app/back_end.cpp).
MICROSOFT_CLIENT = "3c9d5a2e-7b41-4f08-a6e3-5d2c1b0a9f87"
GOOGLE_SUBJECT, GOOGLE_EMAIL, GOOGLE_NAME = "104857600000000000001", "ann.lee@gmail.com", "Ann at Google"
MICROSOFT_ID, MICROSOFT_EMAIL = "7f3c2a10-5b7e-4c1d-9e2f-0a1b2c3d4e5f", "ann@contoso.example"


def wait_for(what, condition, timeout=WAIT, interval=0.3):
    return e2e_support.wait_for(what, condition, timeout, interval)


# Visible elements by role (or their element's own role) and accessible name: aria-label, then the text.
FIND = """
const [role, name, root] = arguments;
const own = {button: 'button', dialog: '_', textbox: 'input'};
const all = [...(root || document).querySelectorAll(`[role="${role}"], ${own[role] || '_'}`)];
const label = (e) => (e.getAttribute('aria-label') || e.textContent || '').replace(/\\s+/g, ' ').trim();
const visible = (e) => !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length);
return all.filter((e) => visible(e) && (label(e) === name || label(e).startsWith(name)));
"""

# The input inside the <label> whose text begins with the name, within a dialog.
FIELD = """
const [dialog, name] = arguments;
const holder = [...dialog.querySelectorAll('label')].find((l) => l.textContent.trim().startsWith(name));
return holder ? holder.querySelector('input') : null;
"""


def files_under(*roots):
    for root in roots:
        for folder, _, names in os.walk(root):
            for name in names:
                yield os.path.join(folder, name)


def files_holding(secrets, paths):
    """(path, secret) of every file among `paths` that holds one of the secrets as it is, URL-encoded or with
    its slashes escaped as JSON may write them."""
    forms = {s: {s, urllib.parse.quote(s, safe=""), s.replace("/", "\\/")} for s in secrets}
    found = []
    for path in paths:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            continue
        found += [(path, s) for s in secrets if any(form.encode() in data for form in forms[s])]
    return found


class SignInFlow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="quillpost-sign-in-")
        cls.fake_log = open(os.path.join(OUT, "fake-cloud.log"), "w")
        cls.fake = subprocess.Popen(
            [FAKE_CLOUD, "--microsoft-client", MICROSOFT_CLIENT, "--google-user", GOOGLE_SUBJECT, GOOGLE_EMAIL,
             "--microsoft-user", MICROSOFT_ID, MICROSOFT_EMAIL],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=cls.fake_log, text=True)
        ready = json.loads(cls.fake.stdout.readline())
        cls.control = f"http://127.0.0.1:{ready['control']}"
        cls.env = program_environment(
            cls.home,
            SSL_CERT_FILE=ready["ca_file"],
            QUILLPOST_TEST_CLOUD_CONNECT_TO=ready["connect_to"],
            PATH=FAKE_BROWSER + os.pathsep + os.environ.get("PATH", ""),
            QP_XDG_OPEN_BROWSE="1",
            QP_XDG_OPEN_CONNECT_TO=ready["connect_to"],
            QP_XDG_OPEN_LOG=os.path.join(OUT, "xdg-open.log"),
            QP_XDG_OPEN_RESULT=os.path.join(OUT, "xdg-open-results.log"),
            # Start-up milestones and the page's console go to the program's output, which is searched too.
            QUILLPOST_STARTUP_TRACE="1",
            QUILLPOST_PAGE_CONSOLE="1",
        )
        cls.log = open(os.path.join(OUT, "sign-in-flow.log"), "w")
        cls.step = 0
        # The driver keeps the program's own output to itself: the program runs through a wrapper that keeps
        # it in the output directory, where the search for tokens at the end finds it.
        cls.program = os.path.join(cls.home, "quillpost-captured")
        with open(cls.program, "w") as f:
            f.write(f'#!/bin/sh\nexec "{PROGRAM}" "$@" >>"{os.path.join(OUT, "program-output.log")}" 2>&1\n')
        os.chmod(cls.program, 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.log.close()
        cls.fake.stdin.close()
        cls.fake.wait(timeout=30)
        cls.fake_log.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    # --- the fakes' side ----------------------------------------------------------------------------

    def fake_state(self):
        with urllib.request.urlopen(self.control + "/state", timeout=30) as answer:
            return json.load(answer)

    def at_fake(self, action, service):
        request = urllib.request.Request(f"{self.control}/{action}?service={service}", data=b"", method="POST")
        with urllib.request.urlopen(request, timeout=30) as answer:
            self.assertEqual(answer.status, 200)

    # --- driving the program -------------------------------------------------------------------------

    def start(self):
        driver = start_program(self.program, self.env, self.log.name, WAIT)
        driver.set_window_size(1440, 900)
        self.wait_page(driver)
        return driver

    # The look-and-feel flow's wait for a page that shows the interface.
    wait_page = look.LookDriving.wait_page

    def load(self, driver, address):
        driver.get(address)
        self.wait_page(driver)

    def find(self, driver, role, name, root=None):
        return wait_for(f'{role} "{name}"', lambda: (driver.execute_script(FIND, role, name, root) or [None])[0])

    def click(self, driver, role, name, root=None):
        element = self.find(driver, role, name, root)
        wait_for(f'{role} "{name}" enabled', lambda: element.is_enabled())
        element.click()
        return element

    def command(self, driver, name, args=None):
        reply = driver.execute_async_script(CALL, name, args or {})
        self.assertTrue(reply.get("ok"), f"{name}: {reply}")
        return reply["result"]

    def alerts(self, driver):
        return driver.execute_script(
            "return [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent.trim()).filter(Boolean)")

    def shot(self, driver, name):
        SignInFlow.step += 1
        driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; setTimeout(() => done(false), 2000);"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        e2e_support.save_screenshot(driver, os.path.join(OUT, f"{SignInFlow.step:02d}-{name}.png"))

    def quit(self, driver):
        """Closes the main window as the look-and-feel flow does, and waits for the program to end: its data
        and output are complete before they are searched."""
        look.LookDriving.quit(self, driver)
        wait_for("the program to end", lambda: '"Quillpost"' not in x_window_titles(), timeout=60)

    def account(self, driver, kind):
        return next((a for a in self.command(driver, "accounts.list") if a["kind"] == kind), None)

    def states(self, driver):
        return {s["account_id"]: s["state"] for s in self.command(driver, "sync.status")}

    def type_into(self, driver, label, text):
        """Types into a field of the open dialog. The dialog and its field are found again until the field
        takes the keys: the dialog may render them anew just after it appears, and WebKit's driver then
        refuses the element found before."""
        def typed():
            field = driver.execute_script(FIELD, self.find(driver, "dialog", "Add account"), label)
            if not field or not field.is_enabled():
                return False
            if not field.get_attribute("value"):
                field.send_keys(text)
            return field.get_attribute("value") == text

        wait_for(f'the field "{label}" to hold "{text}"', typed)

    def add_through_dialog(self, driver, email, name, button, kind):
        """Adds an account with one of the dialog's browser sign-ins; answers the stored account."""
        self.load(driver, APP + "?view=accounts")
        self.click(driver, "button", "Add account")
        self.type_into(driver, "Email address", email)
        self.type_into(driver, "Display name", name)
        dialog = self.find(driver, "dialog", "Add account")
        self.shot(driver, f"{kind.lower()}-address-typed")
        self.click(driver, "button", button, dialog)

        def added():
            if self.alerts(driver):
                raise e2e_support.StopWaiting(f"the dialog says {self.alerts(driver)}")
            return not driver.execute_script(FIND, "dialog", "Add account", None) and self.account(driver, kind)

        account = wait_for(f"the {kind} account to be added", added)
        self.assertEqual(account["email"], email)
        self.shot(driver, f"{kind.lower()}-added")
        return account

    # --- the flow ----------------------------------------------------------------------------------------

    def test_google_and_microsoft_sign_in_refresh_revoke_and_sign_in_again(self):
        driver = self.start()
        try:
            self.click(driver, "button", "Accounts")
            wait_for("the accounts window", lambda: "Accounts, Quillpost" in x_window_titles())
            google = self.add_through_dialog(driver, GOOGLE_EMAIL, GOOGLE_NAME, "Continue with Google", "Gmail")
            microsoft = self.add_through_dialog(driver, MICROSOFT_EMAIL, MICROSOFT_EMAIL, "Continue with Microsoft 365",
                                                "MicrosoftGraph")
            # The stand-in browser was sent to both authorization pages and came back to the program.
            with open(os.path.join(OUT, "xdg-open.log")) as f:
                opened = f.read()
            self.assertIn("https://accounts.google.com/", opened)
            self.assertIn("https://login.microsoftonline.com/", opened)

            # Both accounts are listed in the main window with their state shown.
            self.load(driver, APP)
            wait_for("both accounts in the folder pane", lambda: {GOOGLE_NAME, MICROSOFT_EMAIL} <= set(driver.execute_script(
                "return [...document.querySelectorAll('.group-label')].map((e) => e.textContent.trim())")))
            # The fakes serve an account without mail, contacts, calendars or tasks: both sync to the end.
            wait_for("both accounts up to date", lambda: all(
                self.states(driver).get(a["id"]) == "idle" for a in (google, microsoft)))
            self.shot(driver, "both-accounts")
            with open(os.path.join(OUT, "asked-after-sign-in.json"), "w") as f:
                json.dump({s: v["asked"] for s, v in self.fake_state().items()}, f, indent=1)
            save_screen(os.path.join(OUT, f"{SignInFlow.step:02d}-both-accounts-screen.png"))

            # The services end every access token early: the next requests refresh them with the stored grants.
            # Each refresh rotates the refresh token, so the second round only works if the first one's new
            # refresh tokens were stored.
            for _ in range(2):
                before = self.fake_state()
                for service in ("google", "microsoft"):
                    self.at_fake("expire", service)
                for account in (google, microsoft):
                    self.command(driver, "sync.now", {"accountId": account["id"]})
                wait_for("both tokens refreshed", lambda: all(
                    self.fake_state()[s]["refreshes"] > before[s]["refreshes"] for s in ("google", "microsoft")))
                wait_for("both accounts up to date with their new tokens", lambda: all(
                    self.states(driver).get(a["id"]) == "idle" for a in (google, microsoft)))

            # The user takes the program's access back at both services: both accounts need a new sign-in,
            # and the main window offers one for each.
            for service in ("google", "microsoft"):
                self.at_fake("revoke", service)
            for account in (google, microsoft):
                self.command(driver, "sync.now", {"accountId": account["id"]})
            wait_for("both accounts to need signing in", lambda: all(
                self.states(driver).get(a["id"]) == "auth_required" for a in (google, microsoft)))
            for shown in (GOOGLE_NAME, MICROSOFT_EMAIL):
                self.find(driver, "button", f"Sign in · {shown}")
            self.shot(driver, "sign-in-required")

            # Each offer opens the browser sign-in again, without a password, and the account syncs again.
            for shown, button, account in ((GOOGLE_NAME, "Continue with Google", google),
                                           (MICROSOFT_EMAIL, "Continue with Microsoft 365", microsoft)):
                self.click(driver, "button", f"Sign in · {shown}")
                dialog = self.find(driver, "dialog", "Update sign-in")
                self.assertFalse(driver.execute_script(FIELD, dialog, "Password"))
                self.shot(driver, f"{account['kind'].lower()}-sign-in-again")
                self.click(driver, "button", button, dialog)

                def closed():
                    if self.alerts(driver):
                        raise e2e_support.StopWaiting(f"the dialog says {self.alerts(driver)}")
                    return not driver.execute_script(FIND, "dialog", "Update sign-in", None)

                wait_for("the dialog to close", closed)
                wait_for(f"{shown} to sync again", lambda: self.states(driver).get(account["id"]) == "idle")
            # The same two accounts, signed in again; no new ones.
            self.assertEqual(sorted(a["id"] for a in self.command(driver, "accounts.list") if a["kind"] != "Local"),
                             sorted([google["id"], microsoft["id"]]))
            self.shot(driver, "signed-in-again")
        finally:
            self.quit(driver)

        # No token the services handed out is in the data directories, the logs or anything captured.
        state = self.fake_state()
        secrets = state["google"]["issued"] + state["microsoft"]["issued"]
        self.assertGreaterEqual(len(state["google"]["issued"]), 4)
        self.assertGreaterEqual(len(state["microsoft"]["issued"]), 4)
        self.log.flush()
        self.fake_log.flush()
        searched = list(files_under(self.home, OUT))
        self.assertTrue(any(p.endswith("quillpost.db") for p in searched), searched)
        self.assertGreater(os.path.getsize(os.path.join(OUT, "program-output.log")), 0)
        # The search itself finds a token where there is one.
        canary = os.path.join(self.home, "canary.txt")
        with open(canary, "w") as f:
            f.write("before " + secrets[-1] + " after")
        self.assertEqual(files_holding(secrets, [canary]), [(canary, secrets[-1])])
        os.remove(canary)
        self.assertEqual(files_holding(secrets, searched), [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
