# shellcheck shell=bash
# Shell functions shared by the demo and the start-up benchmark: the local cloud they start, and
# stopping what runs in a product root. Sourced, not run.

# Starts cloudsim on a free loopback port with its state in $1 and its output in $2, sets cloud_pid
# and waits until it answers. The caller names the programs in $cloudsim and $cloudsimctl.
# shellcheck disable=SC2154,SC2034
start_local_cloud() {
  setsid "$cloudsim" --state "$1" --port 0 > "$2" 2>&1 &
  cloud_pid=$!
  "$cloudsimctl" --state "$1" wait --timeout 30 > /dev/null
}

# pid: SIGTERM, wait for it, SIGKILL after 10 s.
stop_process() {
  local pid=$1 _
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# SIGKILL to every process other than this shell still running with CORVANE_ROOT=$1 in its
# environment (what the agent started, too).
kill_processes_of_root() {
  local root=$1 environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" != "$$" ] || continue
    if { tr '\0' '\n' < "$environ"; } 2>/dev/null | grep -qxF "CORVANE_ROOT=$root"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
}
