# shellcheck shell=bash disable=SC2154,SC2034
# stage.sh - CI's stages, sourced by .ci/run (and by .ci/stage_check, which runs them on stubs). Expects start (the
# run's start), budget and cores set, and QUORVEX_DEADLINE exported: the end of the budget, start + budget (the
# first line tells shellcheck they are set elsewhere, and that stage_state is read there).
#
#   stage NAME COMMAND...          a stage that always runs; a failure ends the run
#   bounded_stage NAME COMMAND...  a later stage: stopped (with all it started) at the deadline
#   bounded_stage --keeps-time NAME COMMAND...
#                                  a later stage whose command keeps to the deadline itself and is not stopped
#                                  from outside
#   fits NAME SECONDS SUITES_SECONDS [MINIMUM_SECONDS]
#                                  whether a later stage starts (below)
#   report                         the summary: every stage's line, the total time
#
# Every stage's output is kept; its line in the summary says how many tests it ran, passed and failed (ctest's
# result lines, scripts/time_limit.sh). A stage is stopped at the time limit by CI's timeout (a later stage) or by
# its command keeping to the deadline: status 124 (or 137) within two minutes of it. A stage that always runs
# fails the run then. A later stage fails the run when anything it finished failed: a test ctest reported as
# failed, or a sanitizer report or a fuzz finding in its output (stage_finding_re below); only when nothing did
# is it "left out", which does not fail the run.

# shellcheck source=scripts/time_limit.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/time_limit.sh"

summary=()
stage_logs="$(mktemp -d)"
trap 'rm -rf "$stage_logs"' EXIT
# The last stage's outcome: ok or left out (a failure ends the run).
stage_state=""

# A sanitizer report or a fuzz finding. ctest prints a test's output only when it failed, so in a stage's log these
# come from a failed test (whose result line may not have come yet when the stage was stopped) or from the stage's
# own verdicts: AddressSanitizer, LeakSanitizer and UBSan reports (UBSan stops at its first: "SUMMARY:
# UndefinedBehaviorSanitizer"), ThreadSanitizer reports as scripts/tsan_reports.py prints those of this tree (it
# lists a third party's only by their "N x SUMMARY:" lines) and its count of them, and libFuzzer's own findings
# (crash, timeout, out of memory) with the line naming the input it wrote.
stage_finding_re='ERROR: (AddressSanitizer|LeakSanitizer|ThreadSanitizer|libFuzzer)|WARNING: ThreadSanitizer'
stage_finding_re+='|^SUMMARY: [A-Za-z]*(Sanitizer|libFuzzer):|Test unit written to|^Reports with a frame of ours: [1-9]'

report() {
  echo
  echo "==== ci summary"
  printf '%s\n' "${summary[@]}"
  echo "total: $(($(date +%s) - start)) s"
}

# stage_outcome LOG: what the stage's output says, into stage_says ("N tests run: P passed, F failed (names)", then
# the first finding, if any) and stage_failed (set when a test failed or there is a finding).
stage_outcome() {
  local log=$1 run passed failed names finding
  read -r run passed failed < <(ctest_counts "$log")
  # -a: a log holding a byte that is not text (a test's output) is read as text all the same; grep would otherwise
  # print no line of it, only that it matches.
  finding="$(grep -a -m 1 -E "$stage_finding_re" "$log" | cut -c 1-120 || true)"
  stage_failed=""
  { [ "$failed" -eq 0 ] && [ -z "$finding" ]; } || stage_failed=yes
  stage_says=""
  if [ "$run" -gt 0 ]; then
    # The first three, read to the end: a reader that leaves early (head) would end the run with SIGPIPE's status
    # once the list outgrows a pipe's buffer.
    names="$(ctest_failed "$log" | awk 'NR <= 3 { printf "%s%s", (NR > 1 ? ", " : ""), $0 }')"
    [ "$failed" -le 3 ] || [ -z "$names" ] || names+=", ..."
    stage_says="$run tests run: $passed passed, $failed failed${names:+ ($names)}"
  fi
  [ -z "$finding" ] || stage_says+="${stage_says:+; }in its output: $finding"
}

