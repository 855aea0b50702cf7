# The order of the program's system calls, recorded with strace: each new
# text is flushed to disk before it is renamed over its file, and each
# file's backup (a second name of the original, or a flushed copy linked to
# the backup name) is made and flushed before the file is replaced.
source "$(dirname "$0")/lib.sh"
# strace counts and orders calls per thread: with a descriptor limit this
# low, trovask-cli works on one thread, so every call is in one sequence.
ulimit -n 200

command -v strace >/dev/null || skip "strace is missing"
command -v python3 >/dev/null || skip "python3 is missing"
strace -f -qq -o /dev/null true 2>/dev/null || skip "strace cannot trace here"

T="$WORK/t"
mkdir -p "$T/sub"
printf '%s' "$UTF8_TEXT" >"$T/a.txt"
yes 'plain ASCII line' | head -n 100000 >"$T/big.txt"
printf '%s' "$UTF8_TEXT" >"$T/h.txt"
ln "$T/h.txt" "$T/h.link"  # backed up by a copy
printf '%s' "$UTF8_TEXT" >"$T/sub/c.txt"
snapshot "$T"

RUN_PREFIX=(strace -f -qq -y -o "$WORK/.trace" -e trace=%file,%desc)
run_cli --codepage 1251 "$T"
expect_run "a traced run" 0 "$(summary 4 4)" ""
check_tree "a traced run"
expect_states "a traced run" 4 0

python3 - "$WORK/.trace" "$T" "$(dirname "$0")" <<'PY' || FAILED=1
import sys

trace, root = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
from trace_calls import calls, fd_path, paths_of

last_write = {}   # path -> line of the last write into it
flushed = {}      # path -> line of its last fsync
last_syncfs = -1  # line of the last flush of a whole file system
named = {}        # backup path -> line where it got its name
problems = []
recoded = set()

def flushed_since(path, line):
    """Was path put on disk after the given line?"""
    return flushed.get(path, -1) > line or last_syncfs > line

for n, call, args in calls(trace):
    fds = fd_path.findall(args)
    names = paths_of(args)
    if call in ('write', 'pwrite64', 'writev', 'ftruncate', 'fallocate'):
        last_write[fds[0]] = n
    elif call == 'copy_file_range':
        last_write[fds[-1]] = n
    elif call in ('fsync', 'fdatasync'):
        flushed[fds[0]] = n
    elif call == 'syncfs':
        last_syncfs = n
    elif call in ('link', 'linkat', 'renameat2') and names and names[-1].endswith('.bak'):
        source, backup = names[0], names[-1]
        if '/.trovask-' in source and not flushed_since(source, last_write.get(source, -1)):
            problems.append(f'the copy {source} became {backup} before it was flushed')
        named[backup] = n
    elif call in ('rename', 'renameat', 'renameat2') and names and '/.trovask-' in names[0]:
        temp, target = names[0], names[-1]
        recoded.add(target)
        if temp not in last_write:
            problems.append(f'{temp} replaced {target} without a write')
        elif not flushed_since(temp, last_write[temp]):
            problems.append(f'{temp} replaced {target} before it was flushed')
        backup = target + '.bak'
        if backup not in named:
            problems.append(f'{target} was replaced before {backup} existed')
        else:
            folder = target.rsplit('/', 1)[0]
            if not flushed_since(folder, named[backup]):
                problems.append(f'{target} was replaced before the name {backup} was flushed')

expected = {root + '/' + name for name in ('a.txt', 'big.txt', 'h.txt', 'sub/c.txt')}
if recoded != expected:
    problems.append(f'files replaced: {sorted(recoded)}; expected {sorted(expected)}')
for problem in problems:
    print('FAIL:', problem, file=sys.stderr)
if not problems:
    print('ok: every file flushed before it was replaced, every backup made and flushed before')
sys.exit(1 if problems else 0)
PY


# A verbose run: a file is reported only once its new name is on disk too,
# that is after a flush that follows its rename.
T2="$WORK/t2"
mkdir -p "$T2/sub"
for name in a b c sub/d; do printf '%s' "$UTF8_TEXT" >"$T2/$name.txt"; done
printf '%s' "$ANSI_TEXT" >"$T2/kept.txt"
RUN_PREFIX=(strace -f -qq -y -s 4096 -o "$WORK/.trace2" -e trace=%file,%desc)
run_cli --verbose --codepage 1251 "$T2"
[ "$RC" -eq 0 ] || fail "a traced verbose run: exit $RC, stderr [$ERR]"

python3 - "$WORK/.trace2" "$T2" "$(dirname "$0")" <<'PY' || FAILED=1
import sys

trace, root = sys.argv[1], sys.argv[2]
sys.path.insert(0, sys.argv[3])
from trace_calls import calls, paths_of

targets = [root + '/' + name for name in ('a.txt', 'b.txt', 'c.txt', 'sub/d.txt')]
renamed = {}      # target -> line of the rename of its new text over it
syncfs = []       # lines of the flushes of a whole file system
reported = {}     # target -> line of the write of its report
for n, call, args in calls(trace):
    if call == 'syncfs':
        syncfs.append(n)
    elif call in ('rename', 'renameat', 'renameat2'):
        names = paths_of(args)
        if names and '/.trovask-' in names[0]:
            renamed[names[-1]] = n
    elif call == 'write' and args.startswith('1<'):
        for target in targets:
            if target + ' (' in args and target not in reported:
                reported[target] = n
problems = []
for target in targets:
    if target not in reported:
        problems.append(f'{target} was not reported')
    elif target not in renamed:
        problems.append(f'{target} was reported but never replaced')
    elif not any(renamed[target] < s < reported[target] for s in syncfs):
        problems.append(f'{target} was reported before its new name was flushed')
for problem in problems:
    print('FAIL:', problem, file=sys.stderr)
if not problems:
    print('ok: every file reported only after a flush that follows its rename')
sys.exit(1 if problems else 0)
PY

finish
