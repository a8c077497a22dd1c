"""The assistant window ("Ask Quillpost") in the real program, against the test Dovecot and Postfix, with the
local AI set up from a model hub on loopback and the model server stand-in answering the plans.

alice's Inbox holds bob's question about Thursday. With it open, an instruction typed into the assistant window
becomes a plan of a reply and an appointment; the reply's text is edited in the plan, its account chosen, and it is
sent; the appointment is created in the computer's own calendar. The program reaches Postfix through a relay the
flow holds shut: the one attempt is turned away, the send is closed as not confirmed (the window says "Delivery is not
confirmed. Check Sent before sending again to avoid duplicate delivery."), the reply stays in the outbox and nothing
reaches bob. The program is killed (-9) and started again with the relay open: the closed send is not tried again.
Sent once more by hand, the reply reaches bob once with the edited text, alice's Sent holds it once, bob's message is
left unmarked, no draft is left, and the appointment exists once; the same plan carried out again answers the stored
outcomes and does nothing twice. Then the automatic-action rules are set in Settings: a send the rules allow goes
out by itself, one to a recipient outside the allowlist and one over the daily limit are refused with their texts,
and nothing of either reaches the server or the outbox. Every step is checked on the server or in the store as
well as on screen; screenshots in the output directory and in /work/screens/session6/ (assistant-*.png).

Usage: assistant_flow.py <quillpost program> <output directory> <mail server state directory> <model server stand-in>
"""

import datetime
import email
import email.policy
import glob
import json
import os
import shutil
import signal
import sys
import time
import unittest
import uuid

from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

import local_ai_flow
import new_user_flow as flow
from e2e_support import Relay, alive, child_pids, program_environment, start_program, store_rows, x_window_titles
from new_user_flow import ALICE, ALICE_PASSWORD, APP, BOB, BOB_PASSWORD, INBOX, PORTS, imap_login, wait_for

SCREENS = "/work/screens/session6"
# The texts the program answers with (exact).
QUEUED = "Message queued locally for sending"
UNCONFIRMED = "Delivery is not confirmed. Check Sent before sending again to avoid duplicate delivery."
EVENT_SAVED = "Appointment saved locally; calendar synchronization is pending"
OUTSIDE_RULES = "Sending is outside the configured account, recipient or daily rules"
DAILY_LIMIT = "Daily assistant send limit reached"
RULES_SAVED = "Assistant rules saved on this computer."
PLAN_FIELDS = ("recipient", "account", "subject", "body", "title", "start", "end", "calendar", "location",
               "meeting_url", "question", "search_query")


# For each named button of the assistant window (the first action's own, and the window's), whether it is
# shown whole inside the window and is what a click at its middle reaches (nothing covers it), and whether
# the window's content scrolls.
BUTTONS_IN_VIEW = """
const dialog = document.querySelector('[role=dialog][aria-labelledby="assistant-title"]');
const seen = (b) => {
  if (!b) return 'missing';
  const r = b.getBoundingClientRect();
  if (!r.width || r.top < 0 || r.bottom > window.innerHeight || r.left < 0 || r.right > window.innerWidth) return 'outside';
  const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return at && (at === b || b.contains(at)) ? 'shown' : 'covered';
};
const first = dialog.querySelector('.assistant-action');
const named = (root, name) => [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === name);
const scroller = dialog.querySelector('.dialog-scroll');
return {save: seen(named(first, 'Save draft')), send: seen(named(first, 'Send now')),
        close: seen(named(dialog.querySelector(':scope > .dialog-buttons'), 'Close')),
        scrolls: !!scroller && scroller.scrollHeight > scroller.clientHeight + 1};
"""


def planned(kind, delivery="draft", **fields):
    """One action of a model's plan: every field the schema requires, empty unless given."""
    action = {name: "" for name in PLAN_FIELDS}
    action.update(kind=kind, delivery=delivery, attendees=[])
    action.update(fields)
    return action


def messages(user, password, folder, token):
    """The messages of one folder whose subject holds `token`: (flags, parsed message) each."""
    imap = imap_login(user, password)
    try:
        status, _ = imap.select(f'"{folder}"', readonly=True)
        if status != "OK":
            return []
        _, data = imap.search(None, "SUBJECT", f'"{token}"')
        found = []
        for number in data[0].split() if data and data[0] else []:
            _, parts = imap.fetch(number, "(FLAGS BODY.PEEK[])")
            found.append((parts[0][0].decode(errors="replace"),
                          email.message_from_bytes(parts[0][1], policy=email.policy.default)))
        return found
    finally:
        imap.logout()


