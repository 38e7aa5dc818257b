# shellcheck shell=bash
# Sourced by the scripts. The sourcing script sets `prog` to its own name
# first, for the messages.
prog=${prog:?set prog to the name of the script before sourcing common.sh}

# Says "<prog>: MESSAGE" on standard error and stops the script.
die() {
  echo "$prog: $*" >&2
  exit 1
}

# Runs a step with its output held back. When the step fails, all of its
# output is shown, then "<prog>: failed: <step>", and its status is returned.
# The output goes to a file, not a pipe: a step may leave a process behind
# (a wineserver, say) that keeps its standard output open.
quiet() {
  local log rc=0
  log=$(mktemp "${TMPDIR:-/tmp}/$prog-step.XXXXXX")
  "$@" </dev/null >"$log" 2>&1 || rc=$?
  if [ "$rc" != 0 ]; then
    cat "$log" >&2
    echo "$prog: failed: $*" >&2
  fi
  rm -f "$log"
  return "$rc"
}
