# Sourced by the build and test scripts. `stage <name> <command...>` runs one
# stage of a run and prints when it started, then its wall time and the CPU
# time (user and system) of every process it ran, so a slow run shows where
# its time went even on a loaded machine.
stage() {
  local name=$1
  shift
  echo "== $(date -u +%H:%M:%S) $name" >&2
  local TIMEFORMAT="== $name: %1R s wall, %1U s user, %1S s sys"
  time "$@"
}
