# Sourced by the setup scripts: install_missing PACKAGE... installs from Debian's
# registry those of the packages that are not installed yet (nothing when all are).
# apt waits for a lock another setup holds instead of failing.

install_missing() {
  local sudo="" p
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  local apt=($sudo apt-get -o DPkg::Lock::Timeout=600)
  local missing=() native
  native=$(dpkg --print-architecture)
  for p in "$@"; do
    # A name without ":ARCH" means this machine's architecture (or "all"): the
    # same package installed for a cross target alone does not count.
    if [[ $p == *:* ]]; then
      dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "^install ok installed" || missing+=("$p")
    else
      dpkg-query -W -f='${Status} ${Architecture}\n' "$p" 2>/dev/null |
        grep -qE "^install ok installed ($native|all)$" || missing+=("$p")
    fi
  done
  [ "${#missing[@]}" -gt 0 ] || return 0
  echo "installing: ${missing[*]}"
  "${apt[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
}
