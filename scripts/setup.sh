#!/usr/bin/env bash
# Installs the Debian packages the build needs, without prompts, when missing.
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
      zlib1g-dev libssl-dev tinyproxy)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The directory tests start their own slapd; the packaged service must never
# start, so starts are refused during the install and slapd's questions are
# answered in advance.
ldap_pkgs=(slapd ldap-utils libldap-dev)
ldap_missing=()
for p in "${ldap_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || ldap_missing+=("$p")
done
if ((${#ldap_missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  echo "slapd slapd/no_configuration boolean true" | $sudo debconf-set-selections
  ldap_rc_added=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 755 /usr/sbin/policy-rc.d
    ldap_rc_added=1
  fi
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${ldap_missing[@]}" || { [ $ldap_rc_added = 1 ] && $sudo rm -f /usr/sbin/policy-rc.d; exit 1; }
  [ $ldap_rc_added = 1 ] && $sudo rm -f /usr/sbin/policy-rc.d
fi
