# Sourced by the setup scripts: install_missing PACKAGE... installs from Debian's
# registry those of the packages that are not installed yet (nothing when all are).
# apt waits for a lock another setup holds instead of failing.

install_missing() {
  local sudo="" p
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  local apt=($sudo apt-get -o DPkg::Lock::Timeout=600)
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ "${#missing[@]}" -gt 0 ] || return 0
  echo "installing: ${missing[*]}"
  "${apt[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
}
