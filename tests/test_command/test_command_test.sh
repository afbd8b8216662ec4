#!/usr/bin/env bash
# The test command's own test. scripts/test runs it first, on its own, so that no preset can
# hide its result; it may be run by hand as well.
# - A copy of the sources whose every build is one planted test (planted/): when that test
#   fails, scripts/test must exit non-zero with "test: FAILED in" every preset it ran, and every
#   preset that has a test preset must be among them; when it passes, it must say every build
#   passed; when a configure fails, or a build fails in a tree built before (whose old program
#   would pass its test), it must fail and show that step's own output, not an older log.
# - HALVEDO_JOBS: the jobs of the build and of ctest, set, unset and not a number.
# - wine-run: each of its checks must fail a program on its own (a non-zero status, status 0
#   without GoogleTest's summary, a summary naming a failed test, a crash after a thread, output
#   without end), and a program that trips none must pass.
# - run-capped's limit: exactly the limit passes, one byte more fails, 64 MiB when it is unset.
# - The suite's own checks, each on a planted case: every test has a time limit
#   (time_limits.cmake), and the guide's code blocks are the code the tests run
#   (readme_code.cmake).
# Each case prints "ok   NAME: ..." or "FAIL NAME: ..."; scripts/test requires every NAME of its
# list to be ok.
#   tests/test_command/test_command_test.sh
set -uo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/halvedo-test-command.XXXXXX")
failures=0
fail() {  # fail NAME WHAT [LOG]
  echo "FAIL $1: $2"
  [ $# -gt 2 ] && tail -n 15 "$3" | sed 's/^/     | /'
  failures=$((failures + 1))
}
ok() { echo "ok   $1: $2"; }  # ok NAME WHAT

# The sources as they are, uncommitted changes included, without their builds.
mkdir "$work/copy"
tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/copy" -xf -
copy=$work/copy

run_copy() {  # run_copy PLANTED [PRESETS]: the copy's test command; its output in $work/PLANTED.out
  local planted=$1
  shift
  if [ $# -gt 0 ]; then
    HALVEDO_PLANTED_TEST=$planted HALVEDO_PRESETS="$*" bash "$copy/scripts/test" >"$work/$planted.out" 2>&1
  else
    (unset HALVEDO_PRESETS; HALVEDO_PLANTED_TEST=$planted bash "$copy/scripts/test") >"$work/$planted.out" 2>&1
  fi
}

# A failing test in every build of the default run.
run_copy fail && status=0 || status=$?
ran=$(sed -n 's/^== //p' "$work/fail.out" | tr '\n' ' ' | sed 's/ $//')
with_tests=$(cd "$copy" && cmake --list-presets=test | sed -n 's/^ *"\([^"]*\)".*/\1/p' | tr '\n' ' ' | sed 's/ $//')
if [ "$status" -eq 0 ]; then
  fail failing_test "a failing test in every build: the test command exited 0" "$work/fail.out"
elif ! grep -qx "test: FAILED in $ran" "$work/fail.out"; then
  fail failing_test "a failing test in every build: no line 'test: FAILED in $ran'" "$work/fail.out"
else
  ok failing_test "a failing test in every build: exit status $status, 'test: FAILED in $ran'"
fi
# The coverage build's tests run verbosely into a log of their own: a failure there names it.
if ! grep -q "build/coverage-test.log" "$work/fail.out"; then
  fail coverage_log "a failing test in the coverage build: its log, build/coverage-test.log, is not named" "$work/fail.out"
else
  ok coverage_log "a failing test in the coverage build: its log named"
fi
not_run=
for preset in $with_tests; do
  case " $ran " in
    *" $preset "*) ;;
    *) not_run="$not_run $preset" ;;
  esac
done
if [ -n "$not_run" ] || [ -z "$with_tests" ]; then
  fail every_preset "the test command does not run${not_run:- any preset}, which CMakePresets.json has tests for"
else
  ok every_preset "the test command runs every preset with tests: $with_tests"
fi

# A passing test: every build passed, the coverage one (read from its log) included.
run_copy pass linux coverage && status=0 || status=$?
if [ "$status" -ne 0 ] || ! grep -qx "test: every build passed (linux coverage)" "$work/pass.out"; then
  fail passing_test "a passing test: exit status $status, no 'test: every build passed (linux coverage)'" "$work/pass.out"
