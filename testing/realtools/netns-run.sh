#!/usr/bin/env bash
# Runs one command of a real agent tool offline: inside fresh network, PID and mount
# namespaces whose only network device is loopback, beside the fake model API
# (fake_api.py) on 127.0.0.1. The tool can reach nothing else, and every process it
# leaves behind dies with the namespace.
#
#   netns-run.sh [--script FILE --log FILE] [--port N] [--cwd DIR] [--env-file FILE]
#                [--stdin FILE] [--stdout FILE] [--stderr FILE] [--timeout SECONDS]
#                [--interrupt-at-stall] [--leftovers FILE] [--bind SRC:DST] -- ARGV...
#   netns-run.sh --probe        exit 0 when the namespace can be made here
#
# --env-file holds the tool's whole environment as NUL-separated NAME=VALUE entries;
# nothing of the caller's environment reaches the tool. Without --script no fake runs.
# --interrupt-at-stall stops the tool as the daemon does, SIGINT to its process group,
# a second after the fake began to hold a stream (a reply with "stall").
# --leftovers FILE: once the command ends, waits up to 10 s for everything it started
# to end too, then writes what still runs (one "PID NAME ARGS" a line; empty when
# nothing) to FILE, before the namespace's end kills it. For a command that promises
# to take its children with it.
# --bind SRC:DST bind-mounts the folder SRC over DST inside the namespace only (may
# be given more than once).
# The exit status is the tool's; 124 when the time-out stopped it (137 when it had
# to be killed); 125 when the namespace or the fake API could not be set up (the
# reason on standard error).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
setup_failed=125

if [ "${1:-}" != --inner ]; then
  [ "${1:-}" != --probe ] || set -- -- true
  # The inside leaves this mark first thing, telling its failures from unshare's own.
  mark=$(mktemp -u "${TMPDIR:-/tmp}/netns-run-mark.XXXXXX")
  rc=0
  NETNS_RUN_MARK=$mark unshare -n -p -f --mount-proc -- bash "$0" --inner "$@" || rc=$?
  if [ ! -e "$mark" ]; then
    echo "netns-run: cannot make a loopback-only network namespace" >&2
    exit $setup_failed
  fi
  rm -f "$mark"
  exit $rc
fi
: >"$NETNS_RUN_MARK"
shift

script='' log='' port=8123 cwd=$PWD env_file='' stdin=/dev/null stdout='' stderr='' limit=120 interrupt='' leftovers='' binds=()
while (($#)); do
  case "$1" in
    --script) script=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --cwd) cwd=$2; shift 2 ;;
    --env-file) env_file=$2; shift 2 ;;
    --stdin) stdin=$2; shift 2 ;;
    --stdout) stdout=$2; shift 2 ;;
    --stderr) stderr=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    --interrupt-at-stall) interrupt=1; shift ;;
    --leftovers) leftovers=$2; shift 2 ;;
    --bind) binds+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) echo "netns-run: unknown option $1" >&2; exit $setup_failed ;;
  esac
