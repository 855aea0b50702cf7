# Trees that try to trap the walk: links that loop, links leading out of the
# tree, a link to a file, dangling links, a FIFO and a device named "*.txt",
# odd names, paths of 259 and 260 characters, a folder 200 levels deep with
# few descriptors and one 300 levels deep with the worker pool on.
source "$(dirname "$0")/lib.sh"

T="$WORK/t"
O="$WORK/outside"
mkdir -p "$T/x.txt" "$O"
printf '%s' "$UTF8_TEXT" >"$O/o.txt"
printf '%s' "$UTF8_TEXT" >"$O/target.dat"
ln -s . "$T/loop"
ln -s .. "$T/up"
ln -s "$O" "$T/outside"
ln -s self.txt "$T/self.txt"
ln -s pong.txt "$T/ping.txt"
ln -s ping.txt "$T/pong.txt"
ln -s "$O/target.dat" "$T/link.txt"
ln -s nowhere.txt "$T/dangling.txt"
mkfifo "$T/fifo.txt"
HAVE_DEVICE=0
mknod "$T/device.txt" c 1 3 2>/dev/null && HAVE_DEVICE=1
for name in "with space.txt" $'new\nline.txt' "Привет мир.txt" $'\xff\xfe bytes.txt' x.txt/inner.txt; do
  printf '%s' "$UTF8_TEXT" >"$T/$name"
done
snapshot "$T"
RUN_PREFIX=(timeout 60)
run_cli --codepage 1251 "$T"
expect_run "hostile tree" 0 "$(summary 6 6)" ""
check_tree "hostile tree"
expect_states "hostile tree" 6 0
[ -L "$T/link.txt" ] || fail "link.txt is no longer a link"
[ -f "$T/link.txt.bak" ] && [ ! -L "$T/link.txt.bak" ] || fail "link.txt.bak is not a file"
cmp -s "$O/o.txt" <(printf '%s' "$UTF8_TEXT") || fail "a file outside the tree was changed"
[ -p "$T/fifo.txt" ] || fail "the FIFO was replaced"
[ "$HAVE_DEVICE" = 0 ] || [ -c "$T/device.txt" ] || fail "the device node was replaced"
for name in self ping pong dangling fifo device; do
  [ -e "$T/$name.txt.bak" ] && fail "$name.txt got a backup"
done
[ "$HAVE_DEVICE" = 1 ] || echo "note: mknod is not allowed here; the device node was left out"

# A file reached twice in one run, by its name and through a link: it is
# recoded, backed up and counted once, and the link stays a link.
L="$WORK/twice"
mkdir "$L"
printf '%s' "$UTF8_TEXT" >"$L/t.txt"
ln -s t.txt "$L/tlink.txt"
snapshot "$L"
run_cli --codepage 1251 "$L"
expect_run "a file reached twice" 0 "$(summary 1 1)" ""
check_tree "a file reached twice"
[ -L "$L/tlink.txt" ] || fail "tlink.txt is no longer a link"

# Paths of 259 characters are opened, of 260 refused, counting characters
# (a Cyrillic letter takes two bytes), not bytes.
# path_of LENGTH LETTER: a file path below $WORK/len of LENGTH characters.
path_of() {
  local length=$1 letter=$2 path="$WORK/len/$2" piece
  while [ $((length - ${#path})) -gt 120 ]; do
    piece=$(printf "%100s" "" | sed "s/ /$letter/g")
    path="$path/$piece"
  done
  piece=$(printf "%$((length - ${#path} - 5))s" "" | sed "s/ /$letter/g")
  echo "$path/$piece.txt"
}
for letter in f ж; do
  for length in 259 260; do
    rm -rf "$WORK/len"
    file=$(path_of $length $letter)
    [ ${#file} -eq $length ] || fail "the test made a path of ${#file} characters, not $length"
    mkdir -p "$(dirname "$file")"
    printf '%s' "$UTF8_TEXT" >"$file"
    snapshot "$WORK/len"
    run_cli --codepage 1251 "$WORK/len"
    if [ $length -eq 259 ]; then
      expect_run "a path of 259 characters ($letter)" 0 "$(summary 1 1)" ""
      check_tree "a path of 259 characters ($letter)"
      expect_states "a path of 259 characters ($letter)" 1 0
    else
      expect_run "a path of 260 characters ($letter)" 1 "" "I/O error 206."
      check_tree "a path of 260 characters ($letter)"
      expect_states "a path of 260 characters ($letter)" 0 1
    fi
  done
done

# A folder 200 levels deep is walked to the bottom with few descriptors; a
# "*.txt" file down there has a path too long to open.
D="$WORK/deep"
mkdir -p "$D"
printf '%s' "$UTF8_TEXT" >"$D/a.txt"
bottom="$D$(printf '/d%.0s' $(seq 200))"
mkdir -p "$bottom"
: >"$bottom/x.log"
snapshot "$D"
RUN_PREFIX=(bash -c 'ulimit -n 24; exec "$@"' limit)
run_cli --codepage 1251 "$D"
expect_run "a folder 200 levels deep" 0 "$(summary 1 1)" ""
check_tree "a folder 200 levels deep"
printf '%s' "$UTF8_TEXT" >"$bottom/x.txt"
run_cli --codepage 1251 "$D"
expect_run "a file 200 levels deep" 1 "" "I/O error 206."
RUN_PREFIX=()

# A tree 300 levels deep, with a file to recode on each of its first 100
# levels, walked with the worker pool on (a limit of 256 descriptors keeps
# it on): folders the walk has left give their descriptors back while the
# workers use theirs, so the run never runs out.
W="$WORK/deepw"
dir="$W"
for level in $(seq 300); do
  dir="$dir/d"
  [ "$level" -le 100 ] && mkdir -p "$dir" && printf '%s' "$UTF8_TEXT" >"$dir/f.txt"
done
mkdir -p "$dir"
snapshot "$W"
RUN_PREFIX=(bash -c 'ulimit -n 256; exec "$@"' limit)
run_cli --codepage 1251 "$W"
RUN_PREFIX=()
expect_run "a folder 300 levels deep, with workers" 0 "$(summary 100 100)" ""
check_tree "a folder 300 levels deep, with workers"
expect_states "a folder 300 levels deep, with workers" 100 0

finish
