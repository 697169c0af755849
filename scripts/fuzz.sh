#!/bin/sh
# Runs every libFuzzer target of a fuzz build for a bounded time, starting
# from a copy of its checked-in seed corpus. A crashing input is kept in
# tests/fuzz/regressions/<target>/ (replayed by every later test run) and
# fails the script.
set -eu
BUILD=${1:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-20}
status=0
for fuzzer in "$BUILD"/tests/fuzz/*_fuzzer; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer" _fuzzer)
  work=$(mktemp -d)
  cp -r tests/fuzz/corpus/"$name"/. "$work"/ 2>/dev/null || true
  mkdir -p tests/fuzz/regressions/"$name"
  if "$fuzzer" -max_total_time="$SECONDS_EACH" -timeout=10 -close_fd_mask=3 -rss_limit_mb=4096 -max_len=16384 \
      -artifact_prefix=tests/fuzz/regressions/"$name"/ "$work" >"$work.log" 2>&1; then
    echo "fuzz $name: $(grep -E '^Done [0-9]+ runs' "$work.log" || tail -n 1 "$work.log")"
  else
    echo "fuzz $name: FAILED; input kept in tests/fuzz/regressions/$name/" >&2
    tail -n 40 "$work.log" >&2
    status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
