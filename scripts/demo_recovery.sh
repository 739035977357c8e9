# ./run.sh recovery [--tui]: a bare-metal recovery on this machine. srv1 (a BIOS machine: an
# MBR system disk with its NTFS volume E:, an MBR data disk with a FAT volume F:) is protected by
# its engine into a replica machine on the replica host's virtualization server (the simulated
# platform), then lost; a blank machine has empty disks of a larger size and devices of its own
# (its adapter and storage controller) under its host root. The boot-media builder makes the
# recovery ISO in its line mode; the recovery wizard, on the blank machine, starts its engine
# from the medium; the replica host lays the blank disks out after srv1's and runs the recovery
# scenario to it (its line mode with the answers of an unattended file; --tui its full-screen
# front end, keys by the user). Then the injected driver is read back from the restored SYSTEM
# hive, and the partition tables, the volumes' files and the boot configuration of both
# machines are compared and the verdict said. Sourced by run.sh (src, build, build_programs,
# seed_host). HA_DEMO_ONCE=1 runs it unattended and exits 0 only when everything matched;
# HA_DEMO_WAIT_S (default 120) bounds each wait; HA_DEMO_ROOT moves it; the replica host's
# engine takes HA_DEMO_REPLICA_PORT (25012), the blank machine's the next port, srv1's the one
# after.
demo=${HA_DEMO_ROOT:-$src/$build/demo-recovery}
wait_s=${HA_DEMO_WAIT_S:-120}
rport=${HA_DEMO_REPLICA_PORT:-25012}
tui=0
usage() { echo "usage: ./run.sh recovery [--tui]" >&2; exit 2; }
[ $# -le 1 ] || usage
case "${1:-}" in "") ;; --tui) tui=1 ;; *) usage ;; esac
[[ $wait_s =~ ^[0-9]+$ ]] || { echo "run.sh: HA_DEMO_WAIT_S=$wait_s is not a number of seconds" >&2; exit 2; }
[[ $rport =~ ^[0-9]{1,5}$ ]] && [ "$((10#$rport))" -ge 1 ] && [ "$((10#$rport))" -le 65535 ] ||
  { echo "run.sh: HA_DEMO_REPLICA_PORT=$rport is not a port (1 to 65535)" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "run.sh: loop devices and read-only mounts of the disk images need root: run ./run.sh recovery as root" >&2; exit 1; }
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
# start_of, born, gone, ended_within.
. "$src/scripts/lib/proc_gone.sh"
# hold_folder.
. "$src/scripts/lib/run_lock.sh"
# A signal to a process this run started, unless it has ended: its pid may be another's by then.
signal() { gone "$2" || kill -"$1" "$2" 2>/dev/null; }
# A process's start kept with its pid as it starts (or as it is found), which gone compares.
mark() { [ -z "$1" ] || born[$1]=$(start_of "$1"); }
. "$src/scripts/lib/windows_system.sh"
# data, rootdir, node, answer_value.
. "$src/scripts/lib/scenario_xml.sh"
replica=$demo/replica blank=$demo/blank builder=$demo/builder srv=$demo/srv1 client=$demo/client
src_disks=$srv/storage
work=$demo/compare

