# ./run.sh recovery [--tui]: a bare-metal recovery on this machine. A replica host holds a
# protected machine's disks (srv1: a GPT system disk with an EFI and an NTFS volume, an MBR
# data disk with an NTFS volume); a blank machine has empty disks of the same or a larger size
# and devices of its own (its adapter and storage controller) under its host root. The
# boot-media builder makes the recovery ISO in its line mode; the recovery wizard, on the blank
# machine, restores it from the replica host, injects its drivers and comes to the reboot page
# (its line mode with the answers of an unattended file; --tui its full-screen front end, keys
# by the user). Then the partition tables, the volumes' files and the boot configuration of
# both machines are compared and the verdict said. Sourced by run.sh (src, build,
# build_programs, seed_host). HA_DEMO_ONCE=1 runs it unattended and exits 0 only when
# everything matched; HA_DEMO_WAIT_S (default 120) bounds each wait; HA_DEMO_ROOT moves it.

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
replica=$demo/replica blank=$demo/blank builder=$demo/builder src_disks=$replica/datastore/srv1
work=$demo/compare

# One demonstration a folder: a second says at once who holds it.
exec 8>>"$demo/run.lock"
if ! flock -n 8; then
  echo "run.sh: another ./run.sh recovery runs on $demo (pid $(cat "$demo/run.pid" 2>/dev/null || echo unknown)): stop it with Ctrl+C in its terminal, or give this one another folder with HA_DEMO_ROOT" >&2
  exit 1
