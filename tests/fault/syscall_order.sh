# The order of the program's system calls, recorded with strace: each new
# text is flushed to disk before it is renamed over its file, and each
# file's backup (a second name of the original, or a flushed copy linked to
# the backup name) is made and flushed, bytes and name, before the file is
# replaced.
source "$(dirname "$0")/lib.sh"
# The run works on its worker threads as usual: a call that ends on one
# thread before another begins on another is logged before it.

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
from trace_calls import timed_calls, fd_path, paths_of

# Each step that must come first is taken at the line its call ended on,
# each that must come after at the line its call began on: with several
# threads, "before" means ended before the other began.
writes = {}       # path -> lines where writes into it ended
flushes = {}      # path -> lines where its fsyncs ended
syncfs = []       # lines where flushes of a whole file system ended
named = {}        # backup path -> line where the call that named it ended
links = []        # (line it began, source, backup): names given to backups
renames = []      # (line it began, temporary file, target)
for start, end, call, args in timed_calls(trace):
    fds = fd_path.findall(args)
    names = paths_of(args)
    if call in ('write', 'pwrite64', 'writev', 'ftruncate', 'fallocate'):
        writes.setdefault(fds[0], []).append(end)
    elif call == 'copy_file_range':
        writes.setdefault(fds[-1], []).append(end)
    elif call in ('fsync', 'fdatasync'):
        flushes.setdefault(fds[0], []).append(end)
    elif call == 'syncfs':
        syncfs.append(end)
    elif call in ('link', 'linkat', 'renameat2') and names and names[-1].endswith('.bak'):
        links.append((start, names[0], names[-1]))
        named[names[-1]] = end
    elif call in ('rename', 'renameat', 'renameat2') and names and '/.trovask-' in names[0]:
        renames.append((start, names[0], names[-1]))

def last_before(lines, line):
    """The last of lines before line, or -1."""
    return max((l for l in lines if l < line), default=-1)

def flushed_between(path, after, before):
    """Was path put on disk by a call that ended between the two lines?"""
    return any(after < l < before for l in flushes.get(path, []) + syncfs)

problems = []
for start, source, backup in links:
    if '/.trovask-' in source and not flushed_between(source, last_before(writes.get(source, []), start), start):
        problems.append(f'the copy {source} became {backup} before it was flushed')
recoded = set()
for start, temp, target in renames:
    recoded.add(target)
    written = last_before(writes.get(temp, []), start)
    if written < 0:
        problems.append(f'{temp} replaced {target} without a write')
    elif not flushed_between(temp, written, start):
        problems.append(f'{temp} replaced {target} before it was flushed')
    backup = target + '.bak'
    if named.get(backup, start) >= start:
        problems.append(f'{target} was replaced before {backup} existed')
    elif not flushed_between(target.rsplit('/', 1)[0], named[backup], start):
        problems.append(f'{target} was replaced before the name {backup} was flushed')
    # A backup that is a second name of the original holds the original's
    # bytes only once they are on disk: the file may have been written just
    # before the run.
    copied = any(name == backup and '/.trovask-' in source for _, source, name in links)
    if not copied and not flushed_between(target, -1, start):
        problems.append(f'{target} was replaced before its bytes, now {backup}, were flushed')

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
# that is after a flush of its folder or its file system that follows its
# rename.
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
from trace_calls import timed_calls, fd_path, paths_of

targets = [root + '/' + name for name in ('a.txt', 'b.txt', 'c.txt', 'sub/d.txt')]
renamed = {}      # target -> line where the rename of its new text over it ended
syncfs = []       # (began, ended) of the flushes of a whole file system
folders = {}      # folder -> (began, ended) of its fsyncs
reported = {}     # target -> line where the write of its report began
for start, end, call, args in timed_calls(trace):
    if call == 'syncfs':
        syncfs.append((start, end))
    elif call in ('fsync', 'fdatasync'):
        folders.setdefault(fd_path.findall(args)[0], []).append((start, end))
    elif call in ('rename', 'renameat', 'renameat2'):
        names = paths_of(args)
        if names and '/.trovask-' in names[0]:
            renamed[names[-1]] = end
    elif call == 'write' and args.startswith('1<'):
        for target in targets:
            if target + ' (' in args and target not in reported:
                reported[target] = start
problems = []
for target in targets:
    if target not in reported:
        problems.append(f'{target} was not reported')
    elif target not in renamed:
        problems.append(f'{target} was reported but never replaced')
    elif not any(renamed[target] < began and ended < reported[target]
                 for began, ended in syncfs + folders.get(target.rsplit('/', 1)[0], [])):
        problems.append(f'{target} was reported before its new name was flushed')
for problem in problems:
    print('FAIL:', problem, file=sys.stderr)
if not problems:
    print('ok: every file reported only after a flush that follows its rename')
sys.exit(1 if problems else 0)
PY

finish
