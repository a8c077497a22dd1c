"""dunst, a real notification daemon, on the test's session bus: it records every notification it shows
and presses a notification's button when asked (its context menu, answered by a script of the test)."""

import json
import os
import subprocess


def run(*command, **kwargs):
    return subprocess.run(list(command), capture_output=True, text=True, timeout=60, **kwargs)


class Dunst:
    """dunst on the test's session bus: every notification it shows is recorded as one JSON line, and
    `press` chooses a button through dunst's context menu, whose menu program is a script of ours."""

    def __init__(self, directory, log_path, wait_for):
        self.wait_for = wait_for
        os.makedirs(directory, exist_ok=True)
        self.records = os.path.join(directory, "shown.jsonl")
        self.choice = os.path.join(directory, "choice.txt")
        self.menus = os.path.join(directory, "menus.txt")
        record = os.path.join(directory, "record.py")
        with open(record, "w") as f:
            f.write("#!/usr/bin/python3\nimport json, os\n"
                    f"with open({self.records!r}, 'a') as f:\n"
                    "    f.write(json.dumps({k: v for k, v in os.environ.items() if k.startswith('DUNST_')}) + '\\n')\n")
        menu = os.path.join(directory, "menu.py")
        with open(menu, "w") as f:
            f.write("#!/usr/bin/python3\nimport sys\nlines = sys.stdin.read().splitlines()\n"
                    f"open({self.menus!r}, 'a').write('\\n'.join(lines) + '\\n---\\n')\n"
                    f"wanted = open({self.choice!r}).read().strip()\n"
                    "print(next((l for l in lines if wanted in l), ''))\n")
        for script in (record, menu):
            os.chmod(script, 0o755)
        config = os.path.join(directory, "dunstrc")
        with open(config, "w") as f:
            f.write(f"[global]\n    dmenu = {menu}\n    timeout = 0\n    font = DejaVu Sans 11\n"
                    f"    width = 420\n    origin = top-right\n    offset = 20x40\n"
                    f"[record]\n    appname = \"*\"\n    script = {record}\n")
        self.log = open(log_path, "w")
        self.process = subprocess.Popen(["dunst", "-config", config], stdout=self.log, stderr=subprocess.STDOUT)
        # Asked without activation: a call to the service itself would have the bus start a second dunst
        # of its own (without this configuration) while this one is still starting.
        self.wait_for("dunst on the session bus", lambda: "true" in run(
            "dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications").stdout, timeout=30)
        if self.process.poll() is not None:
            raise AssertionError("dunst ended at start; see dunst.log")

    def shown(self):
        if not os.path.exists(self.records):
            return []
        with open(self.records) as f:
            return [json.loads(line) for line in f if line.strip()]

    def press(self, dunst_id, action_key_prefix):
        """Presses the button whose action key starts with `action_key_prefix` on notification `dunst_id`."""
        with open(self.choice, "w") as f:
            f.write(f"[{dunst_id},{action_key_prefix}")
        before = self.menus_shown()
        result = run("dunstctl", "context")
        if result.returncode != 0:
            raise AssertionError(f"dunstctl context failed: {result.stderr}")
        # dunst runs its menu program after the call has returned.
        self.wait_for("dunst's menu", lambda: self.menus_shown() > before, timeout=30)

    def menus_shown(self):
        if not os.path.exists(self.menus):
            return 0
        with open(self.menus) as f:
            return f.read().count("\n---\n")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.log.close()

    def displayed(self):
        """How many notifications dunst shows now."""
        result = run("dunstctl", "count", "displayed")
        return int(result.stdout.strip() or 0)
