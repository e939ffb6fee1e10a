#!/usr/bin/env bash
# Every program and script prints its usage on standard output for --help
# and exits 0; a command line it does not take exits with its usage status
# and the usage on the error stream.
#
#   command_line_test.sh SOURCE-DIR [NAME=PROGRAM=STATUS]...
#
# STATUS is what a bad option gives ("-": not checked). The scripts of
# SOURCE-DIR/scripts run with stand-ins for the build and package tools
# first in PATH, so that one that went on past its arguments fails here
# instead of building or installing anything.
set -u
source_dir=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
for tool in cmake ctest apt-get sudo dpkg-query clang-format python3 nproc; do
  printf '#!/bin/sh\necho "%s must not run" >&2\nexit 97\n' "$tool" > "$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# check NAME EXPECTED-STATUS STREAM-WITH-USAGE USAGE-PATTERN COMMAND...
check() {
  local name=$1 expected=$2 stream=$3 pattern=$4
  shift 4
  "$@" > "$work/out" 2> "$work/err" < /dev/null
  local status=$?
  [ "$status" = "$expected" ] || fail "$name: status $status, not $expected"
  grep -qiF -- "$pattern" "$work/$stream" || fail "$name: no usage on std$stream"
  if [ "$stream" = out ] && [ -s "$work/err" ]; then
    fail "$name: wrote to stderr: $(head -3 "$work/err")"
  fi
  if [ "$stream" = err ] && [ -s "$work/out" ]; then
    fail "$name: wrote to stdout: $(head -3 "$work/out")"
  fi
}

for entry in "$@"; do
  name=${entry%%=*}
  rest=${entry#*=}
  program=${rest%=*}
  bad=${rest##*=}
  check "$name --help" 0 out usage "$program" --help
  check "$name -h" 0 out usage "$program" -h
  if [ "$bad" != - ]; then
    # The package installer reports on standard output, as the system's does.
    stream=err
    [ "$name" = installer ] && stream=out
    check "$name --no-such-option" "$bad" "$stream" usage "$program" --no-such-option
  fi
done

scripts=$source_dir/scripts
stand_ins=(env PATH="$work/bin:$PATH" bash)
for script in run test fuzz check-format install-deps; do
  usage="bash scripts/$script.sh"
  check "$script.sh --help" 0 out "$usage" "${stand_ins[@]}" "$scripts/$script.sh" --help
  check "$script.sh --no-such-option" 2 err "$usage" \
    "${stand_ins[@]}" "$scripts/$script.sh" --no-such-option
done
check "run.sh with a stray argument" 2 err "bash scripts/run.sh" \
  "${stand_ins[@]}" "$scripts/run.sh" --bundled stray
check "test.sh with an empty argument" 2 err "bash scripts/test.sh" \
  "${stand_ins[@]}" "$scripts/test.sh" ""
check "fuzz.sh with two arguments" 2 err "bash scripts/fuzz.sh" \
  "${stand_ins[@]}" "$scripts/fuzz.sh" 10 20

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "every command line checked"
