"""Agent access in the real program, against the test Dovecot and Postfix.

Adds alice's IMAP account, opens the settings window with the main window's Settings button and, in the settings
window's own view (which WebDriver drives beside the main one), connects an agent in "AI agents": alice's account,
four of her folders, reading, drafts, organising and sending after approval. The access key the page shows once is
taken from the connection configuration. An agent then connects with it to the loopback address the program
publishes in bridge.json, asking the server to prove its key first as the bridge does, and through the stdio bridge
(`quillpost --agent-stdio`), by hand and with the official MCP TypeScript SDK (agent_sdk_client.mjs), lists its tools, searches and reads a message, moves one
message to Projects and flags another: the main window and alice's mailbox on the server show both. The agent's
send waits for approval; one whose formatted body carries script shows inert in the settings window and is rejected
there, the other is approved, the program is killed (-9) right after and started again, and the message reaches bob
exactly once, as the agent wrote it. The connection is then made read-only (a write is refused), its key replaced
(the old key is refused, the new one works) and disconnected (every call refused). The agent journal and the server
are read back at every step; the main window's page cannot call the settings window's agent commands. Screenshots
of each step are kept in the output directory and copied to /work/screens/session5/.

Usage: agent_access_flow.py <quillpost program> <output directory> <mail server state directory>
"""

import email
import email.policy
import glob
import hashlib
import http.client
import json
import os
import queue
import signal
import shutil
import subprocess
import sys
import threading
import unittest
import uuid

import new_user_flow as flow
from e2e_support import CALL, alive, child_pids, save_screen, store_rows, x_window_titles
from new_user_flow import ALICE, ALICE_PASSWORD, APP, BOB, BOB_PASSWORD, INBOX, imap_login, imap_subjects, wait_for

SCREENS = "/work/screens/session5"
HERE = os.path.dirname(os.path.abspath(__file__))
SDK_CLIENT = os.path.join(HERE, "agent_sdk_client.mjs")
WEB = os.path.normpath(os.path.join(HERE, "..", "..", "..", "..", "web"))
GRANT_NAME = "Flow agent"
# The texts the program answers with (exact).
WRONG_WINDOW = "Manage agent access in Quillpost Settings."
DENIED = "Agent access was denied. Check or reconnect this grant in Quillpost."
NOT_AUTHORIZED = "This agent is not authorized for this operation or item."
BRIDGE_DENIED = "Quillpost denied the request. Check the grant and reconnect in Settings."
PROTOCOL = "2025-06-18"
# The tools of reading, drafts, organising and sending; none of calendars, contacts, tasks or attachments.
WRITE_TOOLS = {"mail_move", "mail_set_flags", "mail_archive", "mail_trash", "draft_create", "draft_update",
               "draft_discard", "mail_send"}
READ_TOOLS = {"mail_accounts", "mail_folders", "mail_search", "mail_read", "mail_thread", "mail_download"}

# The keychain entries of the program (service "quillpost") whose entry name ends with the given text are removed,
# as when the keychain lost a connection's access key.
FORGET_SECRET = """
import sys
import gi
gi.require_version("Secret", "1")
from gi.repository import Secret
service = Secret.Service.get_sync(Secret.ServiceFlags.LOAD_COLLECTIONS, None)
items = service.search_sync(None, {"service": "quillpost"}, Secret.SearchFlags.ALL | Secret.SearchFlags.UNLOCK, None)
removed = 0
for item in items:
    if item.get_attributes().get("entry", "").endswith(sys.argv[1]):
        item.delete_sync(None)
        removed += 1
print(removed)
"""


def delivered_texts(user, password, token):
    """The content type and decoded text of every text part of each message in the user's Inbox whose subject holds
    `token`."""
    imap = imap_login(user, password)
    try:
        imap.select("INBOX", readonly=True)
        _, data = imap.search(None, "SUBJECT", f'"{token}"')
        found = []
        for number in data[0].split():
            _, parts = imap.fetch(number, "(BODY.PEEK[])")
            message = email.message_from_bytes(parts[0][1], policy=email.policy.default)
            found.append([(part.get_content_type(), part.get_content()) for part in message.walk()
                          if part.get_content_maintype() == "text"])
        return found
    finally:
        imap.logout()


def sha256(text):
    return hashlib.sha256(text.encode()).hexdigest()


def only_file(home, name):
    paths = glob.glob(os.path.join(home, "**", name), recursive=True)
    if len(paths) != 1:
        raise AssertionError(f"{name} under {home}: {paths}")
    return paths[0]


