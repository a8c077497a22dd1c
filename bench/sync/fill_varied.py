#!/usr/bin/env python3
"""Writes FOLDERS x MESSAGES messages that vary like real mail straight into a Dovecot Maildir++ tree
(INBOX plus FOLDERS-1 folders): plain and HTML bodies from 2 KB up, attachments (hundreds of KB, a few
of several MB), encoded non-ASCII names and subjects, quoted-printable text, and threads of up to 60
replies (In-Reply-To and References). The same seed gives the same mailbox.

usage: fill_varied.py MAILDIR FOLDERS MESSAGES [SEED]

Sizes (of the whole message): 70 % 2-12 KB plain text, 18 % HTML alternatives of 12-60 KB, 10 % with an
attachment of 60-600 KB, 1.8 % of 1-3 MB, 0.2 % of 3-6 MB (about 90 KB on average). The body words come
from a small vocabulary, so each is in nearly every message; one message in a hundred also has the word
RARE_WORD, for a search whose matches are few."""
import base64
import multiprocessing
import os
import random
import sys
import time

NAMES = ["Zoë Müller", "José Álvarez", "Łukasz Wiśniewski", "Søren Kierkegård", "Ana Pereira",
         "Grace Hopper", "Dmitri Иванов", "Yuki 山田", "Amélie Poulain", "Bob Smith", "Chen Wei 陈伟",
         "Fatima Zahra", "Olafur Arnalds", "Noémie Lenoir"]
WORDS = ("budget review meeting agenda draft proposal quarterly report invoice release notes "
         "schedule travel lunch deadline update feedback design sprint retro plan offer contract "
         "café naïve façade résumé déjà Übermaß straße smörgåsbord").split()
# In the text of one message in a hundred, chosen by its place rather than drawn from the generator so that
# the rest of the mailbox is the same as without it.
RARE_WORD = "kumquat"
LOREM = ("Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut "
         "labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco. ")


def encoded_word(text):
    if all(ord(c) < 128 for c in text):
        return text
    return "=?UTF-8?B?" + base64.b64encode(text.encode()).decode() + "?="


def address(rng):
    name = rng.choice(NAMES)
    local = "".join(c for c in name.lower() if c.isascii() and c.isalpha())[:12] or "user"
    return f"{encoded_word(name)} <{local}@example.test>"


def text_body(rng, size, rare=False):
    lines = [f"{RARE_WORD} delivery"] if rare else []
    total = 0
    while total < size:
        words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 12)))
        line = (words + ". " + LOREM[: rng.randint(0, 60)]).strip()
        lines.append(line)
        total += len(line.encode()) + 2
    return "\r\n".join(lines)


def quoted_printable(text):
    out = []
    for line in text.split("\r\n"):
        enc = "".join(c if (c.isascii() and c != "=") else "".join(f"={b:02X}" for b in c.encode())
                      for c in line)
        while len(enc) > 74:
            cut = 74
            while enc[cut - 1] == "=" or enc[cut - 2] == "=":
                cut -= 1
            out.append(enc[:cut] + "=")
            enc = enc[cut:]
        out.append(enc)
    return "\r\n".join(out)


def b64_lines(data):
    encoded = base64.b64encode(data).decode()
    return "\r\n".join(encoded[i:i + 76] for i in range(0, len(encoded), 76))