else
  ok passing_test "a passing test: exit status 0, 'test: every build passed (linux coverage)'"
fi

# The coverage build's summary shows what ctest says of each test, not the verbose output of a
# passing test whose name holds "Failed".
if ! grep -q "Test *#[0-9]*: planted_test_AFailedWordInItsName .* Passed" "$work/pass.out" ||
   grep -q "planted: planted_test_AFailedWordInItsName passes" "$work/pass.out"; then
  fail failed_in_a_name "a passing test named ...Failed...: its result not shown, or its output shown in the summary" \
    "$work/pass.out"
else
  ok failed_in_a_name "a passing test named ...Failed...: only its result shown"
fi

# A test failing in some builds and passing in another: the FAILED line names those, alone.
run_copy some_fail linux asan coverage && status=0 || status=$?
if [ "$status" -eq 0 ] || ! grep -qx "test: FAILED in linux coverage" "$work/some_fail.out"; then
  fail some_failing "a test failing in linux and coverage, passing in asan: exit status $status, no 'test: FAILED in linux coverage'" \
    "$work/some_fail.out"
else
  ok some_failing "a test failing in linux and coverage, passing in asan: 'test: FAILED in linux coverage'"
fi

# The test command's judgement of this test, on a stand-in for it in a copy of the sources that
# prints what a case below gives: every case of the command's list must say ok, once, with
# no other case and no FAIL, and the test must exit 0; else it stops before any build.
mkdir "$work/judged"
tar -C "$copy" --exclude=./build -cf - . | tar -C "$work/judged" -xf -
eval "$(sed -n '/^self_test_cases=(/,/)$/p' "$copy/scripts/test")"
cat >"$work/judged/tests/test_command/test_command_test.sh" <<'STAND_IN'
#!/usr/bin/env bash
cat "$JUDGED_OUTPUT"
exit "$JUDGED_STATUS"
STAND_IN
every_ok=$(printf 'ok   %s: fine\n' "${self_test_cases[@]}")
# name, what the stand-in prints, its exit status, and whether the command must go on to its
# builds
while IFS='|' read -r name output status goes_on; do
  case $output in
    every) printf '%s\n' "$every_ok" ;;
    missing) printf '%s\n' "$every_ok" | sed '$d' ;;
    failed) printf '%s\nFAIL %s: broken\n' "$every_ok" "${self_test_cases[0]}" ;;
    twice) printf '%s\nok   %s: again\n' "$every_ok" "${self_test_cases[0]}" ;;
    unknown) printf '%s\nok   not_in_the_list: fine\n' "$every_ok" ;;
  esac >"$work/$name.judged"
  JUDGED_OUTPUT=$work/$name.judged JUDGED_STATUS=$status HALVEDO_PRESETS=no_such_preset \
    bash "$work/judged/scripts/test" >"$work/$name.out" 2>&1
  if grep -q "^test: FAILED in the test command's own test" "$work/$name.out"; then
    stopped=yes
  else
    stopped=no
  fi
  if [ "$goes_on" = yes ] && { [ $stopped = yes ] || ! grep -qx "== no_such_preset" "$work/$name.out"; }; then
    fail "$name" "$output, exit status $status: the command stopped, or did not go on to its builds" "$work/$name.out"
  elif [ "$goes_on" = no ] && { [ $stopped = no ] || grep -qx "== no_such_preset" "$work/$name.out"; }; then
    fail "$name" "$output, exit status $status: the command took it" "$work/$name.out"
  else
    ok "$name" "$output, exit status $status: $([ $stopped = yes ] && echo stopped || echo went on)"
  fi
done <<'CASES'
judged_every_case_ok|every|0|yes
judged_a_case_missing|missing|0|no
judged_a_case_failed|failed|0|no
judged_a_case_twice|twice|0|no
judged_a_case_not_listed|unknown|0|no
judged_a_failing_status|every|1|no
CASES