class Journal:
    """Read-only views of the agent journal (agent-access.sqlite) the program keeps."""

    def __init__(self, home):
        self.home = home

    def rows(self, sql, params=()):
        only_file(self.home, "agent-access.sqlite")
        return store_rows(self.home, sql, params, "agent-access.sqlite")

    def grants(self):
        return [(token_hash, json.loads(body)) for token_hash, body in self.rows("SELECT token_hash, body FROM grants")]

    def approvals(self, grant_id):
        return [json.loads(body) for (body,) in self.rows("SELECT body FROM approvals WHERE grant_id = ?", (grant_id,))]


class HttpAgent:
    """An agent speaking to the server as the bridge does: on each connection the server's identity proof for a
    fresh challenge, then one JSON-RPC message POSTed to /request with the connection's access key as a bearer
    token, the answer a JSON body. A tool call posted without the proof is refused."""

    # The server keeps notifications to the bridge.
    notifies = False

    def __init__(self, port, token):
        self.port, self.token, self.next_id = port, token, 0

    def post(self, message):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            connection.request("GET", "/identity/" + os.urandom(32).hex())
            proof = connection.getresponse()
            proved = json.loads(proof.read().decode())
            if proof.status != 200 or len(proved.get("proof", "")) != 64:
                raise AssertionError(f"the identity proof: HTTP {proof.status} {proved}")
            connection.request("POST", "/request", json.dumps(message), {
                "Content-Type": "application/json", "Authorization": f"Bearer {self.token}"})
            response = connection.getresponse()
            body = response.read().decode()
            return response.status, (json.loads(body) if body else None)
        finally:
            connection.close()

    def post_without_proof(self, route, message):
        """One message posted straight to `route`, without the identity exchange."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            connection.request("POST", route, json.dumps(message), {
                "Content-Type": "application/json", "Authorization": f"Bearer {self.token}"})
            response = connection.getresponse()
            return response.status, json.loads(response.read().decode())
        finally:
            connection.close()

    def request(self, method, params=None):
        self.next_id += 1
        status, answer = self.post({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params or {}})
        if status != 200:
            raise AssertionError(f"{method}: HTTP {status} {answer}")
        if "error" in answer:
            raise AssertionError(f"{method}: {answer['error']}")
        return answer["result"]

    def initialize(self):
        result = self.request("initialize", {"protocolVersion": PROTOCOL, "capabilities": {},
                                             "clientInfo": {"name": "quillpost-flow", "version": "1.0"}})
        if self.notifies:
            status, _ = self.post({"jsonrpc": "2.0", "method": "notifications/initialized"})
            if status != 202:
                raise AssertionError(f"the initialized notification: HTTP {status}")
        return result

    def tool_names(self):
        return {tool["name"] for tool in self.request("tools/list")["tools"]}

    def call(self, name, arguments):
        """The structured answer of a tool call and whether it is an error."""
        result = self.request("tools/call", {"name": name, "arguments": arguments})
        return result["structuredContent"], result["isError"]

    def ok(self, name, arguments):
        answer, failed = self.call(name, arguments)
        if failed:
            raise AssertionError(f"{name}({arguments}): {answer}")
        return answer


class StdioAgent(HttpAgent):
    """The same agent through the stdio bridge: the program started with --agent-stdio, one JSON-RPC message a
    line each way."""

    notifies = True

    def __init__(self, program, discovery, token, env):
        super().__init__(None, token)
        self.process = subprocess.Popen([program, "--agent-stdio", "--discovery", discovery], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                        env=dict(env, QUILLPOST_AGENT_TOKEN=token))
        self.lines = queue.Queue()
        threading.Thread(target=self.read_lines, daemon=True).start()

    def read_lines(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def post(self, message):
        self.process.stdin.write(json.dumps(message) + "\n")
        self.process.stdin.flush()
        if "id" not in message:
            return 202, None
        line = self.lines.get(timeout=flow.WAIT)
        if line is None:
            raise AssertionError(f"the bridge ended (status {self.process.wait(30)})")
        return 200, json.loads(line)

    def close(self):
        self.process.stdin.close()
        status = self.process.wait(60)
        self.process.stdout.close()
        return status


class AgentAccessFlow(flow.NewUserFlow):
    # The new user's mail flow is not run again here.
    test_new_user_adds_account_reads_flags_moves_replies_and_sends = None

    @classmethod
    def setUpClass(cls):
        cls.start_run("quillpost-agents-", "agent-access-flow.log")
        flow.make_server_folders()
        cls.moved_subject = f"Quarterly figures {cls.token}"
        cls.flagged_subject = f"Lunch on Friday {cls.token}"
        cls.sent_subject = f"Agent note {cls.token}"
        cls.send_from_bob(cls.moved_subject, "Hello Alice,\n\nthe figures are attached in spirit.\n\nBob\n", days_ago=1)
        cls.send_from_bob(cls.flagged_subject, "Hello Alice,\n\nlunch on Friday at noon?\n\nBob\n")
        wait_for("bob's messages in alice's Inbox",
                 lambda: len(imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", cls.token)) == 2, timeout=60)
        cls.journal = Journal(cls.home)

    @classmethod
    def tearDownClass(cls):
        # The screenshots go where the session's screenshots are kept as well.
        os.makedirs(SCREENS, exist_ok=True)
        for old in glob.glob(os.path.join(SCREENS, "agent-access-*.png")):
            os.remove(old)
        for shot in sorted(glob.glob(os.path.join(flow.OUT, "*.png"))):
            shutil.copy(shot, os.path.join(SCREENS, "agent-access-" + os.path.basename(shot)))
        super().tearDownClass()

    # --- driving ---------------------------------------------------------------------------------

    def to_window(self, driver, handle):
        driver.switch_to.window(handle)
        self.wait_page(driver)

    def toggle(self, driver, dialog, text, kind="checkbox"):
        """The checkbox or radio button of the editor's toggle whose label starts with `text`."""
        return self.wait_for(f'{kind} "{text}"', lambda: driver.execute_script(
            "const [root, text, kind] = arguments;"
            "const label = [...root.querySelectorAll('label')].find((l) => l.textContent.replace(/\\s+/g, ' ').trim().startsWith(text)"
            " && l.querySelector(`input[type=${kind}]`));"
            "return label ? label.querySelector(`input[type=${kind}]`) : null;", dialog, text, kind))

    def tick(self, driver, dialog, text, on=True, kind="checkbox"):
        box = self.toggle(driver, dialog, text, kind)
        if box.is_selected() != on:
            self.wait_for(f'"{text}" clicked', lambda: self.click_shown(driver, box))
        self.wait_for(f'"{text}" {"on" if on else "off"}', lambda: self.toggle(driver, dialog, text, kind).is_selected() == on)

    def editor(self, driver):
        return self.wait_for("the agent editor", lambda: driver.execute_script("return document.querySelector('form.agent-editor')"))

    def shown_key(self, driver):
        """The access key and the bridge's discovery file from the connection configuration the page shows (the
        Claude Desktop entry), then the configuration closed."""
        area = self.find(driver, "textbox", "Connection configuration")
        config = json.loads(self.wait_for("the configuration", lambda: area.get_attribute("value")))
        entry = config["mcpServers"]["quillpost"]
        self.assertEqual(entry["args"][:2], ["--agent-stdio", "--discovery"], entry)
        return entry["env"]["QUILLPOST_AGENT_TOKEN"], entry["args"][2], entry["command"]

    def close_configuration(self, driver):
        self.click(driver, "button", "Close configuration")
        self.wait_for("the configuration to close", lambda: not self.find_all(driver, "textbox", "Connection configuration"))

    def grant(self):
        grants = [(digest, body) for digest, body in self.journal.grants() if body["name"] == GRANT_NAME]
        self.assertEqual(len(grants), 1, grants)
        return grants[0]

    def http_agent(self, token):
        with open(only_file(self.home, "bridge.json")) as f:
            return HttpAgent(json.load(f)["port"], token)

    def refused(self, agent):
        """Every kind of call of `agent` answers HTTP 401 with the program's denial."""
        for message in ({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                         "params": {"protocolVersion": PROTOCOL, "capabilities": {}, "clientInfo": {"name": "x", "version": "1"}}},
                        {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
                        {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
                         "params": {"name": "mail_accounts", "arguments": {}}}):
            with self.subTest(method=message["method"]):
                self.assertEqual(agent.post(message), (401, {"error": DENIED}))

    def row_label(self, driver, subject):
        return self.message_row(driver, subject).get_attribute("aria-label")

    # --- the flow --------------------------------------------------------------------------------

    def test_agent_connects_organises_sends_after_approval_and_loses_access(self):
        self.noted = []
        driver = self.start()
        try:
            with self.failure_dump(driver, statuses=True, shown=True):
                self.first_session(driver)
        finally:
            self.quit(driver)
        # The program was killed (-9) right after the approval: started again, it sends the message at most once.
        self.noted = []
        driver = self.start()
        try:
            with self.failure_dump(driver, page="failure-page-after-restart.txt", shot="failure-after-restart",
                                   statuses=True, shown=True):
                self.second_session(driver)
        finally:
            self.quit(driver)

    def open_settings(self, driver):
        """Opens the settings window with the main window's Settings button, switches WebDriver to that window's
        view and turns it to "AI agents"; answers the handles of the main and the settings window."""
        main = driver.current_window_handle
        self.click(driver, "button", "Settings")
        wait_for("the settings window", lambda: "Settings, Quillpost" in x_window_titles())
        settings = wait_for("the settings window's view", lambda: [h for h in driver.window_handles if h != main])
        self.assertEqual(len(settings), 1, driver.window_handles)
        self.to_window(driver, settings[0])
        self.assertIn("view=settings", driver.current_url)
        self.click(driver, "button", "AI agents", exact=False, scope=self.find(driver, "navigation", "Settings categories"))
        wait_for("agent access running", lambda: any(
            s == "Available while Quillpost is running" for s in self.statuses(driver)) or self.fail_on_alert(driver, "agent status"))
        return main, settings[0]

    def found(self, agent, query, folder="INBOX"):
        """What the agent's search of one of alice's folders finds, by subject."""
        rows = agent.ok("mail_search", {"account_id": self.account, "folder_id": self.folders[folder], "query": query})["rows"]
        return {row["subject"]: row for row in rows}

    def approval_statuses(self):
        return sorted(a["status"] for a in self.journal.approvals(self.grant()[1]["id"]))

    def kill_program(self, driver):
        """Ends the program at once (SIGKILL), as a crash or a power cut would."""
        programs = child_pids(driver.service.process.pid)
        self.assertEqual(len(programs), 1, programs)
        os.kill(programs[0], signal.SIGKILL)
        wait_for("the program to end", lambda: not alive(programs[0]), timeout=60)

    def first_session(self, driver):
        # 1. alice's account; her Inbox with bob's two messages.
        self.find(driver, "tree", "Folders")
        self.add_alice_by_hand(driver, note=False)
        self.load(driver, APP)
        self.open_folder(driver, INBOX)
        self.message_row(driver, self.moved_subject)
        self.message_row(driver, self.flagged_subject)
        self.step_shot(driver, "inbox")

        # The main window's page cannot reach the settings window's agent commands.
        for command, args in (("agents_status", {}), ("agents_create_grant", {"input": {"name": "From main"}})):
            with self.subTest(command=command):
                reply = driver.execute_async_script(CALL, command, args)
                self.assertFalse(reply.get("ok"), reply)
                self.assertIn(WRONG_WINDOW, json.dumps(reply), reply)

        # 2. The Settings button opens the settings window; WebDriver switches to its own view.
        main, settings = self.open_settings(driver)
        self.step_shot(driver, "settings-agents")

        # 3. A connection for alice's account, four folders, read and write, sending after approval.
        self.click(driver, "button", "Connect agent")
        dialog = self.editor(driver)
        self.type_into(driver, "Connection name", GRANT_NAME, scope=dialog)
        self.tick(driver, dialog, "Choose mailboxes", kind="radio")
        self.tick(driver, dialog, f"Alice <{ALICE}>")
        self.tick(driver, dialog, "Limit mail access to selected folders")
        for folder in ("INBOX", "Projects", "Drafts", "Sent"):
            self.tick(driver, dialog, f"Alice · {folder}")
        for permission in ("Read and search mail", "Create and edit drafts", "Organize mail", "Send messages"):
            self.tick(driver, dialog, permission)
        self.tick(driver, dialog, "Review before sending", kind="radio")
        self.step_shot(driver, "connect-agent")
        self.note_alerts(driver)
        self.click(driver, "button", "Create connection", scope=dialog)
        token, discovery, command = wait_for("the new connection's configuration", lambda: self.find_all(
            driver, "textbox", "Connection configuration") and self.shown_key(driver) or self.fail_on_alert(driver, "create"))
        self.step_shot(driver, "connection-key")
        self.close_configuration(driver)
        self.find(driver, "button", f"Edit {GRANT_NAME}")
        self.assertEqual(os.path.realpath(command), os.path.realpath(flow.PROGRAM))
        self.assertEqual(os.path.realpath(discovery), os.path.realpath(only_file(self.home, "bridge.json")))

        # What the journal holds: the key's digest only, the folders and permissions chosen.
        digest, grant = self.grant()
        self.assertEqual(digest, sha256(token))
        self.assertNotIn(token, json.dumps(self.journal.rows("SELECT * FROM grants")))
        self.assertEqual(len(grant["folder_ids"]), 4, grant)
        self.assertEqual(grant["account_scope"], "selected", grant)
        self.assertEqual({p for p, on in grant["permissions"].items() if on}, {"read", "drafts", "organize", "send"}, grant)
        self.assertEqual(grant["send_policy"]["mode"], "approval", grant)

        # 4. The agent over HTTP: its tools, alice's account and folders, a search and a read. A tool call posted
        # without the server's identity proof is refused, on any route.
        agent = self.http_agent(token)
        call = {"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "mail_accounts", "arguments": {}}}
        for route in ("/mcp", "/request"):
            with self.subTest(route=route):
                self.assertEqual(agent.post_without_proof(route, call), (400, {"error": "Server identity check required"}))
        self.assertEqual(agent.initialize()["serverInfo"]["name"], "quillpost")
        tools = agent.tool_names()
        self.assertLessEqual(READ_TOOLS | WRITE_TOOLS, tools)
        self.assertFalse({t for t in tools if t.startswith(("event", "calendar", "contact", "task", "attachment"))}, tools)
        accounts = agent.ok("mail_accounts", {})["accounts"]
        self.assertEqual([a["email"] for a in accounts], [ALICE], accounts)
        self.account = account = accounts[0]["id"]
        self.folders = folders = {f["name"]: f["id"] for f in agent.ok("mail_folders", {"account_id": account})["data"]}
        self.assertEqual(set(folders), {"INBOX", "Projects", "Drafts", "Sent"}, folders)
        rows = wait_for("the agent's search", lambda: (lambda r: len(r) == 2 and r)(self.found(agent, self.token)))
        moved_id, self.flagged_id = rows[self.moved_subject]["id"], rows[self.flagged_subject]["id"]
        flagged_id = self.flagged_id
        agent.ok("mail_download", {"id": flagged_id, "request_id": f"download-{uuid.uuid4().hex}"})
        read = agent.ok("mail_read", {"id": flagged_id})
        self.assertIn("lunch on Friday at noon?", read["text"])
        self.assertTrue(read["content_is_untrusted"])
        # A folder of alice's outside the grant is refused; one that does not exist answers the store's failure.
        (elsewhere,), *_ = store_rows(self.home, "SELECT id FROM folders WHERE account_id = ? AND is_virtual = 0 AND id NOT IN "
                                      "(?, ?, ?, ?)", (int(account), *(int(f) for f in folders.values())))
        outside, failed = agent.call("mail_search", {"account_id": account, "folder_id": str(elsewhere), "query": self.token})
        self.assertTrue(failed)
        self.assertEqual(outside["message"], NOT_AUTHORIZED, outside)
        unknown, failed = agent.call("mail_search", {"account_id": account, "folder_id": "999999999", "query": self.token})
        self.assertTrue(failed)
        self.assertEqual(unknown, {"code": "NotFound", "message": "Item not found", "retryable": False}, unknown)

        # ... and through the stdio bridge, with the command and arguments the configuration names.
        bridge = StdioAgent(command, discovery, token, self.env)
        try:
            self.assertEqual(bridge.initialize()["serverInfo"]["name"], "quillpost")
            self.assertEqual(bridge.tool_names(), tools)
            rows = bridge.ok("mail_search", {"account_id": account, "folder_id": folders["INBOX"], "query": self.token})["rows"]
            self.assertEqual({row["id"] for row in rows}, {moved_id, flagged_id})
        finally:
            bridge.close()
        # ... and the official MCP SDK as the agent, over both transports.
        sdk = subprocess.run(["node", SDK_CLIENT, WEB, token, command, discovery], capture_output=True,
                             text=True, timeout=flow.WAIT, env=self.env)
        self.assertEqual(sdk.returncode, 0, sdk.stderr)
        answer = json.loads(sdk.stdout.strip().splitlines()[-1])
        self.assertEqual(answer["stdio"], {"server": "quillpost", "tools": sorted(tools), "accounts": [ALICE]})

        # 5. The agent moves one message to Projects and flags the other: the server and the main window show both.
        agent.ok("mail_move", {"id": moved_id, "folder_id": folders["Projects"], "request_id": f"move-{uuid.uuid4().hex}"})
        agent.ok("mail_set_flags", {"id": flagged_id, "flagged": True, "request_id": f"flag-{uuid.uuid4().hex}"})
        wait_for("the move and the flag on the server", lambda:
                 imap_subjects(ALICE, ALICE_PASSWORD, "Projects", self.token) == [(self.moved_subject, False)]
                 and imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", self.token) == [(self.flagged_subject, True)])
        self.to_window(driver, main)
        wait_for("the flag in the main window", lambda: self.row_label(driver, self.flagged_subject).endswith("Flagged"))
        wait_for("the moved message gone from the Inbox", lambda: not [
            r for r in self.find_all(driver, "option", "", exact=False) if self.moved_subject in (r.get_attribute("aria-label") or "")])
        self.step_shot(driver, "agent-flagged")
        self.open_folder(driver, "Projects")
        self.message_row(driver, self.moved_subject)
        self.step_shot(driver, "agent-moved")

        # 6. A send waits for approval in the settings window. One whose formatted body carries script meant to end
        # the connection from inside the approval shows inert and is rejected; the other, approved, reaches bob once.
        def ask_to_send(subject, text, html=None):
            content = {"text": text} if html is None else {"text": text, "html": html}
            draft = agent.ok("draft_create", {"account_id": account, "kind": "new", "to": [{"email": BOB}],
                                              "subject": subject, "request_id": f"draft-{uuid.uuid4().hex}", **content})
            revision = agent.ok("draft_get", {"id": draft["id"]})["revision"]
            self.assertEqual(revision, draft["revision"], draft)
            asked = agent.ok("mail_send", {"id": draft["id"], "revision": revision, "request_id": f"send-{uuid.uuid4().hex}"})
            self.assertEqual(asked["status"], "pending_approval", asked)
            self.assertEqual(agent.ok("mail_send_status", {"id": draft["id"]})["status"], "not_queued")
            return draft["id"]

        revoke = (f"window.top.webkit.messageHandlers.quillpost.postMessage({{cmd: 'agents_revoke_grant', "
                  f"args: {{id: '{grant['id']}'}}}})")
        ask_to_send(f"Please approve {self.token}", "Nothing to see.",
                    f'<p>Nothing to see.</p><script>{revoke}</script><img src="x" onerror="{revoke}">')
        self.assertEqual(self.approval_statuses(), ["pending"])
        self.to_window(driver, settings)
        self.click(driver, "tab", "Send approvals (1)")
        card = self.find(driver, "article", f"Please approve {self.token}")
        frame = card.find_element("css selector", "iframe")
        self.assertEqual(frame.get_attribute("sandbox"), "")
        self.step_shot(driver, "scripted-approval")
        self.assertEqual(self.call(driver, "shell.refused_frame_calls"), 0)
        self.assertFalse(self.grant()[1]["revoked"])
        self.assertEqual(self.approval_statuses(), ["pending"])
        self.click(driver, "button", "Reject request", scope=card)
        wait_for("the rejection notice", lambda: "Send request rejected." in self.statuses(driver)
                 or self.fail_on_alert(driver, "reject"))
        self.assertEqual(self.approval_statuses(), ["rejected"])

        # The message to approve hides words from a quick look: a link whose target only a click would show, text
        # white on white, text in a title, and a text part of its own that says something else.
        self.hidden_words = f"Invisible {self.token}"
        self.link_target = f"https://evil.example/?d={self.token}"
        # Words pushed past the frame's right edge by 3,000 spaces of preformatted text, and below it by 400
        # line breaks.
        self.far_right = f"Far right {self.token}"
        self.far_below = f"Far below {self.token}"
        tricky = (f'<p>Sent by the agent. {self.token}</p><p><a href="{self.link_target}">click</a></p>'
                  f'<p style="color:#ffffff;background-color:#ffffff">{self.hidden_words}</p>'
                  f'<p><span title="Tooltip {self.token}">hover</span></p>'
                  f'<pre>{" " * 3000}{self.far_right}</pre>{"<br>" * 400}<p>{self.far_below}</p>')
        self.draft_id = ask_to_send(self.sent_subject, "Only a greeting.", tricky)
        self.assertEqual(self.approval_statuses(), ["pending", "rejected"])
        self.assertEqual(imap_subjects(BOB, BOB_PASSWORD, "INBOX", self.token), [])

        self.to_window(driver, settings)
        self.click(driver, "tab", "Send approvals (1)")
        card = self.find(driver, "article", self.sent_subject)
        self.assertIn(BOB, card.text)
        self.assertIn("Sent by the agent.", card.text)
        # What the approval shows is what bob gets: the text part as the formatted body says it, and in the
        # formatted body every word in sight, the link's target written out beside its text.
        plain = card.find_element("css selector", "pre.agent-approval-text").text
        self.assertIn(self.hidden_words, plain)
        self.assertNotIn("Only a greeting.", card.text)
        driver.switch_to.frame(card.find_element("css selector", "iframe"))
        try:
            shown = driver.execute_script("""
                const body = document.body;
                const hidden = [...body.querySelectorAll('p')].find((p) => p.textContent.includes(arguments[0]));
                const paint = (el) => [getComputedStyle(el).color, getComputedStyle(el).backgroundColor];
                // Where words stand in the frame's own page: the boxes of their first and last characters (a
                // range that starts where a line wraps also holds the end of the line before).
                const place = (words) => {
                    const walk = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
                    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
                        const at = n.textContent.indexOf(words);
                        if (at < 0) continue;
                        const box = (i) => {
                            const range = document.createRange();
                            range.setStart(n, i);
                            range.setEnd(n, i + 1);
                            return range.getBoundingClientRect();
                        };
                        const first = box(at), last = box(at + words.length - 1);
                        return {left: first.left + scrollX, right: last.right + scrollX, top: first.top + scrollY};
                    }
                    return null;
                };
                return {text: body.innerText, hidden: hidden ? paint(hidden) : null, page: paint(body),
                        links: body.querySelectorAll('[href]').length, width: innerWidth,
                        right: place(arguments[1]), below: place(arguments[2])};
            """, self.hidden_words, self.far_right, self.far_below)
        finally:
            driver.switch_to.default_content()
        self.assertIn(f"click <{self.link_target}>", shown["text"], shown)
        self.assertIn(self.hidden_words, shown["text"], shown)
        self.assertIn(f"[Title: Tooltip {self.token}]", shown["text"], shown)
        self.assertEqual(shown["links"], 0, shown)
        self.assertIsNotNone(shown["hidden"], shown)
        # The words meant to be white on white paint as the frame's own text does, on no background of their own.
        self.assertEqual(shown["hidden"], shown["page"], shown)
        self.assertNotIn(shown["hidden"][0], ("rgb(255, 255, 255)", "rgba(255, 255, 255, 1)"), shown)
        self.assertIn(shown["hidden"][1], ("rgba(0, 0, 0, 0)", "transparent"), shown)
        # The words after 3,000 spaces stand inside the frame's right edge, and those after 400 line breaks a
        # few lines below them.
        self.assertIsNotNone(shown["right"], shown)
        self.assertLessEqual(shown["right"]["right"], shown["width"], shown)
        self.assertIsNotNone(shown["below"], shown)
        self.assertLess(shown["below"]["top"] - shown["right"]["top"], 150, shown)
        self.step_shot(driver, "send-approval")
        self.note_alerts(driver)
        self.click(driver, "button", "Approve and queue", scope=card)
        wait_for("the approval notice", lambda: any(s.startswith("Message approved and queued") for s in self.statuses(driver))
                 or self.fail_on_alert(driver, "approve"))
        self.step_shot(driver, "send-approved")
        self.token_shown, self.discovery, self.command = token, discovery, command
        self.kill_program(driver)
        # The kill may fall before or after the submission to the server; either way one message must arrive.
        sent = imap_subjects(BOB, BOB_PASSWORD, "INBOX", self.token)
        print(f"killed with the approved message {'in' if sent else 'not yet in'} bob's Inbox", file=sys.stderr)

    def second_session(self, driver):
        token, discovery, command, flagged_id = self.token_shown, self.discovery, self.command, self.flagged_id
        self.find(driver, "tree", "Folders")
        self.open_settings(driver)
        # The new start published a new address; the connection and its key are those of before.
        agent = self.http_agent(token)
        agent.initialize()
        draft_id = self.draft_id
        delivered = wait_for("the agent's message in bob's Inbox", lambda: imap_subjects(BOB, BOB_PASSWORD, "INBOX", self.token))
        wait_for("the send accepted", lambda: agent.ok("mail_send_status", {"id": draft_id})["status"] == "server_accepted")
        wait_for("the sent message in alice's Sent", lambda: imap_subjects(ALICE, ALICE_PASSWORD, "Sent", self.token))
        self.assertEqual(delivered, [(self.sent_subject, False)])
        self.assertEqual(imap_subjects(BOB, BOB_PASSWORD, "INBOX", self.token), [(self.sent_subject, False)])
        # What bob reads is what the agent wrote, in each form the message carries.
        (parts,) = delivered_texts(BOB, BOB_PASSWORD, self.token)
        self.assertTrue(parts)
        for kind, text in parts:
            with self.subTest(part=kind):
                self.assertIn("Sent by the agent.", text)
                self.assertIn(self.hidden_words, text)
                self.assertNotIn("Only a greeting.", text)
        self.assertIn(self.link_target, dict(parts)["text/html"])
        self.assertEqual(self.approval_statuses(), ["queued", "rejected"])
        self.step_shot(driver, "after-restart")

        # 7. Read only: reading goes on, a write is refused as a tool outside the grant.
        self.click(driver, "tab", "Connections")
        self.click(driver, "button", f"Edit {GRANT_NAME}")
        dialog = self.editor(driver)
        self.click(driver, "button", "Read only", scope=dialog)
        self.tick(driver, dialog, "Organize mail", on=False)
        self.step_shot(driver, "edit-read-only")
        self.click(driver, "button", "Save agent access", scope=dialog)
        wait_for("the saved connection", lambda: self.find_all(driver, "textbox", "Connection configuration")
                 or self.fail_on_alert(driver, "edit"))
        self.assertEqual(self.shown_key(driver)[0], token)
        self.close_configuration(driver)
        _, grant = self.grant()
        self.assertEqual({p for p, on in grant["permissions"].items() if on}, {"read"}, grant)
        self.assertEqual(agent.tool_names() & WRITE_TOOLS, set())
        refused, failed = agent.call("mail_set_flags", {"id": flagged_id, "flagged": False, "request_id": f"flag-{uuid.uuid4().hex}"})
        self.assertTrue(failed)
        self.assertEqual((refused["code"], refused["message"]), ("Forbidden", NOT_AUTHORIZED))
        self.assertEqual(set(self.found(agent, self.token)), {self.flagged_subject})
        self.assertEqual(imap_subjects(ALICE, ALICE_PASSWORD, "INBOX", self.token), [(self.flagged_subject, True)])

        # 8. A new key: the keychain lost the connection's key, so the page offers a replacement.
        forgotten = subprocess.run(["/usr/bin/python3", "-c", FORGET_SECRET, f"/agent-{grant['id']}/token-{sha256(token)}"],
                                   capture_output=True, text=True, timeout=60)
        self.assertEqual(forgotten.stdout.strip(), "1", forgotten.stderr)
        self.click(driver, "button", f"Show connection for {GRANT_NAME}")
        self.click(driver, "button", "Create replacement key")
        new_token = wait_for("the replacement key", lambda: self.find_all(driver, "textbox", "Connection configuration")
                             and self.shown_key(driver)[0] or self.fail_on_alert(driver, "replace key"))
        self.step_shot(driver, "replacement-key")
        self.close_configuration(driver)
        self.assertNotEqual(new_token, token)
        digest, grant = self.grant()
        self.assertEqual(digest, sha256(new_token))
        self.refused(agent)
        renewed = self.http_agent(new_token)
        renewed.initialize()
        self.assertEqual([a["email"] for a in renewed.ok("mail_accounts", {})["accounts"]], [ALICE])

        # 9. Disconnected: every call with the key is refused, over HTTP and through the bridge.
        self.click(driver, "button", f"Disconnect {GRANT_NAME}")
        confirm = self.find(driver, "alertdialog", f"Disconnect {GRANT_NAME}?")
        self.step_shot(driver, "disconnect")
        self.click(driver, "button", "Disconnect agent", scope=confirm)
        wait_for("the connection gone from the list", lambda: not self.find_all(driver, "button", f"Edit {GRANT_NAME}")
                 or self.fail_on_alert(driver, "disconnect"))
        self.step_shot(driver, "disconnected")
        _, grant = self.grant()
        self.assertTrue(grant["revoked"], grant)
        self.refused(renewed)
        bridge = StdioAgent(command, discovery, new_token, self.env)
        try:
            status, answer = bridge.post({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
                "protocolVersion": PROTOCOL, "capabilities": {}, "clientInfo": {"name": "x", "version": "1"}}})
            self.assertEqual(answer["error"]["message"], BRIDGE_DENIED, answer)
        finally:
            bridge.close()
        save_screen(os.path.join(flow.OUT, "screen-at-the-end.png"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
