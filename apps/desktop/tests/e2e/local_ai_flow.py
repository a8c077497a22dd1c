"""The local AI in the real program, with a model hub on loopback (HTTPS, byte ranges, a stall the test
opens and closes, a corrupted answer, connections dropped unanswered) and the model server stand-in as the
runtime: activation refused for want of disk space (a catalogue whose model is larger than any disk), the
AI setting's "Later" (stored in state.json), activation whose first download finds the hub unreachable and
whose second fails its checksum, each said in words with Retry, a download watched, paused and carried over
a restart of the program, then held (the header and the setting keep showing the download) and let go,
the speed test that finds the standard model too slow and the smaller model fetched in its place,
a rewrite whose invented time is refused and one that passes, the server started again after it is killed,
in the editor a draft written by the AI taken above the signature, which stays; and a model whose digest matches but whose file is cut short:
the server stops on it, the setting says so with the way out (remove the models, download them again), and
the program's standard error has the server's exit status.
Screenshots of each step in the output directory; every step is checked in the stored state as well.

Usage: local_ai_flow.py <quillpost program> <output directory> <mail server state directory> <model server stand-in>
"""

import hashlib
import http.server
import imaplib
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from selenium.webdriver.common.keys import Keys

import e2e_support
from e2e_support import CALL, program_environment, start_program

PROGRAM = os.path.abspath(sys.argv[1])
OUT = os.path.abspath(sys.argv[2])
# The test mail servers: the editor writes from an account of theirs.
SERVERS = os.path.abspath(sys.argv[3])
STANDIN = os.path.abspath(sys.argv[4])
WAIT = float(os.environ.get("QUILLPOST_E2E_WAIT", "120"))
TINY_MODEL_WRITER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tests", "support",
                                 "tiny_model", "write_tiny_gguf.py")
APP = "quillpost-app://app/index.html"
MAIN_DOMAIN = "hub.test"
CONTENT_DOMAIN = "hubcontent.test"

FIND = """
const [role, name] = arguments;
const all = [...document.querySelectorAll(`[role="${role}"], ${role === 'button' ? 'button' : '_'}`)];
const label = (e) => (e.getAttribute('aria-label') || e.textContent || '').trim();
return all.filter((e) => label(e) === name || label(e).startsWith(name));
"""


# The editor's message body: the formatted editor, or the plain text area.
BODY_FIELD = """
return document.querySelector('.message-editor[contenteditable]') || document.querySelector('textarea[aria-label="Write your message"]');
"""
SUBJECT_FIELD = """
return [...document.querySelectorAll('label')].find((l) => l.textContent.trim().startsWith('Subject'))?.querySelector('input');
"""
BODY_TEXT = """
const f = document.querySelector('.message-editor[contenteditable]');
if (f) return f.innerText;
const a = document.querySelector('textarea[aria-label="Write your message"]');
return a ? a.value : '';
"""
# Selects the given text in the message body, as a drag over it would.
SELECT_BODY = """
const text = arguments[0];
const area = document.querySelector('textarea[aria-label="Write your message"]');
if (area && !document.querySelector('.message-editor[contenteditable]')) {
  const at = area.value.indexOf(text);
  if (at < 0) return false;
  area.focus();
  area.setSelectionRange(at, at + text.length);
  return true;
}
const editor = document.querySelector('.message-editor[contenteditable]');
const walker = document.createTreeWalker(editor, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const at = node.textContent.indexOf(text);
  if (at < 0) continue;
  const range = document.createRange();
  range.setStart(node, at);
  range.setEnd(node, at + text.length);
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
  return true;
}
return false;
"""
# Whether each button of the suggestion dialog is shown whole inside the window with nothing over it.
SUGGESTION_BUTTONS = """
const dialog = [...document.querySelectorAll('[role=dialog]')].find((d) => d.querySelector('h2')?.textContent.trim() === 'AI draft suggestion');
const seen = (b) => {
  const r = b.getBoundingClientRect();
  if (!r.width || r.top < 0 || r.bottom > window.innerHeight) return 'outside';
  const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return at && (at === b || b.contains(at)) ? 'shown' : 'covered';
};
return dialog ? Object.fromEntries([...dialog.querySelectorAll('.dialog-buttons button')].map((b) => [b.textContent.trim(), seen(b)])) : {};
"""

