#!/usr/bin/env bash
# halvex-cli's help: the whole list, a group's commands, and each command's usage line
# naming the whole command rather than the executable's path.
set -uo pipefail
CLI="$1"
fail=0

# arguments | exit code | text the output must hold | text it must not hold
cases=(
  "--help|0|envelope seal|"
  "envelope --help|0|Usage: halvex-cli envelope <command>|unknown command"
  "envelope -h|0|envelope keygen|cert show"
  "envelope|2|envelope open|unknown command"
  "envelope seal --help|0|Usage: halvex-cli envelope seal [options]|$(dirname "$CLI")"
  "envelope keygen --help|0|Usage: halvex-cli envelope keygen [options]|$(dirname "$CLI")"
  "token list --help|0|Usage: halvex-cli token list [options]|$(dirname "$CLI")"
  "envelope nosuch|2|envelope seal|"
  "nosuch --help|2|unknown command|"
)

for c in "${cases[@]}"; do
  IFS='|' read -r args code want avoid <<<"$c"
  # shellcheck disable=SC2086
  output="$("$CLI" $args 2>&1)"
  got=$?
  if [ "$got" != "$code" ]; then
    echo "FAIL: halvex-cli $args exited $got, expected $code"; fail=1
  fi
  if ! grep -qF -- "$want" <<<"$output"; then
    echo "FAIL: halvex-cli $args does not say \"$want\":"; echo "$output" | head -5; fail=1
  fi
  if [ -n "$avoid" ] && grep -qF -- "$avoid" <<<"$output"; then
    echo "FAIL: halvex-cli $args says \"$avoid\":"; echo "$output" | head -5; fail=1
  fi
done

# Each group's list holds only that group's commands, each of them.
for group in $("$CLI" --help | awk '/^  [a-z]/ {print $1}' | sort -u); do
  expected="$("$CLI" --help | awk -v g="$group" '$1 == g {print $2}' | sort)"
  listed="$("$CLI" "$group" --help | awk '/^  [a-z]/ {print $1" "$2}' | sort)"
  if [ "$(awk '{print $1}' <<<"$listed" | sort -u)" != "$group" ] || [ "$(awk '{print $2}' <<<"$listed")" != "$expected" ]; then
    echo "FAIL: halvex-cli $group --help lists:"; echo "$listed"; fail=1
  fi
done
exit $fail
