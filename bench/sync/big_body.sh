#!/usr/bin/env bash
# Large bodies stored by the engine's commit of a downloaded body (the parse, the blob file made durable, the
# row and its search entry) beside what the peer of bench/sync/run.sh does with the same messages: mbsync
# writes each into its Maildir with an fsync of the file (and of its folder), then `notmuch new` indexes
# them. Also the disk's own speed: `dd conv=fsync` of the same bytes. Nothing of it runs under CTest; no
# server is needed.
#
#   bench/sync/big_body.sh [MB [COUNT [KIND]]]      defaults 19, 3 and attachment: COUNT messages of about MB
#                                                   megabytes
#
# KIND attachment: each message holds a page of text and one attachment (random bytes, base64), as a large
# real message does; text: each is one plain text part of MB megabytes of words (a long log or report), all
# of it for the search index.
# QP_SYNC_BUILD names the release build with QP_BENCH=ON (default build/bench); QP_SYNC_BEFORE names another
# engine driver (an earlier build's quillpost_sync_bench) timed on the same messages first.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
mb=${1:-19}
count=${2:-3}
kind=${3:-attachment}
build=${QP_SYNC_BUILD:-$root/build/bench}
driver=$build/components/quillpost-sync/quillpost_sync_bench
[[ -x "$driver" ]] || { echo "build quillpost_sync_bench in $build first (Release, QP_BENCH=ON)"; exit 1; }
work=${QP_BENCH_DIR:-$root/build/bench-big-body}
rm -rf "$work" && mkdir -p "$work/mail"
trap 'rm -rf "$work"' EXIT

python3 - "$work/mail" "$mb" "$count" "$kind" <<'PY'
import base64, os, random, sys
out, mb, count, kind = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
words = ("budget review meeting agenda draft proposal quarterly report invoice release notes schedule travel "
         "lunch deadline update feedback design sprint retro plan offer contract").split()
rng = random.Random(7)
for n in range(count):
    if kind == "text":
        lines, size = [], 0
        while size < mb * 1_000_000:
            line = " ".join(rng.choice(words) + str(rng.randrange(100000)) for _ in range(10))
            lines.append(line)
            size += len(line) + 2
        body = "\r\n".join(lines)
        msg = (f"From: Carol <carol@example.test>\r\nTo: Bench <bench@example.test>\r\n"
               f"Subject: Large report {n}\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
               f"Message-ID: <large-{n}@example.test>\r\nMIME-Version: 1.0\r\n"
               f"Content-Type: text/plain; charset=utf-8\r\n\r\n{body}\r\n").encode()
        with open(os.path.join(out, f"large-{n}.eml"), "wb") as f:
            f.write(msg)
        continue
    data = os.urandom(int(mb * 1_000_000 * 3 / 4))
    encoded = base64.encodebytes(data).replace(b"\n", b"\r\n")
    text = (" ".join(["quarterly report invoice budget review"] * 12) + "\r\n") * 40
    msg = (f"From: Carol <carol@example.test>\r\nTo: Bench <bench@example.test>\r\n"
           f"Subject: Large message {n}\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
           f"Message-ID: <large-{n}@example.test>\r\nMIME-Version: 1.0\r\n"
           f"Content-Type: multipart/mixed; boundary=\"b{n}\"\r\n\r\n"
           f"--b{n}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{text}\r\n"
           f"--b{n}\r\nContent-Type: application/octet-stream; name=\"data{n}.bin\"\r\n"
           f"Content-Transfer-Encoding: base64\r\n"
           f"Content-Disposition: attachment; filename=\"data{n}.bin\"\r\n\r\n").encode()
    msg += encoded + f"\r\n--b{n}--\r\n".encode()
    with open(os.path.join(out, f"large-{n}.eml"), "wb") as f:
        f.write(msg)
PY
files=("$work"/mail/large-*.eml)
bytes=$(cat "${files[@]}" | wc -c)
sync
echo "== $count messages, $bytes bytes"

total_seconds() { awk '/^bodies=/ {for (i = 1; i <= NF; ++i) if ($i ~ /^seconds=/) {sub("seconds=", "", $i); print $i}}' "$1"; }
before_s=
if [[ -n ${QP_SYNC_BEFORE:-} ]]; then
  echo "== engine before ($QP_SYNC_BEFORE)"
  rm -rf "$work/engine-data" && sync
  "$QP_SYNC_BEFORE" --store-body "$work/engine-data" "${files[@]}" | tee "$work/engine-before.txt"
  before_s=$(total_seconds "$work/engine-before.txt")
fi
echo "== engine: the commit of each downloaded body"
rm -rf "$work/engine-data" && sync
"$driver" --store-body "$work/engine-data" "${files[@]}" | tee "$work/engine.txt"
engine_s=$(total_seconds "$work/engine.txt")

echo "== peer: each message written into a Maildir with fsync, as mbsync does, then notmuch new"
maildir=$work/maildir
mkdir -p "$maildir/INBOX/cur" "$maildir/INBOX/new" "$maildir/INBOX/tmp"
printf '[database]\npath=%s\n[new]\ntags=new\n' "$maildir" > "$work/notmuch-config"
NOTMUCH_CONFIG=$work/notmuch-config notmuch new --quiet >/dev/null 2>&1 || true
sync
start=$EPOCHREALTIME
python3 - "$maildir/INBOX" "${files[@]}" <<'PY'
import os, sys
box, files = sys.argv[1], sys.argv[2:]
for n, path in enumerate(files):
    with open(path, "rb") as f:
        data = f.read()
    tmp = os.path.join(box, "tmp", f"{n}.bench")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, data)
    os.fsync(fd)
    os.close(fd)
    os.rename(tmp, os.path.join(box, "new", f"{n}.bench"))
    dfd = os.open(os.path.join(box, "new"), os.O_RDONLY)
    os.fsync(dfd)
    os.close(dfd)
PY
written=$EPOCHREALTIME
NOTMUCH_CONFIG=$work/notmuch-config notmuch new --quiet
indexed=$EPOCHREALTIME
write_s=$(echo "$written - $start" | bc)
peer_s=$(echo "$indexed - $start" | bc)
echo "peer maildir seconds=$write_s notmuch seconds=$(echo "$indexed - $written" | bc) total seconds=$peer_s"

echo "== disk: dd conv=fsync of the same bytes"
sync
start=$EPOCHREALTIME
cat "${files[@]}" | dd of="$work/dd.out" bs=1M conv=fsync status=none
disk_s=$(echo "$EPOCHREALTIME - $start" | bc)
echo "disk seconds=$disk_s"

# shellcheck source=../ratio.sh
source "$root/bench/ratio.sh"
echo "== table ($count x $mb MB)"
printf '%-10s %10s %10s %10s %8s %8s\n' what engine_s peer_s disk_s ratio MB/s
row() {  # name engine-seconds
  printf '%-10s %10s %10s %10s %8s %8s\n' "$1" "$2" "$peer_s" "$disk_s" "$(ratio "$2" "$peer_s")" \
    "$(echo "scale=1; $bytes / 1000000 / $2" | bc)"
}
[[ -n $before_s ]] && row before "$before_s"
row store "$engine_s"