DIALOG_NAMED = """
return [...document.querySelectorAll('[role=dialog], [role=alertdialog]')].find((d) => {
  const id = d.getAttribute('aria-labelledby');
  const title = id ? document.getElementById(id) : d.querySelector('h2');
  return (title ? title.textContent : '').trim() === arguments[0];
}) || null;
"""


def wait_for(what, condition, timeout=WAIT, interval=0.2):
    return e2e_support.wait_for(what, condition, timeout, interval)


def random_bytes(size, seed):
    out = bytearray()
    block = hashlib.sha256(str(seed).encode()).digest()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


def write_manifest(home, files, models):
    """The model catalogue the program reads from QUILLPOST_TEST_AI_MANIFEST, written under `home`: `models` as
    (id, role, path on the hub) with their bytes in `files`; "big" the standard model, "small" the one for little
    memory or a slow machine. Answers its path."""
    entries = [{"id": name, "role": role, "filename": f"{name}.gguf", "url": f"https://{MAIN_DOMAIN}{path}",
                "size_bytes": len(files[path]), "sha256": hashlib.sha256(files[path]).hexdigest()}
               for name, role, path in models]
    manifest = os.path.join(home, "manifest.json")
    with open(manifest, "w") as f:
        json.dump({"schema_version": 2, "selection": {"standard_language_model_id": "big",
                                                      "low_memory_language_model_id": "small",
                                                      "slow_fallback_language_model_id": "small"},
                   "models": entries}, f)
    return manifest


def hub_of_three_models(home):
    """A hub serving a language model, a smaller one and the embedding model, and their catalogue: (hub,
    manifest path)."""
    files = {"/m/big.gguf": random_bytes(1024 * 1024, 1), "/m/small.gguf": random_bytes(512 * 1024, 2),
             "/m/embed.gguf": random_bytes(256 * 1024, 3)}
    manifest = write_manifest(home, files, [("big", "language", "/m/big.gguf"), ("small", "language", "/m/small.gguf"),
                                            ("embed", "embedding", "/m/embed.gguf")])
    return Hub(home, files), manifest


class Hub:
    """The model hub: files by path, "Range: bytes=N-" answered with 206, a gate that holds the big
    file's body after its first 512 KiB, a switch that serves other bytes, and one that closes every
    connection unanswered (a hub that cannot be reached)."""

    def __init__(self, home, files):
        self.files = files
        self.gate = threading.Event()
        self.gate.set()
        self.corrupt = False
        self.down = False
        self.ranges = []
        cert = os.path.join(home, "hub-cert.pem")
        key = os.path.join(home, "hub-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=" + MAIN_DOMAIN, "-addext",
                        f"subjectAltName=DNS:{MAIN_DOMAIN},DNS:dl.{CONTENT_DOMAIN}", "-addext",
                        "basicConstraints=critical,CA:TRUE"], check=True, capture_output=True)
        self.ca_file = cert
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                data = hub.files.get(self.path)
                if data is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if hub.corrupt:
                    data = bytes(len(data))
                start = 0
                wanted = self.headers.get("Range", "")
                hub.ranges.append((self.path, wanted))
                if wanted.startswith("bytes=") and wanted.endswith("-"):
                    start = int(wanted[6:-1])
                body = data[start:]
                self.send_response(206 if wanted else 200)
                if wanted:
                    self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                held = self.path.endswith("/big.gguf") and not hub.gate.is_set()
                first = min(len(body), 512 * 1024) if held else len(body)
                try:
                    self.wfile.write(body[:first])
                    self.wfile.flush()
                    while not hub.gate.wait(0.1):
                        pass
                    self.wfile.write(body[first:])
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    # The program ended the request (a pause, or Retry of a stalled download).
                    pass

        class Server(http.server.ThreadingHTTPServer):
            def verify_request(self, request, client_address):
                return not hub.down

        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.gate.set()
        self.server.shutdown()


