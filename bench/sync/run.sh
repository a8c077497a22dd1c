#!/usr/bin/env bash
# The sync engine benchmark: a fill of mail that varies like real mail (fill_varied.py), then a first full
# sync (offline bodies into the store and its search index) and a pass without changes through the engine,
# against mbsync followed by notmuch new on the same data. Wall time, CPU time (user + system) and peak
# memory of both sides, IMAP commands and sign-ins per pass. See README.md. Nothing of it runs under CTest.
#
#   bench/sync/run.sh [FOLDERS [MESSAGES]]      defaults 20 and 10000; needs root like the tests
#
# QP_SYNC_BUILD names a release build of the tree with QP_BENCH=ON (default build/bench, what scripts/bench
# builds); ports come from QP_MAILSERVER_PORT_BASE (default 37000 here, so that it never meets a test run).
# QP_SYNC_BEFORE names another engine driver (an earlier build's quillpost_sync_bench) measured on the same
# fill before this build's, so that a change is compared with the tree before it and the peer in one run:
# its first sync, and its whole-program runs in turns with this build's and the peer's on this build's store
# (its search is the quillpost_search_bench beside DRIVER, unless QP_SYNC_BEFORE_SEARCH names its own
# search program; with neither, the before build's searches are left out).
# QP_SYNC_BEFORE_FIRST=no leaves its first sync out. QP_SYNC_KEEP_STORE=DIR keeps the engine's store there.
# After both first syncs, two whole-program comparisons, each repeated QP_SYNC_REPEATS times (default 7)
# in turns, medians kept: a new engine process that opens the store and runs a pass without changes
# against `mbsync -a`, and one that reads the first page of a search for QP_SYNC_SEARCH_WORD (default
# "invoice", in every message of the fill) against `notmuch search --limit=100 body:WORD`, then the same for
# QP_SYNC_RARE_WORD (default "kumquat", in one message of the fill's hundred). The search is
# quillpost_search_bench, a program that links the store alone.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
folders=${1:-20}
messages=${2:-10000}
export QP_MAILSERVER_PORT_BASE=${QP_MAILSERVER_PORT_BASE:-37000}
work=${QP_BENCH_DIR:-$root/build/bench-sync}
state=$work/servers
build=${QP_SYNC_BUILD:-$root/build/bench}
bench_fill=$here/fill_varied.py
mkdir -p "$work"
driver=$build/components/quillpost-sync/quillpost_sync_bench
searcher=$build/components/quillpost-sync/quillpost_search_bench
[[ -x "$driver" && -x "$searcher" ]] ||
  { echo "build quillpost_sync_bench and quillpost_search_bench in $build first (Release, QP_BENCH=ON)"; exit 1; }
before=${QP_SYNC_BEFORE:-}
before_searcher=${QP_SYNC_BEFORE_SEARCH:-$(dirname "${before:-.}")/quillpost_search_bench}

# shellcheck source=../imap_sync/bench_servers.sh
source "$root/bench/imap_sync/bench_servers.sh"
# shellcheck source=../ratio.sh
source "$root/bench/ratio.sh"
# The fill, the engine's store and mbsync's Maildir are each about the size of the mail: the engine's store
# stays beside mbsync's Maildir only for the whole-program comparisons and only when the disk has room for
# both (else the engine's comparisons run before mbsync's Maildir is made), and nothing is left behind.
cleanup() {
  "$root/tests/servers/mailservers.sh" stop "$state" >/dev/null 2>&1 || true
  rm -rf "$state" "$work/engine-data" "$work/mbsync-near" || true
}
trap cleanup EXIT
bench_start_and_fill

# GNU time's figures of one program run: "wall user system peak_kb".
timed() {  # output-file command...
  local out=$1
  shift
  /usr/bin/time -f '%e %U %S %M' -o "$out.time" "$@" > "$out" 2>&1
}