def plain_text(message):
    part = message.get_body(preferencelist=("plain",))
    return part.get_content() if part is not None else ""


class AssistantFlow(flow.NewUserFlow):
    # Only this flow runs here.
    test_new_user_adds_account_reads_flags_moves_replies_and_sends = None

    @classmethod
    def setUpClass(cls):
        cls.start_run("quillpost-assistant-", "assistant-flow.log")
        flow.make_server_folders()
        cls.subject = f"Thursday? {cls.token}"
        cls.send_from_bob(cls.subject, "Hello Alice,\n\ndoes Thursday at 10:00 work for you?\n\nBob\n")
        wait_for("bob's question in alice's Inbox", lambda: messages(ALICE, ALICE_PASSWORD, "INBOX", cls.token),
                 timeout=60)
        # Postfix's submission port behind a relay the flow opens and shuts.
        cls.relay = Relay(int(PORTS["SUBMISSION_PORT"]))
        # The local AI: a language model, a smaller one and the embedding model on a hub on loopback; the
        # stand-in measures fast, so the standard model is kept.
        cls.hub, manifest = local_ai_flow.hub_of_three_models(cls.home)
        trusted = os.path.join(cls.home, "trusted.pem")
        with open(trusted, "w") as out:
            for name in (cls.hub.ca_file, PORTS["CA_FILE"]):
                with open(name) as f:
                    out.write(f.read())
        runtime = os.path.join(cls.home, "ai-runtime", "linux-x64-cpu")
        os.makedirs(runtime)
        os.symlink(local_ai_flow.STANDIN, os.path.join(runtime, "llama-server"))
        cls.answers = os.path.join(cls.home, "answers")
        with open(cls.answers, "w") as f:
            f.write('{"text":"ready"}\n')
        cls.env = program_environment(
            cls.home, QUILLPOST_TEST_AI_MANIFEST=manifest,
            QUILLPOST_TEST_AI_HUB=f"hub.test hubcontent.test {cls.hub.port}",
            QUILLPOST_AI_RUNTIME_DIR=os.path.join(cls.home, "ai-runtime"), SSL_CERT_FILE=trusted,
            QP_STANDIN_ANSWERS=cls.answers, QP_STANDIN_PREDICTED_MS="1000", TZ="UTC")
        # The appointment's day, three days ahead: its weekday named in the instruction is that same day.
        cls.day = datetime.datetime.now(datetime.timezone.utc).date() + datetime.timedelta(days=3)
        os.makedirs(SCREENS, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.hub.stop()
        super().tearDownClass()

    # --- driving ---------------------------------------------------------------------------------

    def start(self):
        driver = start_program(flow.PROGRAM, self.env, self.log.name, flow.WAIT, ai_choice=None)
        driver.set_window_size(1440, 900)
        self.wait_page(driver)
        return driver

    def shot(self, driver, name):
        super().shot(driver, name)
        shutil.copy(os.path.join(self.OUT, f"{flow.PageFlow.step:02d}-{name}.png"),
                    os.path.join(SCREENS, f"assistant-{flow.PageFlow.step:02d}-{name}.png"))

    def kill_program(self, driver):
        """Ends the program at once (SIGKILL), as a crash or a power cut would."""
        programs = child_pids(driver.service.process.pid)
        self.assertEqual(len(programs), 1, programs)
        os.kill(programs[0], signal.SIGKILL)
        wait_for("the program to end", lambda: not alive(programs[0]), timeout=60)
        try:
            driver.quit()
        except Exception:
            pass

    def serve_plan(self, *actions):
        """The model server's next answer is a plan of `actions` (the stand-in reads its answers before each
        one; ending it would count as a failure of the model server)."""
        with open(self.answers, "w") as f:
            f.write(json.dumps({"actions": list(actions)}) + "\n")

    def rows(self, sql, params=()):
        return store_rows(self.home, sql, params)

    def receipts(self):
        return self.rows("SELECT request_key, plan_id, action_kind, state, result_json FROM assistant_action_receipts "
                         "ORDER BY request_key")

    def events(self, title):
        return self.rows("SELECT id, calendar_id, start_utc, end_utc FROM events WHERE title = ?", (title,))

    def outbox(self, token):
        """The drafts of the store whose subject holds `token`: those saved, and those waiting to be sent."""
        return self.rows("SELECT id FROM messages WHERE draft = 1 AND subject LIKE ?", (f"%{token}%",))

    def sends(self, token):
        """The state and failure text of the send recorded for each draft whose subject holds `token`."""
        return self.rows("SELECT o.state, o.last_error FROM messages m JOIN local_ops o ON "
                         "o.id = CAST(json_extract(m.sidecar_json, '$.submission') AS INTEGER) "
                         "WHERE m.draft = 1 AND m.subject LIKE ?", (f"%{token}%",))

    def in_outbox(self, token):
        """The messages of the account's Outbox whose subject holds `token`."""
        return self.rows("SELECT m.id FROM messages m JOIN message_folders mf ON mf.message_id = m.id "
                         "JOIN folders f ON f.id = mf.folder_id WHERE f.role = 'outbox' AND m.subject LIKE ?",
                         (f"%{token}%",))

    def stored_draft(self, token):
        """The draft whose subject holds `token` as the editor saves it: read back from its stored message."""
        (draft_id, revision, account, blob), = self.rows(
            "SELECT id, json_extract(sidecar_json, '$.draft.revision'), account_id, lower(hex(blob_hash)) "
            "FROM messages WHERE draft = 1 AND subject LIKE ?", (f"%{token}%",))
        (path,) = glob.glob(os.path.join(self.home, "**", "blobs", blob[:2], blob[2:4], blob), recursive=True)
        with open(path, "rb") as f:
            stored = email.message_from_bytes(f.read(), policy=email.policy.default)
        ids = lambda field: [i.strip("<>") for i in str(stored.get(field, "")).split()]  # noqa: E731
        return {"id": str(draft_id), "revision": revision, "account_id": str(account), "identity_email": ALICE,
                "to": [{"name": a.display_name or None, "email": a.addr_spec} for a in stored["To"].addresses],
                "cc": [], "bcc": [], "subject": str(stored["Subject"]), "text": plain_text(stored), "html": None,
                "in_reply_to": (ids("In-Reply-To") or [None])[-1], "references": ids("References"),
                "attachments": [], "options": {"priority": "Normal", "request_read_receipt": False,
                                               "request_delivery_receipt": False, "sender_mode": "Own",
                                               "delegated_owner": None, "delegated_identity": None}}

    def panel(self, driver):
        return self.find(driver, "dialog", "Ask Quillpost")

    def open_assistant(self, driver):
        self.click(driver, "button", "Ask Quillpost")
        panel = self.panel(driver)
        self.find(driver, "textbox", "What would you like to do?", scope=panel)
        return panel

    def ask(self, driver, instruction):
        """Types `instruction` into the assistant window and asks; answers the shown plan's section."""
        panel = self.open_assistant(driver)
        self.type_into(driver, "What would you like to do?", instruction, scope=panel)
        self.click(driver, "button", "Ask Quillpost", scope=panel)
        return self.find(driver, "region", "Proposed actions", scope=panel)

    def plan_items(self, driver):
        return driver.execute_script("return [...document.querySelectorAll('li.assistant-action')]")

    def item_text(self, driver, index):
        return driver.execute_script(
            "const li = document.querySelectorAll('li.assistant-action')[arguments[0]]; return li ? li.innerText : ''",
            index)

    def wait_item_says(self, driver, index, text, step):
        return wait_for(f"{step}: {text!r}", lambda: text in self.item_text(driver, index)
                        or self.fail_on_alert(driver, step))

    def indicator(self, driver):
        return driver.execute_script("const c = document.querySelector('.ai-indicator'); return c ? c.textContent : null;")

    def enable_ai_in_the_introduction(self, driver):
        """The main window asks a new user with an account about the local AI; the AI enabled there is stored,
        and the header's indicator says so at once, without the window losing and regaining the focus, then
        follows the download to the models being ready."""
        self.load(driver, APP)
        intro = self.find(driver, "dialog", "Smart writing help, entirely on your computer")
        wait_for("the indicator before the choice", lambda: self.indicator(driver) == "AI: inactive")
        self.click(driver, "checkbox", "I accept the Gemma terms of use for EmbeddingGemma.", scope=intro)
        self.click(driver, "button", "Enable AI", scope=intro)
        wait_for("the choice stored", lambda: self.call(driver, "ai.status")["choice"] == "enabled")
        # Right after the choice: the indicator no longer says inactive (a status moving or ready).
        shown = wait_for("the indicator right after the choice", lambda: (
            lambda text: text if text and text != "AI: inactive" else None)(self.indicator(driver)), timeout=5)
        print(f"the indicator right after the choice: {shown}", file=sys.stderr)
        self.shot(driver, "ai-enabled-in-the-introduction")
        wait_for("the local AI ready", lambda: self.call(driver, "ai.status")["phase"] == "models_ready",
                 timeout=flow.WAIT * 2)
        wait_for("the indicator at models ready", lambda: self.indicator(driver) == "AI: models ready", timeout=15)
        self.assertFalse(self.find_all(driver, "dialog", "Smart writing help, entirely on your computer"))

    # --- the flow --------------------------------------------------------------------------------

    def test_assistant_plan_confirmed_survives_a_kill_and_keeps_to_the_rules(self):
        self.noted = []
        driver = self.start()
        try:
            with self.failure_dump(driver, statuses=True, shown=True):
                self.first_session(driver)
        except BaseException:
            self.quit(driver)
            raise
        self.kill_program(driver)
        self.relay.open = True
        self.noted = []
        driver = self.start()
        try:
            with self.failure_dump(driver, page="failure-page-after-restart.txt", shot="failure-after-restart",
                                   statuses=True, shown=True):
                self.after_restart(driver)
                self.automatic_actions(driver)
        finally:
            self.quit(driver)

    def first_session(self, driver):
        # alice's account, sending through the relay, and bob's beside it; the local AI set up and ready.
        self.click(driver, "button", "Accounts")
        self.load(driver, APP + "?view=accounts")
        for address, name, password in ((ALICE, "Alice", ALICE_PASSWORD), (BOB, "Bob", BOB_PASSWORD)):
            flow.add_account_by_hand(self, driver, address, name, [
                ("Incoming server", f"localhost:{PORTS['IMAPS_PORT']}"),
                ("Outgoing server", f"localhost:{self.relay.port}"),
                ("Password", password)], waiting=f"{name}'s account to be added")
        self.accounts = {a["email"]: a["id"] for a in self.call(driver, "accounts.list")}
        self.enable_ai_in_the_introduction(driver)
        source_id = self.open_message(driver, self.subject)

        # The instruction becomes a plan of a reply and an appointment, shown for review.
        day = self.day
        weekday = day.strftime("%A")
        when = f"{weekday} {day.day} {day.strftime('%B')} at 10:00"
        instruction = f"Reply to Bob that {when} works and put it in my calendar"
        start = f"{day.isoformat()}T10:00:00+00:00"
        self.title = f"Meeting with Bob {self.token}"
        self.serve_plan(
            planned("reply_mail", subject="Thursday", body=f"Hello Bob,\n\n{weekday} at 10:00 works for me."),
            planned("create_event", title=self.title, start=start, end=f"{day.isoformat()}T11:00:00+00:00"))
        self.relay.open = False
        self.ask(driver, instruction)
        wait_for("the plan's two actions", lambda: len(self.plan_items(driver)) == 2 or self.fail_on_alert(driver, "plan"))
        # Nothing was done without confirmation: the reply (from the account its message came to) and the
        # appointment wait for review; nothing is stored or claimed.
        self.wait_item_says(driver, 0, "Review and approve this draft", "the reply held for review")
        self.wait_item_says(driver, 1, "Review and approve this appointment and its invitations",
                            "the appointment held for review")
        self.assertIn(f"{weekday} at 10:00 works for me.", self.item_text(driver, 0))
        self.assertIn(self.title, self.item_text(driver, 1))
        self.assertEqual(self.receipts(), [])
        self.assertEqual(self.outbox(self.token), [])
        self.assertEqual(self.events(self.title), [])
        self.shot(driver, "plan-shown")
        # The first action's buttons and the window's own stay in view, in a 900- and a 640-pixel-high window.
        seen = {}

        def buttons_shown():
            seen.update(driver.execute_script(BUTTONS_IN_VIEW))
            return all(seen[k] == "shown" for k in ("save", "send", "close"))
        for size in ((1440, 900), (1024, 640)):
            driver.set_window_size(*size)
            try:
                wait_for(f"the plan's buttons in view at {size}", buttons_shown, timeout=30)
            except Exception:
                self.fail(f"the plan's buttons at {size[0]}x{size[1]}: {seen}")
            print(f"plan buttons at {size[0]}x{size[1]}: {seen}", file=sys.stderr)
            self.shot(driver, f"plan-shown-{size[0]}x{size[1]}")
        driver.set_window_size(1440, 900)

        # The reply is bob's message's reply from alice's account, the account the message came to; bob's
        # account is offered beside it.
        sender = Select(self.find(driver, "combobox", "From", scope=self.plan_items(driver)[0]))
        self.assertEqual(sorted(o.get_attribute("value") for o in sender.options if o.get_attribute("value")),
                         sorted(self.accounts[a] for a in (ALICE, BOB)))
        self.assertEqual(sender.first_selected_option.get_attribute("value"), self.accounts[ALICE])
        self.assertIn(f"Re: {self.subject}", self.item_text(driver, 0))

        # The reply's text edited in the plan.
        reply = self.plan_items(driver)[0]
        self.click(driver, "button", "Edit message", scope=reply)
        field = self.find(driver, "textbox", "Write your message", scope=reply)
        self.assertEqual(field.get_attribute("value"), f"Hello Bob,\n\n{weekday} at 10:00 works for me.")
        field.send_keys(Keys.CONTROL, Keys.END)
        field.send_keys(" It is in my calendar.")
        self.wait_for("the text typed", lambda: field.get_attribute("value").endswith("works for me. It is in my calendar."))
        self.shot(driver, "reply-edited")
        self.click(driver, "button", "Save", scope=reply)
        wait_for("the edited text in the plan", lambda: "It is in my calendar." in self.item_text(driver, 0)
                 and not self.find_all(driver, "textbox", "Write your message", scope=self.plan_items(driver)[0])
                 or self.fail_on_alert(driver, "edit"))

        # Confirmed: the reply sent. The relay being shut, its one attempt is turned away and the send is closed
        # as not confirmed: the window says so, the reply stays in the outbox and nothing reaches bob.
        self.click(driver, "button", "Send now", scope=self.plan_items(driver)[0])
        self.wait_item_says(driver, 0, QUEUED, "the reply queued")
        wait_for("the send closed as not confirmed", lambda: self.sends(self.token) == [("failed", UNCONFIRMED)])
        wait_for("the window saying so", lambda: any(UNCONFIRMED in text for text in self.alerts(driver)))
        # The account's warning and the send's own notice: both are expected from here on.
        time.sleep(2)
        self.note_alerts(driver)
        self.assertEqual(len(self.in_outbox(self.token)), 1)
        self.assertGreater(self.relay.turned_away, 0, "the program never tried to send")
        self.assertEqual(messages(BOB, BOB_PASSWORD, "INBOX", self.token), [])
        self.shot(driver, "send-not-confirmed")
        event = self.plan_items(driver)[1]
        calendars = Select(self.find(driver, "combobox", "Calendar", scope=event))
        if not calendars.first_selected_option.get_attribute("value"):
            calendars.select_by_index(len(calendars.options) - 1)
        self.click(driver, "button", "Create appointment", scope=event)
        self.wait_item_says(driver, 1, EVENT_SAVED, "the appointment created")
        self.shot(driver, "plan-confirmed")

        # The journal: each action claimed once and resolved, under the request's keys.
        receipts = self.receipts()
        self.assertEqual([(kind, state) for _, _, kind, state, _ in receipts],
                         [("send_mail", "completed"), ("create_event", "completed")], receipts)
        self.assertEqual(len({plan_id for _, plan_id, _, _, _ in receipts}), 1, receipts)
        self.assertEqual([json.loads(r[4])["status"] for r in receipts], ["queued", "event_created"])
        self.request_id = receipts[0][0].rsplit(":", 1)[0]
        self.plan_id = receipts[0][1]
        self.stored_outcomes = [json.loads(r[4]) for r in receipts]
        self.assertEqual(len(self.events(self.title)), 1)
        (event_row,) = self.events(self.title)
        self.assertEqual(event_row[2], int(datetime.datetime.fromisoformat(start).timestamp()))
        # The program is killed with the reply still in its outbox.
        self.assertEqual(messages(BOB, BOB_PASSWORD, "INBOX", self.token), [])
        self.source_id = source_id

    def after_restart(self, driver):
        # The closed send is not tried again, though the relay lets connections through now: the account's
        # passes leave the reply in the outbox and send nothing.
        carried = len(self.relay.carried)
        self.call(driver, "sync.now", {"accountId": None})
        time.sleep(15)
        self.assertEqual(len(self.relay.carried), carried, "the closed send was submitted again")
        self.assertEqual(self.sends(self.token), [("failed", UNCONFIRMED)])
        self.assertEqual(len(self.in_outbox(self.token)), 1)
        self.assertEqual(messages(BOB, BOB_PASSWORD, "INBOX", self.token), [])
        # Sent again by hand, as the editor does: saved (which gives it back to editing), then sent.
        saved = self.call(driver, "compose.save", {"draft": self.stored_draft(self.token)})
        self.call(driver, "compose.send", {"draftId": saved["id"], "options": {"send_at": None}})
        # The reply goes out, with the text as edited.
        delivered = wait_for("the reply in bob's Inbox", lambda: messages(BOB, BOB_PASSWORD, "INBOX", self.token))
        sent = wait_for("the reply in alice's Sent", lambda: messages(ALICE, ALICE_PASSWORD, "Sent", self.token))
        wait_for("nothing left in the outbox", lambda: self.outbox(self.token) == [])
        self.assertEqual(len(delivered), 1, delivered)
        self.assertEqual(len(sent), 1, sent)
        self.assertEqual([f for f, _ in messages(ALICE, ALICE_PASSWORD, "INBOX", self.token) if "\\Answered" in f], [])
        (_, message), = delivered
        self.assertEqual(message["Subject"], f"Re: {self.subject}")
        self.assertIn(f"{self.day.strftime('%A')} at 10:00 works for me. It is in my calendar.", plain_text(message))
        self.assertIn("> does Thursday at 10:00 work for you?", plain_text(message))
        self.assertEqual(messages(ALICE, ALICE_PASSWORD, "Drafts", self.token), [])
        self.assertEqual(len(self.events(self.title)), 1)

        # The same plan carried out again (the program lost it with the kill): the stored outcomes, nothing anew.
        again = self.call(driver, "ai.assistant_execute", {"input": {
            "plan_id": self.plan_id, "request_id": self.request_id, "choices": [], "approve_once": True,
            "action_indices": None}})
        self.assertEqual([(o["index"], o["status"]) for o in again["outcomes"]], [(0, "queued"), (1, "event_created")])
        self.assertEqual(again["outcomes"], self.stored_outcomes)
        self.assertEqual(len(self.receipts()), 2)
        self.assertEqual(len(self.events(self.title)), 1)
        self.assertEqual(self.outbox(self.token), [])
        self.assertEqual(len(messages(BOB, BOB_PASSWORD, "INBOX", self.token)), 1)
        self.load(driver, APP)
        self.open_folder(driver, INBOX)
        self.shot(driver, "after-restart")

    def automatic_actions(self, driver):
        # The rules: alice may send by herself to bob, twice a day. The reply sent today with approval counts
        # too, so one automatic send is left.
        wait_for("the local AI ready again", lambda: self.call(driver, "ai.status")["phase"] == "models_ready",
                 timeout=flow.WAIT * 2)
        # The rules are the settings window's alone: it is opened with the main window's Settings button, as a
        # person opens it, and the rules are read and saved there.
        self.load(driver, APP)
        self.find(driver, "tree", "Folders")
        main = driver.current_window_handle
        self.click(driver, "button", "Settings")
        wait_for("the settings window", lambda: "Settings, Quillpost" in x_window_titles())
        (settings,) = wait_for("the settings window's view", lambda: [h for h in driver.window_handles if h != main])
        driver.switch_to.window(settings)
        self.wait_page(driver)
        self.assertIn("view=settings", driver.current_url)
        self.click(driver, "button", "AI assistant", exact=False, scope=self.find(driver, "navigation", "Settings categories"))
        rules = self.find(driver, "region", "Automatic actions")
        self.wait_for("the rules loaded", lambda: not self.find_all(driver, "status", "Loading rules…", scope=rules, exact=False))
        send = self.find(driver, "checkbox", "Send automatically within limits", scope=rules)
        if not send.is_selected():
            send.click()
        allowed = self.find(driver, "group", "Accounts allowed to send automatically", scope=rules)
        (alice,) = [box for box in self.find_all(driver, "checkbox", "", exact=False, scope=allowed)
                    if "alice" in driver.execute_script("return arguments[0].closest('label').textContent", box).lower()]
        if not alice.is_selected():
            alice.click()
        self.type_into(driver, "Allowed recipient addresses or domains, one per line", BOB, scope=rules)
        limit = driver.execute_script("return arguments[0].querySelector('input[type=number]')", rules)
        limit.clear()
        limit.send_keys("2")
        self.shot(driver, "rules")
        self.click(driver, "button", "Save automatic action rules", scope=rules)
        self.wait_for("the rules saved", lambda: RULES_SAVED in self.statuses(driver) or self.fail_on_alert(driver, "rules"))
        stored = self.call(driver, "ai.assistant_rules")
        self.assertTrue(stored["auto_send_mail"], stored)
        self.assertEqual((stored["send_allowlist"], stored["daily_send_limit"]), ([BOB], 2), stored)
        driver.switch_to.window(main)

        # Within the rules: the message goes out without a question, the day's last automatic send. The subject's
        # token is in the instruction, since a planned mail may carry no number the person did not give.
        self.load(driver, APP)
        self.find(driver, "tree", "Folders")
        allowed_token = uuid.uuid4().hex[:10]
        self.serve_plan(planned("compose_mail", "send", recipient=BOB, account=ALICE, subject=f"Agenda {allowed_token}",
                                body="Hello,\n\nthe agenda follows."))
        self.ask_for_send(driver, f"send now an email from {ALICE} to {BOB} with the agenda {allowed_token}")
        self.wait_for("the automatic send", lambda: QUEUED in self.statuses(driver) or self.fail_on_alert(driver, "send"))
        self.wait_for("the automatic send in bob's Inbox", lambda: messages(BOB, BOB_PASSWORD, "INBOX", allowed_token))
        self.shot(driver, "sent-within-rules")

        # Outside the rules: a recipient not allowed, an account not allowed, and a second send to bob over the
        # daily limit. Each is held with its text, and nothing is claimed, queued or sent.
        refusals = [(ALICE, "carol@example.test", OUTSIDE_RULES, "refused-recipient"),
                    (BOB, BOB, OUTSIDE_RULES, "refused-account"),
                    (ALICE, BOB, DAILY_LIMIT, "refused-daily-limit")]
        for sender, recipient, refusal, name in refusals:
            with self.subTest(refusal=name), self.failure_dump(driver, page=f"failure-{name}.txt", shot=f"failure-{name}",
                                                               statuses=True, shown=True):
                token = uuid.uuid4().hex[:10]
                receipts = self.receipts()
                self.serve_plan(planned("compose_mail", "send", recipient=recipient, account=sender,
                                        subject=f"Notes {token}", body="Hello,\n\nthe notes follow."))
                self.load(driver, APP)
                self.find(driver, "tree", "Folders")
                self.ask_for_send(driver, f"send now an email from {sender} to {recipient} with the notes {token}")
                self.wait_item_says(driver, 0, refusal, name)
                self.shot(driver, name)
                self.assertEqual(self.receipts(), receipts)
                self.assertEqual(self.outbox(token), [])
                self.assertEqual(messages(BOB, BOB_PASSWORD, "INBOX", token), [])
                self.click(driver, "button", "Close", scope=self.panel(driver))
        self.assertEqual(len(messages(BOB, BOB_PASSWORD, "INBOX", allowed_token)), 1)

    def ask_for_send(self, driver, instruction):
        panel = self.open_assistant(driver)
        self.type_into(driver, "What would you like to do?", instruction, scope=panel)
        self.click(driver, "button", "Ask Quillpost", scope=panel)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[5:])
