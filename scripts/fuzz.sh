#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each one over its
# committed corpus (fuzz/corpus/<target>/), then for a time-boxed run that writes new
# inputs only to a scratch corpus under the build directory. Fails when any target finds
# a crash, a property violation, a leak or a time-out.
#
#   FUZZ_SECONDS   seconds of fuzzing per target (default 20)
#   FUZZ_TARGETS   space-separated subset of targets (default: all)
#   FUZZ_JOBS      parallel compile jobs, and targets fuzzed at once (default 4)
#   FUZZ_BUILD     build directory (default build-fuzz)
#   FUZZ_STEP      build, run, or all (default): build only, or run what was built
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-4}
build=${FUZZ_BUILD:-build-fuzz}
step=${FUZZ_STEP:-all}
all_targets=(request_frame_fuzz response_frame_fuzz messages_parse_fuzz messages_build_fuzz
             packet_fuzz offload_fuzz offload_record_fuzz metrics_http_fuzz session_fuzz
             first_bytes_fuzz flags_fuzz duration_fuzz ipaddr_fuzz quote_fuzz tokens_file_fuzz
             proxy_header_fuzz)
read -r -a targets <<< "${FUZZ_TARGETS:-${all_targets[*]}}"

if [[ $step != run ]]; then
  command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ not found (run scripts/deps.sh)" >&2; exit 1; }
  gen=(); command -v ninja >/dev/null && gen=(-G Ninja)

  # The libraries are instrumented for coverage and the sanitizers too (fuzzer-no-link);
  # the targets themselves add -fsanitize=fuzzer. Warnings are another build's business.
  lib_flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function"
  lib_flags+=" -fno-sanitize-recover=all -fno-omit-frame-pointer"
  CXX=clang++ cmake -S . -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -gline-tables-only" \
    -DVEXLOR_FUZZ=ON -DVEXLOR_BUILD_TESTS=OFF -DVEXLOR_WERROR=OFF \
    -DCMAKE_CXX_FLAGS="$lib_flags" >/dev/null
  cmake --build "$build" -j"$jobs" --target "${targets[@]}"
fi
[[ $step == build ]] && exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Per-target extras: the frame readers need room for payloads past the 64 KiB read step.
extra_args() {
  case $1 in
    request_frame_fuzz|response_frame_fuzz) echo "-max_len=140000" ;;
    messages_parse_fuzz) echo "-max_len=70000" ;;
    *) echo "-max_len=4096" ;;
  esac
}

# One target's two runs; its outcome goes to $build/fuzz-run/<target>/result, its report to
# .../report. Targets run side by side, FUZZ_JOBS at a time, each on one core.
fuzz_one() {
  local t=$1
  local bin="$build/fuzz/$t"
  local corpus="fuzz/corpus/$t"
  local dir="$build/fuzz-run/$t"
  local scratch="$dir/corpus" artifacts="$dir/artifacts/" log="$dir/log"
  mkdir -p "$corpus" "$scratch" "$artifacts"
  local dict=(); [[ -f fuzz/$t.dict ]] && dict=(-dict="fuzz/$t.dict")
  local args
  # shellcheck disable=SC2207
  args=($(extra_args "$t") -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$artifacts" "${dict[@]}")
  {
    echo "== $t: committed corpus"
    if ! "$bin" "${args[@]}" -runs=0 "$corpus" >"$log.corpus" 2>&1; then
      tail -n 40 "$log.corpus"
      echo "$t: failed on the committed corpus" >"$dir/result"
      return 0
    fi
    echo "== $t: ${seconds}s of fuzzing"
    # New inputs go to the scratch corpus (the first directory); the committed one is read only.
    local ok=1
    if ! "$bin" "${args[@]}" -max_total_time="$seconds" -print_final_stats=1 \
         "$scratch" "$corpus" >"$log" 2>&1; then
      tail -n 60 "$log"
      ok=0
    fi
    local runs
    runs=$(grep -oE '^Done [0-9]+ runs' "$log" | grep -oE '[0-9]+' | tail -n 1 || true)
    [[ -n $runs ]] || runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' | tail -n 1 || true)
    if ((ok)); then echo "$t: ${runs:-0} runs" >"$dir/result"; else echo "$t: FAILED" >"$dir/result"; fi
  } >"$dir/report" 2>&1
}

running=0
for t in "${targets[@]}"; do
  rm -f "$build/fuzz-run/$t/result"
  fuzz_one "$t" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=()
summary=()
for t in "${targets[@]}"; do
  cat "$build/fuzz-run/$t/report"
  result=$(cat "$build/fuzz-run/$t/result" 2>/dev/null || echo "$t: FAILED (no result)")
  summary+=("$result")
  [[ $result == *FAILED* || $result == *failed* ]] && failed+=("$t")
done

echo
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "fuzzing found problems in: ${failed[*]} (inputs under $build/fuzz-run/*/artifacts/)" >&2
  exit 1
fi