done
(($#)) || { echo "netns-run: no command given" >&2; exit $setup_failed; }
# The files are named relative to where we were called, not to the tool's folder.
absolute() { [ -z "$1" ] || realpath -m -- "$1"; }
script=$(absolute "$script") log=$(absolute "$log") env_file=$(absolute "$env_file")
stdin=$(absolute "$stdin") stdout=$(absolute "$stdout") stderr=$(absolute "$stderr")
leftovers=$(absolute "$leftovers")

fail() { echo "netns-run: $*" >&2; exit $setup_failed; }

# Kills whatever is left in the namespace (the fake, anything the tool started) and
# waits until none of it runs, so nothing writes into the caller's folders after we
# return. Zombies are harmless; we are their init, and bash reaps them.
reap() {
  kill -KILL -1 2>/dev/null || true
  local p line state alive
  for _ in $(seq 100); do
    alive=0
    for p in /proc/[0-9]*; do
      [ "${p#/proc/}" != $$ ] || continue
      read -r line <"$p/stat" 2>/dev/null || continue
      state=${line##*) }
      [ "${state%% *}" = Z ] || alive=1
    done
    [ $alive = 1 ] || return 0
    sleep 0.05
  done
}

# The processes alive here but this shell, its subshells and the fake: "PID NAME ARGS" lines.
fake=''
survivors() {
  local p pid line state name args
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [ "$pid" != $$ ] && [ "$pid" != "$BASHPID" ] && [ "$pid" != "$fake" ] || continue
    read -r line <"$p/stat" 2>/dev/null || continue
    state=${line##*) }
    [ "${state%% *}" != Z ] || continue
    read -r name <"$p/comm" 2>/dev/null || continue
    args=$(tr '\0' ' ' 2>/dev/null <"$p/cmdline") || continue
    echo "$pid $name $args"
  done
}

# Any other failure before the tool starts is a set-up failure too, never taken
# for the tool's own exit status.
started=''
finish() {
  local rc=$1
  reap
  if [ -z "$started" ] && [ "$rc" -ne 0 ] && [ "$rc" -ne $setup_failed ]; then
    echo "netns-run: set-up failed with status $rc" >&2
    exit $setup_failed
  fi
  exit "$rc"
}
trap 'finish $?' EXIT

# Refuse to go on unless loopback is the one and only device: a tool must never see
# a route off this machine.
ip link set lo up || fail "cannot bring loopback up"
links=$(ip -o link show | awk -F': ' '{print $2}')
[ "$links" = lo ] || fail "the namespace has devices besides loopback: $links"
[ -z "$(ip route show)" ] && [ -z "$(ip -6 route show | grep -v '^::1 \|^local ' || true)" ] ||
  fail "the namespace has routes off loopback"

# Name lookups go to 127.0.0.1, where the fake logs and refuses them, rather than to
# a resolver this namespace cannot reach. The mount is private to the namespace.
if [ -e /etc/resolv.conf ]; then
  resolv=$(mktemp "${TMPDIR:-/tmp}/netns-run-resolv.XXXXXX")
  echo "nameserver 127.0.0.1" >"$resolv"
  mount --bind "$resolv" /etc/resolv.conf || fail "cannot point name lookups at loopback"
  rm -f "$resolv"
fi

for bind in "${binds[@]}"; do
  mount --bind "${bind%%:*}" "${bind#*:}" || fail "cannot bind ${bind%%:*} over ${bind#*:}"
done

if [ -n "$script" ]; then
  [ -n "$log" ] || fail "--script needs --log"
  python=/usr/bin/python3
  [ -x "$python" ] || python=$(command -v python3) || fail "python3 is missing"
  ready=$(mktemp -u "${TMPDIR:-/tmp}/netns-run-ready.XXXXXX")
  "$python" "$here/fake_api.py" --port "$port" --script "$script" --log "$log" \
    --ready "$ready" --dns-port 53 2>>"$log.stderr" &
  fake=$!
  for _ in $(seq 600); do
    [ -s "$ready" ] && break
    kill -0 "$fake" 2>/dev/null || fail "the fake model API did not start: $(cat "$log.stderr")"
    sleep 0.05
  done
  [ -s "$ready" ] || fail "the fake model API did not start in time"
  rm -f "$ready"
fi

vars=()
if [ -n "$env_file" ]; then
  mapfile -d '' vars <"$env_file"
fi

cd "$cwd" || fail "no such folder $cwd"
[ -n "$stdout" ] && exec 3>"$stdout" || exec 3>&1
[ -n "$stderr" ] && exec 4>"$stderr" || exec 4>&2
rc=0 started=1
if [ -z "$interrupt" ]; then
  timeout -k 5 "$limit" env -i "${vars[@]}" "$@" <"$stdin" >&3 2>&4 || rc=$?
  if [ -n "$leftovers" ]; then
    left=$(survivors) deadline=$((SECONDS + 10))
    while [ -n "$left" ] && ((SECONDS < deadline)); do
      sleep 0.1
      left=$(survivors)
    done
    printf '%s' "$left" >"$leftovers"
  fi
  exit $rc
fi
[ -n "$log" ] || fail "--interrupt-at-stall needs --script"
# The tool leads a process group of its own, as under the daemon, so the signal
# reaches it and its children once, and nothing else.
setsid env -i "${vars[@]}" "$@" <"$stdin" >&3 2>&4 &
tool=$!
(
  for _ in $(seq $((limit * 20))); do
    grep -q '"stall": ' "$log" 2>/dev/null && break
    sleep 0.05
  done
  sleep 1
  kill -INT -- -$tool 2>/dev/null || true
  sleep "$limit"
  kill -KILL -- -$tool 2>/dev/null || true
) &
disown
wait $tool || rc=$?
exit $rc
