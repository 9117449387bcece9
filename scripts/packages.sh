# Sourced by the set-up scripts: installs the Debian packages they need,
# only those missing. Installing needs root: as root, or through sudo where
# it is there and allowed without asking (sudo -n); otherwise it says so,
# with the packages missing and the command to install them, and fails.

# Runs the command as root, or fails with nothing run when it cannot.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    sudo "$@"
  else
    return 126
  fi
}

# install_missing PACKAGE...: installs those not installed.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if ! as_root true; then
    {
      echo "Installing Debian packages needs root, and $(id -un) is not root here"
      echo "(no sudo allowed without a password). Missing:"
      echo "  ${missing[*]}"
      echo "Install them as root, then run this again:"
      echo "  sudo apt-get install --no-install-recommends ${missing[*]}"
    } >&2
    return 1
  fi
  as_root apt-get update -qq
  # Through env: sudo would drop the variable.
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${missing[@]}"
  packages_updated=1
}