# A configure that fails, and a build that fails in the tree the passing run built (whose old
# program would still pass its test), each fail and show their own output, not the log an
# earlier run left.
mkdir -p "$copy/build"
for stage in build configure; do
  echo "the log of an earlier run" >"$copy/build/linux.log"
  run_copy $stage linux && status=0 || status=$?
  if [ "$status" -eq 0 ] || ! grep -qx "test: FAILED in linux" "$work/$stage.out"; then
    fail failing_$stage "a failing $stage: exit status $status, no 'test: FAILED in linux'" "$work/$stage.out"
  elif ! grep -q "planted: this $stage fails" "$work/$stage.out" ||
       ! grep -qx "test: the $stage of linux failed; all of it in build/linux.log" "$work/$stage.out" ||
       grep -q "the log of an earlier run" "$work/$stage.out"; then
    fail failing_$stage "a failing $stage: its own output is not what was shown" "$work/$stage.out"
  else
    ok failing_$stage "a failing $stage: its output shown, 'test: FAILED in linux'"
  fi
done

# HALVEDO_JOBS is the jobs of each build and of ctest alike: 3 when set to 3; unset, 4, or the
# number of processors if fewer; not a number, refused before anything runs.
processors=$(nproc)
default_jobs=$((processors < 4 ? processors : 4))
# name, HALVEDO_JOBS (- for unset), the jobs expected (- for a refusal)
for case in "jobs_setting 3 3" "jobs_default - $default_jobs" "jobs_not_a_number x -"; do
  read -r name setting expected <<<"$case"
  asked="HALVEDO_JOBS=$setting"
  [ "$setting" = - ] && asked="HALVEDO_JOBS unset"
  rm -f "$copy/build/linux/planted-make-flags" "$copy/build/linux/planted-ctest-command"
  if [ "$setting" = - ]; then
    (unset HALVEDO_JOBS; HALVEDO_PLANTED_TEST=jobs HALVEDO_PRESETS=linux bash "$copy/scripts/test") \
      >"$work/$name.out" 2>&1 && status=0 || status=$?
  else
    HALVEDO_JOBS=$setting HALVEDO_PLANTED_TEST=jobs HALVEDO_PRESETS=linux bash "$copy/scripts/test" \
      >"$work/$name.out" 2>&1 && status=0 || status=$?
  fi
  make_flags=$(cat "$copy/build/linux/planted-make-flags" 2>/dev/null)
  ctest_command=$(cat "$copy/build/linux/planted-ctest-command" 2>/dev/null)
  if [ "$expected" = - ]; then
    if [ "$status" -eq 0 ] || ! grep -q "HALVEDO_JOBS must be a number of jobs, such as 4, not '$setting'" "$work/$name.out" ||
       grep -q "^== linux" "$work/$name.out"; then
      fail "$name" "$asked: exit status $status, not refused before the builds" "$work/$name.out"
    else
      ok "$name" "$asked: refused, exit status $status"
    fi
  elif [ "$status" -ne 0 ] || ! [[ " $make_flags " =~ \ -j$expected\  ]] || ! [[ " $ctest_command " =~ \ -j\ $expected\  ]]; then
    fail "$name" "$asked: exit status $status; make's flags '$make_flags', ctest's command '$ctest_command', expected $expected jobs each" "$work/$name.out"
  else
    ok "$name" "$asked: make's flags '$make_flags', ctest's command '$ctest_command'"
  fi
done

