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

# Runs a command as root: as it is when this is root, through sudo otherwise.
# (set-up's Python has its own in scripts/lib/system.py.)
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# need_packages PACKAGE...: installs those of the Debian packages that are not
# installed, and never upgrades, downgrades or removes one that is; each
# change is said as it is made, and one that fails stops the script. The
# planner is scripts/lib/setup_plan.py; on a machine without python3 that one
# comes first, under the same rule.
need_packages() {
  if ! command -v python3 >/dev/null 2>&1; then
    echo "$prog: refreshing apt's package lists (apt-get update), to install python3 (set-up's planner runs on it)"
    quiet as_root apt-get update -q || die "apt-get update failed"
    local sim changed
    sim=$(apt-get install -s -q --no-install-recommends python3) || die "apt cannot install python3: $sim"
    changed=$(printf '%s\n' "$sim" | grep -E '^(Inst [^ ]+ \[|Remv |Purg )' || true)
    if [ -n "$changed" ]; then
      printf '%s\n' "$changed" >&2
      die "installing python3 would change the installed packages above; set-up never does that. Install python3 yourself, then run scripts/$prog again"
    fi
    echo "$prog: installing $(printf '%s\n' "$sim" | sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*/\1 \2/p' | paste -sd, - | sed 's/,/, /g')"
    quiet as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends python3 ||
      die "apt-get install python3 failed"
    export NIMBRA_APT_UPDATED=1
  fi
  python3 -B "$(dirname "${BASH_SOURCE[0]}")/setup_plan.py" --prog "$prog" "$@"
}

# Prints the usage paragraph of the running script's header comment: from its
# "# usage:" line to the first line that is not a comment, without the "# ".
print_usage() {
  sed -n '/^# usage:/,/^[^#]\|^$/{/^#/s/^# \{0,1\}//p}' "$0"
}
