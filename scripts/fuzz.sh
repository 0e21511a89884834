#!/usr/bin/env bash
# Fuzzes the input files of `pairing` and `histogram` with AFL++, both at
# once, in an instrumented ASan + UBSan build of their own.
#
#   scripts/fuzz.sh [seconds]       (default 240 seconds per program)
#
# Results go to build-fuzz/run/<program>/findings; the seeds are the test
# fixtures and a few short inputs. Opt-in: not part of the test run.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-240}
if ! [[ $duration =~ ^[0-9]+$ ]] || ((duration == 0)); then
  echo "usage: scripts/fuzz.sh [seconds]" >&2
  exit 1
fi
for tool in afl-clang-fast++ afl-fuzz; do
  command -v "$tool" >/dev/null || { echo "fuzz.sh: $tool not found (apt-get install afl++)" >&2; exit 1; }
done

build=build-fuzz
run=$build/run
export AFL_USE_ASAN=1 AFL_USE_UBSAN=1
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=afl-clang-fast++ \
  -DNS48_BUILD_TESTS=OFF -DNS48_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j4 --target pairing histogram
unset AFL_USE_ASAN AFL_USE_UBSAN

fixtures=tests/programs/fixtures
rm -rf "$run"
mkdir -p "$run"/pairing/seeds "$run"/histogram/seeds
cp "$fixtures/exponents48" "$run/pairing/seeds/"
printf '0 1\n1 -0x1p3\n2 nan\n3' >"$run/pairing/seeds/short"
: >"$run/pairing/seeds/empty"
printf '0 abc\n1 1e999\n2 -nan\n3 12x\n' >"$run/pairing/seeds/garbage"
cp "$fixtures/worked/series" "$run/histogram/seeds/"
printf '0 5\n1 5\n2 5\n' >"$run/histogram/seeds/equal"
printf '0 -3.5\n1 2e0\n2 inf\n3 0x1.8p1\n4 7\n5' >"$run/histogram/seeds/mixed"
printf '0 abc\n1 1e999\n2 -2\n3 12x\n4 0\n' >"$run/histogram/seeds/garbage"

export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=0
bin=$PWD/$build/bin

# fuzz <program> <arguments...>: the input file is "cur_input" in the
# program's working directory, so its output files land there too.
fuzz() {
  local name=$1
  shift
  (cd "$run/$name" &&
    afl-fuzz -V "$duration" -t 500 -m none -i seeds -o findings -f cur_input -- "$bin/$name" "$@" \
      >afl.log 2>&1) &
}
fuzz pairing cur_input
# A window longer than most inputs, so that short inputs are explored too.
fuzz histogram 1 0 60 2 20 1 cur_input
wait

for name in pairing histogram; do
  stats=$run/$name/findings/default/fuzzer_stats
  echo "== $name"
  grep -E '^(execs_done|corpus_count|saved_crashes|saved_hangs|bitmap_cvg) ' "$stats"
done