class LocalAiFlow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="quillpost-ai-")
        cls.log = open(os.path.join(OUT, "quillpost-ai.log"), "w")
        cls.files = {"/m/big.gguf": random_bytes(3 * 1024 * 1024, 1), "/m/small.gguf": random_bytes(1024 * 1024, 2),
                     "/m/embed.gguf": random_bytes(256 * 1024, 3)}
        cls.hub = Hub(cls.home, cls.files)
        # The program trusts the hub's certificate and the mail servers' test CA.
        cls.trusted = os.path.join(cls.home, "trusted.pem")
        with open(cls.trusted, "w") as out:
            for name in (cls.hub.ca_file, os.path.join(SERVERS, "certs", "ca.pem")):
                with open(name) as f:
                    out.write(f.read())
        cls.ports = {}
        with open(os.path.join(SERVERS, "ports.env")) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                if key:
                    cls.ports[key] = value
        # alice's mailbox holds the Drafts folder the editor saves into ("already exists" from an earlier
        # run is fine): a save asks for a synchronized Drafts folder and makes none on the server.
        imap = imaplib.IMAP4_SSL("localhost", int(cls.ports["IMAPS_PORT"]), timeout=30,
                                 ssl_context=ssl.create_default_context(cafile=cls.ports["CA_FILE"]))
        try:
            imap.login("alice@example.test", "alice-secret")
            imap.create('"Drafts"')
        finally:
            imap.logout()
        models = []
        for name, role in (("big", "language"), ("small", "language"), ("embed", "embedding")):
            data = cls.files[f"/m/{name}.gguf"]
            models.append({"id": name, "role": role, "filename": f"{name}.gguf",
                           "url": f"https://{MAIN_DOMAIN}/m/{name}.gguf", "size_bytes": len(data),
                           "sha256": hashlib.sha256(data).hexdigest()})
        cls.manifest = os.path.join(cls.home, "manifest.json")
        with open(cls.manifest, "w") as f:
            json.dump({"schema_version": 2, "selection": {"standard_language_model_id": "big",
                                                          "low_memory_language_model_id": "small",
                                                          "slow_fallback_language_model_id": "small"},
                       "models": models}, f)
        runtime = os.path.join(cls.home, "ai-runtime", "linux-x64-cpu")
        os.makedirs(runtime)
        os.symlink(STANDIN, os.path.join(runtime, "llama-server"))
        cls.answers = os.path.join(cls.home, "answers")
        with open(cls.answers, "w") as f:
            f.write('{"text":"Please call Ann at 10:45."}\n')
        cls.env = program_environment(
            cls.home, QUILLPOST_TEST_AI_MANIFEST=cls.manifest,
            QUILLPOST_TEST_AI_HUB=f"{MAIN_DOMAIN} {CONTENT_DOMAIN} {cls.hub.port}",
            QUILLPOST_AI_RUNTIME_DIR=os.path.join(cls.home, "ai-runtime"), SSL_CERT_FILE=cls.trusted,
            QP_STANDIN_ANSWERS=cls.answers,
            # The stand-in reports 128 tokens in 20 s: the standard model is too slow, the smaller one is used.
            QP_STANDIN_PREDICTED_MS="20000")

    @classmethod
    def tearDownClass(cls):
        cls.hub.stop()
        cls.log.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    # --- driving ---------------------------------------------------------------------------------

    def start(self):
        driver = start_program(PROGRAM, self.env, self.log.name, WAIT, ai_choice=None)
        self.wait_page(driver)
        return driver

    def wait_page(self, driver):
        wait_for("the page", lambda: driver.current_url.startswith("quillpost-app://app/")
                 and driver.execute_script("return document.readyState") == "complete"
                 and driver.execute_script("return !!document.getElementById('root') "
                                           "&& document.getElementById('root').childElementCount > 0"))

    def open_settings(self, driver):
        driver.get(APP + "?view=settings")
        self.wait_page(driver)
        self.click(driver, "button", "AI assistant")

    def click(self, driver, role, name):
        element = wait_for(f'{role} "{name}"', lambda: (driver.execute_script(FIND, role, name) or [None])[0])
        driver.execute_script("arguments[0].click()", element)

    def command(self, driver, name, args=None):
        return driver.execute_async_script(CALL, name, args or {})

    def status(self, driver):
        reply = self.command(driver, "ai.status")
        self.assertTrue(reply.get("ok"), reply)
        return reply["result"]

    def shot(self, driver, name):
        driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; setTimeout(() => done(false), 2000);"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        e2e_support.save_screenshot(driver, os.path.join(OUT, f"{name}.png"))

    def models_dir(self, home=None):
        for root, dirs, _ in os.walk(home or self.home):
            if root.endswith("profile-default") and "models" in dirs:
                return os.path.join(root, "models")
        return None

    def stored(self, home=None):
        models = self.models_dir(home)
        if models is None or not os.path.exists(os.path.join(models, "state.json")):
            return {}
        with open(os.path.join(models, "state.json")) as f:
            return json.load(f)

    def quit(self, driver):
        e2e_support.close_and_quit(driver)

    def alert_with(self, driver, words, button):
        """Whether an alert on screen says `words` and offers `button`."""
        return driver.execute_script(
            "return [...document.querySelectorAll('[role=alert]')].some((e) => e.textContent.includes(arguments[0])"
            " && [...e.querySelectorAll('button')].some((b) => b.textContent === arguments[1]))", words, button)

    def chip(self, driver):
        """The header's AI status indicator: its text and its accessible name."""
        return driver.execute_script(
            "const c = document.querySelector('.ai-indicator');"
            "return c ? [c.textContent, c.getAttribute('aria-label')] : null;")

    def unwrap(self, reply):
        """The command's value, or raises with its failure."""
        if isinstance(reply, dict) and "channelError" in reply:
            raise AssertionError(reply["channelError"])
        return reply

    # --- the flow ----------------------------------------------------------------------------------

    def test_local_ai_from_choice_to_rewrite(self):
        driver = self.start()
        try:
            self.open_settings(driver)
            wait_for("the AI choice", lambda: driver.execute_script(FIND, "button", "Later"))
            self.shot(driver, "01-ai-setting")
            self.click(driver, "button", "Later")
            wait_for("the stored choice later", lambda: self.stored().get("choice") == "later")
            self.assertIsNotNone(self.stored().get("reminder_started_at"))
            self.shot(driver, "02-later")

            # Activation while the hub cannot be reached: said in words, with Retry.
            self.hub.down = True
            box = driver.execute_script("return document.querySelector('.ai-choice input[type=checkbox]')")
            if not box.is_selected():
                driver.execute_script("arguments[0].click()", box)
            self.click(driver, "button", "Enable AI")
            wait_for("the failed connection", lambda: self.status(driver).get("error") == "AI model download failed")
            self.assertEqual(self.status(driver)["phase"], "error")
            wait_for("the failed connection on screen", lambda: self.alert_with(
                driver, "AI model download failed", "Retry"))
            self.shot(driver, "03-hub-unreachable")

            # Retry reaches the hub, which now serves other bytes, so the download fails its check.
            self.hub.down = False
            self.hub.corrupt = True
            self.click(driver, "button", "Retry")
            wait_for("the checksum failure", lambda: self.status(driver).get("error")
                     == "AI model checksum or size did not match the manifest")
            self.assertEqual(self.stored().get("choice"), "enabled")
            self.assertTrue(self.stored().get("embedding_terms_accepted"))
            self.assertFalse(os.path.exists(os.path.join(self.models_dir(), "big.gguf.part")))
            # On screen as the back end says it, with the next step.
            wait_for("the failure on screen", lambda: self.alert_with(
                driver, "AI model checksum or size did not match the manifest", "Retry"))
            self.shot(driver, "04-checksum-failure")

            # The download again, held by the hub after its first part: progress, then a pause.
            self.hub.corrupt = False
            self.hub.gate.clear()
            self.click(driver, "button", "Retry")
            wait_for("download progress", lambda: self.status(driver)["downloads"][0]["bytes"] >= 512 * 1024)
            wait_for("the progress on screen", lambda: driver.execute_script(
                "return [...document.querySelectorAll('.ai-download-progress')].some((e) => e.textContent.startsWith('Downloaded 0.5 MiB of '))"))
            self.shot(driver, "05-downloading")
            self.click(driver, "button", "Pause")
            wait_for("the pause", lambda: self.status(driver)["phase"] == "paused")
            part = os.path.join(self.models_dir(), "big.gguf.part")
            wait_for("the part file", lambda: os.path.exists(part) and os.path.getsize(part) == 512 * 1024)
            self.shot(driver, "06-paused")
        finally:
            self.quit(driver)

        # After a restart the download goes on from the part file until the hub holds it again.
        self.hub.ranges.clear()
        driver = self.start()
        try:
            self.download_held_and_let_go(driver)
            try:
                wait_for("models ready", lambda: self.status(driver)["phase"] == "models_ready", timeout=WAIT * 2)
            except AssertionError as waited:
                raise AssertionError(f"{waited}; status: {self.status(driver)!r}") from None
            self.assertIn(("/m/big.gguf", f"bytes={512 * 1024}-"), self.hub.ranges)
            models = self.models_dir()
            # The speed test found the standard model too slow: the smaller one was fetched, measured and
            # chosen, and the larger file removed.
            stored = self.stored()
            self.assertEqual(stored["selected_model_id"], "small")
            self.assertEqual([b["model_id"] for b in stored["benchmarks"]], ["big", "small"])
            self.assertAlmostEqual(stored["benchmarks"][0]["tokens_per_second"], 6.4)
            self.assertFalse(os.path.exists(os.path.join(models, "big.gguf")))
            with open(os.path.join(models, "small.gguf"), "rb") as f:
                self.assertEqual(f.read(), self.files["/m/small.gguf"])
            self.shot(driver, "09-models-ready")

            rewrite = {"input": {"selection": "Please call Ann at 9:45.", "surrounding": "", "language": "EN",
                                 "preset": "friendlier"}}
            refused = self.command(driver, "ai.rewrite_selection", rewrite)
            self.assertFalse(refused.get("ok"), refused)
            self.assertEqual(refused.get("error", {}).get("message"), "Local AI introduced an unsupported fact", refused)

            # The server is killed from outside; the next request starts it again with a good answer.
            self.serve_answers('{"text":"Could you please call Ann at 9:45?"}')
            self.kill_model_server()
            answer = wait_for("a rewrite after the restart of the server", lambda: (
                lambda r: r if r.get("ok") else None)(self.command(driver, "ai.rewrite_selection", rewrite)))
            self.assertEqual(answer["result"], {"text": "Could you please call Ann at 9:45?", "changed": True})
            self.shot(driver, "10-rewritten")

            try:
                self.editor_writing_help(driver)
            except Exception:
                self.shot(driver, "failure-editor")
                with open(os.path.join(OUT, "failure-editor.txt"), "w") as f:
                    f.write(driver.execute_script("return document.body.innerText"))
                raise
        finally:
            self.quit(driver)

    def download_held_and_let_go(self, driver):
        """The download resumed after the restart receives its next 512 KiB and then nothing for longer than
        a few polls: the header's indicator and the setting keep showing the download with its percentage
        (nothing is said to have stopped), and once the hub sends again the download goes on."""
        held = 1024 * 1024
        wait_for("the resumed download held again", lambda: self.status(driver)["downloads"][0]["bytes"] == held)
        time.sleep(20)
        chip = self.chip(driver)
        self.assertTrue(chip[0].startswith("AI: downloading "), chip)
        self.assertEqual(chip[0], chip[1])
        self.assertEqual(self.status(driver)["phase"], "downloading")
        self.shot(driver, "07-held-indicator")
        self.open_settings(driver)
        wait_for("the held download in the setting", lambda: driver.execute_script(
            "return [...document.querySelectorAll('[role=status]')].some((e) => e.textContent.startsWith('AI: downloading '))"))
        # Nothing says the download stopped (an alert of another cause, such as a status read that timed out
        # on a loaded machine, is printed for the record).
        alerts = driver.execute_script("return [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent.trim())")
        if alerts:
            print(f"alerts beside the held download: {alerts!r}", file=sys.stderr)
        self.assertEqual([a for a in alerts if "download" in a.lower() or "stall" in a.lower()], [], alerts)
        self.shot(driver, "08-held-setting")
        self.hub.gate.set()
        wait_for("the language model complete", lambda: any(
            d["verified"] for d in self.status(driver)["downloads"][:1]) or self.status(driver)["phase"] != "downloading",
            timeout=WAIT * 2)
        self.assertIsNone(self.status(driver).get("error"))

    def enable_with_catalogue(self, home, manifest, log):
        """A program of its own in `home` with the model catalogue `manifest`, its AI settings open, the terms
        accepted and Enable AI pressed; the caller quits the driver it answers."""
        env = dict(self.env)
        env.update(program_environment(home, QUILLPOST_TEST_AI_MANIFEST=manifest, SSL_CERT_FILE=self.trusted))
        driver = start_program(PROGRAM, env, log, WAIT, ai_choice=None)
        try:
            self.wait_page(driver)
            self.open_settings(driver)
            box = wait_for("the terms", lambda: driver.execute_script(
                "return document.querySelector('.ai-choice input[type=checkbox]')"))
            driver.execute_script("arguments[0].click()", box)
            self.click(driver, "button", "Enable AI")
        except BaseException:
            self.quit(driver)
            raise
        return driver

    def test_activation_refused_without_disk_space(self):
        """A catalogue whose model is larger than any disk: activation is refused in words before anything
        is fetched, and the choice stays as it was, with Enable AI still offered."""
        home = tempfile.mkdtemp(prefix="quillpost-ai-space-")
        try:
            with open(self.manifest) as f:
                manifest = json.load(f)
            manifest["models"][0]["size_bytes"] = 2 ** 60
            roomy = os.path.join(home, "manifest.json")
            with open(roomy, "w") as f:
                json.dump(manifest, f)
            self.hub.ranges.clear()
            driver = self.enable_with_catalogue(home, roomy, self.log.name)
            try:
                wait_for("the refusal on screen", lambda: driver.execute_script(
                    "return [...document.querySelectorAll('[role=alert]')].some((e) => e.textContent.includes(arguments[0]))",
                    "Could not change the AI setting. There is not enough free space for the AI models"))
                self.shot(driver, "00-no-disk-space")
                self.assertNotEqual(self.status(driver)["choice"], "enabled")
                self.assertFalse(driver.execute_script(
                    "return [...document.querySelectorAll('.ai-choice button')].find((b) => b.textContent === 'Enable AI').disabled"))
                self.assertEqual(self.hub.ranges, [], "nothing is fetched")
            finally:
                self.quit(driver)
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def test_a_model_the_server_cannot_load(self):
        """A language model whose digest matches but whose file is cut short: the speed test's server stops
        on it. The setting says the model could not be loaded and that removing the models and downloading
        them again is the way out (not setting the program up again); the server's exit status is on the
        program's standard error, not on screen; the way out removes the files."""
        home = tempfile.mkdtemp(prefix="quillpost-ai-model-")
        try:
            whole = os.path.join(home, "tiny.gguf")
            subprocess.run([sys.executable, TINY_MODEL_WRITER, whole], check=True)
            with open(whole, "rb") as f:
                cut = f.read()[:300 * 1024]
            files = {"/cut/big.gguf": cut, "/cut/small.gguf": cut, "/cut/embed.gguf": random_bytes(64 * 1024, 4)}
            self.hub.files.update(files)
            models = [{"id": name, "role": role, "filename": f"{name}.gguf", "url": f"https://{MAIN_DOMAIN}/cut/{name}.gguf",
                       "size_bytes": len(files[f"/cut/{name}.gguf"]),
                       "sha256": hashlib.sha256(files[f"/cut/{name}.gguf"]).hexdigest()}
                      for name, role in (("big", "language"), ("small", "language"), ("embed", "embedding"))]
            manifest = os.path.join(home, "manifest.json")
            with open(manifest, "w") as f:
                json.dump({"schema_version": 2, "selection": {"standard_language_model_id": "big",
                                                              "low_memory_language_model_id": "small",
                                                              "slow_fallback_language_model_id": "small"},
                           "models": models}, f)
            log = os.path.join(OUT, "quillpost-ai-cut-model.log")
            driver = self.enable_with_catalogue(home, manifest, log)
            try:
                try:
                    wait_for("the model refused", lambda: self.status(driver).get("error")
                             == "The local AI runtime could not load the model")
                except AssertionError as waited:
                    raise AssertionError(f"{waited}; status: {self.status(driver)!r}") from None
                status = self.status(driver)
                self.assertEqual(status["phase"], "error")
                self.assertTrue(all(d["verified"] for d in status["downloads"]), status)
                wait_for("the refusal on screen", lambda: self.alert_with(
                    driver, "The local AI runtime could not load the model", "Retry"))
                shown = driver.execute_script("return document.body.innerText")
                self.assertNotIn("set-up", shown)
                self.assertNotIn("data is not within the file bounds", shown)
                self.shot(driver, "18-model-cannot-load")
                # Why the server stopped is on the program's standard error.
                with open(log, errors="replace") as f:
                    logged = f.read()
                self.assertIn("The local model server exited with status 1 before it was ready", logged)
                self.assertEqual(self.stored(home).get("choice"), "enabled")
                models_dir = self.models_dir(home)
                self.assertTrue(os.path.exists(os.path.join(models_dir, "big.gguf")))
                # The way out: the models removed (downloading them again follows from Enable AI).
                self.click(driver, "button", "Disable AI and remove models")
                wait_for("the models removed", lambda: not os.path.exists(os.path.join(models_dir, "big.gguf"))
                         and not os.path.exists(os.path.join(models_dir, "embed.gguf")))
                self.assertEqual(self.stored(home).get("choice"), "never")
                wait_for("Enable AI offered again", lambda: driver.execute_script(FIND, "button", "Enable AI"))
            finally:
                self.quit(driver)
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def kill_model_server(self):
        """Stops the model server from outside; the program starts it again for its next request."""
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if os.path.join(self.home, "ai-runtime").encode() in f.read():
                        os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass

    def serve_answers(self, *answers):
        """The model server's next answers, in turn (the last repeats); the server reads them before its
        next answer."""
        with open(self.answers, "w") as f:
            f.write("".join(a + "\n" for a in answers))

    def body_text(self, driver):
        return driver.execute_script(BODY_TEXT)

    def editor_writing_help(self, driver):
        """The editor's AI menu on a new message: a selection rewritten and taken, an instruction written
        into the message, and an answer with a time the notes never gave refused; the saved draft
        holds what was taken."""
        # alice's account on the test servers to write from.
        account = self.unwrap(self.command(driver, "accounts.add", {
            "settings": {"kind": "Imap", "email": "alice@example.test", "display_name": "Alice", "colour": "#0078d4",
                         "sync_window": "All", "endpoints": {
                             "imap_url": f"imaps://localhost:{self.ports['IMAPS_PORT']}",
                             "smtp_url": f"smtp+starttls://localhost:{self.ports['SUBMISSION_PORT']}"}},
            "credentials": {"Password": {"username": "alice@example.test", "password": "alice-secret"}}}))
        self.assertTrue(account.get("ok"), account)
        driver.get(APP + f"?view=compose&kind=New&account={account['result']['id']}&theme=system")
        self.wait_page(driver)
        # The editor redraws its fields once the new draft is made: type only after that.
        wait_for("the new draft from alice", lambda: driver.execute_script(
            "const f = [...document.querySelectorAll('label')].find((l) => l.textContent.trim().startsWith('From'));"
            "const s = f && f.querySelector('select'); return !!s && s.value === arguments[0];",
            account["result"]["id"]))
        wait_for("the subject typed", lambda: self.type_once(driver, SUBJECT_FIELD, "Call back", lambda: driver.execute_script(
            "return arguments[0].value", driver.execute_script(SUBJECT_FIELD))))
        wait_for("the text typed", lambda: self.type_once(driver, BODY_FIELD, "Please call Ann at 9:45.",
                                                          lambda: self.body_text(driver)))

        # A selection rewritten in a friendlier tone and taken into the message.
        self.assertTrue(driver.execute_script(SELECT_BODY, "Please call Ann at 9:45."))
        self.click(driver, "button", "AI writing tools")
        self.click(driver, "menuitem", "Rewrite selected text")
        wait_for("the rewrite dialog", lambda: driver.execute_script(DIALOG_NAMED, "Rewrite selected text"))
        self.shot(driver, "11-editor-rewrite")
        self.click_in_dialog(driver, "Rewrite selected text", "Rewrite selected text")
        wait_for("the suggestion", lambda: driver.execute_script(DIALOG_NAMED, "AI rewrite preview"))
        self.shot(driver, "12-editor-suggestion")
        self.click_in_dialog(driver, "AI rewrite preview", "Replace selection")
        wait_for("the rewritten text in the message", lambda: "Could you please call Ann at 9:45?" in self.body_text(driver)
                 and "Please call Ann at 9:45." not in self.body_text(driver))

        # Writing from an instruction: an invented time is refused and the message stays as it was.
        self.serve_answers('{"text":"Could you please call Ann at 10:45?"}')
        self.write_with_ai(driver, "Ask Ann to call me back at 9:45")
        wait_for("the refusal", lambda: driver.execute_script(
            "return [...document.querySelectorAll('[role=alert]')].some((e) => e.textContent.includes(arguments[0]))",
            "Local AI introduced an unsupported date or number"))
        self.assertFalse(driver.execute_script(DIALOG_NAMED, "AI draft suggestion"))
        self.assertIn("Could you please call Ann at 9:45?", self.body_text(driver))
        self.assertNotIn("10:45", self.body_text(driver))
        self.shot(driver, "13-editor-invented-time")

        self.serve_answers('{"text":"Hello Ann,\\n\\nCould you call me back at 9:45?"}')
        self.write_with_ai(driver, "Ask Ann to call me back at 9:45")
        wait_for("the written suggestion", lambda: driver.execute_script(DIALOG_NAMED, "AI draft suggestion"))
        self.shot(driver, "16-editor-instruction")
        # The suggestion's buttons stay in view in a 900- and a 640-pixel-high window, and the focus is on
        # taking it: Enter uses the suggestion that was asked for.
        for size in ((1440, 900), (1024, 640)):
            driver.set_window_size(*size)
            shown = wait_for(f"the suggestion's buttons at {size}", lambda: (lambda b: b if set(b.values()) == {"shown"} else None)(
                driver.execute_script(SUGGESTION_BUTTONS)), timeout=30)
            print(f"suggestion buttons at {size[0]}x{size[1]}: {shown}", file=sys.stderr)
        driver.set_window_size(1440, 900)
        focused = driver.switch_to.active_element
        self.assertEqual(focused.text.strip(), "Use this draft")
        focused.send_keys(Keys.ENTER)
        wait_for("the written message", lambda: "Could you call me back at 9:45?" in self.body_text(driver))
        self.assertFalse(driver.execute_script(DIALOG_NAMED, "AI draft suggestion"))
        # The draft took the place of the message; the signature below it (the sender's name) stayed.
        self.assertEqual(self.body_text(driver).split(), "Hello Ann, Could you call me back at 9:45? Alice".split())

        # What was taken is what is saved.
        self.click(driver, "button", "Save (Cmd/Ctrl S)")
        (draft_id,) = wait_for("the saved draft", lambda: e2e_support.store_rows(
            self.home, "SELECT id FROM messages WHERE subject = 'Call back'"))[0]
        saved = self.unwrap(self.command(driver, "messages.get", {"id": str(draft_id)}))
        self.assertTrue(saved.get("ok"), saved)
        self.assertIn("Could you call me back at 9:45?", saved["result"]["body_text"])
        self.assertTrue(saved["result"]["body_text"].rstrip().endswith("Alice"), saved["result"]["body_text"])
        self.assertNotIn("Carlos", saved["result"]["body_text"])
        self.shot(driver, "17-editor-saved")

    def type_once(self, driver, finder, text, shown):
        """Types `text` into the field `finder` finds unless it shows it already; true once it does. A field
        redrawn while typing is found again by the next call."""
        if text in shown():
            return True
        field = driver.execute_script(finder)
        field.click()
        field.send_keys(text)
        return text in shown()

    def write_with_ai(self, driver, instruction):
        self.click(driver, "button", "AI writing tools")
        self.click(driver, "menuitem", "Write with AI")
        field = wait_for("the instruction field", lambda: driver.execute_script(
            "const d = arguments[0]; return d && d.querySelector('textarea');",
            driver.execute_script(DIALOG_NAMED, "Write with AI")))
        field.send_keys(instruction)
        self.click_in_dialog(driver, "Write with AI", "Write with AI")

    def click_in_dialog(self, driver, dialog, name):
        button = wait_for(f'"{name}" in "{dialog}"', lambda: driver.execute_script(
            "const d = arguments[0]; return d && [...d.querySelectorAll('button')].find("
            "(b) => b.textContent.trim() === arguments[1] && !b.disabled);",
            driver.execute_script(DIALOG_NAMED, dialog), name))
        driver.execute_script("arguments[0].click()", button)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)
