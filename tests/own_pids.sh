#!/bin/sh
# own_pids.sh <command> [args...]: runs the command in a process-id namespace of its own (with
# its own /proc), with QVK_OWN_PIDS=1, so that it may choose the id of the next process it
# starts (/proc/sys/kernel/ns_last_pid) without touching the machine's. Where no namespace can
# be made (no root), the command runs as it is, without the variable, and the tests that need
# one skip.
if unshare --pid --fork --mount-proc true 2>/dev/null; then
  # sh stays the namespace's first process, so that the command is not its init.
  exec unshare --pid --fork --kill-child --mount-proc sh -c 'QVK_OWN_PIDS=1 "$@"; exit $?' own_pids "$@"
fi
exec "$@"