# One demonstration a folder: a second says at once who holds it.
hold_folder "$demo" recovery "stop it with Ctrl+C in its terminal, or give this one another folder with HA_DEMO_ROOT"
# The blank machine's engine, which the wizard starts, on the next port.
rport=$((10#$rport))
[ "$rport" -lt 65534 ] || { echo "run.sh: HA_DEMO_REPLICA_PORT=$rport leaves no ports for the blank machine's engine and srv1's (the next two)" >&2; exit 2; }
bport=$((rport + 1)) sport=$((rport + 2))
# A port held by another program: said at once, before anything starts.
for port in "$rport" "$bport" "$sport"; do
  if ss -ltnH "sport = :$port" | grep -q .; then
    holder=$(ss -ltnpH "sport = :$port" | grep -o 'users:(("[^"]*",pid=[0-9]*' | head -1 | sed 's/users:(("\([^"]*\)",pid=/\1, pid /')
    who="the replica host's engine"
    [ "$port" = "$bport" ] && who="the blank machine's engine"
    [ "$port" = "$sport" ] && who="the protected machine's (srv1's) engine"
    echo "run.sh: $who cannot start: port $port is already bound${holder:+ (by $holder)}; choose another with HA_DEMO_REPLICA_PORT (the blank machine and srv1 take the next two ports)" >&2
    exit 1
  fi
done

# What this demonstration made: its processes (by the host roots in their environment), its
# mounts and its loop devices (by their backing files below the folder). A killed run's too.
remove_made() {
  local p point dev tries killed=() detached=()
  # One grep reads every process's environment (a pipeline a process costs seconds of CPU).
  for p in $(grep -lzs -- "^HA_HOST_ROOT=$demo/" /proc/[0-9]*/environ); do
    p=${p#/proc/} p=${p%/environ}
    [ "$p" = $$ ] || { kill -KILL "$p" 2>/dev/null && killed+=("$p"); }
  done
  # A killed process holds its files until it has ended.
  for p in ${killed[@]+"${killed[@]}"}; do ended_within 10 "$p" || true; done
  awk -v d="$demo/" 'index($2, d) == 1 {print $2}' /proc/self/mounts | sort -r | while read -r point; do
    umount "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true
  done
  while read -r dev; do
    losetup -d "$dev" 2>/dev/null && detached+=("$dev")
  done < <(losetup -n -l -O NAME,BACK-FILE 2>/dev/null | awk -v d="$demo/" 'index($2, d) == 1 {print $1}')
  # A device still open (the FUSE daemon of a volume just unmounted writes its last changes,
  # a probe of the device) is detached only when it is closed: looked at until then, bounded.
  for dev in ${detached[@]+"${detached[@]}"}; do
    for ((tries = 0; tries < 50; tries++)); do
      [ -e "/sys/block/${dev#/dev/}/loop/backing_file" ] || break
      sleep 0.2
    done
  done
}
remove_made
rm -rf "$replica" "$blank" "$builder" "$work" "$srv" "$client" "$demo/mnt"

if [ -n "${HA_BIN:-}" ]; then
  build_programs haengine haengine_doubles z_sender mediabuilder winpe_tool bootf_stores pelauncher recoverywizard
else
  # The replica host's and srv1's engine carries the simulated platform, as the test builds of
  # the program do.
  build_programs haengine haengine_doubles z_sender
  # The medium's programs and libraries: the builder, the kit's tools, the launcher, the wizard,
  # the device library and the connector with its companions.
  cmake --build "$build" -j "$(nproc)" --target mediabuilder winpe_tool bootf_stores pelauncher recoverywizard \
    recovery_medium_libs
fi

# From here each failure is a step's, said and counted, not the end of the run.
set +e

stop_all() {
  # Every step runs, whatever the one before met, and a second Ctrl+C does not cut it short.
  set +e
  trap '' INT TERM HUP
  trap - EXIT
  local e
  # The protection running beside the steps ends before its engines.
  if [ -n "${protect_pid:-}" ] && ! gone "$protect_pid"; then
    signal TERM "$protect_pid"
    wait "$protect_pid" 2>/dev/null
  fi
  # So does the replica host's side of a full-screen run.
  if [ -n "${console_pid:-}" ] && ! gone "$console_pid"; then
    signal TERM "$console_pid"
    wait "$console_pid" 2>/dev/null
  fi
  # Every engine is asked at once, then waited for (bounded). One the restore holds stopped
  # (hold_until_page_shows_part) is let go first: a stopped process takes no TERM, and the
  # wait for it had no end.
  for e in ${engines[@]+"${engines[@]}"}; do signal CONT "$e"; signal TERM "$e"; done
  for e in ${engines[@]+"${engines[@]}"}; do
    ended_within 20 "$e" || signal KILL "$e"
    wait "$e" 2>/dev/null
  done
  remove_made
  # A full-screen wizard stopped here leaves the terminal as it had set it.
  if [ "$tui" = 1 ] && [ -t 1 ]; then
    tput rmcup 2>/dev/null
    stty sane 2>/dev/null
  fi
  rm -rf "$replica" "$blank" "$builder" "$work" "$srv" "$client" "$demo/mnt"
  echo "Stopped: the engines ended, the disk images unmounted and their loop devices detached."
}
trap stop_all EXIT
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap 'stop_all; exit 129' HUP

# The steps and what each showed: the verdict lists every one, and a step that could not run
# is a failed one.
steps=() results=() engines=()
step() {
  echo
  echo "== $* =="
  steps+=("$*") results+=(passed)
}
failed() {
  echo "  FAILED: $*" >&2
  results[${#results[@]} - 1]=failed
}
shown() { sed 's/^/  /'; }
in_root() { local root=$1; shift; HA_HOST_ROOT=$root "$@"; }

# A partition as a loop device of its own (offset and size from the partition table), read-only
# unless told.
part_extent() { # <image> <partition number>: its first sector and its sectors
  sfdisk -J "$1" 2>/dev/null | python3 -c '
import json, sys
p = json.load(sys.stdin)["partitiontable"]["partitions"][int(sys.argv[1]) - 1]
print(p["start"], p["size"])' "$2" 2>/dev/null
}
# A FAT volume is read and written by mtools at its offset (this kernel may lack vfat).
fat_at() { local start size; read -r start size < <(part_extent "$1" "$2") && echo "$1@@$((start * 512))"; }
part_dev() { # <image> <partition number> [rw]
  local start size ro=--read-only
  [ "${3:-}" = rw ] && ro=
  read -r start size < <(part_extent "$1" "$2") && [ -n "$size" ] || return 1
  losetup --find --show --offset $((start * 512)) --sizelimit $((size * 512)) $ro "$1"
}
mount_part() { # <image> <n> <folder> [rw]: NTFS through ntfs-3g, FAT through the kernel
  local dev kind mode=ro
  [ "${4:-}" = rw ] && mode=rw
  dev=$(part_dev "$1" "$2" "${4:-}") || return 1
  mkdir -p "$3"
  kind=$(blkid -o value -s TYPE "$dev" || true)
  case "$kind" in
    ntfs) ntfs-3g -o "$mode" "$dev" "$3" || { losetup -d "$dev"; return 1; } ;;
    *) echo "no file system on partition $2 of $1 (${kind:-none})" >&2; losetup -d "$dev"; return 1 ;;
  esac
}
unmount_part() { # <folder>: the mount and its loop device
  local dev
  dev=$(findmnt -rn -o SOURCE --mountpoint "$1" || true)
  umount "$1"
  case "$dev" in /dev/loop*) losetup -d "$dev" 2>/dev/null || true ;; esac
}

# --- the protected machine's disks on the replica host -----------------------------------
# srv1 (its own host root and engine) is protected into a replica machine on the replica
# host's virtualization server (the simulated platform's Hyper-V host, which is the replica
# host itself): the first synchronisation fills the replica machine's disks, then srv1 is gone.
step "The replica host holds the protected machine's disks"
# MBR disks as a BIOS machine has them: disk 0 the NTFS system volume E: (active), disk 1 a FAT
# data volume F:. E: is mounted from its image by ntfs-3g, F: (no vfat in this kernel) is a
# folder whose files mtools also writes into its image.
ntfs_guid=11111111-0000-0000-0000-000000100000 fat_guid=22222222-0000-0000-0000-000000100000
make_source_disks() {
  local d0=$src_disks/disk0.img d1=$src_disks/disk1.img
  truncate -s 48M "$d0" && truncate -s 48M "$d1"
  sfdisk -q "$d0" <<'LAYOUT' || return 1
label: dos
label-id: 0x11111111
start=2048, size=40960, type=7, bootable
LAYOUT
  sfdisk -q "$d1" <<'LAYOUT' || return 1
label: dos
label-id: 0x22222222
start=2048, size=40960, type=6
LAYOUT
  local dev
  dev=$(part_dev "$d0" 1 rw) && mkntfs -F -f -q -L Windows -c 4096 -p 2048 -H 255 -S 63 "$dev" && losetup -d "$dev" || return 1
  mkfs.fat -n DATA --offset=2048 "$d1" 20480 >/dev/null 2>&1 || return 1
  mkdir -p "$srv/drives/C" "$srv/drives/F" "$srv/storage/vol" "$srv/security"
  mount_part "$d0" 1 "$srv/drives/E" rw || return 1
  local e=$srv/drives/E
  # Its Windows system (E:\Windows), the engine installed on C: (not protected), where it runs.
  windows_system "$e" SRV1 'C:\Program Files\QV\Keldrane TDX\Engine' >/dev/null || return 1
  printf 'system_root = E:\\Windows\n' >"$srv/host_facts.cfg"
  mkdir -p "$e/Windows/inf" "$e/Boot" "$e/Users/Administrator/Documents"
  windows_boot_store "$e/Boot/BCD" 0x11111111 1048576 || return 1
  printf 'srv1 kernel\n' >"$e/Windows/system32/ntoskrnl.exe"
  printf 'disk class driver\n' >"$e/Windows/system32/drivers/disk.sys"
  printf 'Quarterly figures, written on srv1.\n' >"$e/Users/Administrator/Documents/report.txt"
  head -c 300000 /dev/urandom >"$e/Users/Administrator/Documents/photo.jpg"
  mkdir -p "$srv/drives/F/shares/projects/2027"
  printf 'plan,owner\nrestore,ops\n' >"$srv/drives/F/shares/projects/2027/plan.csv"
  printf 'Q1 budget\n' >"$srv/drives/F/shares/projects/2027/Budget Q1.xlsx"
  head -c 3000000 /dev/urandom >"$srv/drives/F/shares/archive.bin"
  mcopy -s -m -i "$(fat_at "$d1" 1)" "$srv/drives/F/shares" ::/ || return 1
  # Each volume the size its file system reports: NTFS all but the partition's last sector
  # in whole clusters, FAT its data area.
  local fat_bytes
  fat_bytes=$(python3 -c '
import struct, sys
b = open(sys.argv[1], "rb"); b.seek(2048 * 512); s = b.read(512)
bps, spc, res, nfat, roots, tot16, _, spf = struct.unpack_from("<HBHBHHBH", s, 11)
tot = tot16 or struct.unpack_from("<I", s, 32)[0]
data = tot - res - nfat * spf - (roots * 32 + bps - 1) // bps
print(data // spc * spc * bps)' "$d1") || return 1
  printf 'C: = drives/C\nE: = drives/E\nF: = drives/F\n' >"$srv/volumes.cfg"
  printf 'E: guid=Volume{%s} fs=NTFS cluster=4096 size=%s\nF: guid=Volume{%s} fs=FAT cluster=512 size=%s\n' \
    "$ntfs_guid" $(((40960 - 1) / 8 * 4096)) "$fat_guid" "$fat_bytes" >"$srv/volume_facts.cfg"
  # A BIOS machine's only NTFS volume holds both its boot files and its Windows.
  printf 'system = yes\nboot = yes\nmounted = yes\n' >"$srv/storage/vol/{$ntfs_guid}.state"
  printf 'mounted = yes\n' >"$srv/storage/vol/{$fat_guid}.state"
  echo computer=SRV1 >"$srv/security/domain.conf"
}
# The scenarios' text: the protection (12) on srv1, the recovery (13) on the replica host.
scenario() { # id mode body tree
  printf '<?xml version="1.0"?><object label="Scenario" id="1000">%s%s%s%s%s%s%s<title label="ReplicationTree">%s</title></object>\n' \
    "$(data Application FullSystem Application)" "$(data Product Dr Product)" \
    "$(data AssuredRecovery False Bool)$(data ConfigMode "$2" ConfigMode)" "$(data ScenarioID "$1" Number)" \
    "$(data VKF_VersionNumber 169 Number)$(data ScenarioName "srv1-$1" String)" "$(data Signature 0 Number)" "$3" "$4"
}
vm_props() {
  printf '<object label="SpecificReplicaProps" id="150">%s%s%s%s</object>' "$(data VirtualPlatformType HyperV VirtualPlatformType)" \
    "$(data VirtualPlatform 127.0.0.1 String)" "$(data storage_id '[ds1]' String)" "$(data VirtualMachineName srv1-replica String)"
}
# The hosts' folders, settings and srv1's scenario: made beside the steps, as the protection.
prepare_hosts() {
  mkdir -p "$src_disks" "$srv/log" "$replica/log" "$client"
  seed_host "$srv"
  seed_host "$replica"
  # The virtualization server's state (the replica host's own) and its appliance, the replica
  # host's mount manager, whose records the replica machine's volumes get.
  mkdir -p "$replica/vplat/datastores/ds1/vm" "$replica/vplat/vms/app-1" "$replica/registry" "$replica/drives/C/copy"
  printf 'kind hyperv\nversion 10.0\nappliance app-1 127.0.0.1\nhost 4 8192 6144\nstorage 10737418240\nnetwork VM Network\n' \
    >"$replica/vplat/server.cfg"
  printf 'name appliance\nregistered 1\npower on\nprocessors 1\nmemory 512\nfirmware 0\n' >"$replica/vplat/vms/app-1/vm.cfg"
  printf 'ha-registry 1\nK HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\MountMgr\n' >"$replica/registry/registry.dat"
  echo 127.0.0.1 >"$replica/local_addresses.cfg"
  printf 'C: = drives/C\nP: = %s\n' "$replica" >"$replica/volumes.cfg"
  for root in "$srv" "$replica"; do
    printf 'EnableMasterAuth = False\nEnableAuth = False\n' >"$root/haengine_doubles.cfg"
    printf 'LogDirectoryName %s/log\nDefaultLoggingRank all\nLogFileSize 1000000000\n' "$root" >"$root/haengine_doubles.tlog"
  done
  mkdir -p "$srv/config_$sport" "$replica/config_$rport"
  scenario 12 Regular "" "$(node 1 "$sport" "$(rootdir E:/ 7)$(rootdir F:/ 8)" "$(node 2 "$rport" "$(rootdir C:/copy 7)$(rootdir C:/copy2 8)$(vm_props)")")" \
    >"$srv/config_$sport/12_1.vkf"
}

listening() { ss -ltnH "sport = :$1" | grep -q .; }
# Listening by the process the pattern names: ss -p, which reads every process's sockets, only
# once something listens.
listening_by() { listening "$1" && ss -ltnpH "sport = :$1" | grep -q -- "$2"; }
start_engine() { # <host root> <port> [program]: haengine_doubles with the real synchronisation; its pid in $started
  HA_HOST_ROOT=$1 HA_DOUBLES_REAL_SYNC=1 setsid "${3:-$bin/haengine_doubles}" -p "$2" >>"$1/log/console.txt" 2>&1 8>&- &
  started=$!
  mark "$started"
  engines+=("$started")
  local _
  for _ in $(seq $((wait_s * 10))); do
    listening_by "$2" "pid=$started," && return 0
    ! gone "$started" || break
    sleep 0.1
  done
  echo "no engine on port $2: $(tail -n 2 "$1/log/console.txt" 2>/dev/null)" >&2
  return 1
}
stop_engine() { # <pid>
  gone "$1" && return 0
  signal CONT "$1"
  signal TERM "$1"
  ended_within 20 "$1" || signal KILL "$1"
  wait "$1" 2>/dev/null
}
send() { # <port> <scenario> <command> [Key=Value...]: the management client's answer
  local port=$1 id=$2 command=$3
  shift 3
  HA_HOST_ROOT=$client timeout "$wait_s" "$bin/z_sender" 127.0.0.1 "$port" "$command" prod=1 "cfg=$id" host=1 "$@" 2>&1 8>&-
}
until_true() { # <what> <command...>: polled for HA_DEMO_WAIT_S, five times a second (every_s=1: once)
  local what=$1 _ pause=0.2 looks=$((wait_s * 5))
  shift
  [ "${every_s:-}" = 1 ] && pause=1 looks=$wait_s
  for _ in $(seq "$looks"); do "$@" && return 0; sleep "$pause"; done
  echo "not within $wait_s s: $what" >&2
  return 1
}
state_of() { sed -n 's/.*ScenarioID="'"$2"'"[^>]*State="\([A-Za-z]*\)".*/\1/p' "$1/cfg_list.xml" 2>/dev/null | head -1; }
is_running() { [ "$(state_of "$1" "$2")" = Running ]; }
# The replica machine's copy of a volume: its mount manager's folder for P:\vm\12\<letter>\.
replica_volume() {
  local volume
  volume=$(sed -n "s/^mount P:\\\\vm\\\\12\\\\$1\\\\ = //p" "$replica/mount_points.cfg" 2>/dev/null | tail -1)
  [ -n "$volume" ] && sed -n "s/^$volume = //p" "$replica/mount_points.cfg" | tail -1
}
same_as_source() { local v; v=$(replica_volume "$1") && [ -n "$v" ] && diff -rq "$srv/drives/$1" "$v" >/dev/null 2>&1; }
protect_source() {
  prepare_hosts || { echo "the hosts' folders could not be made" >&2; return 1; }
  make_source_disks || { echo "the protected machine's disks could not be made" >&2; return 1; }
  start_engine "$replica" "$rport" || return 1
  replica_engine=$started
  # srv1's engine is installed on its drive C: (a link to the program), where its record
  # names the installation folder the restored system's clean-up looks for.
  local installed="$srv/drives/C/Program Files/QV/Keldrane TDX/Engine"
  mkdir -p "$installed" && { ln -f "$bin/haengine_doubles" "$installed/haengine_doubles" 2>/dev/null ||
    cp "$bin/haengine_doubles" "$installed/haengine_doubles"; } || return 1
  start_engine "$srv" "$sport" "$installed/haengine_doubles" || return 1
  local source_engine=$started said
  for root in "$replica" "$client"; do
    mkdir -p -m 700 "$root/secrets" && install -m 600 "$srv/secrets/deployment.key" "$root/secrets/deployment.key" || return 1
  done
  said=$(send "$sport" 12 Run)
  [[ $said == *'Result="True"'* ]] || { echo "srv1's protection did not run: $said" >&2; return 1; }
  until_true "the replica host runs srv1's protection" is_running "$replica/config_$rport" 12 || return 1
  said=$(send "$sport" 12 Synchronize Type=0 IsSync=True MD5=False)
  [[ $said == *'Result="True"'* ]] || { echo "srv1's synchronisation did not start: $said" >&2; return 1; }
  # Each look compares the volumes' files whole, while the medium is still being made: once a second.
  every_s=1 until_true "the replica machine's volumes hold srv1's" same_as_source E || return 1
  every_s=1 until_true "the replica machine's volumes hold srv1's" same_as_source F || return 1
  echo "  the replica machine's volumes: E: $(replica_volume E), F: $(replica_volume F)"
  said=$(send "$sport" 12 Stop)
  [[ $said == *'Result="True"'* ]] || { echo "srv1's protection did not stop: $said" >&2; return 1; }
  # srv1 is lost: its engine ends, its disks stay only for the comparison at the end.
  stop_engine "$source_engine"
  unmount_part "$srv/drives/E"
  echo "  srv1 ($srv) protected into the replica machine srv1-replica on the replica host's server; srv1 is gone"
}
# Meanwhile the blank machine and the medium are made; the wizard's step waits for it.
protect_source >"$demo/protect.out" 2>&1 8>&- &
protect_pid=$!
mark "$protect_pid"
echo "  srv1's protection runs while the blank machine and the recovery medium are made; its account follows them"
protected() { # what the protection showed, under its step's name; its step failed when it did
  local rc=0
  wait "$protect_pid" || rc=$?
  protect_pid=
  echo
  echo "-- $1 --"
  cat "$demo/protect.out"
  if [ "$rc" = 0 ]; then
    for img in "$src_disks"/disk*.img; do echo "srv1's $img"; sfdisk --dump "$img" | grep -v '^$'; done | shown
    echo "  the replica host's engine serves 127.0.0.1:$rport (host root $replica)"
    replica_engine=$(ss -ltnpH "sport = :$rport" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)
    mark "$replica_engine"
    engines+=("$replica_engine")
  else
    echo "  FAILED: the replica host does not hold srv1's disks (logs: $srv/log, $replica/log)" >&2
    results[0]=failed
  fi
}

# --- the blank machine ---------------------------------------------------------------
step "A blank machine: empty disks and devices of its own"
mkdir -p "$blank/storage" "$blank/devices" "$blank/network" "$blank/log"
seed_host "$blank"
# A new NTFS volume of its disks is mounted from the image (ntfs-3g), as Windows has it.
printf 'mount_host_ntfs = yes\n' >"$blank/storage/vds.cfg"
truncate -s 96M "$blank/storage/disk0.img"
truncate -s 128M "$blank/storage/disk1.img"
cat >"$blank/network/adapters.cfg" <<'CFG'
[1]
GUID = {4D36E972-E325-11CE-BFC1-08002BE10318}
MAC = 52:54:00:12:34:56
Description = Red Hat VirtIO Ethernet Adapter
NetConnectionID = Ethernet
NetConnectionStatus = 2
DHCP = yes
CFG
cat >"$blank/devices/{4D36E97B-E325-11CE-BFC1-08002BE10318}.cfg" <<'CFG'
[1]
DeviceDesc = Red Hat VirtIO SCSI controller
InstanceId = PCI\VEN_1AF4&DEV_1004&SUBSYS_00081AF4&REV_00\3&13C0B0C5&0&20
HardwareIds = PCI\VEN_1AF4&DEV_1004&SUBSYS_00081AF4&REV_00; PCI\VEN_1AF4&DEV_1004
CompatibleIds = PCI\CC_010000
Service = vioscsi
Mfg = Red Hat, Inc.
CFG
# Windows PE's registry holds the controller's device key and its driver's service (Windows PE
# runs with it), which the injection copies into the restored system.
mkdir -p "$blank/registry"
python3 -c '
import sys
def sz(*texts): return "".join(t + "\0" for t in texts).encode("utf-16-le").hex() + ("0000" if len(texts) > 1 else "")
key = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_1AF4&DEV_1004&SUBSYS_00081AF4&REV_00\\3&13C0B0C5&0&20"
rows = ["ha-registry 1", "K " + key, "V DeviceDesc 1 " + sz("Red Hat VirtIO SCSI controller"),
        "V HardwareID 7 " + sz("PCI\\VEN_1AF4&DEV_1004&SUBSYS_00081AF4&REV_00", "PCI\\VEN_1AF4&DEV_1004"),
        "V ClassGUID 1 " + sz("{4D36E97B-E325-11CE-BFC1-08002BE10318}"), "V Mfg 1 " + sz("Red Hat, Inc."),
        "V Service 1 " + sz("vioscsi"),
        "K HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\vioscsi",
        "V ImagePath 2 " + sz("System32\\drivers\\vioscsi.sys"), "V Group 1 " + sz("SCSI miniport"),
        "V Start 4 00000000", "V Type 4 01000000", "V ErrorControl 4 01000000"]
open(sys.argv[1], "w").write("\n".join(rows) + "\n")' "$blank/registry/registry.dat"
# Windows PE's drive X: (the medium, at the wizard's step) and a USB stick D: with the
# administrator's answers and the controller's driver.
printf 'X: = drives/X\nD: = drives/D\n' >"$blank/volumes.cfg"
printf 'D: type=removable media=yes fs=FAT\n' >"$blank/volume_facts.cfg"
printf 'system_root = X:\\windows\nmemory_mib = 4096\nversion = 6.2.9200\nwinpe_version = 4.0\nfirmware = bios\n' >"$blank/host_facts.cfg"
mkdir -p "$blank/drives/D/Drivers/vioscsi" "$blank/drives/D/logs"
cat >"$blank/drives/D/Unattended.BMR" <<'BMR'
[Log]
LogLevel=3
LogOutputDir=D:\logs
[LanguageSettings]
AutoLanguageSel=1
Language=en-US
KeyboardLayout=0409:00000409
[NetworkConnectionSettings]
DHCP=1
BMR
cat >"$blank/drives/D/Drivers/vioscsi/vioscsi.inf" <<'INF'
[Version]
Signature="$Windows NT$"
ClassGuid={4D36E97B-E325-11CE-BFC1-08002BE10318}
DriverVer=08/01/2026,100.95.104.26200
[Manufacturer]
%RH%=Models,NTamd64.6.3
[Models.NTamd64.6.3]
%Controller%=Inst,PCI\VEN_1AF4&DEV_1004
[Inst]
CopyFiles=Files
[Inst.Services]
AddService=vioscsi,0x2,Svc_Inst
[Svc_Inst]
ServiceBinary=%12%\vioscsi.sys
[Files]
vioscsi.sys
[DestinationDirs]
DefaultDestDir=12
[Strings]
RH="Red Hat, Inc."
Controller="Red Hat VirtIO SCSI controller"
INF
# The driver file's headers as the device library checks them: a 64-bit image (PE32+, x64)
# for Windows 6.3, the restored system's.
python3 -c '
import struct, sys
b = bytearray(0x80 + 264)
b[0:2] = b"MZ"; struct.pack_into("<I", b, 60, 0x80); b[0x80:0x84] = b"PE\0\0"
struct.pack_into("<H", b, 0x80 + 4, 0x8664); struct.pack_into("<H", b, 0x80 + 20, 240)
struct.pack_into("<HHHH", b, 0x80 + 24, 0x20B, 0, 0, 0); struct.pack_into("<HH", b, 0x80 + 72, 6, 3)
open(sys.argv[1], "wb").write(bytes(b) + b"the VirtIO SCSI driver\n")' "$blank/drives/D/Drivers/vioscsi/vioscsi.sys"
{
  ls -l "$blank/storage"
  echo "devices: the adapter \"Red Hat VirtIO Ethernet Adapter\", the controller \"Red Hat VirtIO SCSI controller\" (PCI\\VEN_1AF4&DEV_1004)"
  echo "a USB stick D: with the answers (D:\\Unattended.BMR) and the controller's driver (D:\\Drivers\\vioscsi\\vioscsi.inf)"
} | shown

# --- the recovery medium ---------------------------------------------------------------
step "The boot-media builder makes the recovery ISO (line mode)"
build_medium() {
  mkdir -p "$builder/drives/C/mb" "$builder/drives/C/out" "$builder/drives/C/tmp" "$builder/log"
  seed_host "$builder"
  local f
  for f in mediabuilder mediabuilderRes.ENU.res mediabuilderRes.ENU.TXT.2004 mediabuilderRes.ENU.BootF.2002 \
    mediabuilderRes.ENU.BootF.2003 mediabuilderRes.ENU.BootF.2011; do
    cp "$bin/$f" "$builder/drives/C/mb/" || return 1
  done
  # The recovery programs the medium carries into Windows PE's DR folder: the launcher,
  # the wizard with its catalogues, and Windows PE's Wpeutil, wpeinit and net (the kit tools'
  # program, which answers to their names).
  mkdir -p "$builder/drives/C/mb/bmr" "$builder/drives/C/mb/pe"
  local p items=
  for p in pelauncher recoverywizard recoverywizardRes.ENU.res recoverywizardRes.GRM.res; do
    cp "$bin/$p" "$builder/drives/C/mb/bmr/" || return 1
    items+="$p=$p;1;0;1;1"$'\n'
  done
  # The device library the restore page loads from its own folder.
  cp "$bin/libdevinject.so" "$builder/drives/C/mb/bmr/" || return 1
  items+="devinject=libdevinject.so;1;0;1;1"$'\n'
  for p in Wpeutil.exe wpeinit.exe net.exe; do
    cp "$bin/winpe_tool" "$builder/drives/C/mb/pe/$p" || return 1
    items+="pe_$p=$p;1;0;2;2"$'\n'
  done
  # The recovery connector's folder: the connector, its companions and the engine it starts.
  mkdir -p "$builder/drives/C/mb/tdx"
  local lib=$bin/../lib
  # The two largest (hundreds of MB in a sanitizer build) linked where they can be, not copied:
  # the builder only reads them.
  local big
  for big in "$bin/haengine=haengine.exe" "$lib/librecoverylink.so=librecoverylink.so"; do
    ln -f "${big%=*}" "$builder/drives/C/mb/tdx/${big#*=}" 2>/dev/null || cp "${big%=*}" "$builder/drives/C/mb/tdx/${big#*=}" ||
      return 1
  done
  cp /usr/lib/x86_64-linux-gnu/libcrypto.so.3 /usr/lib/x86_64-linux-gnu/libssl.so.3 "$builder/drives/C/mb/tdx/" || return 1
  # The support libraries, shared in every tree (where the programs link them in, made
  # shared for the medium: recovery_medium_libs).
  for p in libmtk.so libtlog.so libtxnshim.so; do
    cp "$lib/$p" "$builder/drives/C/mb/tdx/" || return 1
  done
  # The engine loads the device library from its own folder for the restored system's drivers.
  cp "$bin/libdevinject.so" "$builder/drives/C/mb/tdx/" || return 1
  for p in "$builder/drives/C/mb/tdx/"*; do
    items+="tdx_${p##*/}=${p##*/};1;0;3;3"$'\n'
  done
  printf '[ProductInfo]\nFamily=QV Keldrane\nName=TDX\nVersion=16.5\nBuild=1234\nCDLabel=TDX_BMR_CD\n[SourceFolder]\n1=C:\\mb\\bmr\n2=C:\\mb\\pe\n3=C:\\mb\\tdx\n[DstFolder]\n1=%%PEMount%%\\Windows\\System32\\DR\n2=%%PEMount%%\\Windows\\System32\n3=%%PEMount%%\\Windows\\System32\\DR\\TDX\n[BMRAPP.X64]\n%s' \
    "$items" >"$builder/drives/C/mb/MBLDFileList.ini"
  in_root "$builder" "$bin/winpe_tool" --install-kit || return 1
  # The wizard's pages by commands, each sent once the one before has been answered; the
  # building page's worker is waited for in the builder's log.
  local fifo=$builder/commands log=$builder/drives/C/mb/mediabuilder.log out=$builder/line-mode.txt
  rm -f "$fifo" && mkfifo -m 600 "$fifo"
  (cd "$builder/drives/C/mb" && HA_HOST_ROOT=$builder Temp='C:\tmp' Path='C:\Windows\System32' PROCESSOR_ARCHITECTURE=AMD64 \
    LC_ALL=C.UTF-8 exec "$builder/drives/C/mb/mediabuilder" --plain <"$fifo" >"$out" 2>&1 8>&-) &
  local pid=$!
  mark "$pid"
  exec 7>"$fifo"
  logged() { [ -f "$log" ] && iconv -f UTF-16LE -t UTF-8 "$log" 2>/dev/null | grep -qF -- "$1"; }
  until_said() { # <text in the output or the log>
    # A page answers within a look or two; the building page works for many seconds, looked
    # at twice a second (each look decodes the whole log).
    local looks=0 end=$((SECONDS + wait_s))
    while [ "$SECONDS" -lt "$end" ]; do
      grep -qF -- "$1" "$out" 2>/dev/null && return 0
      logged "$1" && return 0
      ! gone "$pid" || break
      looks=$((looks + 1))
      if [ "$looks" -lt 20 ]; then sleep 0.1; else sleep 0.5; fi
    done
    grep -qF -- "$1" "$out" 2>/dev/null || logged "$1"
  }
  local ok=1 cmd
  until_said "== Boot Media Builder - Deployment kit ==" || ok=0
  for cmd in "press 12324|== Boot Media Builder - ISO file or USB stick ==" \
    "press 12324|== Boot Media Builder - Platform ==" "set 2007 C:\\out|ok" \
    "press 12324|== Boot Media Builder - Languages ==" "press 12324|== Boot Media Builder - Drivers ==" \
    "press 12324|== Boot Media Builder - Building the medium ==" \
    "|CPageWorking::ThreadWorking -- Show final result information..." \
    "press 12325|-----------End working-----------"; do
    # Line mode lists the controls after a command: the result view once the window has shown it.
    if [ "${cmd%%|*}" = "press 12325" ]; then
      local tick
      for tick in $(seq $((wait_s * 10))); do
        # A listing a second, read as soon as it is there.
        [ $((tick % 10)) = 1 ] && echo show >&7
        sleep 0.1
        grep -qF "The ISO file is ready." "$out" && break
      done
    fi
    [ "$ok" = 1 ] || break
    [ -z "${cmd%%|*}" ] || echo "${cmd%%|*}" >&7
    until_said "${cmd#*|}" || { ok=0; echo "the builder did not say \"${cmd#*|}\"" >&2; }
  done
  exec 7>&-
  rm -f "$fifo"
  local _
  ended_within 10 "$pid"
  wait "$pid" 2>/dev/null || true
  # The pages as the user read them.
  grep -E '^== |ISO file is ready|\(\*\)' "$out" | uniq | shown
  [ "$ok" = 1 ]
}
iso=
if build_medium; then
  iso=$(ls "$builder"/drives/C/out/*.[iI][sS][oO] 2>/dev/null | head -1)
fi
if [ -n "$iso" ]; then
  echo "  The recovery ISO: $iso"
  echo "  xorriso -indev $iso -find / -type f:"
  xorriso -indev "$iso" -find / -type f 2>/dev/null | grep -v oscdimg.boot | shown
  xorriso -indev "$iso" -osirrox on -extract /AMD64/Sources/boot.wim "$builder/boot.wim" >/dev/null 2>&1
  echo "  wiminfo (its AMD64 boot.wim):"
  if wiminfo "$builder/boot.wim" | shown && wiminfo "$builder/boot.wim" | grep -q '^Index'; then :; else
    failed "the ISO's boot.wim is no WIM wiminfo reads"
  fi
  echo "  its files (wimlib-imagex dir):"
  wimlib-imagex dir "$builder/boot.wim" 1 2>&1 | shown
else
  failed "no recovery ISO (the builder's answers: $builder/line-mode.txt)"
fi

# The replica host's restore to the blank machine's engine: the replica machine's layout
# (GetHostInformation) mapped onto the blank disks and laid out there (GetDiskLayoutMapping,
# SetDiskLayout), then the recovery scenario from the replica host (OriginalID 12, a bare-metal
# restore to host 2) run with its synchronisation out of band, and synchronised.
blank_log() { cat "$blank/log/"haengine*.log 2>/dev/null; }
# The whole tree has finished the restore: the replica host said so (SR00193 of scenario 13),
# or answered the blank machine's end of it.
tree_finished() {
  grep -q 'scenario 13, host [0-9]*; message id: SR00193' "$replica/log/haengine_doubles.log" ||
    blank_log | grep -q 'Received answer for command WholeHostsSyncFinish from 1, result: ok' ||
    # or stopped the recovery by itself, which it does only then.
    grep -q 'ScenarioID="13" HostIndex="1"[^>]* State="Stop"[^>]* StopReason="AutoStop"' "$replica/config_$rport/cfg_list.xml" 2>/dev/null
}
restore_ended() {
  tree_finished && return 0
  # The last bookmark received while the out-of-band mode is still on.
  local log
  log=$(blank_log)
  [ "$(grep -c 'Got jourBookmark file' <<<"$log")" -ge 2 ] && grep -q 'Replica switch out-of-band mode to true' <<<"$log" &&
    ! grep -q 'Replica switch to out-of-band mode to false' <<<"$log"
}
# The wizard's restore page as its status timer (every 5 s) last left it, listed in its line
# mode: the scenario and its master, the data stage's figures while they change, then its end.
progress_shown= progress_last=
wizard_progress() {
  [ -n "${screen:-}" ] && [ -n "${wpid:-}" ] && ! gone "$wpid" || return 0
  local seen shown _
  seen=$(wc -c <"$screen")
  echo show >&7
  for _ in $(seq 20); do [ "$(wc -c <"$screen")" -gt "$seen" ] && break; sleep 0.05; done
  shown=$(tail -c +$((seen + 1)) "$screen" | awk -F'"' '$1 == "30102 static " {s = $2} $1 == "30104 static " {m = $2}
    $1 == "30107 static " {p = $2} $1 == "30108 static " {b = $2} $1 == "30105 static " {d = $2}
    END {if (s != "") printf "%s from %s: %s%s", s, m, d, (p == "" ? "" : ", " p " " b)}')
  [ -n "$shown" ] && [ "$shown" != "$progress_last" ] || return 0
  progress_last=$shown
  echo "  the wizard's restore page: $shown"
  [[ $shown == *'%]'* ]] && progress_shown=1
  return 0
}
# Each poll of a wait also reads the wizard's page, every half second.
watched() { # <command...>
  polls=$((${polls:-0} + 1))
  [ $((polls % 3)) = 0 ] && wizard_progress
  "$@"
}
# The restore's figures the blank machine's engine has from the replica host (BmrGetStatus, as
# the wizard's connector reads them): "<bytes sent> <bytes in all>".
restore_figures() {
  send "$bport" 0 BmrGetStatus ScenarioID=0 |
    awk -F'"' '/<RootDir / {for (i = 1; i < NF; i += 2) {k = $i; gsub(/[ \t]/, "", k); v[k] = $(i + 1)}
        t = v["ToSebdByte="] > 0 ? v["ToSebdByte="] : v["TotalByte="]; total += t; done += v["synch_byte="]}
      END {printf "%d %d\n", done, total}'
}
some_received() { local done _; read -r done _ < <(restore_figures); [ "${done:-0}" -gt 0 ]; }
# The wizard's page shows a figure of a restore under way: above 0, below 100 percent.
page_shows_part() {
  wizard_progress
  [[ $progress_last =~ \[([0-9]+)\.([0-9])%\] ]] && [ "${BASH_REMATCH[1]}${BASH_REMATCH[2]}" -gt 0 ] && [ "${BASH_REMATCH[1]}" -lt 100 ]
}
# A request waits unread at the replica host's engine (its port's queue holds bytes).
request_waits() { ss -tnH state established "( sport = :$rport )" | awk '$1 > 0 {f = 1} END {exit !f}'; }
# The wizard asks for the progress every 5 s, which a paced restore on a loaded machine can fall
# between. The replica host's engine answers the figures and sends the data: once part of the
# data has reached the blank machine, it is stopped until the wizard's next request for the
# figures waits at it, which it then answers with that part; again until the page shows one.
hold_until_page_shows_part() {
  [ -n "${screen:-}" ] && [ -n "${wpid:-}" ] && ! gone "$wpid" || return 0
  until_true "part of the restore's data reaches the blank machine" watched some_received || return 1
  local done total _
  for _ in $(seq $((wait_s * 5))); do
    page_shows_part && return 0
    read -r done total < <(restore_figures)
    if [ "${done:-0}" -ge "${total:-0}" ]; then
      echo "  the restore's data all reached the blank machine before the wizard's page showed a part of it" >&2
      return 0
    fi
    signal STOP "$replica_engine"
    echo "  the replica host's engine held at $done of $total bytes until the wizard asks for the figures"
    for _ in $(seq $((wait_s * 10))); do request_waits || gone "$wpid" && break; sleep 0.1; done
    signal CONT "$replica_engine"
    for _ in $(seq 10); do page_shows_part && return 0; sleep 0.2; done
  done
  echo "not within $wait_s s: the wizard's restore page shows the restore under way" >&2
  return 1
}
restore_from_replica() {
  local said layout mapping
  said=$(send "$rport" 12 GetHostInformation ScenarioID=12 HostIndex=2 is_appliance_machine=True p2v_snapshot_guid=)
  layout=$(answer_value "$said" Disk_layout_data)
  [ -n "$layout" ] || { echo "  the replica host gave no layout of srv1's disks: $said" | head -c 600 >&2; return 1; }
  said=$(send "$bport" 12 GetDiskLayoutMapping ScenarioID=12 HostIndex=2 "Disk_layout_data=$layout")
  mapping=$(answer_value "$said" Disk_layout_data)
  [ -n "$mapping" ] || { echo "  the blank machine mapped no disks: $said" | head -c 600 >&2; return 1; }
  said=$(send "$bport" 12 SetDiskLayout ScenarioID=12 HostIndex=2 "disk_layout_mapping=$mapping")
  [[ $said == *'Result="True"'* ]] || { echo "  the blank machine's disks were not laid out: $said" | head -c 600 >&2; return 1; }
  echo "  the blank machine's disks laid out after srv1's (GetHostInformation, GetDiskLayoutMapping, SetDiskLayout)"
  local body
  body="$(data OriginalID 12 Number)$(data RecoveryNodeID 1 Number)$(data IsBMRRestore True Bool)"
  scenario 13 Recovery "$body" "$(node 1 "$rport" "$(rootdir E:/ 7)$(rootdir F:/ 8)$(vm_props)" "$(node 2 "$bport" "$(rootdir E:/ 7)$(rootdir F:/ 8)")")" \
    >"$replica/config_$rport/13_1.vkf"
  # The replica host's engine reads its new scenario at its start. It sends the restore's data
  # (about 3.5 MB) at about 4.6 Mbit/s, in some 6 s: a part of it is there to be held until
  # the wizard's page shows it (hold_until_page_shows_part).
  printf 'BandwidthLimit = 4600:%s:2\n' "$(date +%-H)" >>"$replica/haengine_doubles.cfg"
  stop_engine "$replica_engine"
  start_engine "$replica" "$rport" || return 1
  replica_engine=$started
  said=$(send "$rport" 13 Run out_of_band_sync=True)
  [[ $said == *'Result="True"'* ]] || { echo "  the recovery scenario did not run: $said" | head -c 600 >&2; return 1; }
  until_true "the blank machine runs the recovery" is_running "$blank/config_$bport" 13 || return 1
  said=$(send "$rport" 13 Synchronize Type=0 IsSync=True MD5=False)
  [[ $said == *'Result="True"'* ]] || { echo "  the restore's synchronisation did not start: $said" | head -c 600 >&2; return 1; }
  hold_until_page_shows_part || return 1
  until_true "the restore's synchronisation is complete (SR00120)" watched eval 'blank_log | grep -q "scenario 13, host 2; message id: SR00120"' || return 1
  echo "  every file of srv1's volumes sent to the blank machine (SR00120: the synchronisation is complete)"
  # The figures the wizard's connector reads now (BmrGetStatus, as the blank machine's engine
  # has them from the replica host): the restore's whole size.
  said=$(send "$bport" 0 BmrGetStatus ScenarioID=0)
  awk -F'"' '/<RootDir / {for (i = 1; i < NF; i += 2) {k = $i; gsub(/[ \t]/, "", k); v[k] = $(i + 1)}
      t = v["ToSebdByte="] > 0 ? v["ToSebdByte="] : v["TotalByte="]; total += t; done += v["synch_byte="]}
    END {if (total > 0) printf "  the restore'"'"'s figures the wizard reads (BmrGetStatus): %d of %d bytes, %d(MB)/%d(MB)\n", done, total, done / 1048576, total / 1048576}' <<<"$said"
  # The blank machine runs the recovery in its out-of-band mode and holds the bookmark that
  # ends the synchronisation until the master ends that mode on every host (its out-of-band
  # procedure does once a verification found the restored volumes identical). The replica
  # host's engine (the test build) has a stand-in for that procedure, which never does: the
  # management client asks it to pass that end to the blank machine.
  said=$(send "$rport" 13 OOBSyncFinished to=2 Type=261 out_of_band_sync=True)
  [[ $said == *'Result="True"'* ]] || { echo "  the blank machine's out-of-band mode was not ended: $said" | head -c 600 >&2; return 1; }
  echo "  the out-of-band synchronisation ended on the blank machine (OOBSyncFinished through the replica host)"
  # The blank machine applies the bookmark that ends the synchronisation, then makes the
  # restored system bootable; the replica host says the whole tree has finished (SR00193).
  # A restored host still in its out-of-band mode holds that bookmark: said at once, not
  # waited out.
  until_true "the restore's synchronisation ends (SR00193)" watched restore_ended || return 1
  if ! tree_finished; then
    echo "  the blank machine holds the bookmark ending the synchronisation: its engine is still in its out-of-band mode" >&2
    return 1
  fi
  echo "  the replica host restored srv1's volumes to the blank machine (scenario 13: the whole tree finished)"
  # Then the blank machine's engine made the restored system bootable: srv1's engine's
  # configuration folder removed from it, its services and boot store set for this machine.
  local made
  made=$(blank_log | grep -E 'Remove all the contents under folder|Successfully make the destination machine to be bootable' |
    sed 's/^([^)]*) *//' | sort -u)
  [ -n "$made" ] && echo "$made" | sed 's/^/the blank machine'"'"'s engine: /' | shown
  grep -q 'Successfully make the destination machine to be bootable' <<<"$(blank_log)" ||
    { echo "  the blank machine's engine did not make the restored system bootable" >&2; return 1; }
}

# --- the recovery wizard ---------------------------------------------------------------
protected "The replica host holds the protected machine's disks"

step "The recovery wizard restores the blank machine from the replica host"
# The blank machine starts from the medium: Windows PE's drive X: is the ISO's boot.wim applied.
mkdir -p "$blank/drives/X"
if [ -s "$builder/boot.wim" ] && wimlib-imagex apply "$builder/boot.wim" 1 "$blank/drives/X" >/dev/null 2>&1; then
  # Windows runs any .exe; here the programs the medium carries are made executable.
  chmod +x "$blank/drives/X/Windows/System32/"{Wpeutil.exe,wpeinit.exe,net.exe} "$blank/drives/X/Windows/System32/DR/pelauncher" \
    "$blank/drives/X/Windows/System32/DR/recoverywizard" "$blank/drives/X/Windows/System32/DR/TDX/haengine.exe" 2>/dev/null
  # Windows names its files in any case; the wizard and the connector use the lower-case
  # forms of the medium's folders and of Wpeutil.
  ln -s Windows "$blank/drives/X/windows"
  ln -s System32 "$blank/drives/X/Windows/system32"
  ln -s DR "$blank/drives/X/Windows/System32/dr"
  ln -s Wpeutil.exe "$blank/drives/X/Windows/System32/wpeutil.exe"
  # The engine the wizard starts serves the blank machine's port; the connector reads it from
  # the folder it runs in.
  printf 'Port = %s\nEnableMasterAuth = False\nEnableAuth = False\n' "$bport" >"$blank/haengine.cfg"
  printf 'LogDirectoryName %s/log\nDefaultLoggingRank all\nLogFileSize 1000000000\n' "$blank" >"$blank/haengine.tlog"
  mkdir -p -m 700 "$blank/secrets"
  [ -f "$srv/secrets/deployment.key" ] && install -m 600 "$srv/secrets/deployment.key" "$blank/secrets/deployment.key"
  mkdir -p "$blank/drives/X/Windows/System32/DR/tdx"
  printf 'Port = %s\n' "$bport" >"$blank/drives/X/Windows/System32/DR/tdx/haengine.cfg"
  echo "  the blank machine started from the recovery medium: X: holds its Windows PE, X:\Windows\System32\DR:"
  ls "$blank/drives/X/Windows/System32/DR" | shown
else
  failed "the blank machine has no recovery medium to start from"
fi
# A line-mode command once the wizard's listing since the last one shows what is waited for.
wizard_says() { # <command or empty> <extended regex>
  local seen _
  seen=$(wc -c <"$screen")
  [ -z "$1" ] || echo "$1" >&7
  for _ in $(seq $((wait_s * 10))); do
    tail -c +$((seen + 1)) "$screen" | grep -Eq -- "$2" && return 0
    ! gone "$wpid" || return 1
    sleep 0.1
  done
  echo "  the wizard did not show /$2/ after \"$1\"" >&2
  return 1
}
# The index of an item of a list or tree in the wizard's last listing of that control.
item_of() { # <control id> <item text>
  awk -v id="$1" -v item="$2" '$1 == id {on = 1; next}
    on && /^ +(> )?[0-9]+ / {t = $0; sub(/^ +(> )?/, "", t); n = t; sub(/ .*/, "", n); sub(/^[0-9]+ /, "", t)
      if (t == item) found = n; next}
    {on = 0} END {print found}' "$screen"
}
# The driver dialog as a user answers it: a folder added (the path dialog), the driver found
# there ticked, OK; the page injects it into the restored system.
give_driver() {
  grep -q '^20089 button' "$screen" || wizard_says show '^20089 button' || return 1
  wizard_says "press 20089" '^20140 ' || return 1
  # The folder is chosen as a user does: D:\ in the places, Drivers there, then vioscsi in it.
  wizard_says 'set 20142 D:\' '^    [0-9]+ Drivers$' || return 1
  wizard_says "select 20143 $(item_of 20143 Drivers)" '^20140 .*"D:\\Drivers' || return 1
  wizard_says 'set 20142 D:\Drivers' '^    [0-9]+ vioscsi$' || return 1
  wizard_says "select 20143 $(item_of 20143 vioscsi)" '^20140 .*"D:\\Drivers\\vioscsi' || return 1
  wizard_says "press 20132" '^ok' || return 1
  wizard_says show 'vioscsi\.inf' || return 1
  wizard_says "press 1" '^ok' || return 1
  # The device library's account of the injection.
  local said _ dlog=$wizard_dir/Log/devinject.Log
  for _ in $(seq $((wait_s * 10))); do
    said=$(iconv -f UTF-16LE -t UTF-8 "$dlog" 2>/dev/null | tr -d '\r' | grep -E 'Succeed to inject drivers|Fail to inject drivers|There is no driver for' | tail -1)
    [ -n "$said" ] && break
    sleep 0.1
  done
  echo "$said" | sed 's/^\[[^]]*\] */device library log: /' | shown
  [[ $said == *'Succeed to inject drivers'* ]]
}
# This Windows PE stand-in has no MiniNT key: the answers let the wizard run all the same.
printf '[RestoreSettings]\nAllowRunInNormalEnv=1\n' >>"$blank/drives/D/Unattended.BMR"
wizard_dir=$blank/drives/X/Windows/System32/DR
restored=0
if [ ! -x "$wizard_dir/recoverywizard" ]; then
  # Without a medium the step has failed already, and says so once.
  [ "${results[${#results[@]} - 1]}" = failed ] || failed "the recovery wizard program (recoverywizard) is not on the medium"
elif [ "$tui" = 1 ]; then
  echo "  The wizard runs full screen: Tab moves between its controls, Enter presses one, Up and Down"
  echo "  choose in a list, Ctrl+L paints the screen again; Ctrl+C stops the demonstration. Enter starts it."
  read -r _ || true
  # The replica host's side runs beside the wizard, its account kept for after it: the restore
  # once the restore page has started the blank machine's engine, the injection the user
  # answers in the driver dialog, then Windows PE's restart when the reboot page asks for it
  # (Wpeutil reboot), which ends the wizard.
  console=$blank/console.out
  restore_by_console() {
    local wizard _ said
    for _ in $(seq $((wait_s * 10))); do [ -s "$blank/wizard.pid" ] && break; sleep 0.1; done
    wizard=$(cat "$blank/wizard.pid" 2>/dev/null)
    [ -n "$wizard" ] || { echo "  the wizard did not start" >&2; return 1; }
    mark "$wizard"
    until listening_by "$bport" '"haengine.exe"'; do
      ! gone "$wizard" || { echo "  the wizard ended before its restore page started the blank machine's engine" >&2; return 1; }
      sleep 0.2
    done
    echo "  the restore page started the blank machine's engine (X:\Windows\System32\DR\TDX\haengine.exe), listening on $bport"
    restore_from_replica || { echo "  FAILED: the replica host's restore did not end" >&2; return 1; }
    echo "  the wizard's driver dialog waits for the user: the controller's driver is missing in the restored system"
    local dlog=$wizard_dir/Log/devinject.Log
    until said=$(iconv -f UTF-16LE -t UTF-8 "$dlog" 2>/dev/null | tr -d '\r' | grep -E 'Succeed to inject drivers|Fail to inject drivers' | tail -1) && [ -n "$said" ]; do
      ! gone "$wizard" || { echo "  the wizard ended before the driver was injected" >&2; return 2; }
      sleep 0.2
    done
    echo "$said" | sed 's/^\[[^]]*\] */device library log: /' | shown
    [[ $said == *'Succeed to inject drivers'* ]] || return 2
    echo "  the wizard's driver dialog: D:\Drivers\vioscsi given for the Red Hat VirtIO SCSI controller, the driver injected"
    until grep -qi 'wpeutil.exe.*reboot' "$blank/winpe/argv.log" 2>/dev/null; do
      ! gone "$wizard" || return 0
      sleep 0.2
    done
    echo "  the reboot page ran Wpeutil reboot: Windows PE restarts, the wizard ends"
    signal TERM "$wizard"
  }
  restore_by_console >"$console" 2>&1 8>&- 7>&- &
  console_pid=$!
  mark "$console_pid"
  (cd "$wizard_dir" && echo "$BASHPID" >"$blank/wizard.pid" && HA_HOST_ROOT=$blank exec ./recoverywizard 8>&-)
  echo "  the wizard ended (exit $?)"
  # The replica host's side ends too: each of its waits ends with the wizard or its bound.
  rc=0
  wait "$console_pid" || rc=$?
  console_pid=
  cat "$console"
  log=$wizard_dir/Log/recoverywizard.Log
  [ -f "$log" ] && iconv -f UTF-16LE -t UTF-8 "$log" 2>/dev/null | tr -d '\r' |
    grep -E 'Found total|StartInjectDriverProc|TDXHandler' | sed 's/^\[[^]]*\] */wizard log: /' | shown
  case "$rc" in
    0) restored=1 ;;
    2) restored=1; failed "the wizard did not inject the controller's driver from D:\Drivers\vioscsi" ;;
    *) failed "the wizard ended without a restore" ;;
  esac
else
  # Line mode: each page's controls as the wizard lists them, one command a line.
  fifo=$blank/wizard-commands screen=$blank/wizard-screen.txt
  rm -f "$fifo" && mkfifo -m 600 "$fifo"
  (cd "$wizard_dir" && HA_HOST_ROOT=$blank exec ./recoverywizard --plain <"$fifo" >"$screen" 2>&1 8>&-) &
  wpid=$!
  mark "$wpid"
  exec 7>"$fifo"
  for _ in $(seq $((wait_s * 10))); do
    grep -q '^== Recovery Wizard ==' "$screen" 2>/dev/null && break
    ! gone "$wpid" || break
    sleep 0.1
  done
  # The restore page starts the injection server and, from X:\Windows\System32\DR\TDX, the
  # blank machine's engine, which waits for the replica host's restore.
  for _ in $(seq $((wait_s * 10))); do
    listening_by "$bport" '"haengine.exe"' && break
    ! gone "$wpid" || break
    sleep 0.1
  done
  # The listing ends with the status line.
  seen=$(wc -c <"$screen")
  echo show >&7
  for _ in $(seq 50); do tail -c +$((seen + 1)) "$screen" | grep -q '^status: ' && break; sleep 0.05; done
  # The pages as the user read them: the preparation, then the wizard's last page.
  awk '/^== /{n++} {page[n] = page[n] $0 "\n"} END {for (i = 1; i < n; i++) if (page[i] ~ /^== Preparing/) printf "%s", page[i]; printf "%s", page[n]}' \
    "$screen" | shown
  log=$wizard_dir/Log/recoverywizard.Log
  [ -f "$log" ] && iconv -f UTF-16LE -t UTF-8 "$log" 2>/dev/null | tr -d '\r' |
    grep -E 'Found total|StartInjectDriverProc|TDXHandler' | sed 's/^\[[^]]*\] */wizard log: /' | shown
  if grep -q '^== Recovery Wizard ==' "$screen"; then
    if ss -ltnpH "sport = :$bport" | grep -q '"haengine.exe"'; then
      echo "  the restore page started the blank machine's engine (X:\Windows\System32\DR\TDX\haengine.exe), listening on $bport"
      if restore_from_replica; then restored=1; else failed "the replica host's restore did not end"; fi
      # The engine found no driver for the blank machine's controller in the restored system:
      # the page asks for one (its driver dialog), and the user gives the stick's folder.
      if [ "$restored" = 1 ]; then
        if give_driver; then
          echo "  the wizard's driver dialog: D:\Drivers\vioscsi given for the Red Hat VirtIO SCSI controller, the driver injected"
        else
          failed "the wizard did not inject the controller's driver from D:\Drivers\vioscsi"
        fi
      fi
      # The restore page as the user reads it now: the restore's stages.
      before=$(grep -c '^== ' "$screen")
      echo show >&7
      for _ in $(seq 50); do [ "$(grep -c '^== ' "$screen")" -gt "$before" ] && break; sleep 0.1; done
      echo "  the wizard's page after the restore:"
      awk '/^== /{n++} {page[n] = page[n] $0 "\n"} END {printf "%s", page[n]}' "$screen" | grep -E '^== |static "[^"]+"|button' | shown
      [ -f "$log" ] && iconv -f UTF-16LE -t UTF-8 "$log" 2>/dev/null | tr -d '\r' |
        grep -E 'inject|Inject|restore|Restore|reboot|Reboot' | grep -v StartInjectDriverProc | sed 's/^\[[^]]*\] */wizard log: /' | tail -n 8 | shown
    else
      failed "the wizard's restore page did not start the blank machine's engine on port $bport (its log: $log)"
    fi
  else
    failed "the wizard did not come to its pages (its screen: $screen)"
  fi
  # The wizard keeps its page while its engine runs: it is ended with its input.
  exec 7>&-
  signal TERM "$wpid"
  ended_within 10 "$wpid" || signal KILL "$wpid"
  wait "$wpid" 2>/dev/null
  rm -f "$fifo"
fi
# Windows PE's restart ends the blank machine's engine in order: its stop leaves each restored
# volume's file system in its disk (the FAT volume's files written into its partition).
blank_engine=$(ss -ltnpH "sport = :$bport" 2>/dev/null | sed -n 's/.*"haengine.exe",pid=\([0-9]*\),.*/\1/p' | head -1)
if [ -n "$blank_engine" ]; then
  mark "$blank_engine"
  stop_engine "$blank_engine"
  gone "$blank_engine" && echo "  the blank machine's engine stopped, as Windows PE's restart stops it"
fi
[ "$restored" = 1 ] || [ "${results[${#results[@]} - 1]}" = failed ] ||
  failed "the wizard ended without a restore"

step "The drivers for the blank machine's devices are injected"
# The restored system's SYSTEM hive, read back offline: the controller's service key the
# injection wrote.
injected() {
  local at=$work/mnt/injected hive svc='\ControlSet001\Services\vioscsi'
  mkdir -p "$work"
  mount_part "$blank/storage/disk0.img" 1 "$at" 2>/dev/null || { echo "  the restored system volume does not mount (no file system in the image)" >&2; return 1; }
  hive=$at/Windows/system32/config/system
  if [ ! -f "$hive" ]; then
    unmount_part "$at"
    echo "  the restored system volume holds no SYSTEM hive" >&2
    return 1
  fi
  local image start
  image=$(hivexget "$hive" "$svc" ImagePath 2>/dev/null) start=$(hivexget "$hive" "$svc" Start 2>/dev/null)
  unmount_part "$at"
  [ -n "$image" ] || { echo "  the restored SYSTEM hive has no $svc key (hivexget)" >&2; return 1; }
  echo "  hivexget SYSTEM $svc: ImagePath=$image Start=$start"
}
if [ "$restored" = 1 ]; then
  injected || failed "the blank machine's controller driver (vioscsi) is not in the restored system"
else
  failed "no restored system to inject into: the restore did not end"
fi

# --- the comparison --------------------------------------------------------------------
step "The restored machine against the protected one"
mkdir -p "$work"
same=1
for n in 0 1; do
  a=$src_disks/disk$n.img b=$blank/storage/disk$n.img
  # The device names are the images'.
  sfdisk --dump "$a" 2>/dev/null | sed -e "s|^$a\([0-9]*\) :|partition \1:|" -e '/^last-lba:/d' -e '/^device:/d' -e '/^$/d' >"$work/source$n.layout"
  sfdisk --dump "$b" 2>/dev/null | sed -e "s|^$b\([0-9]*\) :|partition \1:|" -e '/^last-lba:/d' -e '/^device:/d' -e '/^$/d' >"$work/restored$n.layout"
  # Each restored disk has an identifier of its own: the layout initialises the disks.
  ids=$(sed -n 's/^label-id: //p' "$work/source$n.layout")" "$(sed -n 's/^label-id: //p' "$work/restored$n.layout")
  [ "$n" = 0 ] && system_disk_ids=$ids
  sed -i '/^label-id:/d' "$work/source$n.layout" "$work/restored$n.layout"
  [ "${ids% *}" = "${ids#* }" ] || echo "  disk $n: its own disk identifier ${ids#* } (srv1's ${ids% *}), as the layout initialises it"
  # A FAT volume comes back the size its file system reports (its data area) and 8 sectors.
  fat=$(sed -n 's/^F: .*fs=FAT.* size=\([0-9]*\).*/\1/p' "$srv/volume_facts.cfg" 2>/dev/null)
  if [ "$n" = 1 ] && [ -n "$fat" ]; then
    echo "  disk 1: its FAT partition $((fat / 512 + 8)) sectors long: its data area (srv1's file system's size) and 8 sectors"
    sed -i "s/^\(partition 1: start= *2048, size= *\)[0-9]*/\1$((fat / 512 + 8))/" "$work/source$n.layout"
  fi
  if [ -s "$work/restored$n.layout" ] && cmp -s "$work/source$n.layout" "$work/restored$n.layout"; then
    echo "  disk $n: the partition tables match (sfdisk --dump)"
  else
    echo "  disk $n: the partition tables differ (sfdisk --dump; source < > restored):"
    diff "$work/source$n.layout" "$work/restored$n.layout" | grep '^[<>]' | shown | head -20
    same=0
  fi
done
# Each volume of the source, mounted read-only, against the restored one's files by content.
# The FAT volume is copied out whole by mtools (read only) and compared the same way.
fat_tree() { # <image> <n> <folder>
  local at
  at=$(fat_at "$1" "$2") && [ "$(blkid -p -O "$(( ${at##*@@} ))" -o value -s TYPE "$1" 2>/dev/null)" = vfat ] || return 1
  mkdir -p "$3" && mcopy -s -n -m -i "$at" '::/*' "$3/" 2>/dev/null
}
compare_fat() { # <name> <disk> <partition>
  local a=$work/tree/source-fat b=$work/tree/restored-fat differ
  fat_tree "$src_disks/disk$2.img" "$3" "$a" || { echo "  $1: the source volume cannot be read"; return 1; }
  fat_tree "$blank/storage/disk$2.img" "$3" "$b" || { echo "  $1: the restored volume cannot be read (no FAT there)"; return 1; }
  differ=$(diff -rq "$a" "$b" 2>&1 | head -10)
  [ -z "$differ" ] || { echo "  $1: the files differ:"; echo "$differ" | shown; return 1; }
  # Names as FAT stores them (their long names, in the case they were written in) and each
  # file's modification time, which FAT keeps to 2 seconds (mcopy -m sets the copies' times).
  local listed
  fat_names() { (cd "$1" && find . -mindepth 1 -printf '%P %y %T@\n' | awk '{t = int($NF); if ($(NF - 1) == "d") t = "-"; else t -= t % 2
    $NF = t; print}' | LC_ALL=C sort); }
  listed=$(diff <(fat_names "$a") <(fat_names "$b") | grep '^[<>]' | head -10)
  [ -z "$listed" ] || { echo "  $1: the names or times differ (source < > restored):"; echo "$listed" | shown; return 1; }
  echo "  $1: every file equal by content, name and time to FAT's 2 seconds (read with mtools)"
}
compare_volume() { # <name> <disk> <partition>
  local a=$work/mnt/source-$2-$3 b=$work/mnt/restored-$2-$3 differ
  mount_part "$src_disks/disk$2.img" "$3" "$a" || { echo "  $1: the source volume does not mount"; return 1; }
  if ! mount_part "$blank/storage/disk$2.img" "$3" "$b" 2>/dev/null; then
    echo "  $1: the restored volume does not mount (no file system)"
    unmount_part "$a"
    return 1
  fi
  differ=$(diff -rq "$a" "$b" 2>&1)
  # What making the restored system bootable writes there, by design: the boot store (compared
  # below) and the SYSTEM hive (the injected service, read in the step before), the injected
  # driver's files and the restore's logs in the temporary folder.
  local made='^Files [^ ]*/(Boot/BCD|Windows/system32/config/system) and |^Only in '"$b"'/Windows(/inf: vioscsi\.inf|/system32/drivers: vioscsi\.sys|: temp)$'
  if [ -n "$differ" ] && grep -Eq "$made" <<<"$differ"; then
    echo "  $1: written by the restore's bootability step, as it does:"
    grep -E "$made" <<<"$differ" | sed -e "s|$a/||g" -e "s|$b/||g" | shown
  fi
  differ=$(grep -Ev "$made" <<<"$differ" | head -10)
  # The boot configuration (a BIOS machine's store on its system volume), read after.
  [ -f "$a/Boot/BCD" ] && cp "$a/Boot/BCD" "$work/source-BCD"
  [ -f "$b/Boot/BCD" ] && cp "$b/Boot/BCD" "$work/restored-BCD"
  unmount_part "$b"
  unmount_part "$a"
  if [ -n "$differ" ]; then
    echo "  $1: the files differ:"
    echo "$differ" | shown
    return 1
  fi
  echo "  $1: every file equal by content (both mounted read-only)"
}
# The volumes are compared wherever the restored disks have partitions.
if grep -q '^partition 1:' "$work/restored0.layout" && grep -q '^partition 1:' "$work/restored1.layout"; then
  compare_volume "the system volume (E:)" 0 1 || same=0
  compare_fat "the data volume (F:)" 1 1 || same=0
else
  echo "  the volumes were not compared: the restored disks have no partitions"
  same=0
fi
# The boot configuration: the boot manager's default entry and its device in both stores.
boot_entry() { hivexget "$1" '\Objects\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\Elements\23000003' Element 2>/dev/null; }
# An object's device (element 11000001) as an MBR partition names it: "<disk signature> at
# <offset>", the signature's 4 bytes at 56 and the offset's 8 at 32, both little-endian.
boot_device() { # <store> <object>
  local b
  read -ra b <<<"$(hivexget "$1" "\\Objects\\$2\\Elements\\11000001" Element 2>/dev/null | od -An -tx1 -v | tr '\n' ' ')"
  [ "${#b[@]}" -ge 60 ] || { echo none; return; }
  printf '0x%s%s%s%s at %d\n' "${b[59]}" "${b[58]}" "${b[57]}" "${b[56]}" \
    "$((16#${b[39]}${b[38]}${b[37]}${b[36]}${b[35]}${b[34]}${b[33]}${b[32]}))"
}
if [ -f "$work/source-BCD" ]; then
  a=$work/source-BCD b=$work/restored-BCD
  if [ -n "$(boot_entry "$a")" ] && [ "$(boot_entry "$a")" = "$(boot_entry "$b")" ]; then
    echo "  the boot configuration: the boot manager's default entry $(boot_entry "$b") in both stores (hivexget)"
    # Its device, as the restore's bootability step rewrote it: the partition at 1 MiB of the
    # restored system disk, by that disk's own identifier.
    loader=$(boot_entry "$b")
    for store in "$a" "$b"; do
      device=$(boot_device "$store" "$loader")
      [ "$store" = "$a" ] && from=$device || to=$device
    done
    if [ "$to" = "${system_disk_ids#* } at 1048576" ] && [ "$from" = "${system_disk_ids% *} at 1048576" ]; then
      echo "  the boot configuration: its Windows loader on the partition at 1048576 of disk ${system_disk_ids#* } (srv1's ${system_disk_ids% *}): the restored system disk's"
    else
      echo "  the boot configuration: its Windows loader's device is $to (srv1's $from), not the restored system disk's partition"
      same=0
    fi
  else
    echo "  the boot configuration differs: the default entry $(boot_entry "$a") against ${b:+$(boot_entry "$b")}"
    same=0
  fi
else
  echo "  the boot configuration was not compared: the system volumes did not both mount"
fi
[ "$same" = 1 ] || failed "the restored machine does not equal the protected one"

# --- the verdict -----------------------------------------------------------------------
echo
echo "== Verdict =="
bad=0
for i in "${!steps[@]}"; do
  printf '  %-7s %s\n' "${results[i]}" "${steps[i]}"
  [ "${results[i]}" = passed ] || bad=1
done
if [ "$bad" = 0 ]; then
  echo "Verdict: the blank machine was restored: its disks equal the protected machine's."
else
  echo "Verdict: NOT restored: the failed steps above say why."
fi
if [ "${HA_DEMO_ONCE:-}" = 1 ]; then
  exit "$bad"
fi
echo "The disks stay until Ctrl+C (or Enter): the source's in $src_disks, the restored ones in $blank/storage."
read -r _ || true
exit "$bad"
