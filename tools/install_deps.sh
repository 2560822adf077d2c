#!/usr/bin/env bash
# Installs the Debian packages listed in the given file that are not installed yet (a package
# that an installed one provides counts as installed), then the npm packages of each given
# folder, from its package-lock.json into its own node_modules (nothing global).
#   tools/install_deps.sh deps/debian.txt [npm-folder...]
set -euo pipefail
list=${1:-deps/debian.txt}
shift || true
mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$list" | grep -v '^$')
# e.g. a Node.js build that ships npm itself provides "npm" and conflicts with Debian's package
provided=" $(dpkg-query -W -f='${db:Status-Status} ${Provides}\n' 2>/dev/null |
  sed -n 's/^installed //p' | sed -e 's/([^)]*)//g' -e 's/,/ /g' | tr -s ' \n' '  ') "
missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] && continue
  [[ "$provided" == *" $p "* ]] && continue
  missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
for folder in "$@"; do
  # npm writes node_modules/.package-lock.json after an install: newer than the lock, it is current
  if [ ! -f "$folder/node_modules/.package-lock.json" ] ||
     [ "$folder/package-lock.json" -nt "$folder/node_modules/.package-lock.json" ]; then
    echo "Installing the npm packages of $folder"
    (cd "$folder" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