# run-capped passes on a program's output up to the limit and stops it one byte past it, on
# either stream; HALVEDO_OUTPUT_LIMIT unset, the limit is 64 MiB. A program that ends as soon
# as it has written decides only if run-capped waits for what its readers saw; one that goes on
# (sleeps) after its last byte ends only if run-capped stops it.
default_limit=$((64 * 1024 * 1024))
# name, HALVEDO_OUTPUT_LIMIT (- for unset), bytes written, stream (1 or 2), what the program does
# then (exits 3, which run-capped passes on when it did not stop it, or sleeps), exit status
for case in "cap_at_limit 4096 4096 1 exits 3" "cap_over_limit 4096 4097 1 exits 120" \
            "cap_over_limit_errors 4096 4097 2 exits 120" "cap_over_limit_stops 4096 4097 2 sleeps 120" \
            "cap_default_at_limit - $default_limit 2 exits 3" \
            "cap_default_over_limit - $((default_limit + 1)) 1 exits 120"; do
  read -r name limit bytes stream then expected <<<"$case"
  [ "$then" = exits ] && program="head -c $bytes /dev/zero >&$stream; exit 3" ||
    program="head -c $bytes /dev/zero >&$stream; exec sleep 300"
  if [ "$limit" = - ]; then
    (unset HALVEDO_OUTPUT_LIMIT; timeout 60 "$source/scripts/run-capped" sh -c "$program") \
      >"$work/$name.1" 2>"$work/$name.2" && status=0 || status=$?
    limit=$default_limit
  else
    HALVEDO_OUTPUT_LIMIT=$limit timeout 60 "$source/scripts/run-capped" sh -c "$program" \
      >"$work/$name.1" 2>"$work/$name.2" && status=0 || status=$?
  fi
  passed_on=$(head -c "$((limit + 1))" "$work/$name.$stream" | tr -d -c '\0' | wc -c)
  # (Its output is NUL bytes: no log of it is shown.)
  if [ "$status" -ne "$expected" ]; then
    fail "$name" "$bytes bytes to stream $stream with a limit of $limit, then $then: exit status $status, expected $expected"
  elif [ "$expected" = 120 ] && ! grep -aq "wrote more than $limit bytes" "$work/$name.2"; then
    fail "$name" "$bytes bytes to stream $stream with a limit of $limit: stopped without saying so"
  elif [ "$passed_on" -ne "$((bytes < limit ? bytes : limit))" ]; then
    fail "$name" "$bytes bytes to stream $stream with a limit of $limit: $passed_on bytes passed on"
  else
    ok "$name" "$bytes bytes to stream $stream with a limit of $limit, then $then: exit status $status, $passed_on bytes passed on"
  fi
done

# time_limits.cmake on a project whose one test has a time limit, alone, or with a test planted
# without one: added by add_test, or added after the build, as GoogleTest's discovery adds its
# tests (by a file that CTest includes).
mkdir -p "$work/limits"
cat >"$work/limits/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.25)
project(limits NONE)
enable_testing()
add_test(NAME limited COMMAND ${CMAKE_COMMAND} -E true)
set_tests_properties(limited PROPERTIES TIMEOUT 10)
if(PLANTED STREQUAL "plain")
  add_test(NAME planted_without_a_limit COMMAND ${CMAKE_COMMAND} -E true)
elseif(PLANTED STREQUAL "discovered")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/discovered.cmake "add_test(planted_discovered_without_a_limit true)\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/discovered.cmake)
endif()
PROJECT
# name, planted test, the test it adds without a time limit (- for none)
for case in "time_limits_all none -" "time_limits_plain plain planted_without_a_limit" \
            "time_limits_discovered discovered planted_discovered_without_a_limit"; do
  read -r name planted without <<<"$case"
  if ! cmake -S "$work/limits" -B "$work/limits/$planted" -DPLANTED="$planted" >"$work/$name.out" 2>&1; then
    fail "$name" "the project of planted tests does not configure" "$work/$name.out"
    continue
  fi
  cmake -DBUILD="$work/limits/$planted" -DCTEST=ctest -P "$source/tests/test_command/time_limits.cmake" \
    >"$work/$name.out" 2>&1 && status=0 || status=$?
  if [ "$without" = - ]; then
    if [ "$status" -ne 0 ] || ! grep -q "every one of the 1 tests has a time limit" "$work/$name.out"; then
      fail "$name" "every test with a time limit: exit status $status" "$work/$name.out"
    else
      ok "$name" "every test with a time limit: exit status 0"
    fi
  elif [ "$status" -eq 0 ] || ! grep -q "without a time limit" "$work/$name.out" ||
       ! grep -qw "$without" "$work/$name.out" || grep -qw limited "$work/$name.out"; then
    fail "$name" "a $planted test without a time limit: exit status $status, $without not named alone" "$work/$name.out"
  else
    ok "$name" "a $planted test without a time limit: exit status $status, $without named"
  fi
done

