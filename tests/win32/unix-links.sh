#!/usr/bin/env bash
# unix-links.sh WINDOWS_CLI WINEPREFIX: under Wine a Unix link to a file
# looks like the file it leads to. A tree with such links, made from the
# Linux side, is recoded and restored by the Windows trovask-cli: every link
# is passed over and stays a link, every target stays in its folder with its
# bytes or gets its new text there, and the restore brings back the tree.
set -euo pipefail
WindowsCli=$1 Prefix=$2
Runner="$(cd "$(dirname "$0")" && pwd)/wine-run.sh"
Work=$(mktemp -d)
trap 'rm -rf "$Work"' EXIT
cd "$Work"

mkdir -p tree/m/a tree/m/b tree/m/c tree/m/d tree/outside
printf '\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\nabc\n' >tree/m/b/t.txt  # "Привет"
printf 'outside\n\xc3\xa9\n' >tree/outside/o.txt
printf '\xd0\x9f\xd1\x80\xd0\xb8\n' >tree/outside/v.txt
# p.txt is the recoding of v.txt: a planted link as its backup would pass
# for the run's own work if it were followed.
printf '\xcf\xf0\xe8\r\n' >tree/m/c/p.txt
ln -s ../b/t.txt tree/m/a/l.txt
ln -s ../../outside/o.txt tree/m/a/out.txt
ln -s ../outside tree/m/e
ln -s ../../outside/v.txt tree/m/c/p.txt.bak
# A real backup beside a link that took its file's name: nothing to put back.
ln -s ../../outside/v.txt tree/m/d/q.txt
printf 'old\n' >tree/m/d/q.txt.bak
cp -a tree original

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
same_tree() { diff -r --no-dereference original/"$1" tree/"$1" || fail "$2"; }
run() { (cd tree && "$Runner" "$Prefix" "$WindowsCli" "$@" | tr -d '\r'); }

run --verbose m >run.out || fail "the run failed: $(cat run.out)"
grep -qx 'перекодирован: m\\b\\t.txt .*' run.out || fail "t.txt not recoded: $(cat run.out)"
! grep -q 'l.txt\|out.txt' run.out || fail "a link was taken for a file: $(cat run.out)"
[ "$(od -An -tx1 tree/m/b/t.txt | tr -d ' \n')" = cff0e8e2e5f20d0a6162630d0a ] ||
  fail "t.txt has not its new text: $(od -c tree/m/b/t.txt)"
cmp original/m/b/t.txt tree/m/b/t.txt.bak || fail "t.txt.bak is not the old text"
[ "$(readlink tree/m/a/l.txt)" = ../b/t.txt ] || fail "l.txt is no longer the link"
[ "$(ls tree/m/a | tr '\n' ' ')" = "l.txt out.txt " ] || fail "m/a holds $(ls tree/m/a)"
same_tree outside "a file outside the tree was changed"
[ "$(readlink tree/m/e)" = ../outside ] || fail "the link to a folder is no longer a link"
same_tree m/c "the folder with a planted backup link was changed"
same_tree m/d "the folder with a link in a file's place was changed"

run --restore --verbose m >restore.out || fail "the restore failed: $(cat restore.out)"
grep -qx 'восстановлен: m\\b\\t.txt' restore.out || fail "t.txt not restored: $(cat restore.out)"
grep -q '^оставлен .*: m\\d\\q.txt$' restore.out || fail "q.txt not reported: $(cat restore.out)"
same_tree . "the restore did not bring back the tree"

# Named on purpose, a link is passed over too, and so is a backup link.
run m/a/l.txt m/a/out.txt >named.out || fail "the named run failed: $(cat named.out)"
run --restore m/c/p.txt >named-restore.out || fail "the named restore failed: $(cat named-restore.out)"
same_tree . "a link named on purpose was followed"
echo "links passed over, targets in place: $(cat run.out | tail -1)"
