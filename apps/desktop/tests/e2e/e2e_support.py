"""What the desktop end-to-end tests share: waiting, starting the program under WebDriver, commands
from the page, and the X server's window list."""

import os
import socket
import sqlite3
import subprocess
import time

from selenium import webdriver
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


def start_program(program, env, log_path, script_timeout):
    """Starts the program in automation mode under WebKit's WebDriver, with `env` as its whole
    environment, and answers the driver."""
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
    return driver


def store_rows(home, sql, params=()):
    """The rows a read-only query of the program's database under `home` answers (the program may be
    running: SQLite's write-ahead log lets a reader in beside it)."""
    paths = [os.path.join(d, n) for d, _, names in os.walk(home) for n in names if n == "quillpost.db"]
    if not paths:
        raise AssertionError(f"no quillpost.db under {home}")
    db = sqlite3.connect(f"file:{paths[0]}?mode=ro", uri=True, timeout=30)
    try:
        return db.execute(sql, params).fetchall()
    finally:
        db.close()
