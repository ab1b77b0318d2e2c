#!/usr/bin/env bash
# The door storm's long mode: many seeds of hostile programs at the system-call door
# (tests/dev32/door_storm.h), each seed in a process of its own, eight at a time. The suite
# runs a few fixed seeds; this runs as many as asked and names each seed that fails, its
# output kept beside it.
#   bench/door_storm_long.sh [first seed] [number of seeds]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${TAVRO_BUILD:-$(pwd)/build}
TEST="$BUILD/tests/dev32/dev32_qvutl_storm_test"
first=${1:-1}
count=${2:-200}
logs=$(mktemp -d /tmp/tavro-door-storm-XXXXXX)
[ -x "$TEST" ] || cmake --build "$BUILD" -j 8 --target dev32_qvutl_storm_test
start=$(date +%s)
seq "$first" $((first + count - 1)) | xargs -P 8 -I{} sh -c \
  'TAVRO_DOOR_STORM_SEED={} timeout 300 "$0" --gtest_filter="Fixed/DoorStormSeed.*/0" >"$1/seed-{}.log" 2>&1 &&
     grep -q "PASSED  \] 1 test" "$1/seed-{}.log" && rm "$1/seed-{}.log" ||
     echo "door storm seed {} failed: $1/seed-{}.log"' "$TEST" "$logs" || true
failed=$(ls "$logs" | wc -l)
echo "door-storm seeds: $count"
echo "door-storm seconds: $(( $(date +%s) - start ))"
echo "door-storm failed: $failed"
[ "$failed" -eq 0 ] && rmdir "$logs"
[ "$failed" -eq 0 ]
