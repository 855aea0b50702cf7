# Sizes far beyond the usual: 100,000 files in one folder, a file of more
# than 2 GiB and a line of 100 MiB with no line break.
source "$(dirname "$0")/lib.sh"

need_kib=$((6 * 1024 * 1024))
avail_kib=$(df -Pk "$WORK" | awk 'NR == 2 { print $4 }')
[ "$avail_kib" -ge "$need_kib" ] ||
  skip "needs 6 GiB free beside $WORK, has $((avail_kib / 1024)) MiB"

# 1. 100,000 files in one folder; one in fifty has a line to recode. The
# backups made during the run must not be taken as files of the run, and
# the files waiting to be put in place hold no descriptor.
F="$WORK/many"
mkdir "$F"
(
  cd "$F" || exit 1
  for i in $(seq -w 0 99999); do
    case "$i" in
      *00 | *50) printf '%s' "$UTF8_TEXT" >"f$i.txt" ;;
      *) printf '%s' "$ANSI_TEXT" >"f$i.txt" ;;
    esac
  done
)
kept_sum() {
  find "$F" -name 'f*.txt' ! -name '*00.txt' ! -name '*50.txt' -print0 | sort -z | xargs -0 cat |
    sha256sum
}
before=$(kept_sum)
printf '%s' "$UTF8_TEXT" | iconv -f UTF-8 -t CP1251 | sed 's/$/\r/' >"$WORK/new"
printf '%s' "$UTF8_TEXT" >"$WORK/old"
RUN_PREFIX=(bash -c 'ulimit -n 32; exec "$@"' limit)
run_cli --codepage 1251 "$F"
RUN_PREFIX=()
expect_run "100,000 files in one folder" 0 "$(summary 2000 100000)" ""
[ "$(kept_sum)" = "$before" ] || fail "100,000 files: a file without a line to recode changed"
for i in $(seq -w 0 50 99999); do
  cmp -s "$F/f$i.txt" "$WORK/new" || fail "100,000 files: f$i.txt is not its new text"
  cmp -s "$F/f$i.txt.bak" "$WORK/old" || fail "100,000 files: f$i.txt.bak is wrong"
done
[ "$(find "$F" -name '*.bak' | wc -l)" -eq 2000 ] || fail "100,000 files: not exactly 2000 backups"
[ -z "$(find "$F" -name '.trovask-*' -print -quit)" ] || fail "100,000 files: a temporary file was left"
rm -rf "$F"

# 2. A file of more than 2 GiB: offsets and counters past 31 bits.
B="$WORK/big"
mkdir "$B"
LINE='Съешь же ещё этих мягких французских булок, да выпей чаю. And some ASCII too.'
yes "$LINE" | head -n $((1048576 / (${#LINE} + 1) + 1)) >"$WORK/chunk"
recoded_of "$WORK/chunk" >"$WORK/chunk.new"
repeat() { for _ in $(seq 2048); do cat "$1"; done; }
repeat "$WORK/chunk" >"$B/big.txt"
size=$(stat -c %s "$B/big.txt")
[ "$size" -gt $((2 * 1024 * 1024 * 1024)) ] || fail "the test made a file of only $size bytes"
run_cli --codepage 1251 "$B"
expect_run "a file of more than 2 GiB" 0 "$(summary 1 1)" ""
cmp -s "$B/big.txt" <(repeat "$WORK/chunk.new") || fail "the file of 2 GiB is not its new text"
cmp -s "$B/big.txt.bak" <(repeat "$WORK/chunk") || fail "the backup of the file of 2 GiB is not its original"
[ -z "$(find "$B" -name '.trovask-*' -print -quit)" ] || fail "2 GiB: a temporary file was left"
rm -rf "$B"

# 3. One line of 100 MiB with no line break at all: held whole, converted,
# and given its CR LF.
L="$WORK/line"
mkdir "$L"
yes 'абвгдеёжзий' | tr -d '\n' | head -c $((100 * 1024 * 1024)) >"$L/line.txt"
snapshot "$L"
run_cli --codepage 1251 "$L"
expect_run "a line of 100 MiB" 0 "$(summary 1 1)" ""
cmp -s "$L/line.txt" <(iconv -f UTF-8 -t CP1251 "$WORK/.orig/line.txt"; printf '\r\n') ||
  fail "the line of 100 MiB is not its new text"
cmp -s "$L/line.txt.bak" "$WORK/.orig/line.txt" || fail "the backup of the line of 100 MiB is wrong"

finish