def body_parts(rng, kind, rare=False):
    """(content headers, body) for one message of the given kind; `rare`: its text has RARE_WORD."""
    if kind == "plain":
        text = text_body(rng, rng.randint(1500, 11000), rare)
        return ("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable",
                quoted_printable(text))
    boundary = f"b{rng.getrandbits(64):016x}"
    text = text_body(rng, rng.randint(4000, 25000), rare)
    html = "<html><body>" + "".join(f"<p>{line}</p>" for line in text.split("\r\n")) + "</body></html>"
    alternative = (f"--{boundary}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   f"Content-Transfer-Encoding: quoted-printable\r\n\r\n{quoted_printable(text)}\r\n"
                   f"--{boundary}\r\nContent-Type: text/html; charset=utf-8\r\n"
                   f"Content-Transfer-Encoding: quoted-printable\r\n\r\n{quoted_printable(html)}\r\n"
                   f"--{boundary}--")
    if kind == "html":
        return f"Content-Type: multipart/alternative; boundary=\"{boundary}\"", alternative
    low, high = {"attachment": (45_000, 450_000), "large": (750_000, 2_250_000),
                 "huge": (2_250_000, 4_500_000)}[kind]
    outer = f"o{rng.getrandbits(64):016x}"
    data = rng.randbytes(rng.randint(low, high))
    name, mime = rng.choice([("report.pdf", "application/pdf"), ("photo.jpg", "image/jpeg"),
                             ("Übersicht.xlsx", "application/vnd.ms-excel"), ("archive.zip", "application/zip")])
    attachment = (f"--{outer}\r\nContent-Type: {mime}; name=\"{encoded_word(name)}\"\r\n"
                  f"Content-Disposition: attachment; filename=\"{encoded_word(name)}\"\r\n"
                  f"Content-Transfer-Encoding: base64\r\n\r\n{b64_lines(data)}\r\n")
    body = (f"--{outer}\r\nContent-Type: multipart/alternative; boundary=\"{boundary}\"\r\n\r\n{alternative}\r\n"
            f"{attachment}--{outer}--")
    return f"Content-Type: multipart/mixed; boundary=\"{outer}\"", body


def pick_kind(rng):
    r = rng.random()
    if r < 0.70:
        return "plain"
    if r < 0.88:
        return "html"
    if r < 0.98:
        return "attachment"
    if r < 0.998:
        return "large"
    return "huge"


def write_folder(path, count, folder_index, rng):
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(path, sub), exist_ok=True)
    start = int(time.time()) - 86400 * 400
    cur = os.path.join(path, "cur")
    thread = []  # message ids of the open thread, oldest first
    for n in range(count):
        t = start + n * 600 + rng.randint(0, 599)
        mid = f"<f{folder_index}-m{n}-{rng.getrandbits(32):08x}@bench.example.test>"
        if thread and len(thread) < 60 and rng.random() < 0.55:
            parent = thread[-1]
            references = " ".join(thread[-20:])
            subject = "Re: " + thread_subject
            thread_headers = f"In-Reply-To: {parent}\r\nReferences: {references}\r\n"
        else:
            thread = []
            thread_subject = " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 7)))
            subject = thread_subject
            thread_headers = ""
        thread.append(mid)
        content_type, body = body_parts(rng, pick_kind(rng), n % 100 == (folder_index * 7) % 100)
        message = (
            f"From: {address(rng)}\r\n"
            f"To: Bench <bench@example.test>\r\n"
            + (f"Cc: {address(rng)}, {address(rng)}\r\n" if rng.random() < 0.3 else "")
            + f"Subject: {encoded_word(subject)}\r\n"
            f"Date: {time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime(t))}\r\n"
            f"Message-ID: {mid}\r\n{thread_headers}"
            f"MIME-Version: 1.0\r\n{content_type}\r\n\r\n{body}\r\n").encode()
        flags = rng.choice(["S", "S", "S", "", "FS", "RS"])
        name = f"{t}.M{n}P{folder_index}.bench,S={len(message)}:2,{flags}"
        with open(os.path.join(cur, name), "wb") as f:
            f.write(message)
        os.utime(os.path.join(cur, name), (t, t))


def fill_folder(job):
    root, messages, index, seed = job
    # Each folder has its own generator, seeded from the run's seed and its index, so that the folders can
    # be written at once and the same seed still gives the same mailbox.
    path = root if index == 0 else os.path.join(root, f".Folder{index:02d}")  # INBOX, then the folders
    write_folder(path, messages, index, random.Random(seed * 1000 + index))


def main():
    root, folders, messages = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 22
    os.makedirs(root, exist_ok=True)
    with multiprocessing.Pool(min(folders, os.cpu_count() or 1)) as pool:
        pool.map(fill_folder, [(root, messages, i, seed) for i in range(folders)])
    with open(os.path.join(root, "subscriptions"), "w") as f:
        for i in range(1, folders):
            f.write(f"Folder{i:02d}\n")


if __name__ == "__main__":
    main()