fi
echo $$ >"$demo/run.pid"
# The blank machine's engine, which the wizard starts, on the next port.
rport=$((10#$rport))
[ "$rport" -lt 65535 ] || { echo "run.sh: HA_DEMO_REPLICA_PORT=$rport leaves no port for the blank machine's engine (the next one)" >&2; exit 2; }
bport=$((rport + 1))
# A port held by another program: said at once, before anything starts.
for port in "$rport" "$bport"; do
  if ss -ltnH "sport = :$port" | grep -q .; then
    holder=$(ss -ltnpH "sport = :$port" | grep -o 'users:(("[^"]*",pid=[0-9]*' | head -1 | sed 's/users:(("\([^"]*\)",pid=/\1, pid /')
    who="the replica host's engine"
    [ "$port" = "$bport" ] && who="the blank machine's engine"
    echo "run.sh: $who cannot start: port $port is already bound${holder:+ (by $holder)}; choose another with HA_DEMO_REPLICA_PORT (the blank machine takes the next port)" >&2
    exit 1
  fi
done

# What this demonstration made: its processes (by the host roots in their environment), its
# mounts and its loop devices (by their backing files below the folder). A killed run's too.
remove_made() {
  local p point dev
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" = $$ ] && continue
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -q "^HA_HOST_ROOT=$demo/" && { kill -KILL "${p#/proc/}" 2>/dev/null || true; }
  done
  awk -v d="$demo/" 'index($2, d) == 1 {print $2}' /proc/self/mounts | sort -r | while read -r point; do
    umount "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true
  done
  losetup -n -l -O NAME,BACK-FILE 2>/dev/null | awk -v d="$demo/" 'index($2, d) == 1 {print $1}' | while read -r dev; do
    losetup -d "$dev" 2>/dev/null || true
  done
}
remove_made
rm -rf "$replica" "$blank" "$builder" "$work" "$demo/mnt"

if [ -n "${HA_BIN:-}" ]; then
  build_programs haengine mediabuilder winpe_tool bootf_stores pelauncher recoverywizard
else
  build_programs
  # The medium's programs and libraries: the builder, the kit's tools, the launcher, the wizard,
  # the device library and the connector with its companions.
  cmake --build "$build" -j "$(nproc)" --target mediabuilder winpe_tool bootf_stores pelauncher recoverywizard \
    devinject_shared recoverylink_shared mtk tlog txnshim
fi

# From here each failure is a step's, said and counted, not the end of the run.
set +e

stop_all() {
  # Every step runs, whatever the one before met, and a second Ctrl+C does not cut it short.
  set +e
  trap '' INT TERM HUP
  trap - EXIT
  if [ -n "${engine:-}" ] && [ -e "/proc/$engine" ]; then
    kill -TERM "$engine" 2>/dev/null
    for _ in $(seq 100); do [ -e "/proc/$engine" ] || break; sleep 0.2; done
    wait "$engine" 2>/dev/null
  fi
  remove_made
  # A full-screen wizard stopped here leaves the terminal as it had set it.
  if [ "$tui" = 1 ] && [ -t 1 ]; then
    tput rmcup 2>/dev/null
    stty sane 2>/dev/null
  fi
  rm -rf "$replica" "$blank" "$builder" "$work" "$demo/mnt"
  echo "Stopped: the engines ended, the disk images unmounted and their loop devices detached."
}
trap stop_all EXIT
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap 'stop_all; exit 129' HUP

# The steps and what each showed: the verdict lists every one, and a step that could not run
# is a failed one.
steps=() results=()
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
step "The replica host holds the protected machine's disks"
mkdir -p "$src_disks" "$replica/log"
seed_host "$replica"
make_source_disks() {
  local d0=$src_disks/srv1-disk0.img d1=$src_disks/srv1-disk1.img mnt=$demo/mnt/source
  truncate -s 96M "$d0" && truncate -s 64M "$d1"
  sfdisk -q "$d0" <<'LAYOUT'
label: gpt
label-id: 5A3E0C2B-7D41-4B8C-9F1E-2C6A7B8D9E01
first-lba: 2048
start=2048, size=65536, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=0B3F2D61-1C7A-4E55-8A21-3D4C5B6A7F01, name="EFI system partition"
start=67584, size=126976, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=0B3F2D61-1C7A-4E55-8A21-3D4C5B6A7F02, name="Basic data partition"
LAYOUT
  sfdisk -q "$d1" <<'LAYOUT'
label: dos
label-id: 0x22222222
start=2048, size=129024, type=7
LAYOUT
  local dev
  dev=$(part_dev "$d0" 1 rw) && mkfs.fat -F 16 -n SYSTEM -i 5A3E0C2B "$dev" >/dev/null && losetup -d "$dev" || return 1
  dev=$(part_dev "$d0" 2 rw) && mkntfs -F -f -q -L Windows -p 67584 -H 255 -S 63 "$dev" && losetup -d "$dev" || return 1
  dev=$(part_dev "$d1" 1 rw) && mkntfs -F -f -q -L Data -p 2048 -H 255 -S 63 "$dev" && losetup -d "$dev" || return 1
  # The EFI volume: the boot manager and its store.
  local efi
  efi=$(fat_at "$d0" 1) && mmd -i "$efi" ::/EFI ::/EFI/Microsoft ::/EFI/Microsoft/Boot ::/EFI/Boot &&
    mcopy -i "$efi" "$bin/mediabuilderRes.ENU.BootF.2003" ::/EFI/Microsoft/Boot/BCD &&
    printf 'the boot manager of srv1\n' >"$demo/bootx64.efi" && mcopy -i "$efi" "$demo/bootx64.efi" ::/EFI/Boot/ || return 1
  rm -f "$demo/bootx64.efi"
  # The system volume: Windows with its SYSTEM hive, a user's documents.
  mount_part "$d0" 2 "$mnt/sys" rw || return 1
  mkdir -p "$mnt/sys/Windows/System32/config" "$mnt/sys/Windows/System32/drivers" "$mnt/sys/Windows/INF" \
    "$mnt/sys/Users/Administrator/Documents"
  system_hive "$mnt/sys/Windows/System32/config/SYSTEM" || { unmount_part "$mnt/sys"; return 1; }
  printf 'srv1 kernel\n' >"$mnt/sys/Windows/System32/ntoskrnl.exe"
  printf 'disk class driver\n' >"$mnt/sys/Windows/System32/drivers/disk.sys"
  printf 'Quarterly figures, written on srv1.\n' >"$mnt/sys/Users/Administrator/Documents/report.txt"
  head -c 3000000 /dev/urandom >"$mnt/sys/Users/Administrator/Documents/photo.jpg"
  unmount_part "$mnt/sys" || return 1
  # The data volume.
  mount_part "$d1" 1 "$mnt/data" rw || return 1
  mkdir -p "$mnt/data/shares/projects/2027"
  printf 'plan,owner\nrestore,ops\n' >"$mnt/data/shares/projects/2027/plan.csv"
  head -c 5000000 /dev/urandom >"$mnt/data/shares/archive.bin"
  unmount_part "$mnt/data"
}
# A SYSTEM hive as the restored system's is read: one control set with its services and the
# Select key. Made from the builder's empty store (a valid hive) with hivexsh.
system_hive() {
  cp "$bin/mediabuilderRes.ENU.BootF.2003" "$1.new"
  local children c
  children=$(hivexsh "$1.new" <<<'ls' 2>/dev/null)
  {
    for c in $children; do printf 'cd \\%s\ndel\n' "$c"; done
    printf 'cd \\\nadd Select\ncd Select\nsetval 1\nCurrent\ndword:1\ncd \\\nadd ControlSet001\ncd ControlSet001\nadd Services\nadd Control\ncommit\n'
  } | hivexsh -w "$1.new" >/dev/null && mv "$1.new" "$1"
}
if make_source_disks; then
  for img in "$src_disks"/*.img; do echo "$img"; sfdisk --dump "$img" | grep -v '^$'; done | shown
else
  failed "the protected machine's disks could not be made"
fi
mkdir -p -m 700 "$replica/secrets"
printf 'EnableAuth = False\n' >"$replica/haengine.cfg"
HA_HOST_ROOT=$replica setsid "$bin/haengine" -p "$rport" >>"$replica/log/console.txt" 2>&1 8>&- &
engine=$!
for _ in $(seq $((wait_s * 10))); do
  ss -ltnH "sport = :$rport" | grep -q . && break
  [ -e "/proc/$engine" ] || break
  sleep 0.1
done
if [ -e "/proc/$engine" ] && ss -ltnpH "sport = :$rport" | grep -q "pid=$engine,"; then
  echo "  the replica host's engine serves 127.0.0.1:$rport (host root $replica)"
else
  failed "no replica engine on port $rport: $(tail -n 2 "$replica/log/console.txt" 2>/dev/null)"
fi

# --- the blank machine ---------------------------------------------------------------
step "A blank machine: empty disks and devices of its own"
mkdir -p "$blank/storage" "$blank/devices" "$blank/network" "$blank/log"
seed_host "$blank"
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
# Windows PE's drive X: (the medium, at the wizard's step) and a USB stick D: with the
# administrator's answers and the controller's driver.
printf 'X: = drives/X\nD: = drives/D\n' >"$blank/volumes.cfg"
printf 'D: type=removable media=yes fs=FAT\n' >"$blank/volume_facts.cfg"
printf 'system_root = X:\\windows\nmemory_mib = 4096\n' >"$blank/host_facts.cfg"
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
%RH%=Models,NTamd64.6.1
[Models.NTamd64.6.1]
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
printf 'the VirtIO SCSI driver\n' >"$blank/drives/D/Drivers/vioscsi/vioscsi.sys"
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
  cp "$bin/../lib/libdevinject.so" "$builder/drives/C/mb/bmr/" || return 1
  items+="devinject=libdevinject.so;1;0;1;1"$'\n'
  for p in Wpeutil.exe wpeinit.exe net.exe; do
    cp "$bin/winpe_tool" "$builder/drives/C/mb/pe/$p" || return 1
    items+="pe_$p=$p;1;0;2;2"$'\n'
  done
  # The recovery connector's folder: the connector, its companions and the engine it starts.
  mkdir -p "$builder/drives/C/mb/tdx"
  local lib=$bin/../lib
  cp "$bin/haengine" "$builder/drives/C/mb/tdx/haengine.exe" && cp "$lib/librecoverylink.so" "$builder/drives/C/mb/tdx/" &&
    cp /usr/lib/x86_64-linux-gnu/libcrypto.so.3 /usr/lib/x86_64-linux-gnu/libssl.so.3 "$builder/drives/C/mb/tdx/" || return 1
  # The support libraries are shared objects only in a tree built without the code layout
  # (./test.sh's); where they are linked into each program there are none to carry, and the
  # wizard's restore page says it cannot load the connector.
  for p in libmtk.so libtlog.so libtxnshim.so; do
    [ -f "$lib/$p" ] && cp "$lib/$p" "$builder/drives/C/mb/tdx/"
  done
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
  exec 7>"$fifo"
  logged() { [ -f "$log" ] && iconv -f UTF-16LE -t UTF-8 "$log" 2>/dev/null | tr -d '\r' | grep -qF -- "$1"; }
  until_said() { # <text in the output or the log>
    local _
    for _ in $(seq $((wait_s * 10))); do
      grep -qF -- "$1" "$out" 2>/dev/null && return 0
      logged "$1" && return 0
      [ -e "/proc/$pid" ] || break
      sleep 0.1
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
      for _ in $(seq "$wait_s"); do
        echo show >&7
        sleep 1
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
  for _ in $(seq 100); do [ -e "/proc/$pid" ] || break; sleep 0.1; done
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

# --- the recovery wizard ---------------------------------------------------------------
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
  printf 'Port = %s\n' "$bport" >"$blank/haengine.cfg"
  mkdir -p "$blank/drives/X/Windows/System32/DR/tdx"
  printf 'Port = %s\n' "$bport" >"$blank/drives/X/Windows/System32/DR/tdx/haengine.cfg"
  echo "  the blank machine started from the recovery medium: X: holds its Windows PE, X:\Windows\System32\DR:"
  ls "$blank/drives/X/Windows/System32/DR" | shown
else
  failed "the blank machine has no recovery medium to start from"
fi
# This Windows PE stand-in has no MiniNT key: the answers let the wizard run all the same.
printf '[RestoreSettings]\nAllowRunInNormalEnv=1\n' >>"$blank/drives/D/Unattended.BMR"
wizard_dir=$blank/drives/X/Windows/System32/DR
restored=0
if [ ! -x "$wizard_dir/recoverywizard" ]; then
  failed "the recovery wizard program (recoverywizard) is not on the medium"
elif [ "$tui" = 1 ]; then
  echo "  The wizard runs full screen: Tab moves between its controls, Enter presses one; Ctrl+C stops"
  echo "  the demonstration. Starting it in 3 s."
  sleep 3
  (cd "$wizard_dir" && HA_HOST_ROOT=$blank exec ./recoverywizard 8>&-)
  echo "  the wizard ended (exit $?)"
else
  # Line mode: each page's controls as the wizard lists them, one command a line.
  fifo=$blank/wizard-commands screen=$blank/wizard-screen.txt
  rm -f "$fifo" && mkfifo -m 600 "$fifo"
  (cd "$wizard_dir" && HA_HOST_ROOT=$blank exec ./recoverywizard --plain <"$fifo" >"$screen" 2>&1 8>&-) &
  wpid=$!
  exec 7>"$fifo"
  for _ in $(seq $((wait_s * 10))); do
    grep -q '^== Recovery Wizard ==' "$screen" 2>/dev/null && break
    [ -e "/proc/$wpid" ] || break
    sleep 0.1
  done
  # The restore page starts the injection server and, from X:\Windows\System32\DR\TDX, the
  # blank machine's engine, which waits for the replica host's restore.
  for _ in $(seq $((wait_s * 10))); do
    ss -ltnpH "sport = :$bport" | grep -q '"haengine.exe"' && break
    [ -e "/proc/$wpid" ] || break
    sleep 0.1
  done
  echo show >&7
  sleep 1
  # The pages as the user read them: the preparation, then the wizard's last page.
  awk '/^== /{n++} {page[n] = page[n] $0 "\n"} END {for (i = 1; i < n; i++) if (page[i] ~ /^== Preparing/) printf "%s", page[i]; printf "%s", page[n]}' \
    "$screen" | shown
  log=$wizard_dir/Log/recoverywizard.Log
  [ -f "$log" ] && iconv -f UTF-16LE -t UTF-8 "$log" 2>/dev/null | tr -d '\r' |
    grep -E 'Found total|StartInjectDriverProc|TDXHandler' | sed 's/^\[[^]]*\] */wizard log: /' | shown
  if grep -q '^== Recovery Wizard ==' "$screen"; then
    if ss -ltnpH "sport = :$bport" | grep -q '"haengine.exe"'; then
      echo "  the restore page started the blank machine's engine (X:\Windows\System32\DR\TDX\haengine.exe), listening on $bport"
      failed "no restore reaches the blank machine's engine: the replica host's engine runs no recovery scenario to it (no volume restore onto a blank machine's disks in this demonstration yet), so the wizard's Next stays off"
    else
      failed "the wizard's restore page did not start the blank machine's engine on port $bport (its log: $log)"
    fi
  else
    failed "the wizard did not come to its pages (its screen: $screen)"
  fi
  # The end of its input ends the wizard.
  exec 7>&-
  for _ in $(seq 300); do [ -e "/proc/$wpid" ] || break; sleep 0.1; done
  kill -TERM "$wpid" 2>/dev/null
  wait "$wpid" 2>/dev/null
  rm -f "$fifo"
fi
[ "$restored" = 1 ] || [ "${results[${#results[@]} - 1]}" = failed ] ||
  failed "the wizard ended without a restore"

step "The drivers for the blank machine's devices are injected"
failed "no restored system to inject into: the restore did not run"

# --- the comparison --------------------------------------------------------------------
step "The restored machine against the protected one"
mkdir -p "$work"
same=1
for n in 0 1; do
  a=$src_disks/srv1-disk$n.img b=$blank/storage/disk$n.img
  # The device names are the images'; a larger disk's GPT ends later.
  sfdisk --dump "$a" 2>/dev/null | sed -e "s|^$a\([0-9]*\) :|partition \1:|" -e '/^last-lba:/d' -e '/^device:/d' -e '/^$/d' >"$work/source$n.layout"
  sfdisk --dump "$b" 2>/dev/null | sed -e "s|^$b\([0-9]*\) :|partition \1:|" -e '/^last-lba:/d' -e '/^device:/d' -e '/^$/d' >"$work/restored$n.layout"
  if [ -s "$work/restored$n.layout" ] && cmp -s "$work/source$n.layout" "$work/restored$n.layout"; then
    echo "  disk $n: the partition tables match (sfdisk --dump)"
  else
    echo "  disk $n: the partition tables differ (sfdisk --dump; source < > restored):"
    diff "$work/source$n.layout" "$work/restored$n.layout" | grep '^[<>]' | shown | head -20
    same=0
  fi
done
# Each volume of the source, mounted read-only, against the restored one's files by content.
# The EFI volume is copied out whole by mtools (read only) and compared the same way.
fat_tree() { # <image> <n> <folder>
  local at
  at=$(fat_at "$1" "$2") && [ "$(blkid -p -O "$(( ${at##*@@} ))" -o value -s TYPE "$1" 2>/dev/null)" = vfat ] || return 1
  mkdir -p "$3" && mcopy -s -n -m -i "$at" '::/*' "$3/"
}
compare_fat() { # <name> <disk> <partition>
  local a=$work/tree/source-efi b=$work/tree/restored-efi differ
  fat_tree "$src_disks/srv1-disk$2.img" "$3" "$a" || { echo "  $1: the source volume cannot be read"; return 1; }
  fat_tree "$blank/storage/disk$2.img" "$3" "$b" || { echo "  $1: the restored volume cannot be read (no FAT there)"; return 1; }
  differ=$(diff -rq "$a" "$b" 2>&1 | head -10)
  [ -z "$differ" ] || { echo "  $1: the files differ:"; echo "$differ" | shown; return 1; }
  echo "  $1: every file equal by content (read with mtools)"
}
compare_volume() { # <name> <disk> <partition>
  local a=$work/mnt/source-$2-$3 b=$work/mnt/restored-$2-$3 differ
  mount_part "$src_disks/srv1-disk$2.img" "$3" "$a" || { echo "  $1: the source volume does not mount"; return 1; }
  if ! mount_part "$blank/storage/disk$2.img" "$3" "$b" 2>/dev/null; then
    echo "  $1: the restored volume does not mount (no file system)"
    unmount_part "$a"
    return 1
  fi
  differ=$(diff -rq "$a" "$b" 2>&1 | head -10)
  unmount_part "$b"
  unmount_part "$a"
  if [ -n "$differ" ]; then
    echo "  $1: the files differ:"
    echo "$differ" | shown
    return 1
  fi
  echo "  $1: every file equal by content (both mounted read-only)"
}
if [ "$same" = 1 ]; then
  compare_fat "the EFI volume" 0 1 || same=0
  compare_volume "the system volume" 0 2 || same=0
  compare_volume "the data volume" 1 1 || same=0
else
  echo "  the volumes were not compared: the restored disks have not the source's partitions"
fi
# The boot configuration: the boot manager's default entry and its device in both stores.
boot_entry() { hivexget "$1" '\Objects\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\Elements\23000003' Element 2>/dev/null; }
if [ "$same" = 1 ]; then
  a=$work/tree/source-efi/EFI/Microsoft/Boot/BCD b=$work/tree/restored-efi/EFI/Microsoft/Boot/BCD
  if [ -n "$(boot_entry "$a")" ] && [ "$(boot_entry "$a")" = "$(boot_entry "$b")" ]; then
    echo "  the boot configuration: the boot manager's default entry $(boot_entry "$b") in both stores (hivexget)"
  else
    echo "  the boot configuration differs: the default entry $(boot_entry "$a") against ${b:+$(boot_entry "$b")}"
    same=0
  fi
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
