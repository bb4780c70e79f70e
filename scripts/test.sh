#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and runs every test in the
# normal and in the ASan+UBSan configuration, the concurrency tests under TSan, and every
# fuzz target over its corpus plus a short time-boxed run. System tests that need root and
# network namespaces run when this runs as root and skip themselves otherwise.
#
#   TEST_STAGES  which stages to run (default: "release asan tsan fuzz arm64")
#
# Two stages build for ARM with Debian's cross compilers (cmake/toolchains/) and run
# every unit test under qemu-user, installing what they need first (scripts/deps-cross.sh):
#   arm64   AArch64, the phones' CPU, which orders memory more weakly than x86-64; it also
#           checks the client's C library calls against its Android API level
#   armhf   32-bit ARM: 32-bit size_t, long and time_t; it also replays the fuzz corpus
#           (and seeded mutations of it) under ASan and UBSan
# Both leave out the cases labelled host (root, a real TUN, namespaces) and the
# whole-program tests, and set VEXLOR_TIME_SCALE for the few windows that wait for
# something to happen: the emulator translates each test's code on its first run. On two
# cores arm64 adds some 4 minutes to the suite and armhf, with its second build, some 7:
# armhf runs when asked for.
#
# The stages run in that order. Only the first one's build has the machine to itself: the
# whole-program tests mostly wait (on timers, peers, the 30 s idle close), so while one
# stage's tests run, the next stages' builds go on beside them at the lowest CPU priority,
# one after the other, and take only the CPU that the tests leave idle.
set -euo pipefail
cd "$(dirname "$0")/.."
read -r -a stages <<<"${TEST_STAGES:-release asan tsan fuzz arm64}"
cross=()
for stage in "${stages[@]}"; do
  case $stage in
    release|asan|tsan|fuzz) ;;
    arm64|armhf) cross+=("$stage") ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done
bash scripts/deps.sh
((${#cross[@]} == 0)) || bash scripts/deps-cross.sh "${cross[@]}"
jobs=$(nproc)
gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
# How much longer the emulated stages' timing windows may take (tests/support/time_scale.h).
cross_time_scale=${VEXLOR_TIME_SCALE:-10}

configure_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" "${gen[@]}" "$@" >/dev/null
}

build_stage() {
  case $1 in
    release)
      # Optimised as shipped; no debug info, which costs a third of the compile time here.
      configure_build build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
      cmake --build build -j"$jobs"
      ;;
    asan)
      # -O1 keeps the sanitized tests quick; -g1 still gives the reports file and line.
      # clang++ compiles this configuration in two thirds of g++'s time (the largest compile
      # of the suite) and so also keeps every file building with clang; the release stage
      # stays on g++, the main compiler.
      local asan_cc=()
      command -v clang++ >/dev/null && asan_cc=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
      configure_build build-asan "${asan_cc[@]}" -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVEXLOR_SANITIZE=ON
      cmake --build build-asan -j"$jobs"
      ;;
    tsan)
      configure_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
        -DVEXLOR_TSAN=ON
      cmake --build build-tsan -j"$jobs" --target server_test client_test common_test
      ;;
    fuzz)
      FUZZ_JOBS=$jobs FUZZ_STEP=build bash scripts/fuzz.sh
      ;;
    arm64|armhf)
      local toolchain=cmake/toolchains/aarch64-linux-gnu.cmake
      [[ $1 == armhf ]] && toolchain=cmake/toolchains/arm-linux-gnueabihf.cmake
      configure_build "build-$1" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DVEXLOR_SYSTEM_TESTS=OFF
      cmake --build "build-$1" -j"$jobs"
      if [[ $1 == armhf ]]; then
        # The fuzz targets with their corpus-replay driver, the libraries instrumented too.
        configure_build build-armhf-corpus -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
          -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVEXLOR_SANITIZE=ON \
          -DVEXLOR_BUILD_TESTS=OFF -DVEXLOR_FUZZ_REPLAY=ON
        cmake --build build-armhf-corpus -j"$jobs"
      fi
      ;;
  esac
}

