# Fault tests and fuzzing: what they need installed, and a bounded fuzz run.
# Sourced by scripts/test and scripts/fuzz after lib/setup.sh.
if ! declare -F need_packages >/dev/null; then
  source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
fi

# The tools the fault tests under tests/fault drive: strace for injected
# failures and traces, mkfs.ext4 and chattr, mount, losetup, unshare and
# setpriv, timeout, iconv and cmp for the checks, python3 for the trace,
# setfacl, getfacl, setfattr and getfattr for ACLs and extended attributes.
FAULT_PACKAGES=(strace e2fsprogs mount util-linux coreutils diffutils findutils libc-bin python3
                acl attr fusefat exfat-fuse ntfs-3g dosfstools exfatprogs fuse3)
FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev libicu-dev cmake ninja-build)
FUZZ_TARGETS=(TextReaderFuzz RecodeLineFuzz FileRecoderFuzz LineEngineFuzz)

# fault_setup: installs what the fault tests need.
fault_setup() {
  need_packages "${FAULT_PACKAGES[@]}"
}

# fuzz_run [SECONDS]: builds the fuzz targets with clang into build/fuzz and
# runs each for SECONDS (60 unless given), starting from the seeds in
# fuzz/corpus and keeping what it finds in build/fuzz/corpus. Fails when a
# target finds a crash or a mismatch with its model; the input that did it
# is left in build/fuzz as crash-* (or leak-*, timeout-*).
fuzz_run() {
  local seconds=${1:-60} target status=0
  need_packages "${FUZZ_PACKAGES[@]}"
  cmake -S "$ROOT/fuzz" -B "$ROOT/build/fuzz" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$ROOT/build/fuzz" --target "${FUZZ_TARGETS[@]}"
  for target in "${FUZZ_TARGETS[@]}"; do
    mkdir -p "$ROOT/build/fuzz/corpus/$target"
    echo "== $target: $seconds s"
    if (cd "$ROOT/build/fuzz" &&
      "./$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
        "corpus/$target" "$ROOT/fuzz/corpus/$target" >"$target.log" 2>&1); then
      grep -E '^Done|number_of_executed_units' "$ROOT/build/fuzz/$target.log"
    else
      tail -n 40 "$ROOT/build/fuzz/$target.log"
      echo "== $target FAILED; its log: build/fuzz/$target.log"
      status=1
    fi
  done
  return "$status"
}
