# A run and a restore over one tree, each holding a folder lock the other
# needs. Folder B holds b.txt (UTF-8), a.txt with its backup, and folder D
# with d.txt (recoded earlier, with its backup) and d2.txt. A worker of the
# run is held up at the start of b.txt, while another recodes d2.txt and
# holds D; the restore is started then. Both must end, every file whole.
# Then the same tree in the other walk order, where the run must give way;
# then the locks taken out of walk order (a link's target folder, by a run
# and by a restore), whose bounded waits end with the busy folder named.
FAULT_PRIVATE_MOUNTS=1
source "$(dirname "$0")/lib.sh"

command -v strace >/dev/null || skip "strace is missing"
command -v flock >/dev/null || skip "flock is missing"
strace -f -qq -o /dev/null -e trace=getpid -e inject=getpid:delay_enter=1 true 2>/dev/null ||
  skip "strace cannot delay system calls here"
case "$(uname -m)" in
  x86_64) FLOCK_NR=73 ;;
  aarch64) FLOCK_NR=32 ;;
  *) skip "the number of flock on $(uname -m) is not known here" ;;
esac
# The pool is off under a tight descriptor limit: this is about its workers.
ulimit -n 4096 || skip "cannot raise the descriptor limit"

# A tmpfs lists a folder in the order its entries were made (or in reverse,
# depending on the kernel): the order both walks need is then certain.
M="$WORK/m"
mkdir "$M"
mount -t tmpfs tmpfs "$M" || skip "cannot mount a tmpfs"
CLEANUP+=("umount '$M'")

# The text of the files recoded earlier: no line of its recoding passes the
# UTF-8 test, so a run has nothing to do in them.
OLD_TEXT=$'Привет, мир\nЁлка и ёж\n'