# One run of a whole program for the comparisons of whole programs: whole_run times it from its start to its
# end, the wall time to the microsecond, with no shell or GNU time between the clock and the program (their
# own start went into both sides' figures); its line "wall user system peak_kb" is appended to $1.times. The
# launcher is a small C program: a forked child starts at its parent's resident size, so a Python launcher
# put its own 13 MB on the peak of every smaller program.
launcher=$work/whole_run
cc -O2 -o "$launcher" "$here/whole_run.c"
timed_whole() {  # name command...
  local name=$1
  shift
  "$launcher" "$work/$name.out" "$@"
  cat "$work/$name.out.time" >> "$work/$name.times"
}
repeats=${QP_SYNC_REPEATS:-7}
word=${QP_SYNC_SEARCH_WORD:-invoice}
rare_word=${QP_SYNC_RARE_WORD:-kumquat}
median() { sort -n | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else printf "%.3f\n", (v[NR/2]+v[NR/2+1])/2}'; }
# The medians of QP_SYNC_REPEATS timed runs of a side ("wall cpu peak_kb"): the runs' lines are in $1.
medians() {  # time-lines-file
  echo "$(awk '{print $1}' "$1" | median) $(awk '{print $2 + $3}' "$1" | median) $(awk '{print $4}' "$1" | median)"
}
# The sides of the whole-program runs: "engine", and "engine-before" with QP_SYNC_BEFORE.
sides=(engine)
[[ -n "$before" ]] && sides=(engine-before engine)
# The sides of the searches: the before build's only with a search program of its own.
search_sides=("${sides[@]}")
if [[ -n "$before" && ! -x "$before_searcher" ]]; then
  echo "no search program for the build before ($before_searcher): its searches are left out"
  search_sides=(engine)
fi
engine_resync() {  # side: one whole engine process: open the store, sign in, a pass without changes, exit
  local program=$driver
  [[ $1 == engine-before ]] && program=$before
  SSL_CERT_FILE=$CA_FILE timed_whole "$1-resync" "$program" --resync "$work/engine-data" localhost \
    "$IMAPS_PORT" "$bench_user" "$bench_password"
  grep '^pass=resync' "$work/$1-resync.out" >> "$work/$1-resync.lines"
}
engine_search() {  # side [rare]: one whole engine process: open the store, the first page of the search, exit
  local name=$1-search${2:+-$2} w=$word
  [[ -n ${2:-} ]] && w=$rare_word
  local program=("$searcher")
  if [[ $1 == engine-before ]]; then
    program=("$before_searcher")
  fi
  timed_whole "$name" "${program[@]}" "$work/engine-data" "$w"
  grep '^search' "$work/$name.out" >> "$work/$name.lines"
}
rm -f "$work"/engine-resync.* "$work"/engine-search.* "$work"/engine-search-rare.* "$work"/mbsync-resync.* \
  "$work"/notmuch-search.* "$work"/notmuch-search-rare.* "$work"/engine-before-resync.* \
  "$work"/engine-before-search.* "$work"/engine-before-search-rare.*
engine_whole_alone() {  # the engine's whole-program runs while mbsync's Maildir does not exist yet
  local side
  for _ in $(seq "$repeats"); do for side in "${sides[@]}"; do engine_resync "$side"; done; done
  for _ in $(seq "$repeats"); do for side in "${search_sides[@]}"; do engine_search "$side"; done; done
  for _ in $(seq "$repeats"); do for side in "${search_sides[@]}"; do engine_search "$side" rare; done; done
}

# The engine's store after its whole-program runs: removed, or moved to QP_SYNC_KEEP_STORE (a directory
# that must not exist yet) to look into its queries afterwards.
drop_store() {
  if [[ -n ${QP_SYNC_KEEP_STORE:-} ]]; then
    mv "$work/engine-data" "$QP_SYNC_KEEP_STORE"
    echo "engine store kept in $QP_SYNC_KEEP_STORE"
  else
    rm -rf "$work/engine-data"
  fi
}
# Writes still waiting in the page cache (the fill's, the run before's) go to the disk before a first sync
# is timed: the engine makes its files durable with syncfs, which waits for every write pending on the
# filesystem (up to a gigabyte after a fill), while mbsync's fsync waits for its own files'.
settle_disk() {  # what comes next
  local start dirty_kb
  dirty_kb=$(awk '/^(Dirty|Writeback):/ {kb += $2} END {print kb}' /proc/meminfo)
  start=$EPOCHREALTIME
  sync
  echo "disk settled before $1: ${dirty_kb} KB pending, sync seconds=$(echo "$EPOCHREALTIME - $start" | bc)"
}
engine_run() {  # driver output-file [keep]
  local data=$work/engine-data
  rm -rf "$data" && mkdir -p "$data"
  settle_disk "the first sync of $1"
  # The engine reports each pass's own CPU time and the peak memory reached so far (getrusage).
  SSL_CERT_FILE=$CA_FILE "$1" "$data" localhost "$IMAPS_PORT" "$bench_user" "$bench_password" | tee "$2"
  du -sk "$data" | awk '{print "engine store KB " $1}'
  [[ ${3:-} == keep ]] || rm -rf "$data"
}
before_first=no
[[ -n "$before" && ${QP_SYNC_BEFORE_FIRST:-yes} != no ]] && before_first=yes
if [[ $before_first == yes ]]; then
  echo "== engine before ($before)"
  engine_run "$before" "$work/engine-before.txt"
