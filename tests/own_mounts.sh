#!/bin/sh
# own_mounts.sh <command> [args...]: runs the command in a mount namespace of its own, with
# QVK_OWN_MOUNTS=1, so that what it mounts (a tiny file system standing for a full disk) is
# seen by it and its children alone and goes when it ends. Where no namespace can be made (no
# root), the command runs as it is, without the variable, and the tests that need one skip.
if unshare --mount --propagation private true 2>/dev/null; then
  exec unshare --mount --propagation private env QVK_OWN_MOUNTS=1 "$@"
fi
exec "$@"