# readme_code.cmake on a file of code and a guide whose block is that code (indented apart),
# its lines reordered, none, or a block that matches the file in its first line only.
printf 'first\nsecond\nthird\nfourth\n' >"$work/code.txt"
# name|the guide's text (printf's escapes)|exit status|what the check must say (CMake wraps
# its lines, so spaces and line ends are read as one space)
while IFS='|' read -r name readme expected message; do
  printf "text before\\n$readme" >"$work/$name.md"
  cmake -DREADME="$work/$name.md" -DLANGUAGE=x -DFILE="$work/code.txt" \
    -P "$source/tests/support/readme_code.cmake" </dev/null >"$work/$name.out" 2>&1 && status=0 || status=$?
  said=$(tr -s '\n ' '  ' <"$work/$name.out")
  if [ "$status" -ne "$expected" ] || [[ "$said" != *"$message"* ]]; then
    fail "$name" "exit status $status, expected $expected and '$message'" "$work/$name.out"
  else
    ok "$name" "exit status $status, '$message'"
  fi
done <<'CASES'
readme_code_in|```x\n  second\n\tthird\n```\n|0|ok the x block (2 lines) of
readme_code_reordered|```x\nthird\nsecond\n```\n|1|each of its 2 lines is a line of the file, but not all in that order
readme_code_missing|```y\nsecond\n```\n|1|FAIL no ```x block in
readme_code_first_line_only|```x\nsecond\nthe third\n```\n|1|its line 2 is not a line of the file: "the third"
CASES

# wine-run's checks, one at a time, on a program made for them, in a prefix of this test's own.
program=$work/wine_run_checks.exe
if ! i686-w64-mingw32-gcc -O1 -Wall -o "$program" "$source/tests/test_command/wine_run_checks.c" \
     >"$work/compile.out" 2>&1; then
  fail wine_run_checks "wine_run_checks.c does not compile" "$work/compile.out"
else
  export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wineboot -i >/dev/null 2>&1 || fail wine_run_checks "Wine would not start"
  wine_run() {  # wine_run NAME ARG...: wine-run's exit status, its output in $work/NAME.out
    local name=$1
    shift
    timeout 120 "$source/scripts/wine-run" "$@" >"$work/$name.out" 2>&1 && echo 0 || echo $?
  }
  # check NAME EXPECTED-STATUS MESSAGE ARG...: wine-run ends with the status (any non-zero one
  # for "fails") and says MESSAGE (a regular expression; empty: nothing required).
  check() {
    local name=$1 expected=$2 message=$3
    shift 3
    local status
    status=$(wine_run "$name" "$@")
    if [ "$status" = 124 ]; then
      fail "$name" "wine-run did not end within 120 s" "$work/$name.out"
    elif { [ "$expected" = fails ] && [ "$status" -eq 0 ]; } ||
         { [ "$expected" != fails ] && [ "$status" -ne "$expected" ]; }; then
      fail "$name" "exit status $status, expected $expected" "$work/$name.out"
    elif [ -n "$message" ] && ! grep -Eq "$message" "$work/$name.out"; then
      fail "$name" "exit status $status, but no '$message'" "$work/$name.out"
    else
      ok "$name" "exit status $status${message:+, '$message'}"
    fi
  }
  check wine_run_passes 0 "" --gtest "$program" passes
  check wine_run_passes_plain 0 "" "$program" passes
  check wine_run_exit_status 3 "exited with status 3" --gtest "$program" exit-status
  check wine_run_exit_status_plain 3 "" "$program" exit-status
  check wine_run_no_summary fails "without GoogleTest's summary" --gtest "$program" no-summary
  check wine_run_failed_line fails "summary names a failed test" --gtest "$program" failed-line
  check wine_run_crash_after_thread fails "exited with status" --gtest "$program" crash-after-thread
  check wine_run_crash_after_thread_plain fails "" "$program" crash-after-thread
  export HALVEDO_OUTPUT_LIMIT=$((1024 * 1024))
  check wine_run_endless_output fails "more than 1048576 bytes to its standard output" "$program" endless-output
  check wine_run_endless_errors fails "more than 1048576 bytes to its standard error" --gtest "$program" endless-errors
  unset HALVEDO_OUTPUT_LIMIT
  wineserver -k >/dev/null 2>&1 || true
fi

rm -rf "$work"
if [ "$failures" -ne 0 ]; then
  echo "test_command_test: $failures check(s) failed"
  exit 1
fi
echo "test_command_test: the test command, wine-run, run-capped and the suite's checks fail what fails and pass what passes"