fi
echo "== engine (first full sync with offline bodies, then no change)"
engine_run "$driver" "$work/engine.txt" keep
# mbsync's Maildir with notmuch's database takes about 1.3 times the fill; 8 GB stay free beside it.
fill_kb=$(du -sk "$state/mail" | awk '{print $1}')
free_kb() { df -Pk "$work" | awk 'NR==2 {print $4}'; }
together=no
if (( $(free_kb) > fill_kb * 13 / 10 + 8 * 1024 * 1024 )); then
  together=yes
else
  echo "== engine whole-program runs now: no room to keep its store beside mbsync's Maildir"
  engine_whole_alone
  drop_store
fi

echo "== mbsync + notmuch new"
# The disk is shared: when others have taken the room meanwhile, mbsync is not started rather than let it
# fill the disk.
if (( $(free_kb) < fill_kb * 13 / 10 + 2 * 1024 * 1024 )); then
  echo "not enough free disk for mbsync's Maildir and notmuch's database ($(( $(free_kb) / 1024 )) MB free)"
  exit 1
fi
near=$work/mbsync-near
rm -rf "$near" && mkdir -p "$near"
# Both sides write what they keep durably: mbsync keeps its fsync.
bench_write_mbsyncrc "$work/mbsyncrc" "$near"
printf '[database]\npath=%s\n[new]\ntags=new\nignore=.mbsyncstate;.mbsyncstate.lock;.mbsyncstate.new;.mbsyncstate.journal;.uidvalidity\n[maildir]\nsynchronize_flags=true\n' "$near" > "$work/notmuch-config"
pair_pass() {  # name: wall and CPU seconds summed over both programs, the larger peak
  timed "$work/mbsync-$1.log" mbsync -c "$work/mbsyncrc" -q bench
  NOTMUCH_CONFIG=$work/notmuch-config timed "$work/notmuch-$1.log" notmuch new --quiet
  read -r mw mu ms mk < "$work/mbsync-$1.log.time"
  read -r nw nu ns nk < "$work/notmuch-$1.log.time"
  echo "seconds=$(echo "$mw + $nw" | bc) cpu=$(echo "$mu + $ms + $nu + $ns" | bc) peak_kb=$(( mk > nk ? mk : nk )) mbsync_seconds=$mw mbsync_cpu=$(echo "$mu + $ms" | bc) mbsync_peak_kb=$mk"
}
settle_disk "the first sync of mbsync + notmuch"
m_first=$(pair_pass first)
m_second=$(pair_pass nochange)
indexed=$(NOTMUCH_CONFIG=$work/notmuch-config notmuch count '*')
du -sk "$near" | awk '{print "mbsync maildir + notmuch KB " $1}'

mbsync_resync() {
  timed_whole mbsync-resync mbsync -c "$work/mbsyncrc" -q -a
}
notmuch_search() {  # [rare]
  local name=notmuch-search${1:+-$1} w=$word
  [[ -n ${1:-} ]] && w=$rare_word
  NOTMUCH_CONFIG=$work/notmuch-config timed_whole "$name" notmuch search --limit=100 "body:$w"
  wc -l < "$work/$name.out" >> "$work/$name.lines"
}
echo "== whole programs, $repeats runs each in turns (engine store beside mbsync's Maildir: $together)"
for _ in $(seq "$repeats"); do
  if [[ $together == yes ]]; then for side in "${sides[@]}"; do engine_resync "$side"; done; fi
  mbsync_resync
done
for _ in $(seq "$repeats"); do
  if [[ $together == yes ]]; then for side in "${search_sides[@]}"; do engine_search "$side"; done; fi
  notmuch_search
done
for _ in $(seq "$repeats"); do
  if [[ $together == yes ]]; then for side in "${search_sides[@]}"; do engine_search "$side" rare; done; fi
  notmuch_search rare
