#!/usr/bin/env python3
"""Writes FOLDERS x MESSAGES small messages straight into a Dovecot Maildir++ tree (INBOX plus
FOLDERS-1 folders, or FOLDERS folders besides an empty INBOX with --no-inbox), much faster than delivering
them.  usage: fill_maildir.py MAILDIR FOLDERS MESSAGES"""
import os
import sys
import time

def write_folder(path, count, folder_index):
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(path, sub), exist_ok=True)
    now = int(time.time()) - 86400 * 30
    cur = os.path.join(path, "cur")
    for n in range(count):
        t = now + n
        body = (
            f"From: Sender {n % 97} <sender{n % 97}@example.test>\r\n"
            f"To: bench@example.test\r\n"
            f"Subject: Message {n} of folder {folder_index}\r\n"
            f"Date: {time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime(t))}\r\n"
            f"Message-ID: <f{folder_index}-m{n}@bench.example.test>\r\n"
            f"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
            f"Body of message {n} in folder {folder_index}.\r\n" + ("Lorem ipsum dolor sit amet. " * 8) + "\r\n"
        ).encode()
        name = f"{t}.M{n}P{folder_index}.bench,S={len(body)}:2,S"
        with open(os.path.join(cur, name), "wb") as f:
            f.write(body)
        os.utime(os.path.join(cur, name), (t, t))

def main():
    root, folders, messages = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    os.makedirs(root, exist_ok=True)
    write_folder(root, messages, 0)  # INBOX
    for i in range(1, folders):
        write_folder(os.path.join(root, f".Folder{i:02d}"), messages, i)
    with open(os.path.join(root, "subscriptions"), "w") as f:
        for i in range(1, folders):
            f.write(f"Folder{i:02d}\n")

if __name__ == "__main__":
    main()
