// The connector script's one copy: installed on servers byte for byte and
// run by the tests as it is. It is POSIX sh (dash, bash, the BSD and macOS
// shells) and needs only env, sed, head, tr and kill, with setsid and ps where
// the server has them.
//
// A dropped connection: ssh -T gives the server no hang-up, so the script
// watches, once a second, the parent that started it and that parent's
// parent; when either is reparented the session's sshd is gone and the tool
// is stopped. It reads parents from /proc or with ps, and watches nothing
// where neither exists; a login shell that starts the command two levels
// below sshd is not seen either (the keep-alive still ends the local side).

#include "agents/remote.h"

namespace kelvo::Remote {

const std::string_view script = R"connector(#!/bin/sh
# orvane-connector 1.
# Runs one agent turn for Orvane on this machine; it is reached over the user's own ssh.
# It starts the Claude Code or Codex CLI signed in here, gives it the prompt on standard input and streams the output back over the same connection.
# It never reads, copies or sends a credential, and it changes nothing outside ~/.local/state/orvane.
set -u
VERSION=1
: "${HOME:?orvane-connector: HOME is not set}"
STATE="${XDG_STATE_HOME:-$HOME/.local/state}/orvane"
# A relative folder must mean one under the home folder, and cd must print nothing.
unset CDPATH

PATH="$HOME/.local/bin:$HOME/.claude/local:$HOME/.npm-global/bin:$HOME/.bun/bin:$HOME/.volta/bin:/usr/local/bin:/opt/homebrew/bin:${PATH:-/usr/bin:/bin}"
for dir in "$HOME"/.nvm/versions/node/*/bin; do
  if [ -d "$dir" ]; then PATH="$dir:$PATH"; fi
done
export PATH

usage() {
  echo 'usage: orvane-connector run ID FOLDER -- claude|codex ARGS... | stop ID | doctor | version' >&2
  exit 64
}

# Spelled out: ranges such as A-Z follow the locale in some shells.
valid_id() {
  case $1 in
    '' | *[!ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-]*) return 1 ;;
  esac
}

bad_id() {
  echo 'orvane-connector: bad turn id' >&2
  exit 64
}

# Settings that send a CLI somewhere other than its provider, or bill an API key instead of the sign-in.
scrub() {
  names=$(env | LC_ALL=C sed -n 's/^\([A-Za-z_][A-Za-z0-9_]*\)=.*$/\1/p')
  # Names hold only letters, digits and underscores, so splitting them is safe.
  for name in $names; do
    case $name in
      ANTHROPIC_* | ORV_CLAUDE_* | ORV_CODEX_* | ORV_TERMINAL_* | AZURE_OPENAI_* | ORVANE* | OPENAI_* | \
      *_BASE_URL | *_API_URL | *_API_BASE | *_API_KEY | *GATEWAY* | *_MODE_SERVER | \
      CLAUDE_CODE_*_HEADERS | CLAUDE_CODE_*_SERVER | \
      CLAUDE_CODE_OAUTH_TOKEN | CLAUDE_CODE_USE_* | GITHUB_COPILOT_TOKEN | AWS_BEARER_TOKEN_BEDROCK | OPENCODE_CONFIG)
        unset "$name" 2>/dev/null || : ;;
    esac
  done
}

signal() {
  kill -s "$2" -- "-$1" 2>/dev/null || kill -s "$2" -- "$1" 2>/dev/null
}

# When process $1 started, empty once it has ended (a zombie has ended too):
# field 22 of /proc/PID/stat, read after the name, which may hold spaces and
# parentheses; ps elsewhere.
started() {
  if [ -r "/proc/$1/stat" ]; then
    LC_ALL=C sed -n 's/^.*) [^Z] \([^ ]* \)\{18\}\([0-9]*\) .*$/\2/p' "/proc/$1/stat" 2>/dev/null
  else
    ps -o lstart= -p "$1" 2>/dev/null
  fi
}

parent_of() {
  if [ -r "/proc/$1/stat" ]; then
    LC_ALL=C sed -n 's/^.*) [^ ]* \([0-9]*\) .*$/\1/p' "/proc/$1/stat" 2>/dev/null
  else
    ps -o ppid= -p "$1" 2>/dev/null | tr -d ' '
  fi
}

# The process $1 that started at $2 still runs; a pid reused since is not it.
alive() {
  kill -0 "$1" 2>/dev/null && [ "$(started "$1")" = "$2" ]
}

# Pid files whose tool has ended: one whose connector was killed, or died
# with its server, stays behind. A file that cannot be read is left alone.
sweep() {
  for file in "$STATE"/*.pid; do
    [ -f "$file" ] || continue
    old_pid=$(sed -n 1p "$file" 2>/dev/null)
    old_start=$(sed -n 2p "$file" 2>/dev/null)
    case $old_pid in
      '' | *[!0123456789]*) continue ;;
    esac
    alive "$old_pid" "$old_start" || rm -f -- "$file"
  done
}

# ssh -T sends no hang-up when the connection drops: the session's sshd just
# exits, and whichever of our parent and its parent it was is reparented. So
# either parent changing means nobody reads our output any more. The parents
# are taken at start ($PPID is our parent as the shell found it), so a drop
# before the watch begins is seen too.
watch_session() {
  if [ -z "$(parent_of "$$")" ]; then return 0; fi
  while :; do
    kill -0 "$job" 2>/dev/null || return 0
    if [ "$(parent_of "$$")" != "$PPID" ] || [ "$(parent_of "$PPID")" != "$grandparent" ]; then
      kill -s TERM "$$" 2>/dev/null
      return 0
    fi
    sleep 1
  done
}

run() {
  grandparent=$(parent_of "$PPID")
  if [ "$#" -lt 4 ]; then usage; fi
  id=$1
  folder=$2
  shift 2
  if [ "$1" = -- ]; then shift; fi
  valid_id "$id" || bad_id
  case $folder in
    '~' | '~/') folder=$HOME ;;
    '~/'*) folder=$HOME/${folder#'~/'} ;;
  esac
  if ! cd -- "$folder" 2>/dev/null; then
    printf 'orvane-connector: no folder %s here\n' "$folder" >&2
    exit 66
  fi
  scrub
  tool=$1
  shift
  case $tool in
    claude)
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
      DISABLE_AUTOUPDATER=1
      export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC DISABLE_AUTOUPDATER
      ;;
    codex) ;;
    *)
      echo 'orvane-connector: runs claude or codex only' >&2
      exit 64
      ;;
  esac
  if ! command -v "$tool" >/dev/null 2>&1; then
    printf 'orvane-connector: %s is not installed here\n' "$tool" >&2
    exit 69
  fi
  mkdir -p -- "$STATE" 2>/dev/null
  chmod 700 -- "$STATE" 2>/dev/null
  sweep

  job=
  interrupted=0
  trap 'interrupted=1; if [ -n "$job" ]; then signal "$job" TERM; fi' HUP INT TERM
  # A background job gets /dev/null as stdin unless told otherwise, so hand it the prompt on fd 3.
  exec 3<&0
  if command -v setsid >/dev/null 2>&1; then
    setsid "$tool" ${1+"$@"} <&3 3<&- &
  else
    "$tool" ${1+"$@"} <&3 3<&- &
  fi
  job=$!
  exec 3<&-
  pidfile=$STATE/$id.pid
  # Written whole and renamed into place: bash writes printf's lines one at a
  # time, and a stop that read only the pid would take the turn for ended.
  if printf '%s\n%s\n' "$job" "$(started "$job")" >"$pidfile.$$" 2>/dev/null; then
    mv -f -- "$pidfile.$$" "$pidfile" 2>/dev/null
  fi
  rm -f -- "$pidfile.$$"
  if [ "$interrupted" = 1 ]; then signal "$job" TERM; fi
  watch_session </dev/null >/dev/null 2>&1 &
  watcher=$!

  # A trap ends the first wait early; wait for the real exit.
  while :; do
    interrupted=0
    wait "$job"
    code=$?
    if [ "$interrupted" = 0 ]; then break; fi
  done
  kill "$watcher" 2>/dev/null
  rm -f -- "$pidfile"
  exit "$code"
}

stop() {
  if [ "$#" -lt 1 ]; then bad_id; fi
  valid_id "$1" || bad_id
  sweep
  pidfile=$STATE/$1.pid
  if [ ! -f "$pidfile" ]; then exit 0; fi
  pid=$(sed -n 1p "$pidfile")
  start=$(sed -n 2p "$pidfile")
  case $pid in
    '' | *[!0123456789]*) exit 0 ;;
  esac
  # A pid file a lost turn left behind may name a pid reused since: leave that process alone.
  if ! alive "$pid" "$start"; then
    rm -f -- "$pidfile"
    exit 0
  fi
  # A background job ignores SIGINT, so TERM first. Transcripts are written as the turn goes, so resume still works.
  signal "$pid" TERM
  tries=0
  while [ "$tries" -lt 5 ] && alive "$pid" "$start"; do
    sleep 1
    tries=$((tries + 1))
  done
  if alive "$pid" "$start"; then signal "$pid" KILL; fi
  rm -f -- "$pidfile"
  # Says that a running tool was ended, for the turn's card.
  echo stopped
  exit 0
}

# Tabs and line breaks would break the line's fields.
one_line() {
  printf '%s' "$1" | tr -d '\t\r\n'
}

claude_sign_in() {
  out=$("$1" auth status 2>/dev/null </dev/null)
  case $out in
    *'"loggedIn": false'* | *'"loggedIn":false'*) echo signedout ;;
    *claude.ai*)
      plan=$(printf '%s\n' "$out" |
        LC_ALL=C sed -n 's/^.*"subscriptionType"[[:space:]]*:[[:space:]]*"\([A-Za-z]*\)".*$/\1/p' | head -n 1)
      echo "plan:$plan"
      ;;
    *'"loggedIn": true'* | *'"loggedIn":true'*) echo apikey ;;
    *) echo unknown ;;
  esac
}

codex_sign_in() {
  out=$("$1" login status 2>&1 </dev/null)
  case $out in
    *[Nn]'ot logged in'*) echo signedout ;;
    *ChatGPT* | *chatgpt*) echo plan ;;
    *[Aa][Pp][Ii]' '[Kk]ey*) echo apikey ;;
    *) echo unknown ;;
  esac
}

doctor() {
  for name in claude codex; do
    path=$(command -v "$name" 2>/dev/null) || path=
    if [ -z "$path" ]; then
      printf '%s\t\t\t\n' "$name"
      continue
    fi
    version=$("$path" --version 2>/dev/null </dev/null | head -n 1 | tr -d '\t\r')
    if [ "$name" = claude ]; then word=$(claude_sign_in "$path"); else word=$(codex_sign_in "$path"); fi
    printf '%s\t%s\t%s\t%s\n' "$name" "$(one_line "$path")" "$version" "$word"
  done
}

case ${1-} in
  run)
    shift
    run "$@"
    ;;
  stop)
    shift
    stop "$@"
    ;;
  doctor) doctor ;;
  version) echo "$VERSION" ;;
  *) usage ;;
esac
)connector";

}  // namespace kelvo::Remote