# stage NAME COMMAND...: runs COMMAND; a failure ends the run. With stage_bound=SECONDS (bounded_stage) COMMAND
# runs under timeout; with stage_later set, a stop at the time limit with nothing failed is left out.
stage_bound=""
stage_later=""
stage() {
  local name=$1
  shift
  local t0 log status=0
  t0=$(date +%s)
  log="$stage_logs/${#summary[@]}.log"
  echo
  echo "==== ci stage: $name"
  if [ -n "$stage_bound" ]; then
    # timeout runs the stage in a process group of its own and stops the whole group (builds, ctest and the tests
    # it started): SIGTERM at the limit, SIGKILL 30 s later.
    timeout -k 30 "$stage_bound" "$@" 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
  else
    "$@" 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
  fi
  local took=$(($(date +%s) - t0))
  stage_outcome "$log"
  if { [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; } && [ "$(date +%s)" -ge $((QUORVEX_DEADLINE - 120)) ]; then
    local said="stopped at the time limit (the budget's ${budget} s) after ${stage_says:-no test finished}"
    echo "==== ci stage: $name: ${took} s, $said"
    if [ -n "$stage_later" ] && [ -z "$stage_failed" ]; then
      summary+=("$(printf '%-44s %5d s  %s' "$name" "$took" "left out: $said")")
      stage_state="left out"
      return 0
    fi
    summary+=("$(printf '%-44s %5d s  %s' "$name" "$took" "FAILED: $said")")
    report
    exit "$status"
  fi
  if [ "$status" -eq 0 ]; then
    summary+=("$(printf '%-44s %5d s  %s' "$name" "$took" "ok${stage_says:+ ($stage_says)}")")
  else
    summary+=("$(printf '%-44s %5d s  %s' "$name" "$took" "FAILED ($status)${stage_says:+: $stage_says}")")
  fi
  echo "==== ci stage: $name: ${took} s, status $status"
  if [ "$status" -ne 0 ]; then
    report
    exit "$status"
  fi
  stage_state=ok
}

# The suites stage's time here, set once the suites have run.
suites_here=""
# fits NAME SECONDS SUITES_SECONDS [MINIMUM_SECONDS]: whether the stage(s) NAME, SECONDS on a reference run whose
# suites took SUITES_SECONDS, still fit the budget here; prints and records the line of a stage left out. With
# MINIMUM_SECONDS (on the same reference run), a stage whose share does not fit still runs, time-boxed in what is
# left, when at least that much is left.
fits() {
  local name=$1 reference=$2 suites_reference=$3 minimum_reference=${4:-}
  local elapsed share basis
  elapsed=$(($(date +%s) - start))
  share="$(scaled "$reference" "$suites_reference")"
  basis="${reference} s beside suites ${suites_reference} s on its reference run, suites ${suites_here} s here"
  if [ $((elapsed + share)) -le "$budget" ]; then
    echo "==== ci: $name: ${elapsed} s spent, its share ${share} s (${basis}), budget ${budget} s: it runs"
    return 0
  fi
  local why="${elapsed} s spent + its share ${share} s (${basis}) > budget ${budget} s on ${cores} cores"
  if [ -n "$minimum_reference" ]; then
    local minimum
    minimum="$(scaled "$minimum_reference" "$suites_reference")"
    if [ $((elapsed + minimum)) -le "$budget" ]; then
      echo "==== ci: $name: $why; it runs time-boxed in the $((budget - elapsed)) s left" \
        "(at least its minimum ${minimum} s: ${minimum_reference} s on its reference run)"
      return 0
    fi
    why+=", and its minimum ${minimum} s (${minimum_reference} s on its reference run) does not fit either"
  fi
  echo "==== ci: left out: $name: $why"
  summary+=("$(printf '%-44s %5s    %s' "$name" "-" "left out: $why")")
  stage_state="left out"
  return 1
}

# scaled SECONDS SUITES_SECONDS: a reference run's figure scaled by the suites here against the suites there.
scaled() {
  awk -v r="$1" -v h="$suites_here" -v s="$2" 'BEGIN { x = r * h / s; printf "%d", (x == int(x)) ? x : int(x) + 1 }'
}

# bounded_stage [--keeps-time] NAME COMMAND...: a later stage, stopped at the time left of the budget. The share is
# an estimate; this is the net under it, so that a stage that takes longer here than its share says costs that
# stage, not the run.
bounded_stage() {
  local keeps_time=""
  if [ "$1" = --keeps-time ]; then
    keeps_time=yes
    shift
  fi
  local left=$((QUORVEX_DEADLINE - $(date +%s)))
  if [ "$left" -le 0 ]; then
    echo "==== ci: left out: $1: no time left of the budget ${budget} s"
    summary+=("$(printf '%-44s %5s    %s' "$1" "-" "left out: no time left of the budget ${budget} s")")
    stage_state="left out"
    return 0
  fi
  if [ -n "$keeps_time" ]; then
    stage_later=yes stage "$@"
  else
    stage_later=yes stage_bound=$left stage "$@"
  fi
}