# Many whole-program tests mostly wait, so a couple more at once than there are cores
# keeps the machine busy.
passed=0
failed=0
run_ctest() {
  local log status=0 dir=$1
  shift
  log=$(mktemp)
  (cd "$dir" && ctest --output-on-failure -j"$((jobs + 2))" --timeout 900 "$@") 2>&1 | tee "$log" || status=$?
  # "100% tests passed, 0 tests failed out of 302"
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  rm -f "$log"
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    bad=${BASH_REMATCH[1]}
    total=${BASH_REMATCH[2]}
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
  return "$status"
}

run_stage() {
  case $1 in
    release)
      echo "== release build: all tests"
      run_ctest build
      ;;
    asan)
      echo "== AddressSanitizer + UndefinedBehaviorSanitizer build: all tests"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
        run_ctest build-asan
      ;;
    tsan)
      echo "== ThreadSanitizer build: the engine and client tests (sessions pushing and pulling"
      echo "   at once while CLOSE and the expiry sweep remove them; the output queue)"
      for t in build-tsan/cmd/vexlortcp-vpn-server/server_test build-tsan/cmd/vexlortcp-vpn-client/client_test \
               build-tsan/internal/common/common_test; do
        TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$t"
      done
      ;;
    fuzz)
      echo "== fuzz targets: committed corpus, then a short time-boxed run each"
      FUZZ_JOBS=$jobs FUZZ_SECONDS=${FUZZ_SECONDS:-10} FUZZ_STEP=run bash scripts/fuzz.sh
      ;;
    arm64|armhf)
      echo "== $1 build under qemu-user: the unit tests, without those that need the host"
      VEXLOR_TIME_SCALE=$cross_time_scale run_ctest "build-$1" -L '^unit$'
      if [[ $1 == arm64 ]]; then
        echo "== arm64: the client's C library calls against the API level of docs/android.md"
        bash scripts/android-libc-check.sh build-arm64/cmd/vexlortcp-vpn-client/vexlortcp-vpn-client
      fi
      if [[ $1 == armhf ]]; then
        echo "== armhf: the fuzz corpus and seeded mutations of it, under ASan and UBSan"
        # LeakSanitizer cannot run under qemu-user (it needs ptrace).
        ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
          run_ctest build-armhf-corpus -L '^corpus$'
      fi
      ;;
  esac
}

builds=$(mktemp -d)
background=
cleanup() {
  if [[ -n $background ]]; then
    kill -- -"$background" 2>/dev/null || kill "$background" 2>/dev/null || true
  fi
  rm -rf "$builds"
}
trap cleanup EXIT

start=$SECONDS
echo "== building the ${stages[0]} stage"
build_stage "${stages[0]}"
echo "== ${stages[0]} built in $((SECONDS - start)) s"
if ((${#stages[@]} > 1)); then
  # The later stages' builds, in their order, each leaving its status for the waiter. In a
  # process group of its own, so that the clean-up ends all of it.
  set -m
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    for stage in "${stages[@]:1}"; do
      set +e
      (set -e; build_stage "$stage") >"$builds/$stage.log" 2>&1
      status=$?
      set -e
      echo "$status" >"$builds/$stage.status.new"
      mv "$builds/$stage.status.new" "$builds/$stage.status"  # whole, or not there yet
      ((status == 0)) || exit 0
    done
  ) &
  background=$!
  set +m
fi

for i in "${!stages[@]}"; do
  stage=${stages[$i]}
  if ((i > 0)); then
    waited=$SECONDS
    while [[ ! -f $builds/$stage.status ]]; do
      if ! kill -0 "$background" 2>/dev/null && [[ ! -f $builds/$stage.status ]]; then
        echo "the build of the $stage stage did not run (an earlier build failed)" >&2
        exit 1
      fi
      sleep 1
    done
    tail -n 3 "$builds/$stage.log"
    if [[ $(cat "$builds/$stage.status") != 0 ]]; then
      cat "$builds/$stage.log"
      echo "== the $stage build failed" >&2
      exit 1
    fi
    echo "== $stage built (beside the tests before it; waited $((SECONDS - waited)) s for it)"
  fi
  start=$SECONDS
  run_stage "$stage"
  echo "== stage $stage ran in $((SECONDS - start)) s"
done
echo "tests: $passed passed, $failed failed"
