#!/usr/bin/env bash
# Runs a test in a PID namespace of its own with a /proc of its own (mounted in a private
# mount tree): it sees and can signal only the processes it starts, and whatever it
# leaves running dies with it (--kill-child). Every test that starts, finds or ends
# client processes, or runs the installer, runs through here: the GoogleTest programs
# as their target's CROSSCOMPILING_EMULATOR (test runs and ctest's listing of their
# tests alike), the shell tests as the first word of their command.
#   isolated.sh PROGRAM [ARGS...]
# As root the namespaces are made directly, else inside a user namespace of its own
# (unshare -r). Where neither can be made the test is skipped (exit status 77, the
# reason on standard error); with ORVALUNE_REQUIRE_ISOLATION=1 (CI) it fails instead.
# It never runs the test without them. Listing a program's tests runs none of them and
# needs no namespace.
set -u
for arg; do
  [[ $arg != --gtest_list_tests ]] || exec "$@"
done
namespaces=(--pid --fork --mount-proc --kill-child)
unshare "${namespaces[@]}" true 2>/dev/null && exec unshare "${namespaces[@]}" "$@"
unshare -r "${namespaces[@]}" true 2>/dev/null && exec unshare -r "${namespaces[@]}" "$@"
reason="no PID namespace with its own /proc can be made here (unshare --pid --mount-proc, also with -r)"
if [[ ${ORVALUNE_REQUIRE_ISOLATION:-} == 1 ]]; then
  echo "FAILED: $reason, and ORVALUNE_REQUIRE_ISOLATION=1 requires one" >&2
  exit 1
fi
echo "SKIPPED: $reason; run outside one, the test would touch this machine's processes" >&2
exit 77