done
drop_store
for side in "${sides[@]}"; do head -n 1 "$work/$side-resync.lines"; done
for side in "${search_sides[@]}"; do head -n 1 "$work/$side-search.lines" "$work/$side-search-rare.lines"; done
echo "notmuch search lines: $(head -n 1 "$work/notmuch-search.lines"), $rare_word: $(head -n 1 "$work/notmuch-search-rare.lines")"
# Command counts come from a second, traced pair of mbsync runs so that the trace never slows the timed ones.
# QP_SYNC_TRACE_MBSYNC=no leaves them out (mbsync's counts do not change from run to run on the same fill:
# 64 and 44 at every size so far); its counts are then 0.
rm -rf "$near" && mkdir -p "$near"
: > "$work/mbsync-trace-first.log"
: > "$work/mbsync-trace-nochange.log"
if [[ ${QP_SYNC_TRACE_MBSYNC:-yes} != no ]]; then
  mbsync -c "$work/mbsyncrc" -Dn bench > "$work/mbsync-trace-first.log" 2>&1 || true
  mbsync -c "$work/mbsyncrc" -Dn bench > "$work/mbsync-trace-nochange.log" 2>&1 || true
fi
rm -rf "$near"
count_commands() { grep -cE '^>>> [0-9]+ ' "$1" || true; }
count_logins() { grep -cE '^>>> [0-9]+ (LOGIN|AUTHENTICATE)' "$1" || true; }
{
  echo "pass=first $m_first commands=$(count_commands "$work/mbsync-trace-first.log") logins=$(count_logins "$work/mbsync-trace-first.log") indexed=$indexed"
  echo "pass=nochange $m_second commands=$(count_commands "$work/mbsync-trace-nochange.log") logins=$(count_logins "$work/mbsync-trace-nochange.log") indexed=$indexed"
} | tee "$work/mbsync.txt"

echo "== table ($folders folders x $messages messages; peer = mbsync + notmuch new)"
field() { grep "pass=$2 " "$1" | sed -E "s/.*[ ]$3=([0-9.]+).*/\1/"; }
printf '%-9s %9s %9s %6s %8s %8s %9s %9s %9s %9s %8s %8s %6s %6s\n' pass eng_s peer_s ratio eng_cpu peer_cpu \
  eng_MB peer_MB mbsync_s ratio_mb eng_cmds mbs_cmds eng_in mbs_in
rows=(first:engine nochange:engine)
[[ $before_first == yes ]] && rows=(first:engine-before first:engine nochange:engine-before nochange:engine)
for row in "${rows[@]}"; do
  pass=${row%%:*}
  side=${row#*:}
  e=$(field "$work/$side.txt" "$pass" seconds)
  m=$(field "$work/mbsync.txt" "$pass" seconds)
  mo=$(field "$work/mbsync.txt" "$pass" mbsync_seconds)
  printf '%-9s %9s %9s %6s %8s %8s %9s %9s %9s %9s %8s %8s %6s %6s\n' "$pass${side#engine}" "$e" "$m" \
    "$(ratio "$e" "$m")" \
    "$(field "$work/$side.txt" "$pass" cpu)" "$(field "$work/mbsync.txt" "$pass" cpu)" \
    "$(( $(field "$work/$side.txt" "$pass" peak_kb) / 1024 ))" "$(( $(field "$work/mbsync.txt" "$pass" peak_kb) / 1024 ))" \
    "$mo" "$(ratio "$e" "$mo")" \
    "$(field "$work/$side.txt" "$pass" commands)" "$(field "$work/mbsync.txt" "$pass" commands)" \
    "$(field "$work/$side.txt" "$pass" logins)" "$(field "$work/mbsync.txt" "$pass" logins)"
done | tee "$work/table.txt"

echo "== whole programs (medians of $repeats runs; wall s, CPU s, peak MB)"
printf '%-22s %8s %8s %6s %8s %8s %8s %8s\n' step eng_s peer_s ratio eng_cpu peer_cpu eng_MB peer_MB
whole_row() {  # name engine-times peer-times
  local engine peer
  read -r -a engine <<< "$(medians "$2")"
  read -r -a peer <<< "$(medians "$3")"
  printf '%-22s %8s %8s %6s %8s %8s %8s %8s\n' "$1" "${engine[0]}" "${peer[0]}" \
    "$(ratio "${engine[0]}" "${peer[0]}")" "${engine[1]}" "${peer[1]}" \
    "$(( ${engine[2]%.*} / 1024 ))" "$(( ${peer[2]%.*} / 1024 ))"
}
for side in "${sides[@]}"; do
  whole_row "nochange/mbsync-a${side#engine}" "$work/$side-resync.times" "$work/mbsync-resync.times"
done | tee -a "$work/table.txt"
for side in "${search_sides[@]}"; do
  whole_row "search/notmuch${side#engine}" "$work/$side-search.times" "$work/notmuch-search.times"
  whole_row "search-rare/notmuch${side#engine}" "$work/$side-search-rare.times" "$work/notmuch-search-rare.times"
done | tee -a "$work/table.txt"
