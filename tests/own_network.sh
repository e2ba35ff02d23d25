#!/bin/sh
# own_network.sh <command> [args...]: runs the command in a network namespace of its own with
# only the loopback up, so that a fixed loopback port (the model server's 8008) is its alone.
# Where no namespace can be made, the command runs in the shared one unless 8008 is taken
# there; then it fails at once, naming what holds the port.
port=8008
if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' own_network "$@"
fi
holder=$(ss -Hltnp "sport = :$port" 2>/dev/null)
if [ -n "$holder" ]; then
  echo "own_network.sh: no network namespace can be made here and 127.0.0.1:$port is taken: $holder" >&2
  exit 1
fi
exec "$@"
