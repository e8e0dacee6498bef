#!/usr/bin/env bash
# The shipped window carries no trace of the test hook that loads a script
# into its page; the tests' build of the same sources does (which shows that
# the search would find it).
# Usage: no_test_hook.sh PHOTO_MARMIX PHOTO_MARMIX_CHECK
set -euo pipefail
shipped=$1
check=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
for word in PM_WINDOW_CHECK pmcheck; do
  grep -a -q -F "$word" "$check" || fail "$word not found in $check: the search is broken"
  if grep -a -q -F "$word" "$shipped"; then fail "$word found in the shipped $shipped"; fi
done
echo "the shipped window carries no test hook"
