# One system call of the real program fails at a chosen point (strace's
# fault injection): a write half-way through the new text, the flush to disk
# before and after the rename, the rename, the open of one file of several
# and a read half-way through a file.
source "$(dirname "$0")/lib.sh"
# The run works on its worker threads as usual. strace counts the calls of
# each thread apart, and only those a -P filter lets through: each fault
# names a call by its number on the thread that makes it, among calls that
# only that thread makes (a file's reads, a folder's renames, the flushes).

command -v strace >/dev/null || skip "strace is missing"
strace -f -qq -o /dev/null -e trace=getpid -e inject=getpid:retval=1 true 2>/dev/null ||
  skip "strace cannot trace or inject faults here"

T="$WORK/t"
# make_tree: a.txt of about 3 MiB (the new text goes out in several writes),
# with two small files beside it when SEVERAL is 1, and MANY small files in
# a folder of their own (more than one commit group) when MANY is set.
SEVERAL=0
MANY=0
make_tree() {
  rm -rf "$T"
  mkdir "$T"
  yes 'plain ASCII line' | head -n 180000 >"$T/a.txt"
  if [ "$SEVERAL" = 1 ]; then
    printf '%s' "$UTF8_TEXT" >"$T/b.txt"
    printf '%s' "$UTF8_TEXT" >"$T/c.txt"
  fi
  if [ "$MANY" -gt 0 ]; then
    mkdir "$T/many"
    for ((i = 0; i < MANY; i++)); do printf '%s' "$UTF8_TEXT" >"$T/many/f$i.txt"; done
  fi
  snapshot "$T"
}

# PATH_FILTER: strace's -P words for the next nth_call and inject, if any:
# only calls on that path are traced, counted and failed.
PATH_FILTER=()
# ONE_THREAD: words that run strace and the program with a descriptor limit
# that keeps the program on one thread, for a fault that no filter can
# single out (a write of a temporary file, whose name is not known ahead,
# among the sanitizers' own writes on other threads).
ONE_THREAD=()

# nth_call SYSCALLS REGEX N: in a run over a fresh tree, which call is the
# N-th (or with N "last", the last) of SYSCALLS whose line (descriptors
# shown as paths) matches REGEX; prints its name and, after a colon, its
# number among the calls of that name on its thread. Sanitizers make
# system calls of their own, so the count is learned from a run instead of
# assumed.
nth_call() {
  make_tree
  "${ONE_THREAD[@]}" strace -f -qq -y -o "$WORK/.trace" "${PATH_FILTER[@]}" -e trace="$1" \
    "$CLI" --codepage 1251 "$T" >/dev/null 2>&1
  awk -v re="$2" -v n="$3" '
    { tid = $1; line = $0; sub(/^[0-9]+ +/, "", line); name = line; sub(/\(.*/, "", name)
      count[tid, name]++
      if (line ~ re) { hits++; if (n == "last" || hits == n) found = name ":" count[tid, name]
                       if (hits == n) exit } }
    END { if (found != "") print found }' "$WORK/.trace"
}

# inject WHAT SYSCALLS REGEX N ERROR: fails the call nth_call finds with
# ERROR, and no other.
inject() {
  local what=$1 call
  call=$(nth_call "$2" "$3" "$4")
  if [ -z "$call" ]; then
    fail "$what: no call of $2 matching $3 in a plain run"
    return 1
  fi
  make_tree
  RUN_PREFIX=("${ONE_THREAD[@]}" strace -f -qq -y -o "$WORK/.trace" "${PATH_FILTER[@]}"
              -e trace="${call%:*}"
              -e inject="${call%:*}:error=$5:when=${call#*:}")
  run_cli --codepage 1251 "$T"
  RUN_PREFIX=()
  if ! grep -E "INJECTED" "$WORK/.trace" | sed -E 's/^[0-9]+ +//' | grep -qE "$3" ||
    [ "$(grep -c INJECTED "$WORK/.trace")" -ne 1 ]; then
    fail "$what: the fault hit another call: $(grep INJECTED "$WORK/.trace")"
    return 1
  fi
}

TMP_FD='<[^>]*/\.trovask-[^>/]*\.tmp>'
# Names are looked up in their folder's descriptor: the call names only the file.
A_TXT='"a\.txt"'
# Flushes to disk: of one file, or of its whole file system at once.
FLUSH='^(fsync|fdatasync|syncfs)\('

ONE_THREAD=(bash -c 'ulimit -n 200; exec "$@"' one-thread)
inject "write half-way" write "$TMP_FD" 2 EIO
ONE_THREAD=()
expect_run "write half-way" 1 "" "Stream write error."
check_tree "write half-way"
[ -e "$T/a.txt.bak" ] && fail "write half-way: a backup was made"

# The new text is not on disk: the file stays as it was (a backup, being a
# second name of the original, may already be there).
inject "flush of the new text" fsync,fdatasync,syncfs "$FLUSH" 1 EIO
expect_run "flush of the new text" 1 "" "Stream write error."
check_tree "flush of the new text"
expect_states "flush of the new text" 0 1

# The file was replaced whole; the failure to make that lasting is still told.
inject "flush after the rename" fsync,fdatasync,syncfs "$FLUSH" last EIO
expect_run "flush after the rename" 1 "" "Stream write error."
check_tree "flush after the rename"
expect_states "flush after the rename" 1 0

inject "rename" rename,renameat,renameat2 "$A_TXT" 1 EBUSY
expect_run "rename" 1 "" "Cannot create file \"$T/a.txt\". Device or resource busy."
check_tree "rename"
expect_states "rename" 0 1

# The walk takes the files in listing order; fail the open of the second,
# as if it had been deleted after the listing, or the process had no
# descriptor left.
SEVERAL=1
make_tree
SECOND=$(ls -U "$T" | sed -n 2p)
# Only the worker that takes the file opens it by that name.
PATH_FILTER=(-P "$SECOND")
for fault in "ENOENT File not found." "EMFILE Too many open files."; do
  inject "open of the second file (${fault%% *})" openat,open "\"$SECOND\"" 1 "${fault%% *}"
  expect_run "open of the second file (${fault%% *})" 1 "" "${fault#* }"
  check_tree "open of the second file (${fault%% *})"
  expect_states "open of the second file (${fault%% *})" 1 2
done

SEVERAL=0
PATH_FILTER=()

# A flush between groups fails: the files renamed before it stay replaced,
# and no new text waiting for it or taken in since is put in place or left.
MANY=2500
inject "flush between groups" syncfs '^syncfs\(' 2 EIO
expect_run "flush between groups" 1 "" "Stream write error."
check_tree "flush between groups"
[ "$OLD" -gt 0 ] || fail "flush between groups: no file was left as it was"
MANY=0

# a.txt is read in blocks, all on the worker that takes it; the second read fails.
PATH_FILTER=(-P "$T/a.txt")
inject "read half-way" read "<$T/a.txt>" 2 EIO
PATH_FILTER=()
expect_run "read half-way" 1 "" "I/O error 1117."
check_tree "read half-way"
[ -e "$T/a.txt.bak" ] && fail "read half-way: a backup was made"

finish
