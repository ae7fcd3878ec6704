#!/usr/bin/env bash
# Installs the pinned agent tools (package.json and package-lock.json beside this
# script) into a cache folder outside the source tree, once per lock, and prints the
# folder that holds their executables on its last line.
#
# The cache is $XDG_CACHE_HOME/orvane-realtools/<hash of the two files> (about 1.3 GB).
# npm runs outside any namespace since it needs the registry. The tools themselves
# never do: Claude Code's and opencode's install scripts (which only copy the platform
# binary into place, and would fetch it if missing) and the final version check run
# through netns-run.sh, in a namespace with loopback alone.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/orvane-realtools
key=$(cat "$here/package.json" "$here/package-lock.json" | sha256sum | cut -c1-16)
dest=$cache/$key
bin=$dest/node_modules/.bin
tools=(claude codex opencode copilot)

# The tools that must answer --version offline before an install counts as done.
check() {
  local dir=$1 t
  for t in "${tools[@]}"; do
    printf 'PATH=%s:/usr/bin:/bin\0HOME=%s\0TMPDIR=%s\0' "$dir/node_modules/.bin" \
      "$dir/.check-home" "$dir/.check-home/tmp" >"$dir/.check-env"
    mkdir -p "$dir/.check-home/tmp"
    bash "$here/netns-run.sh" --env-file "$dir/.check-env" --timeout 60 \
      -- "$dir/node_modules/.bin/$t" --version >/dev/null ||
      { echo "realtools: $t does not start" >&2; return 1; }
  done
  rm -rf "$dir/.check-home" "$dir/.check-env"
}

install() {
  mkdir -p "$cache"
  work=$(mktemp -d "$cache/.install.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  echo "realtools: installing the agent tools into $dest" >&2
  # npm ci refuses this lock: some of opencode's optional packages for other
  # platforms are not on the registry, so the lock leaves them out. npm install
  # honours the lock all the same, and --no-save keeps it as it is.
  (cd "$work" && npm install --ignore-scripts --no-save --no-audit --no-fund \
    --loglevel=error >&2)
  cmp -s "$here/package-lock.json" "$work/package-lock.json" ||
    { echo "realtools: npm changed the lock; refresh it with npm install --package-lock-only" >&2; return 1; }
  (cd "$work" && unshare -n -- npm rebuild --foreground-scripts --loglevel=error \
    @anthropic-ai/claude-code opencode-ai >&2)
  check "$work"
  rm -rf "$dest"
  mv "$work" "$dest"
  trap - EXIT
}

if [ ! -x "$bin/claude" ] || [ ! -e "$dest/.complete" ]; then
  install
  touch "$dest/.complete"
fi
# Installs for other locks (other branches) go once unused for a week.
touch "$dest/.complete"
find "$cache" -mindepth 2 -maxdepth 2 -name .complete -mtime +7 -printf '%h\0' |
  xargs -0 -r rm -rf
echo "$bin"
