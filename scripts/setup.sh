#!/usr/bin/env bash
# Installs the Debian packages the build (and the benchmarks: rsync and lsyncd, mergerfs, and
# vde-switch with vde-wirefilter for scripts/delay_link.sh; stress-ng for
# scripts/stress_ci.sh; gdb for the threads of a test's process that hangs) needs,
# without prompts, when missing.
set -euo pipefail
pkgs=(cmake ninja-build g++ clang-14 libclang-rt-14-dev lld pkg-config libgtest-dev libgmock-dev libbenchmark-dev
      zlib1g-dev libdeflate-dev libssl-dev tinyproxy fuse3 libfuse3-dev rsync vde-switch vde-wirefilter stress-ng iproute2
      libsqlite3-dev git python3 tar python3-aiosmtpd openssl gdb lsyncd)
# libxml2: reports check well-formedness with it and transform through their style
# sheets with libxslt; expat: the CIM repository stand-in reads its CIM-XML with it.
pkgs+=(libxml2-dev libxslt1-dev libexpat1-dev)
# botocore: the EC2 endpoint's tests check its signature verifier with a signer we did not write.
pkgs+=(python3-botocore)
# MinGW's windres and ld make the tests' program files with version resources.
pkgs+=(binutils-mingw-w64-x86-64)
# libhivex: registry hive files; its tools (hivexget, hivexsh, hivexregedit) check them in tests.
pkgs+=(libhivex-dev libhivex-bin libwin-hivex-perl)
# libmspack: Microsoft cabinets; gcab makes the tests' cabinets.
pkgs+=(libmspack-dev gcab)
# OpenMP: the driver search's workers (clang's runtime).
pkgs+=(libomp-dev)
# unixODBC: the database client's driver manager (libodbc, sql.h) and odbcinst,
# which loads the project's driver libhasqlsim.so; libsqliteodbc, a driver the
# client's tests also run against.
pkgs+=(unixodbc-dev unixodbc odbcinst libsqliteodbc)
# ncurses: the recovery wizard's terminal front end; tmux runs it in the tests.
pkgs+=(libncurses-dev tmux)
# perl runs vCenter's host reconnection script in the vCenter settings tests.
pkgs+=(perl)
# The shadow-copy tests put a master on a loop-mounted XFS image with reflinks.
pkgs+=(xfsprogs)
# Disk images: libfdisk reads and writes their partition tables; the tests check
# them with sfdisk (fdisk) and sgdisk (gdisk).
pkgs+=(fdisk gdisk libfdisk-dev)
# The Virtual Disk Service stand-in formats volumes with mkfs.fat (dosfstools) and
# mkntfs (ntfs-3g); the tests check them with fsck.fat and fatlabel.
pkgs+=(dosfstools ntfs-3g)
# The tests fill and read FAT partitions of disk images with mtools (image@@offset).
pkgs+=(mtools)
# Network namespaces as hosts: iproute2 makes them, arping and ping cross-check ARP
# and echo, and nftables makes a host that answers ARP but drops echo.
pkgs+=(iputils-arping iputils-ping nftables)
# RFC 2136 updates of the DNS API stand-in are built with libldns.
pkgs+=(libldns-dev)
# The network-information test compares its adapters with `ip -j addr` read by jq.
pkgs+=(jq)
# The public-folder repair's WebDAV requests go through libcurl.
pkgs+=(libcurl4-openssl-dev)
# gSOAP: wsdl2h and soapcpp2 make the vSphere client and the fake endpoint's service
# from platform/vim25/wsdl/vim25.wsdl; libgsoap-dev is their run time with OpenSSL.
pkgs+=(gsoap libgsoap-dev)
# The simulated XenAPI host decodes the engine's XML-RPC requests with xmlrpc-c's parser.
pkgs+=(libxmlrpc-core-c3-dev)
# The capture bench's FUSE mirror, the baseline the capture daemon is measured against.
pkgs+=(mergerfs)
# Virtual hard disk files: qemu-img makes and checks them (qemu-utils, with qemu-io
# and qemu-nbd), qemu-storage-daemon exports one as a host disk through FUSE
# (qemu-system-common).
pkgs+=(qemu-utils qemu-system-common)
# The Windows PE kit's oscdimg stand-in makes the recovery ISO with xorriso (BIOS and
# UEFI El Torito entries); the tests read it back with it, and the VMware tests make their CD-ROM images with it.
pkgs+=(xorriso)
# wimlib's tool: the kit's copype, dism mount and commit stand-ins make and apply real
# WIM images, which the tests list with it.
pkgs+=(wimtools)
# The DHCP server the renewal tests start in a namespace of their own (the binary alone, no service).
pkgs+=(dnsmasq-base)
# Every package's state in one dpkg-query: with all of them present the script
# returns at once (it runs before every ./test.sh).
svc_pkgs=(krb5-kdc krb5-admin-server krb5-user libkrb5-dev slapd ldap-utils libldap-dev bind9 bind9-dnsutils)
declare -A installed=()
while read -r name state; do
  [ "$state" = installed ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${pkgs[@]}" "${svc_pkgs[@]}" 2>/dev/null || true)
missing=()
for p in "${pkgs[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Peers the tests start privately: a Kerberos KDC (GSS-API SPNEGO for peer
# authentication), slapd (the directory) and named with nsupdate and dig (the
# DNS server of the record updates). The packaged services must never
# start, so starts are refused while installing and slapd's questions are
# answered in advance.
svc_missing=()
for p in "${svc_pkgs[@]}"; do
  [ -n "${installed[$p]:-}" ] || svc_missing+=("$p")
done
if ((${#svc_missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  echo "slapd slapd/no_configuration boolean true" | $sudo debconf-set-selections
  prc=/usr/sbin/policy-rc.d
  had_prc=0; [ -e "$prc" ] && had_prc=1
  if ((!had_prc)); then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$prc" >/dev/null
    $sudo chmod 755 "$prc"
  fi
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${svc_missing[@]}" || { ((had_prc)) || $sudo rm -f "$prc"; exit 1; }
  ((had_prc)) || $sudo rm -f "$prc"
fi
