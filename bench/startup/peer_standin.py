#!/usr/bin/python3
"""A stand-in for the start-up benchmark's peer, to check the benchmark's own steps where the peer is not
installed: QP_STARTUP_PEER=bench/startup/peer_standin.py bench/startup/run.sh PROGRAM 1

It takes the peer's command line (--no-remote --profile DIR -mail FOLDER) and behaves as the benchmark
expects the peer to: it refuses a profile without a Local Folders account over the Mail/Local Folders Inbox
(exit status 3, with the reason), keeps an unmapped 10 x 10 window with the peer's title from its start (as
the peer's toolkit does), and shows its main window only once it has read the Inbox. The first start writes
the two files the benchmark waits for (the Inbox's summary and the global index); later starts read them.
It measures nothing of the peer itself.
"""

import os
import re
import signal
import sqlite3
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

TITLE = "Mozilla Thunderbird"


def fail(reason):
    print(f"peer stand-in: {reason}", file=sys.stderr)
    sys.exit(3)


def main():
    args = sys.argv[1:]
    if "--profile" not in args:
        fail("expected --profile DIR")
    profile = args[args.index("--profile") + 1]
    try:
        with open(os.path.join(profile, "user.js")) as f:
            prefs = dict(re.findall(r'user_pref\("([^"]+)",\s*(.+?)\);', f.read()))
    except OSError:
        fail("no user.js in the profile")
    local = prefs.get("mail.accountmanager.localfoldersserver", "").strip('"')
    if not local or f'"{local}"' != prefs.get("mail.account.account1.server") or \
            prefs.get(f"mail.server.{local}.type") != '"none"' or \
            "account1" not in prefs.get("mail.accountmanager.accounts", ""):
        fail("no Local Folders account in the profile's preferences")
    folders = os.path.join(profile, "Mail", "Local Folders")
    if prefs.get(f"mail.server.{local}.directory-rel") != '"[ProfD]Mail/Local Folders"':
        fail("the Local Folders account does not name Mail/Local Folders")
    folder = args[args.index("-mail") + 1] if "-mail" in args[:-1] else None
    if folder != "mailbox://nobody@Local%20Folders/Inbox":
        fail(f"asked to open {folder}, not the Local Folders Inbox")
    inbox = os.path.join(folders, "Inbox")
    if not os.path.exists(inbox):
        fail("no Inbox in Mail/Local Folders")

    # The toolkit's leader window: titled like the program, 10 x 10, never mapped.
    leader = Gtk.Window(title=TITLE)
    leader.set_default_size(10, 10)
    leader.realize()

    def show_inbox():
        summary = inbox + ".msf"
        index = os.path.join(profile, "global-messages-db.sqlite")
        with open(inbox, "rb") as f:
            count = sum(1 for line in f if line.startswith(b"From "))
        if not os.path.exists(summary):
            with open(summary, "w") as f:
                f.write(f"messages {count}\n")
        db = sqlite3.connect(index)
        with db:
            db.execute("CREATE TABLE IF NOT EXISTS messages(n INTEGER)")
            if db.execute("SELECT count(*) FROM messages").fetchone()[0] == 0:
                db.executemany("INSERT INTO messages VALUES (?)", ((i,) for i in range(count)))
        db.close()
        main_window = Gtk.Window(title=f"Inbox - Local Folders - {TITLE}")
        main_window.set_default_size(1000, 700)
        main_window.add(Gtk.Label(label=f"{count} messages"))
        main_window.show_all()
        return GLib.SOURCE_REMOVE

    # Reading the Inbox takes a while: the main window comes well after the leader.
    GLib.timeout_add(600, show_inbox)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, Gtk.main_quit)
    Gtk.main()


if __name__ == "__main__":
    main()