# make_tree FIRST...: B's and D's entries, made in the order given.
make_tree() {
  local name
  rm -rf "$M/B"
  mkdir "$M/B"
  for name in "$@"; do
    case "$name" in
      b.txt) # over 8 MiB: only its open asks for read-ahead, the step held up
        for _ in $(seq 200000); do printf '%s' "$UTF8_TEXT"; done >"$M/B/b.txt" ;;
      a.txt) printf '%s' "$OLD_TEXT" | iconv -f UTF-8 -t CP1251 | sed 's/$/\r/' >"$M/B/a.txt" ;;
      a.txt.bak) printf '%s' "$OLD_TEXT" >"$M/B/a.txt.bak" ;;
      D)
        mkdir "$M/B/D"
        printf '%s' "$OLD_TEXT" >"$M/B/D/d.txt.bak"
        recoded_of "$M/B/D/d.txt.bak" >"$M/B/D/d.txt"
        printf 'Вторая строка\n' >"$M/B/D/d2.txt"
        ;;
    esac
  done
}
# order_tree ENTRY...: makes B list exactly as given, or skips.
order_tree() {
  local -a reversed=()
  local i
  make_tree "$@"
  if [ "$(ls -U "$M/B" | tr '\n' ' ')" != "$* " ]; then
    for ((i = $#; i > 0; i--)); do reversed+=("${!i}"); done
    make_tree "${reversed[@]}"
  fi
  [ "$(ls -U "$M/B" | tr '\n' ' ')" = "$* " ] ||
    skip "cannot make B list as $* here: $(ls -U "$M/B" | tr '\n' ' ')"
}

# holds_lock PATH: some process holds a flock on PATH (/proc/locks names it
# by major and minor in hex, then the inode).
holds_lock() {
  awk -v id="$(printf '%02x:%02x:%d' $(stat -c '%Hd %Ld %i' "$1"))" \
    '$2 == "FLOCK" && $6 == id { found = 1 } END { exit !found }' /proc/locks
}

# in_flock PID: the program started by PID (through timeout and strace)
# waits in flock on its main thread.
in_flock() {
  local pid=$1
  while [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != trovask-cli ]; do
    pid=$(pgrep -P "$pid" | head -1)
    [ -n "$pid" ] || return 1
  done
  [ "$(cut -d' ' -f1 "/proc/$pid/syscall" 2>/dev/null)" = $FLOCK_NR ]
}

# wait_for WHAT PID TEST...: polls TEST for up to five seconds while PID lives.
wait_for() {
  local what=$1 pid=$2
  shift 2
  for _ in $(seq 500); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  fail "$what"
  return 1
}

order_tree b.txt a.txt a.txt.bak D
T="$M/B"
snapshot "$T"
# a.txt and d.txt come back as their backups' text: checked on their own.
rm "$WORK/.orig/a.txt" "$WORK/.orig/D/d.txt"

# The advice on b.txt's read-ahead is the first step of its read: held up
# for three seconds, as a cold disk or a network share would.
timeout -s KILL 20 strace -f -qq -o /dev/null -e trace=fadvise64 \
  -e inject=fadvise64:delay_enter=3000000 \
  "$CLI" --codepage 1251 "$T" >"$WORK/.run.out" 2>"$WORK/.run.err" &
run_pid=$!
wait_for "the run never held D" "$run_pid" holds_lock "$T/D"
timeout -s KILL 20 "$CLI" --restore --codepage 1251 "$T" >"$WORK/.restore.out" \
  2>"$WORK/.restore.err" &
restore_pid=$!
wait_for "the restore never waited for the run" "$restore_pid" in_flock "$restore_pid" &&
  pass "the restore waits for a folder the run holds"

wait "$run_pid"
RC=$?
OUT="$(cat "$WORK/.run.out")"
ERR="$(cat "$WORK/.run.err")"
[ "$RC" -eq 137 ] && fail "the run hung (killed after 20 s)"
# b.txt and d2.txt are recoded; a.txt and d.txt are finished work.
expect_run "the run" 0 "$(summary 2 4)" ""
wait "$restore_pid"
RC=$?
OUT="$(cat "$WORK/.restore.out")"
ERR="$(cat "$WORK/.restore.err")"
[ "$RC" -eq 137 ] && fail "the restore hung (killed after 20 s)"
# It listed B before the run made b.txt's backup, and D after the run ended:
# a.txt, d.txt and d2.txt come back, b.txt keeps its new text and backup.
expect_run "the restore" 0 "Файлов восстановлено: 3 из 3 (*.txt.bak)" ""

check_tree "a run and a restore side by side"
expect_states "a run and a restore side by side" 1 1
cmp -s "$T/a.txt" "$WORK/.orig/a.txt.bak" && cmp -s "$T/D/d.txt" "$WORK/.orig/D/d.txt.bak" &&
  [ "$(cd "$T" && find . -name '*.bak')" = ./b.txt.bak ] &&
  pass "the files recoded earlier are restored" ||
  fail "the restore did not undo its files: $(find "$T" -name '*.bak' | tr '\n' ' ')"

# The other order: D comes before the run's first file in B, and the restore
# takes B first. The run holds D (its d2.txt waits to be put in place) when
# it meets a.txt and finds B held (its lock on B is held up until the
# restore waits for D): it must put d2.txt in place and let D go before it
# waits for B.
umount "$M" && mount -t tmpfs tmpfs "$M" || skip "cannot mount a tmpfs again"
order_tree a.txt.bak D a.txt b.txt
snapshot "$T"
rm "$WORK/.orig/D/d.txt"
# The run's second flock is the one on B (the first was D's).
timeout -s KILL 20 strace -f -qq -o /dev/null -e trace=flock \
  -e inject=flock:delay_enter=2000000:when=2 \
  "$CLI" --codepage 1251 "$T" >"$WORK/.run.out" 2>"$WORK/.run.err" &
run_pid=$!
wait_for "the run never held D" "$run_pid" holds_lock "$T/D"
timeout -s KILL 20 "$CLI" --restore --codepage 1251 "$T" >"$WORK/.restore.out" \
  2>"$WORK/.restore.err" &
restore_pid=$!
wait_for "the restore never waited for D" "$restore_pid" in_flock "$restore_pid" &&
  pass "the restore holds B and waits for D"
wait_for "the run never waited for B" "$run_pid" in_flock "$run_pid" &&
  pass "the run waits for B"
wait "$run_pid"
RC=$?
OUT="$(cat "$WORK/.run.out")"
ERR="$(cat "$WORK/.run.err")"
[ "$RC" -eq 137 ] && fail "the run hung (killed after 20 s)"
# a.txt was restored before the run read it: recoded again, like b.txt and d2.txt.
expect_run "the run that gave way" 0 "$(summary 3 4)" ""
wait "$restore_pid"
RC=$?
OUT="$(cat "$WORK/.restore.out")"
ERR="$(cat "$WORK/.restore.err")"
[ "$RC" -eq 137 ] && fail "the restore hung (killed after 20 s)"
expect_run "the restore the run gave way to" 0 "Файлов восстановлено: 2 из 2 (*.txt.bak)" ""
check_tree "the run gave way"
expect_states "the run gave way" 2 1
cmp -s "$T/D/d.txt" "$WORK/.orig/D/d.txt.bak" && pass "d.txt is restored" ||
  fail "d.txt is not restored"

# A link's target lives in a folder out of the walk's order: its lock is
# waited for a bounded time only. A restore (played by flock) holds that
# folder for longer: the run gives way with the error of a busy folder,
# naming it, and leaves the target as it was.
L="$M/L"
mkdir -p "$L/t" "$L/other"
printf '%s' "$UTF8_TEXT" >"$L/other/x.txt"
ln -s ../other/x.txt "$L/t/l.txt"
snapshot "$L"
(
  exec 9<"$L/other"
  flock -x 9
  exec sleep 30
) &
holder=$!
CLEANUP=("kill $holder" "${CLEANUP[@]}")
wait_for "the folder was never held" "$holder" holds_lock "$L/other"
RUN_PREFIX=(timeout -s KILL 25)
run_cli --codepage 1251 "$L/t"
expect_run "a link whose target's folder stays held" 1 "" \
  "Другой запуск или восстановление работает в папке «$(full "$L/other")»."
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
check_tree "a link whose target's folder stays held"
expect_states "a link whose target's folder stays held" 0 2

# A restore puts a link's backup back over the link's target: that folder's
# lock is out of the walk's order too, so a run (played by flock) holding it
# longer than the bounded wait makes the restore give way, naming it.
R="$M/R"
mkdir -p "$R/t" "$R/other"
printf '%s' "$OLD_TEXT" >"$R/t/l.txt.bak"
recoded_of "$R/t/l.txt.bak" >"$R/other/x.txt"
ln -s ../other/x.txt "$R/t/l.txt"
(
  exec 9<"$R/other"
  flock -s 9
  exec sleep 30
) &
holder=$!
CLEANUP=("kill $holder" "${CLEANUP[@]}")
wait_for "the folder was never held" "$holder" holds_lock "$R/other"
RUN_PREFIX=(timeout -s KILL 25)
run_cli --restore --codepage 1251 "$R/t"
expect_run "a restore of a link whose target's folder stays held" 1 "" \
  "Другой запуск или восстановление работает в папке «$(full "$R/other")»."
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
cmp -s "$R/t/l.txt.bak" <(printf '%s' "$OLD_TEXT") && cmp -s "$R/other/x.txt" <(recoded_of "$R/t/l.txt.bak") &&
  pass "the link's target and its backup are as they were" ||
  fail "the restore that gave way changed the link's target or its backup"

# A link to a file in a folder this restore holds itself (its own folder, or
# one above it) is put back at once: its lock is not waited for again.
S="$M/S"
mkdir -p "$S/s"
for f in "$S/a.txt" "$S/x.txt" "$S/s/y.txt"; do
  printf '%s' "$OLD_TEXT" >"$f.orig"
  recoded_of "$f.orig" >"$f"
done
cp "$S/a.txt.orig" "$S/a.txt.bak"  # the restore holds S from here on
cp "$S/x.txt.orig" "$S/s/up.txt.bak"
ln -s ../x.txt "$S/s/up.txt"
cp "$S/s/y.txt.orig" "$S/s/same.txt.bak"
ln -s y.txt "$S/s/same.txt"
RUN_PREFIX=(timeout -s KILL 8)
run_cli --restore --codepage 1251 "$S"
expect_run "a restore of links into folders it holds" 0 "Файлов восстановлено: 3 из 3 (*.txt.bak)" ""
cmp -s "$S/x.txt" "$S/x.txt.orig" && cmp -s "$S/s/y.txt" "$S/s/y.txt.orig" &&
  [ -L "$S/s/up.txt" ] && [ -L "$S/s/same.txt" ] && pass "both links' targets are restored" ||
  fail "a link's target was not restored"

finish
