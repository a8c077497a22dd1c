#!/usr/bin/env python3
"""The model server's own behaviour over HTTP, with the tiny test model: its command line, the key, the
answers' shape under a schema, the context limit, the queue cap, a client that goes away and the idle
unload. (What the program itself makes of the answers is tested by quillpost_core_ai_inference_tests.)

    server_test.py --server PATH/llama-server --writer PATH/write_tiny_gguf.py
"""

import argparse
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
KEY = "0123456789abcdef" * 4


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, directory, *extra, ctx="4096"):
        self.port = free_port()
        self.key_file = os.path.join(directory, "key-%d" % self.port)
        with open(self.key_file, "w") as f:
            f.write("# the program's key\n" + KEY + "\n")
        self.process = subprocess.Popen(
            [ARGS.server, "--model", ARGS.model, "--host", "127.0.0.1", "--port", str(self.port),
             "--api-key-file", self.key_file, "--ctx-size", ctx, "--reasoning", "off", "--no-ui", "--no-agent",
             *extra],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("the server ended: " + self.process.stderr.read().decode())
            try:
                if self.request("GET", "/health", key=None)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise AssertionError("the server did not become ready")

    def request(self, method, path, body=None, key=KEY, timeout=60):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = {"Content-Type": "application/json"}
        if key:
            headers["Authorization"] = "Bearer " + key
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        connection.request(method, path, body=data, headers=headers)
        response = connection.getresponse()
        text = response.read()
        connection.close()
        return response.status, json.loads(text) if text else None

    def chat(self, **fields):
        body = {"messages": [{"role": "system", "content": "Rewrite."}, {"role": "user", "content": "Hello there"}]}
        body.update(fields)
        return self.request("POST", "/v1/chat/completions", body)

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stderr.close()


class CommandLine(unittest.TestCase):
    def run_server(self, *args):
        done = subprocess.run([ARGS.server, *args], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stderr

    def test_refuses_what_llama_server_would_refuse(self):
        cases = [
            (["--model", ARGS.model, "--port", "1", "--bogus"], "invalid argument: --bogus"),
            (["--model", ARGS.model, "--port", "99999"], "value out of range for --port"),
            (["--model", ARGS.model, "--reasoning", "maybe"], "invalid value for --reasoning"),
            (["--port", "1"], "no model given"),
            (["--model", "/nonexistent.gguf", "--port", "1"], "does not exist"),
            (["--model", ARGS.model, "--api-key-file", "/nonexistent"], "cannot read the API key file"),
        ]
        for args, error in cases:
            code, stderr = self.run_server(*args)
            self.assertEqual(code, 1, args)
            self.assertIn(error, stderr, args)

    def test_a_file_that_is_no_model_ends_the_server(self):
        with tempfile.NamedTemporaryFile(suffix=".gguf") as bad:
            bad.write(b"not a model")
            bad.flush()
            code, stderr = self.run_server("--model", bad.name, "--port", str(free_port()))
        self.assertEqual(code, 1)
        self.assertIn("could not load the model", stderr)


class Http(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.server = Server(cls.dir.name, "--threads", "1", ctx="8192")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.dir.cleanup()

    def test_only_health_answers_without_the_key(self):
        self.assertEqual(self.server.request("GET", "/health", key=None), (200, {"status": "ok"}))
        for key in (None, "wrong"):
            status, body = self.server.request("POST", "/v1/chat/completions", {"messages": []}, key=key)
            self.assertEqual((status, body["error"]["type"]), (401, "authentication_error"))
        self.assertEqual(self.server.request("GET", "/v1/models")[0], 200)
        self.assertEqual(self.server.request("GET", "/elsewhere")[0], 404)

    def test_schema_answers_are_objects_of_the_schema(self):
        schema = {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"],
                  "additionalProperties": False}
        for form in ({"type": "json_schema", "schema": schema}, {"type": "json_schema", "json_schema": {"schema": schema}},
                     {"type": "json_object", "schema": schema}):
            status, body = self.server.chat(response_format=form, max_tokens=256, temperature=0.15)
            self.assertEqual(status, 200, body)
            choice = body["choices"][0]
            self.assertEqual(choice["finish_reason"], "stop", choice)
            answer = json.loads(choice["message"]["content"])
            self.assertEqual(list(answer), ["text"])
            self.assertIsInstance(answer["text"], str)
            timings = body["timings"]
            self.assertEqual(timings["predicted_n"], body["usage"]["completion_tokens"])
            self.assertGreater(timings["prompt_n"], 0)
        status, body = self.server.chat(response_format={"type": "json_object"}, max_tokens=256)
        self.assertEqual(status, 200, body)
        if body["choices"][0]["finish_reason"] == "stop":
            json.loads(body["choices"][0]["message"]["content"])

    def test_ignore_eos_generates_exactly_the_tokens_asked_for(self):
        # Long enough that the tiny model samples its end token on the way (it does within a few hundred).
        status, body = self.server.chat(max_tokens=2000, ignore_eos=True, temperature=0.8, seed=7)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["timings"]["predicted_n"], 2000)
        self.assertGreater(body["timings"]["predicted_ms"], 0)
        self.assertEqual(body["choices"][0]["finish_reason"], "length")

    def test_requests_it_cannot_serve_are_refused(self):
        cases = [
            ({"max_tokens": 9000}, 400, "exceed_context_size_error"),
            ({"stream": True}, 400, "invalid_request_error"),
            ({"max_tokens": 0}, 400, "invalid_request_error"),
            ({"temperature": "hot"}, 400, "invalid_request_error"),
            ({"response_format": {"type": "xml"}}, 400, "invalid_request_error"),
            ({"messages": [{"role": "robot", "content": "x"}]}, 400, "invalid_request_error"),
        ]
        for fields, status, kind in cases:
            got, body = self.server.chat(**fields)
            self.assertEqual((got, body["error"]["type"]), (status, kind), fields)
        got, body = self.server.request("POST", "/v1/chat/completions", b"{not json")
        self.assertEqual(got, 400)
        got, _ = self.server.request("POST", "/v1/chat/completions", b"x" * (9 * 1024 * 1024))
        self.assertEqual(got, 413)

    def test_at_most_four_wait_and_a_client_that_leaves_frees_its_place(self):
        # One long generation runs; four wait behind it; the sixth is turned away at once.
        body = json.dumps({"messages": [{"role": "user", "content": "go"}], "max_tokens": 8000,
                           "ignore_eos": True}).encode()
        connections = []
        for _ in range(5):
            c = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)
            c.request("POST", "/v1/chat/completions", body=body,
                      headers={"Authorization": "Bearer " + KEY, "Content-Type": "application/json"})
            connections.append(c)
            time.sleep(0.05)
        status, answer = self.server.chat(max_tokens=4)
        self.assertEqual(status, 503, answer)
        self.assertEqual(answer["error"]["type"], "unavailable_error")
        # The clients go away: their generations end and the server serves the next request.
        for c in connections:
            c.sock.shutdown(socket.SHUT_RDWR)
            c.close()
        deadline = time.monotonic() + 60
        while True:
            status, answer = self.server.chat(max_tokens=4)
            if status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(status, 200, answer)


class Idle(unittest.TestCase):
    def test_the_model_unloaded_after_idling_is_loaded_again_by_the_next_request(self):
        with tempfile.TemporaryDirectory() as directory:
            server = Server(directory, "--sleep-idle-seconds", "1", ctx="2048")
            try:
                self.assertEqual(server.chat(max_tokens=4)[0], 200)
                time.sleep(2.5)
                self.assertEqual(server.request("GET", "/health", key=None)[0], 200)
                # The tiny model samples its end of text at random: without ignore_eos it may stop early.
                status, body = server.chat(max_tokens=4, ignore_eos=True)
                self.assertEqual(status, 200, body)
                self.assertEqual(body["usage"]["completion_tokens"], 4)
            finally:
                server.stop()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--writer", required=True)
    ARGS, rest = parser.parse_known_args()
    with tempfile.TemporaryDirectory() as directory:
        ARGS.model = os.path.join(directory, "tiny.gguf")
        subprocess.run([sys.executable, ARGS.writer, ARGS.model], check=True)
        program = unittest.main(argv=[sys.argv[0], *rest], exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
