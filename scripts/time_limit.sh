# shellcheck shell=bash
# time_limit.sh - the time a command that builds and runs tests has; sourced by scripts/test.sh, scripts/tsan.sh,
# scripts/fuzz.sh, scripts/ci_aarch64.sh, scripts/setup.sh and CI's stages (.ci/stage.sh).
#
# QUORVEX_DEADLINE, when set, is the moment (seconds since the epoch) by which the command has ended with its
# summary printed: CI sets it to the end of its budget, scripts/test.sh to 90 minutes after its start when it is
# not set. Unset, nothing here limits anything.
#
#   time_left             seconds left for the work: the deadline less time_limit_margin, the last minute, which
#                         is kept for stopping what runs and printing what was found (a large number without a
#                         deadline)
#   test_time_limit S     the time-out of each test of a ctest run that starts now: S, or the time left when that
#                         is shorter, so that a test that hangs fails as that test before the command is stopped.
#                         Never under time_limit_hang (10 minutes): a test stopped sooner than that may have been
#                         slow rather than hung, so with less time left a test is stopped with the command instead,
#                         unreported, not failed.
#   until_deadline CMD    runs CMD; when the time left is gone, CMD and everything it started (a ctest run's tests)
#                         are stopped, SIGTERM and SIGKILL 10 s later, and the status is 124
#   ctest_counts LOG...   "RUN PASSED FAILED": the tests ctest reported in the logs, by its result lines (or its
#                         closing lines, where those say more). As in ctest's own closing line, a skipped test
#                         counts as passed and a disabled one not at all; a test still running when its run was
#                         stopped is not counted.
#   ctest_failed LOG...   the failed tests, one a line: "name (Failed)", "name (Timeout)", ...

time_limit_margin=60
time_limit_hang=600

time_left() {
  if [ -z "${QUORVEX_DEADLINE:-}" ]; then
    echo 1000000000
  else
    echo $((QUORVEX_DEADLINE - time_limit_margin - $(date +%s)))
  fi
}

test_time_limit() {
  local usual=$1 left
  left="$(time_left)"
  [ "$left" -ge "$time_limit_hang" ] || left=$time_limit_hang
  echo $((usual < left ? usual : left))
}

until_deadline() {
  if [ -z "${QUORVEX_DEADLINE:-}" ]; then
    "$@"
    return
  fi
  local left
  left="$(time_left)"
  [ "$left" -gt 0 ] || return 124
  # timeout runs CMD in a process group of its own, so that stopping it stops what CMD started (ctest leaves its
  # tests running when it is stopped alone). That group does not get the terminal's Ctrl-C or a signal sent to the
  # group of this shell (CI's own limit): such a signal is handed on to it, and then this shell ends by it too.
  timeout -k 10 "$left" "$@" &
  local pid=$! status=0 sig
  for sig in INT TERM HUP; do
    # shellcheck disable=SC2064
    trap "kill -$sig $pid 2>/dev/null; wait $pid; trap - $sig; kill -$sig \$BASHPID" "$sig"
  done
  wait "$pid" || status=$?
  trap - INT TERM HUP
  # 137: SIGKILL after the time-out, when SIGTERM was not enough.
  [ "$status" -ne 137 ] || [ "$(time_left)" -gt 0 ] || status=124
  return "$status"
}

# A result line: "  12/140 Test  #57: Name ......   Passed    0.52 sec", or after the dots "***Failed", "***Timeout",
# "***Exception: SegFault", "***Not Run", "***Skipped", "***Not Run (Disabled)" (which ctest leaves out of its count).
# A parameterised case's name goes on with "  # GetParam() = ..." before the dots. A closing line: "98% tests
# passed, 3 tests failed out of 140".
ctest_counts() {
  awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      if ($0 ~ /\*\*\*Not Run \(Disabled\)/) next
      run++
      if ($0 ~ /\.+ +Passed +[0-9.]+ sec/ || $0 ~ /\*\*\*Skipped +[0-9.]+ sec/) passed++; else failed++
    }
    /^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+/ {
      closing_failed += $4
      closing_run += $NF
    }
    END {
      if (closing_run > run) run = closing_run
      if (closing_failed > failed) failed = closing_failed
      printf "%d %d %d\n", run, run - failed, failed
    }' "$@"
}

ctest_failed() {
  awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      if ($0 ~ /\.+ +Passed +[0-9.]+ sec/ || $0 ~ /\*\*\*(Skipped +[0-9.]+ sec|Not Run \(Disabled\))/) next
      name = $0
      sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "", name)
      sub(/ .*/, "", name)
      status = index($0, "***") ? substr($0, index($0, "***") + 3) : "?"
      sub(/ +[0-9.]+ sec *$/, "", status)
      print name " (" status ")"
    }' "$@"
}
