"""The program ended by a signal, in the real program with the local AI set up from a model hub on loopback and the
model server stand-in as the runtime: with the model server running, SIGTERM ends the program as quitting it does
(the window size it was given is saved, the model server is stopped and its key file removed, nothing of the model
server is left running), and SIGINT does the same on the next start. Then, the program killed (SIGKILL) with its model
server running, that server ends with it. Screenshots in the output directory.

Usage: exit_signal_flow.py <quillpost program> <output directory> <mail server state directory> <model server stand-in>
"""

import glob
import json
import os
import shutil
import signal
import sys
import tempfile
import unittest

import local_ai_flow
from e2e_support import PageFlow, alive, child_pids, program_environment, start_program, wait_for

PROGRAM = local_ai_flow.PROGRAM
OUT = local_ai_flow.OUT
WAIT = local_ai_flow.WAIT


def model_servers(runtime):
    """The processes that run the program under `runtime` (the model server), by process id."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if f.read().split(b"\0")[0].startswith(runtime.encode()):
                    found.append(int(pid))
        except OSError:
            pass
    return [pid for pid in found if alive(pid)]


def parent_of(pid):
    """The parent process of `pid` (started by any thread of that parent)."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().split(") ", 1)[1].split()[1])


class ExitSignalFlow(PageFlow):
    OUT = OUT
    WAIT = WAIT

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="quillpost-exit-signal-")
        cls.log = open(os.path.join(OUT, "exit-signal-flow.log"), "w")
        cls.hub, manifest = local_ai_flow.hub_of_three_models(cls.home)
        cls.runtime = os.path.join(cls.home, "ai-runtime")
        os.makedirs(os.path.join(cls.runtime, "linux-x64-cpu"))
        os.symlink(local_ai_flow.STANDIN, os.path.join(cls.runtime, "linux-x64-cpu", "llama-server"))
        answers = os.path.join(cls.home, "answers")
        with open(answers, "w") as f:
            f.write('{"text":"Please send the report to the team by Friday."}\n')
        cls.env = program_environment(
            cls.home, QUILLPOST_TEST_AI_MANIFEST=manifest,
            QUILLPOST_TEST_AI_HUB=f"hub.test hubcontent.test {cls.hub.port}",
            QUILLPOST_AI_RUNTIME_DIR=cls.runtime, SSL_CERT_FILE=cls.hub.ca_file,
            QP_STANDIN_ANSWERS=answers, QP_STANDIN_PREDICTED_MS="1000")
        cls.size_file = os.path.join(cls.home, "config", "org.quillpost.Quillpost", "window-size.json")
        PageFlow.step = 0

    @classmethod
    def tearDownClass(cls):
        for pid in model_servers(cls.runtime):
            os.kill(pid, signal.SIGKILL)
        cls.hub.stop()
        cls.log.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def start(self):
        driver = start_program(PROGRAM, self.env, self.log.name, WAIT, ai_choice=None)
        self.wait_page(driver)
        programs = child_pids(driver.service.process.pid)
        self.assertEqual(len(programs), 1, programs)
        return driver, programs[0]

    def key_files(self):
        return glob.glob(os.path.join(self.home, "data", "**", "ai-key-*.tmp"), recursive=True)

    def server_running(self, driver, program):
        """The local AI ready and its model server answering a rewrite: the server, a child of the program."""
        status = self.call(driver, "ai.status")
        if status["phase"] != "models_ready":
            self.call(driver, "ai.activate", {"acceptEmbeddingTerms": True})
            self.wait_for("the local AI ready", lambda: self.call(driver, "ai.status")["phase"] == "models_ready",
                          timeout=WAIT * 2)
        rewrite = self.command(driver, "ai.rewrite_selection", {"input": {
            "selection": "Please send the report to the team by Friday.", "surrounding": "", "language": "EN",
            "preset": "clearer"}})
        print(f"writing help answered: {rewrite}", file=sys.stderr)
        (server,) = self.wait_for("the model server", lambda: model_servers(self.runtime))
        self.assertEqual(parent_of(server), program)
        self.assertTrue(self.key_files(), "the running server has its key file")
        return server

    def end_with(self, driver, program, server, number):
        os.kill(program, number)
        self.wait_for(f"the program to end after signal {number}", lambda: not alive(program), timeout=60)
        try:
            driver.quit()
        except Exception:
            pass
        self.wait_for("the model server to end with it", lambda: not alive(server), timeout=10)
        self.assertEqual(model_servers(self.runtime), [])

    def test_signals_end_the_program_through_its_exit_and_leave_no_model_server(self):
        for number, size in ((signal.SIGTERM, (1000, 700)), (signal.SIGINT, (1100, 720))):
            driver, program = self.start()
            server = self.server_running(driver, program)
            driver.set_window_size(*size)
            self.wait_for("the resize", lambda: driver.execute_script("return window.innerWidth") == size[0])
            self.shot(driver, f"running-before-signal-{number}")
            self.end_with(driver, program, server, number)
            # The program went out through its exit: the size it last had is saved, and the model server was
            # stopped by it (its key file is removed; a server that merely died with the program leaves it).
            with open(self.size_file) as f:
                self.assertEqual(json.load(f), {"width": float(size[0]), "height": float(size[1])})
            self.assertEqual(self.key_files(), [])

        # Killed outright, the program runs no exit of its own: its model server ends with it all the same.
        driver, program = self.start()
        server = self.server_running(driver, program)
        self.end_with(driver, program, server, signal.SIGKILL)
        for leftover in self.key_files():
            os.remove(leftover)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
