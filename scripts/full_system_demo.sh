# ./run.sh full-system: a whole machine protected into a virtual machine and back, on this
# machine. The source host's disk is an image file under its host root (GPT: an EFI system
# partition and an NTFS Windows volume holding a small tree and an offline SYSTEM hive),
# attached by a loop device and mounted with ntfs-3g, captured by vazed; the virtualization
# server is the simulated platform's state under a host root of its own; the engines
# replicate the machine into the replica machine's disk images on that server. Sourced by
# run.sh (src, build, build_programs, seed_host). Keys: w a s b q (see docs/full-system.md).
# HA_DEMO_ONCE=1 runs the whole road once, checks each step and exits 0 only when every
# check held; HA_DEMO_WAIT_S (default 120) bounds each wait.

demo=${HA_DEMO_ROOT:-$src/$build/demo-fs}
wait_s=${HA_DEMO_WAIT_S:-120}
platform=${HA_DEMO_PLATFORM:-sim}
mport=${HA_DEMO_MASTER_PORT:-25011} rport=${HA_DEMO_REPLICA_PORT:-25012}
[[ $wait_s =~ ^[0-9]+$ ]] || { echo "run.sh: HA_DEMO_WAIT_S=$wait_s is not a number of seconds" >&2; exit 2; }
# The platform the replica machine is made on: the simulated server (platform/vplat_sim) as
# a Hyper-V host (sim, the replica host itself) or as a remote server of another kind, its
# state under a host root of its own ("$demo/server"), reached by a name the replica host's
# remote-hosts table maps to that root and logged on to with a user the server keeps.
# vplat_type is the scenario's VirtualPlatformType, vplat_server its VirtualPlatform.
vplat_port= vplat_ssl= vplat_storage='[ds1]' vplat_programs=
case "$platform" in
  # A full-system replica on Hyper-V is the simulated server's Hyper-V host (the CIM
  # provider stand-in carries Hyper-V machine pairs, not full-system replica machines).
  sim | hyperv) platform=sim vplat_type=HyperV vplat_server=127.0.0.1 vplat_kind=hyperv vplat_version=10.0 vplat_said="Hyper-V host" ;;
  esx) vplat_type=Esx vplat_server=esx1.demo vplat_port=443 vplat_kind=esx vplat_version=6.5.0 vplat_said="ESX host" ;;
  vcenter) vplat_type=vSphere vplat_server=vc1.demo vplat_port=443 vplat_kind=vcenter vplat_version=6.7.0 vplat_said="vCenter Server" ;;
  # A Xen host through the engine's own XenAPI library: the simulated XenAPI host as a
  # process of the run (scripts/lib/demo_xen.sh).
  xen)
    vplat_type=Xen vplat_server=127.0.0.1 vplat_kind=xen vplat_version=7.1.0 vplat_said="Xen host"
    vplat_ssl=True vplat_storage=c0000000-0000-4000-8000-000000000001 vplat_programs=xenapi_sim ;;
  # An EC2 replica: the endpoint's stand-in (scripts/lib/demo_ec2.sh), the engines with the
  # program's EC2 library and cloud accounts.
  ec2)
    vplat_type=EC2 vplat_server= vplat_said="EC2 endpoint"
    # The endpoint's program is the target ec2_sim_program, built as bin/ec2_sim.
    platform_programs="ha_cloud_account $([ -n "${HA_BIN:-}" ] && echo ec2_sim || echo ec2_sim_program)"
    export HA_DOUBLES_CLOUD=1 HA_DOUBLES_EC2=1 ;;
  *) echo "run.sh: HA_DEMO_PLATFORM=$platform is none of sim, hyperv, esx, vcenter, xen, ec2" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "run.sh: loop devices, ntfs-3g mounts and the capture daemon need root: run ./run.sh full-system as root" >&2; exit 1; }
mkdir -p "$demo"
demo=$(cd "$demo" && pwd)
m=$demo/source r=$demo/replica x=$demo/server client=$demo/client look=$demo/look

# Every mount below the folder (deepest first, the folder's own shared mount last), every
# loop device over a file below it.
unmount_below() {
  awk -v d="$demo" '$2 == d || index($2, d "/") == 1 {print $2}' /proc/self/mounts | sort -r | while read -r point; do
    fusermount3 -u "$point" 2>/dev/null || umount "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true
  done
}
# "device|backing file" of each loop device over a file below it. A device names its file
# through the mount it was opened on: once the folder's own mount is gone it says
# "/source/..." instead, so the devices are taken before the unmounts.
loops_below() { losetup -nl -O NAME,BACK-FILE 2>/dev/null | awk -v d="$demo/" 'index($2, d) == 1 {print $1 "|" $2}'; }
# A device still open detaches at its last close: waited for, so that none outlives the run.
# Its last close writes back what the device's page cache holds, which on a busy disk takes
# longer than the daemons' ends: the wait ends when the last device goes, at most after 60 s.
detach_loops() { # device|backing-file ...
  local entry dev file now end=$((SECONDS + 60)) left
  for entry in "$@"; do losetup -d "${entry%%|*}" 2>/dev/null || true; done
  while [ $SECONDS -lt $end ]; do
    left=
    for entry in "$@"; do
      dev=${entry%%|*} file=${entry#*|}
      now=$(cat "/sys/block/${dev#/dev/}/loop/backing_file" 2>/dev/null) || continue
      # Still this run's file (by either name), not a device another run took since.
      [ "$now" = "$file" ] || [ "$now" = "${file#"$demo"}" ] || [ "$now" = "${file#"$demo"} (deleted)" ] && left=1
    done
    [ -z "$left" ] && break
    sleep 0.2
  done
}
# The pids of the processes whose argument vector (cmdline) or environment has a NUL-ended
# entry that grep's last arguments match: one grep over /proc.
procs_with() { # cmdline|environ grep-options pattern
  local f
  for f in $(grep -lzs "${@:2}" /proc/[0-9]*/"$1"); do
    f=${f#/proc/} f=${f%%/*}
    # Not this shell, nor the grep itself (ended by now).
    [ "$f" = $$ ] || [ ! -e "/proc/$f" ] || echo "$f"
  done
  return 0
}
# The FUSE daemons serving a folder below it (ntfs-3g, the engine's storage daemons), by
# their argument vectors: a daemon writes its volume's last changes after the unmount.
daemons_below() { # [an argument they have, else any below the folder]
  if [ -n "${1:-}" ]; then procs_with cmdline -xF -- "$1"; else procs_with cmdline -F -- "$demo/"; fi
}
# start_of, born, gone, ended_within.
. "$src/scripts/lib/proc_gone.sh"
# hold_folder.
. "$src/scripts/lib/run_lock.sh"
. "$src/scripts/lib/windows_system.sh"
# data, rootdir, node, answer_value.
. "$src/scripts/lib/scenario_xml.sh"
[ "$platform" != xen ] || . "$src/scripts/lib/demo_xen.sh"
# The EC2 road's endpoint, account and views.
. "$src/scripts/lib/demo_ec2.sh"
# What a killed run left: its processes (by the host roots in their environment), its
# mounts, their daemons once they have written all, its loop devices.
leftovers() {
  local p end killed=() loops
  for p in $(procs_with environ -x -- "HA_HOST_ROOT=$(printf '%s' "$demo" | sed 's/[][\.*^$]/\\&/g')/[a-z]*"); do
    kill -KILL "$p" 2>/dev/null && killed+=("$p")
  done
  # Gone before the unmounts and the loop devices: what they held open is closed.
  for p in "${killed[@]}"; do ended_within 10 "$p" || true; done
  mapfile -t loops < <(loops_below)
  unmount_below
  # A copy of a mount in another mount namespace (a test's, a container's) keeps its daemon
  # serving: after 10 s it is ended, and the image may lack its last changes.
  end=$((SECONDS + 10))
  while [ -n "$(daemons_below)" ] && [ $SECONDS -lt $end ]; do sleep 0.2; done
  for p in $(daemons_below); do kill -KILL "$p" 2>/dev/null || true; done
  detach_loops "${loops[@]}"
}

if [ "${HA_DEMO_BODY_OF:-}" != "$PPID" ]; then
  # ---- the run's own process: it holds the folder, starts the demonstration as a child
  # in a session of its own and, on every road, stops what that child started ----
  # One demonstration a folder: a second says at once who holds it.
  hold_folder "$demo" full-system "stop it with q or Ctrl+C in its terminal, or give this one another folder with HA_DEMO_ROOT"
  # The programs first: a build that fails leaves nothing made.
  build_programs haengine_doubles vazed z_sender ha_status mediabuilder automount_tool_double $vplat_programs ${platform_programs:-}
  leftovers
  # The folder becomes a shared mount of its own, so every mount the run makes below it is
  # shared too: a copy another mount namespace takes of one while it runs (ip netns exec,
  # a test's or a container's namespace) is then unmounted with it. A kept copy of the
  # source's NTFS mount (ntfs-3g over its loop device, a block-device mount) would hold the
  # loop device attached until that namespace ends.
  mount --bind "$demo" "$demo" && mount --make-rshared "$demo" ||
    echo "run.sh: $demo could not be made a shared mount: another mount namespace may keep a loop device of the run attached" >&2
  rm -rf "$m" "$r" "$x" "$client" "$look" "$demo/status.txt" "$demo/programs"
  # Stops the programs the child recorded (the engines first: the replica's ends its disks'
  # mounts; then the watcher, the capture), then whatever is left below the folder.
  stop_all() {
    local want name pid start
    for want in "source engine" "replica engine" "restored engine" watcher vazed "xen server" "ec2 endpoint"; do
      while IFS='|' read -r name pid start; do
        [ "$name" = "$want" ] || continue
        born[$pid]=$start
        gone "$pid" && continue
        kill -TERM "$pid" 2>/dev/null || continue
        if ! ended_within 30 "$pid"; then
          echo "run.sh: the $name did not stop within 30 s: killed" >&2
          kill -KILL "$pid" 2>/dev/null
          ended_within 10 "$pid" || echo "run.sh: the $name (pid $pid) does not end" >&2
        fi
      done <"$demo/programs"
    done
    leftovers
    # Another kind of server's state (the sim one's is the replica host's).
    rm -rf "$x"
    echo "Stopped: both engines and vazed; the mounts below $demo are removed and its loop devices detached."
  }
  : >"$demo/programs"
  # The child reads keys in raw mode without echo: its terminal's settings come back after it.
  tty_was=
  if [ -t 0 ]; then tty_was=$(stty -g 2>/dev/null) || tty_was=; fi
  # A signal only marks the run as ended. bash aborts a trap that lands while it parses a
  # command substitution, so this shell runs none until the child has ended: it only waits
  # (a tick bounds how late a signal that came just before a wait is seen).
  caught= status= ended=
  trap 'caught=130' INT
  trap 'caught=143' TERM
  trap 'caught=129' HUP
  # Its keys from this terminal (an asynchronous command reads /dev/null unless told).
  HA_DEMO_BODY_OF=$$ HA_BIN=$bin setsid /bin/bash "$src/run.sh" full-system 0<&0 &
  body=$!
  while [ -z "$caught" ] && [ -z "$status" ]; do
    sleep 0.5 8>&- &
    tick=$!
    ended=
    wait -n -p ended "$body" "$tick" && rc=0 || rc=$?
    [ "${ended:-}" != "$body" ] || status=$rc
  done
  trap '' INT TERM HUP
  set +e
  if [ -z "$status" ]; then
    # The child and what it runs in the foreground end first: nothing starts behind the stop.
    kill -TERM -- "-$body" 2>/dev/null
    ended_within 10 "$body" || kill -KILL -- "-$body" 2>/dev/null
    wait "$body" 2>/dev/null
  fi
  kill -KILL -- "-$body" 2>/dev/null
  [ -z "$tty_was" ] || stty "$tty_was" 2>/dev/null
  stop_all
  exit "${caught:-$status}"
fi

# ---- the demonstration, a child of the run's own process, which stops what it records ----
build_programs haengine_doubles vazed z_sender ha_status mediabuilder automount_tool_double $vplat_programs ${platform_programs:-}
engine=$bin/haengine_doubles
# The run's own process killed outright (SIGKILL): this one ends too, leaving what it
# started to the next run on the folder.
supervisor_born=$(start_of "$HA_DEMO_BODY_OF")
orphaned() { [ "$(start_of "$HA_DEMO_BODY_OF")" != "$supervisor_born" ]; }
pids=() names=()
pid_of() {
  local i p=
  for i in "${!names[@]}"; do if [ "${names[i]}" = "$1" ]; then p=${pids[i]}; fi; done
  echo "$p"
}
recorded() { # name pid
  pids+=("$2") names+=("$1")
  born[$2]=$(start_of "$2")
  echo "$1|$2|${born[$2]}" >>"$demo/programs"
}
spawn() {
  local name=$1
  shift
  setsid "$@" 8>&- &
  recorded "$name" $!
}

fail() {
  echo "run.sh: FAILED: $*" >&2
  exit 1
}
say() { printf '%s %s\n' "$(date +%T)" "$*"; }
# A tool, its output kept for the failure's words.
tool() { "$@" >"$demo/tool.out" 2>&1 8>&- || fail "$1 ended with $?: $(tail -n 3 "$demo/tool.out")"; }

# ---- the source host: its disk image, mounted, captured ----
disk_guid=11111111-2222-3333-4444-555555555555
esp_guid=22222222-0000-0000-0000-000000000001 win_guid=22222222-0000-0000-0000-000000000002
# GPT, 1 MiB aligned: the EFI system partition (32 MiB, FAT) and the Windows volume (200 MiB).
esp_start=2048 esp_sectors=65536 win_start=67584 win_sectors=409600
seed_host "$m"
mkdir -p "$m/storage/vol" "$m/drives/C" "$m/drives/E" "$m/drives/S" "$m/config_$mport"
truncate -s 256M "$m/storage/disk0.img"
tool sfdisk -q "$m/storage/disk0.img" <<TABLE
label: gpt
label-id: $disk_guid
start=$esp_start, size=$esp_sectors, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=$esp_guid, name="EFI system partition"
start=$win_start, size=$win_sectors, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=$win_guid, name="Basic data partition"
TABLE
tool mkfs.fat -F 16 -n SYSTEM --offset=$esp_start "$m/storage/disk0.img" $((esp_sectors / 2))
# mkntfs writes a partition: made apart, then placed (its blocks of zeros left holes of the
# sparse image, as they are in the partition's file).
truncate -s $((win_sectors * 512)) "$m/storage/win.ntfs"
tool mkntfs -F -f -q -L Windows -c 4096 -p $win_start -H 255 -S 63 "$m/storage/win.ntfs"
tool dd if="$m/storage/win.ntfs" of="$m/storage/disk0.img" bs=1M seek=$((win_start * 512)) oflag=seek_bytes conv=notrunc,sparse status=none
rm -f "$m/storage/win.ntfs"
win_loop=$(losetup -f --show -o $((win_start * 512)) --sizelimit $((win_sectors * 512)) "$m/storage/disk0.img") ||
  fail "no loop device for the Windows volume"
tool ntfs-3g "$win_loop" "$m/drives/E"
# The tree and the offline SYSTEM hive (made by hivexregedit from a registry file).
mkdir -p "$m/drives/E/Windows/system32/config" "$m/drives/E/Users/demo/Documents" "$m/drives/S/EFI/Boot"
echo "the source machine's Windows volume" >"$m/drives/E/readme.txt"
printf 'quarter,total\n4,1200\n' >"$m/drives/E/Users/demo/Documents/q4.csv"
head -c 300000 /dev/urandom >"$m/drives/E/Users/demo/Documents/photo.bin"
# The engine installed on the system volume, as its SOFTWARE hive says (its helper needs no
# copy there). Its program runs from the same folder on the source's C:, a drive that is not
# on the protected disk (a link to the program, which the 200 MiB volume would not hold): the
# source's record names that folder, which the switch-over and the restore's bootability step
# find again below the replica's and the restored system volume.
windows_system "$m/drives/E" SRV 'E:\Program Files\QV\Keldrane TDX\Engine' >"$demo/tool.out" 2>&1 ||
  fail "the source's Windows system was not made: $(tail -n 3 "$demo/tool.out")"
mkdir -p "$m/drives/E/Program Files/QV/Keldrane TDX/Engine"
# Its firmware said, not this machine's (which a host without the fact has): a GPT disk
# with an EFI system partition is a UEFI machine's. The restore refuses a machine whose
# firmware differs from the source record's, so b's blank machine has the same.
src_firmware=uefi
printf 'system_root = E:\\Windows\nfirmware = %s\n' "$src_firmware" >"$m/host_facts.cfg"
echo "boot loader" >"$m/drives/S/EFI/Boot/bootx64.efi"
# The boot store, which the fix-up of the replica machine and the restore update: a UEFI
# Windows system's, in the EFI system partition (its boot manager on that partition, its
# loader on E:, each named by this disk's GPT GUID and the partition's GUID).
windows_boot_store "$m/drives/S/EFI/Microsoft/Boot/BCD" "$disk_guid" "$win_guid" "$esp_guid" >"$demo/tool.out" 2>&1 ||
  fail "the source's boot store was not made: $(tail -n 3 "$demo/tool.out")"
# Both volumes protected: E: (the system, by its GPT name) and S: (the EFI partition, a folder).
printf 'C: = drives/C\nE: = drives/E\nS: = drives/S\nVolume{%s} = drives/E\nVolume{%s} = drives/S\nVolume{33333333-0000-0000-0000-000000100000} = drives/C\n' \
  "$win_guid" "$esp_guid" >"$m/volumes.cfg"
# S: is a folder standing for the EFI partition's FAT: its size is the partition's, not the folder's file system's.
# Each is said under its letter and its volume name.
printf 'E: guid=Volume{%s} fs=NTFS cluster=4096\nS: guid=Volume{%s} fs=FAT cluster=512 size=%s\nVolume{%s} fs=FAT cluster=512 size=%s\n' \
  "$win_guid" "$esp_guid" $((esp_sectors * 512)) "$esp_guid" $((esp_sectors * 512)) >"$m/volume_facts.cfg"
# The EFI system partition is the system volume (it holds the boot manager), the Windows
# volume the boot volume (it holds Windows).
printf 'boot = yes\nmounted = yes\n' >"$m/storage/vol/{$win_guid}.state"
printf 'system = yes\nmounted = yes\n' >"$m/storage/vol/{$esp_guid}.state"
mkdir -p "$m/security" && echo computer=SRV >"$m/security/domain.conf"
printf 'SpoolDirectory = "C:/spool"\nEnableMasterAuth = False\nEnableAuth = False\nVazeRotateJournalTimeout = 1\nEnableVSSForBookmark = False\n' \
  >"$m/haengine_doubles.cfg"
printf 'LogDirectoryName %s/log\nDefaultLoggingRank all\nLogFileSize 1000000000\n' "$m" >"$m/haengine_doubles.tlog"

# ---- the virtualization server: the simulated platform's Hyper-V host, which is the
# replica host itself (a Hyper-V replica's engine runs on its server): its state under
# the replica's host root, in vplat/ ----
# Another kind of server has its state in server/, logged on to as root with a password
# made for the run (the server keeps its SHA-256), which the replica host keeps under the
# deployment's key once the management connection has given it (below).
vplat_user= vplat_password=
if [ "$platform" = sim ]; then
  x=$r
elif [ "$platform" != ec2 ]; then
  vplat_user=root vplat_password=$(head -c 18 /dev/urandom | base64 | tr -d '+/=')
fi
if [ "$platform" = xen ]; then
  xen_start_server
elif [ "$platform" != ec2 ]; then
  # (The EC2 road's cloud is the endpoint's stand-in, made with the replica host below.)
  mkdir -p "$x/vplat/datastores/ds1/vm" "$x/vplat/vms/app-1"
  {
    printf 'kind %s\nversion %s\n' "$vplat_kind" "$vplat_version"
    [ -z "$vplat_user" ] || printf 'user %s %s\n' "$vplat_user" "$(printf '%s' "$vplat_password" | sha256sum | cut -d' ' -f1)"
    printf 'appliance app-1 127.0.0.1\nhost 4 8192 6144\nstorage 10737418240\nnetwork VM Network\n'
  } >"$x/vplat/server.cfg"
  printf 'name appliance\nregistered 1\npower on\nprocessors 1\nmemory 512\nfirmware 0\n' >"$x/vplat/vms/app-1/vm.cfg"
fi

# ---- the replica host: the appliance on that server ----
seed_host "$r"
mkdir -p "$r/drives/C/copy" "$r/config_$rport"
echo 127.0.0.1 >"$r/local_addresses.cfg"
[ "$platform" = sim ] || [ "$platform" = xen ] || [ "$platform" = ec2 ] || echo "$vplat_server $x" >"$r/remote_hosts.cfg"
printf 'C: = drives/C\nP: = %s\n' "$r" >"$r/volumes.cfg"
printf 'EnableMasterAuth = False\nEnableAuth = False\n' >"$r/haengine_doubles.cfg"
printf 'LogDirectoryName %s/log\nDefaultLoggingRank all\nLogFileSize 1000000000\n' "$r" >"$r/haengine_doubles.tlog"
# The replica's mount manager (the registry stand-in's tree), whose records the new disks' volumes get.
mkdir -p "$r/registry"
printf 'ha-registry 1\nK HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\MountMgr\n' >"$r/registry/registry.dat"
mkdir -p "$client"
if [ "$platform" = ec2 ]; then
  ec2_endpoint_start
  ec2_account_add
  ec2_driver_kit
fi

# The scenario: the source's E: and S: into the replica machine "rep" on the server.
# On EC2 its hosts carry the cloud account, the replica its appliance instance.
[ "$platform" != ec2 ] || cloud_master=$(ec2_master_props) cloud_replica=$(ec2_replica_props)
vplat_data() {
  data VirtualPlatformType "$vplat_type" VirtualPlatformType
  [ -z "$vplat_server" ] || data VirtualPlatform "$vplat_server" String
  [ -z "$vplat_port" ] || data VirtualPlatformPort "$vplat_port" Number
  [ -z "$vplat_ssl" ] || data SSLConnection "$vplat_ssl" Bool
}
vm_props="<object label=\"SpecificReplicaProps\" id=\"150\">$(data FailoverHost True Bool)$(vplat_data)$(data storage_id "$vplat_storage" String)$(data VirtualMachineName rep String)$(data CPUInfo 1 String)$(data MemoryInfo 1024 String)<object label=\"ReplicaScheduledTask\" id=\"4300\"><object label=\"AssuredRecoveryObj\" id=\"4310\" status=\"True\">$(data AutomaticStartDB False Bool)$(data AutomaticStopDB False Bool)</object></object></object>"
{
  printf '<?xml version="1.0"?><object label="Scenario" id="1000">%s%s%s%s%s%s%s%s' \
    "$(data Application FullSystem Application)" "$(data Product Ha Product)" "$(data AssuredRecovery True Bool)" \
    "$(data ConfigMode Regular ConfigMode)" "$(data ScenarioID 12 Number)" "$(data VKF_VersionNumber 169 Number)" \
    "$(data ScenarioName FullSystem String)" "$(data Signature 0 Number)"
  # An HA pair: the switch-over's own host name and addresses, no backward scenario run.
  printf '%s%s<object label="Switchover" id="4500">%s%s%s%s%s</object>' \
    "$(data DescendantID 13 Number)" "$(data IsForward True Bool)" "$(data HostName h1 String)" \
    "$(data FromMasterPingIP 127.0.0.1 IPAddr)" "$(data FromReplicaPingIP 127.0.0.1 IPAddr)" \
    "$(data Automatic True Bool)" "$(data RunReverse False Bool)"
  printf '<title label="ReplicationTree">%s</title></object>\n' \
    "$(node 1 "$mport" "$(data Role Master String)$(rootdir E:/ 7)$(rootdir S:/ 8)${cloud_master:-}" \
      "$(node 2 "$rport" "$(data Role Replica String)$(rootdir C:/copy 7)$(rootdir C:/copy2 8)${cloud_replica:-}" "$vm_props")")"
} >"$m/config_$mport/12_1.vkf"

# ---- the programs ----
mkdir -p "$m/vazed"
rm -f "$m/vazed/ready" && mkfifo -m 600 "$m/vazed/ready"
HA_HOST_ROOT=$m setsid "$bin/vazed" --ready-fd 3 3>"$m/vazed/ready" 2>>"$m/log/vazed.txt" 8>&- &
recorded vazed $!
said=
read -r -t 30 said <"$m/vazed/ready" || true
rm -f "$m/vazed/ready"
[ "$said" = ready ] || fail "the capture daemon did not start: $(tail -n 3 "$m/log/vazed.txt")"
listening() { ss -ltnH "sport = :$1" | grep -q .; }
start_engine() { # source|replica|restored
  local who=$1 root port _
  case "$who" in
    source) root=$m port=$mport ;;
    replica) root=$r port=$rport ;;
    *) root=$bl port=$bport ;;
  esac
  listening "$port" && fail "port $port is already bound (HA_DEMO_MASTER_PORT, HA_DEMO_REPLICA_PORT choose others)"
  local program=$engine
  if [ "$who" = source ]; then
    program="$m/drives/C/Program Files/QV/Keldrane TDX/Engine/haengine_doubles"
    mkdir -p "${program%/*}" && { ln -f "$engine" "$program" 2>/dev/null || cp "$engine" "$program"; }
  fi
  if [ "$who" = restored ]; then
    # The blank machine's engine only takes the restore.
    HA_HOST_ROOT=$root HA_DOUBLES_REAL_SYNC=1 spawn "$who engine" "$engine" -p "$port" >>"$root/log/console.txt" 2>&1
  else
    HA_HOST_ROOT=$root HA_DOUBLES_REAL_SYNC=1 HA_DOUBLES_REAL_CAPTURE=1 HA_DOUBLES_REAL_RECEIVER=1 HA_DOUBLES_REAL_TASKS=1 HA_DOUBLES_REAL_HA=1 \
      spawn "$who engine" "$program" -p "$port" >>"$root/log/console.txt" 2>&1
  fi
  for _ in $(seq 600); do
    listening "$port" && return 0
    gone "$(pid_of "$who engine")" && fail "the $who engine ended: $(tail -n 3 "$root/log/console.txt")"
    sleep 0.1
  done
  fail "no $who engine on port $port after 60 s (see $root/log/console.txt)"
}
start_engine source
for root in "$r" "$client"; do
  mkdir -p -m 700 "$root/secrets"
  install -m 600 "$m/secrets/deployment.key" "$root/secrets/deployment.key"
done
start_engine replica
send_to() { # port scenario command [Key=Value...]
  local port=$1 id=$2 command=$3
  shift 3
  HA_HOST_ROOT=$client timeout 120 "$bin/z_sender" 127.0.0.1 "$port" "$command" prod=1 cfg="$id" host=1 "$@"
}
send() { # source|replica command [Key=Value...]
  local port=$mport
  [ "$1" = replica ] && port=$rport
  shift
  send_to "$port" 12 "$@"
}
# The server's log-in, given to the replica host once by the management connection's
# discovery of the platform (p2v_Autodiscovery), which keeps it under the deployment's key
# for the replica's engine; the discovery asks for this host's guest tools (the platform's
# guest service as the service control manager's record, running).
platform_log_in() { # <guest service> <its display name> <the server's state>
  local said
  mkdir -p "$r/services"
  printf 'name %s\ndisplay %s\ncommand /bin/true\ntype 16\nstart 2\nerror 1\nstate 4\nwin32_exit 0\nspecific_exit 0\n' "$1" "$2" \
    >"$r/services/$1.svc"
  # The password on the client's standard input (printf is the shell's own): an argument
  # would be readable by every user of this machine in /proc while the client runs.
  said=$(printf '%s\n' "$vplat_password" | send_to "$rport" 0 p2v_Autodiscovery IP=127.0.0.1 "platform_name=$vplat_server" \
    "platform_port=$vplat_port" "platform_type=$vplat_type" info_type=2 "user_name=$vplat_user" stdin=db_password \
    platform_use_ssl=True 2>&1) || true
  [[ $said == *'Result="True"'* ]] && [[ $said != *NEED_CREDENTIAL* ]] && grep -qs . "$r/vm/virtual_server_log_in.xml" ||
    fail "the replica host did not keep the $vplat_said's log-in: $(echo "$said" | tr '\n' ' ' | cut -c1-300)"
  say "The $vplat_said $vplat_server:$vplat_port ($3): its log-in kept by the replica host"
}
case "$platform" in
  xen) platform_log_in xensvc "Citrix Xen Guest Agent" "$x/xenapi" ;;
  esx | vcenter) platform_log_in VMTools "VMware Tools" "$x/vplat" ;;
esac

# ---- what the screen shows ----
# The machines on the server (the appliance the disks are attached to while they are
# replicated, the replica machine once made): each record, its disks and their sizes, its
# snapshots.
disk_file() { # "[store]/path" -> the file on the server
  local d=$1 store rest
  store=${d#\[} store=${store%%\]*} rest=${d#*\]} rest=${rest#/} rest=${rest# }
  echo "$x/vplat/datastores/$store/$rest"
}
vm_disks() { cat "$x/vplat/disks" 2>/dev/null || true; }
vm_lines() {
  local cfg uuid disks d snaps any=0
  for cfg in "$x"/vplat/vms/*/vm.cfg; do
    [ -f "$cfg" ] || continue
    any=1 uuid=$(basename "$(dirname "$cfg")") disks=
    while read -r d; do
      [ -n "$d" ] && disks+=" $d ($(($(stat -c %s "$(disk_file "$d")" 2>/dev/null || echo 0) >> 20)) MiB)"
    done < <(sed -n 's/^disk //p' "$cfg")
    snaps=$(find "$x/vplat/snapshots/$uuid" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | wc -l)
    printf '  machine %s (%s): %s, powered %s; disks:%s; snapshots %s\n' "$(sed -n 's/^name //p' "$cfg")" "$uuid" \
      "$(grep -q '^registered 1' "$cfg" && echo registered || echo not registered)" \
      "$(sed -n 's/^power //p' "$cfg")" "${disks:- none}" "$snaps"
  done
  [ "$any" = 1 ] || echo "  no machine yet"
}
vm_on() { # the replica machine rep runs
  local cfg
  cfg=$(grep -lx 'name rep' "$x"/vplat/vms/*/vm.cfg 2>/dev/null | head -1)
  [ -n "$cfg" ] && grep -qx 'power on' "$cfg"
}
# On EC2, the endpoint's instances and volumes.
[ "$platform" != ec2 ] || ec2_views
state_of() { # <config dir>: scenario 12's state in the engine's list
  local state
  state=$(grep -o '<[^>]* ScenarioID="12"[^>]*>' "$1/cfg_list.xml" 2>/dev/null | grep -o ' State="[A-Za-z]*"' | cut -d'"' -f2) || true
  echo "${state:-not in its list}"
}
engine_state() {
  local pid
  pid=$(pid_of "$1 engine")
  if [ -n "$pid" ] && ! gone "$pid"; then echo "running (pid $pid)"; else echo "not running"; fi
}
seen_status=0
screen() {
  local n
  # The watcher's lines since the last look: the synchronisation's progress, the journals
  # waiting, the last change applied, the notifications as they come.
  if [ -f "$demo/status.txt" ]; then
    n=$(wc -l <"$demo/status.txt")
    [ "$n" -gt "$seen_status" ] && sed -n "$((seen_status + 1)),${n}p" "$demo/status.txt" | tr -d '\r' | sed 's/^/  status: /'
    seen_status=$n
  fi
  say "the $vplat_said's machines:"
  vm_lines
  echo "         source engine $(engine_state source), scenario $(state_of "$m/config_$mport"); replica engine $(engine_state replica), scenario $(state_of "$r/config_$rport")"
}
watch_status() {
  HA_HOST_ROOT=$client spawn watcher "$bin/ha_status" 127.0.0.1 "$mport" >>"$demo/status.txt" 2>&1
}
# The scenario takes one client connection at a time: the watcher gives way to a command.
unwatch() {
  local p
  p=$(pid_of watcher)
  [ -n "$p" ] && ! gone "$p" || return 0
  kill -TERM "$p" 2>/dev/null
  ended_within 10 "$p" || kill -KILL "$p" 2>/dev/null
  wait "$p" 2>/dev/null || true
}
step_send() { # source|replica command [Key=Value...]: said between the watcher's looks, into $said
  unwatch
  said=$(send "$@" 2>&1) || true
  watch_status
}
# Until a condition holds, with the screen every second; false after HA_DEMO_WAIT_S.
until_shown() {
  local what=$1 _
  shift
  for _ in $(seq "$wait_s"); do
    "$@" && { say "Done: $what"; return 0; }
    orphaned && exit 1
    screen
    sleep 1
  done
  say "not within $wait_s s: $what"
  return 1
}

# ---- the run and the first synchronisation ----
[ "$platform" != xen ] || xen_readings
# From here each failure is said by its step.
set +e
say "The source's disk: $m/storage/disk0.img (its Windows volume on $win_loop, mounted at $m/drives/E, captured by vazed)"
sfdisk --dump "$m/storage/disk0.img" | sed 's/^/  /'
said=$(send source Run CheckNetRes=True HATimestamp=5 2>&1) || true
[[ $said == *'Result="True"'* ]] || fail "the scenario did not run: $(echo "$said" | tail -n 2)"
until_shown "the replica runs the scenario" eval '[ "$(state_of "$r/config_$rport")" = Running ]' ||
  fail "the replica did not run the scenario (see $r/log/haengine_doubles.log)"
HA_HOST_ROOT=$client "$bin/ha_status" 127.0.0.1 "$mport" --sync --until synced --within "$wait_s" 2>&1 8>&- | sed 's/^/  /'
synced=${PIPESTATUS[0]}
[ "$synced" = 0 ] || fail "the first synchronisation did not end (ha_status ended with $synced)"
# The replica's copy of E:: the volume the replica's mount manager has at P:\vm\12\E\ (the
# replica machine's disk attached to the replica host, mounted with ntfs-3g by its engine).
replica_volume() {
  local volume
  volume=$(sed -n "s/^mount P:\\\\vm\\\\12\\\\$1\\\\ = //p" "$r/mount_points.cfg" 2>/dev/null | tail -1)
  [ -n "$volume" ] && sed -n "s/^$volume = //p" "$r/mount_points.cfg" | tail -1
}
until_shown "the replica machine's disk is mounted on the replica host" eval '[ -n "$(replica_volume E)" ]' ||
  fail "the replica's engine did not mount the replica machine's Windows volume"
mounted_e=$(replica_volume E)
same_tree() { diff -r -q "$1" "$2" >/dev/null 2>&1; }
until_shown "the replica machine's Windows volume holds the source's tree" same_tree "$m/drives/E" "$mounted_e" ||
  fail "the replica's $mounted_e differs from the source's E: ($(diff -r -q "$m/drives/E" "$mounted_e" 2>&1 | head -n 2))"
watch_status

# ---- the steps ----
# A file read back from the replica machine's image with ntfs-3g: each NTFS partition's
# bytes copied out and mounted read-only in a mount the demo makes here and removes.
read_back() { # <path below the volume> <expected file>
  local d f start size end found=1
  mkdir -p "$look/mnt"
  while read -r d; do
    f=$(disk_file "$d")
    while read -r start size; do
      [ "$(dd if="$f" bs=1 skip=$((start * 512 + 3)) count=4 status=none 2>/dev/null)" = NTFS ] || continue
      # The partition's bytes as they are now, opened read-only (ntfs-3g takes a file).
      dd if="$f" of="$look/part.ntfs" bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) \
        count=$((size * 512)) conv=sparse status=none 2>/dev/null || continue
      if ntfs-3g -o ro "$look/part.ntfs" "$look/mnt" 2>/dev/null 8>&-; then
        cmp -s "$look/mnt/$1" "$2" && found=0
        umount "$look/mnt" || umount -l "$look/mnt"
        # Its daemon ends after the unmount.
        end=$((SECONDS + 5))
        while [ -n "$(daemons_below "$look/part.ntfs")" ] && [ $SECONDS -lt $end ]; do sleep 0.1; done
      fi
      rm -f "$look/part.ntfs"
      [ "$found" = 0 ] && break
    done < <(sfdisk -J "$f" 2>/dev/null | tr -d ' \n' | grep -o '"start":[0-9]*,"size":[0-9]*' | sed 's/"start":\([0-9]*\),"size":\([0-9]*\)/\1 \2/')
    [ "$found" = 0 ] && break
  done < <(vm_disks)
  rmdir "$look/mnt" 2>/dev/null
  return "$found"
}
writes=0
step_write() {
  writes=$((writes + 1))
  local name=Users/demo/Documents/written-$writes.txt
  echo "written through the source's capture mount at $(date +%T.%N)" >"$m/drives/E/$name"
  say "w: wrote $m/drives/E/$name"
  until_shown "it arrived in the replica machine's mounted volume ($mounted_e)" cmp -s "$m/drives/E/$name" "$mounted_e/$name" ||
    return 1
  until_shown "it reads back the same from the replica machine's disk image (ntfs-3g, read-only)" read_back "$name" "$m/drives/E/$name"
}
journal_has() { grep -q "$1" "$x/vplat/journal" 2>/dev/null; }
filed() { grep -q "message id: $1," "$r/log/haengine_doubles.log"; }
step_ar() {
  local said
  step_send source RunAr to=2 Auto=True
  say "a: assured-recovery test asked: $(echo "$said" | tr '\n' ' ' | cut -c1-200)"
  [[ $said == *'Result="True"'* ]] || return 1
  # The test's end (SR00392), then what the server did for it, in its journal.
  until_shown "the test ended on the replica (SR00392)" filed SR00392 || return 1
  local call ok=0
  for call in create_snapshot power_on revert_to_snapshot; do
    if journal_has "^$call "; then say "a: the server's journal has $call"; else say "a: the server's journal lacks $call"; ok=1; fi
  done
  until_shown "the replica resumed after the test (IR00344)" filed IR00344 || return 1
  if filed SR00389 && ! filed ER00388; then say "a: the test passed (SR00389)"; else say "a: the test failed (ER00388)"; ok=1; fi
  return "$ok"
}
step_switch() {
  local said
  step_send source StartSwitchover run_reverse_scenario=False
  say "s: switch-over asked: $(echo "$said" | tr '\n' ' ' | cut -c1-200)"
  [[ $said == *'Result="True"'* ]] || return 1
  until_shown "the replica machine runs on the server" vm_on || return 1
  until_shown "the source's scenario stopped" eval '[ "$(state_of "$m/config_$mport")" != Running ]'
}
# ---- b: the source's machine replaced, restored from the replica machine's disks ----
# A blank machine stands for the source's new hardware: an empty disk of the source's size,
# whose volumes its engine makes and mounts in the image itself (ntfs-3g), as Windows PE has
# them. The replica host lays it out after the replica machine's record (GetHostInformation
# there, GetDiskLayoutMapping and SetDiskLayout on the blank machine) and restores E: and S:
# into it with the recovery scenario 13 (a bare-metal restore of scenario 12), run out of
# band; then the blank machine's image is read back and compared with the source's volumes.
bl=$demo/restored
efi_type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B basic_type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
# Below the range the kernel takes outgoing connections' ports from: one of those may take a
# port of that range between this look and the engine's start.
free_port() {
  local p low=32768
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  [[ $low =~ ^[0-9]+$ ]] && [ "$low" -gt 11000 ] || low=32768
  for _ in $(seq 200); do
    p=$((10000 + RANDOM % (low - 10000)))
    listening "$p" || { echo "$p"; return 0; }
  done
  return 1
}
recovery_scenario() { # the recovery scenario 13: from the replica host (1) to the blank machine (2)
  printf '<?xml version="1.0"?><object label="Scenario" id="1000">%s%s%s%s%s%s%s%s%s%s%s' \
    "$(data Application FullSystem Application)" "$(data Product Dr Product)" "$(data ConfigMode Recovery ConfigMode)" \
    "$(data ScenarioID 13 Number)" "$(data VKF_VersionNumber 169 Number)" "$(data ScenarioName Restore String)" \
    "$(data Signature 0 Number)" "$(data OriginalID 12 Number)" "$(data RecoveryNodeID 1 Number)" \
    "$(data IsBMRRestore True Bool)" "$(data AssuredRecovery False Bool)"
  printf '<title label="ReplicationTree">%s</title></object>\n' \
    "$(node 1 "$rport" "$(data Role Master String)$(rootdir E:/ 7)$(rootdir S:/ 8)${cloud_replica:-}<object label=\"SpecificReplicaProps\" id=\"150\">$(vplat_data)$(data storage_id "$vplat_storage" String)$(data VirtualMachineName rep String)</object>" \
      "$(node 2 "$bport" "$(data Role Replica String)$(rootdir E:/ 7)$(rootdir S:/ 8)$(data SpoolDirectory '' FullPath)")")"
}
restored_filed() { grep -q "message id: $1," "$bl/log/haengine_doubles.log" 2>/dev/null; }
state_of13() { grep -o '<[^>]* ScenarioID="13"[^>]*>' "$1/cfg_list.xml" 2>/dev/null | grep -o ' State="[A-Za-z]*"' | cut -d'"' -f2; }
# The blank image's partitions with the file system each holds, read back (NTFS with
# ntfs-3g read-only, FAT with mtools) and compared with the source's volume of that kind.
# The partitions of an image as "start size type" lines, in table order.
part_table() {
  sfdisk -J "$1" 2>/dev/null | tr -d ' \n' | grep -o '"start":[0-9]*,"size":[0-9]*,"type":"[^"]*"' |
    sed 's/"start":\([0-9]*\),"size":\([0-9]*\),"type":"\([^"]*\)"/\1 \2 \3/'
}
# The file system at a partition of an image: NTFS, FAT or empty.
part_kind() {
  local boot
  boot=$(dd if="$1" bs=1 skip=$(($2 * 512)) count=62 status=none 2>/dev/null | tr -c 'A-Z0-9' ' ')
  case "$boot" in
    *NTFS*) echo NTFS ;;
    *FAT*) echo FAT ;;
  esac
}
# The restored partitions' types, each against the source partition that holds the same
# kind of file system. The restore makes every partition a basic data one (an EFI system
# partition too, so this host can work on its volume); only the bootability step of a
# UEFI source turns the EFI system partition back (a BIOS source's comes back as basic
# data, and b says so).
types_as_laid_out() {
  local start size type kind want sstart ssize stype ok=0
  declare -A src_type src_size
  while read -r sstart ssize stype; do
    kind=$(part_kind "$m/storage/disk0.img" "$sstart")
    [ -n "$kind" ] && src_type[$kind]=$stype src_size[$kind]=$ssize
  done < <(part_table "$m/storage/disk0.img")
  while read -r start size type; do
    kind=$(part_kind "$bl/storage/disk0.img" "$start")
    want=${src_type[$kind]:-}
    if [ -z "$want" ]; then
      say "b: the restored partition at sector $start ($((size >> 11)) MiB) holds no volume of the source's"
      ok=1
      continue
    fi
    [ "$want" = "$efi_type" ] && [ "$src_firmware" = bios ] && want=$basic_type
    if [ "$type" = "$want" ] && [ "$want" != "${src_type[$kind]}" ]; then
      say "b: partition at sector $start, $((size >> 11)) MiB ($kind; the source's $((${src_size[$kind]} >> 11)) MiB): type $type (basic data), not the source's EFI system partition type: the source's record says BIOS, and only a UEFI source's bootability step turns it back"
    elif [ "$type" = "$want" ]; then
      say "b: partition at sector $start, $((size >> 11)) MiB ($kind; the source's $((${src_size[$kind]} >> 11)) MiB): type $type, as the source's"
    else
      say "b: partition at sector $start ($kind): type $type, expected $want (the source's ${src_type[$kind]})"
      ok=1
    fi
  done < <(part_table "$bl/storage/disk0.img")
  return $ok
}
restored_same() {
  local f=$bl/storage/disk0.img start size kind ok=0 seen= end
  local made='^Files [^ ]*/(Boot/BCD|Windows/system32/config/system) and |^Only in '"$look"'/mnt: (p2v_config\.dat|vq_p2v_disk_config\.dat)$|^Only in '"$look"'/mnt/Windows: temp$'
  # And what the switch-over left in the replica machine: its disk configuration for the
  # machine's first start, in the engine's folder.
  made+='|^Only in '"$look"'/mnt/Program Files/QV/Keldrane TDX/Engine: vm$'
  # The restore's spool folder, left on the restored volume with the most room; never a
  # UEFI machine's EFI system partition, which no spool path can name.
  made+='|^Only in '"$look"'/mnt: spool$'
  mkdir -p "$look/mnt"
  rm -f "$look/diff.txt" "$look/fat.txt"
  # What the platform's switch-over left on the system volume (EC2's drivers kit).
  [ -z "${made_also:-}" ] || made+="|$made_also"
  while read -r start size; do
    kind=$(dd if="$f" bs=1 skip=$((start * 512 + 3)) count=5 status=none 2>/dev/null | tr -d '\0 ')
    case "$kind" in
      NTFS)
        dd if="$f" of="$look/part.ntfs" bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) \
          count=$((size * 512)) conv=sparse status=none 2>/dev/null || continue
        if ntfs-3g -o ro "$look/part.ntfs" "$look/mnt" 2>/dev/null 8>&-; then
          diff -r -q "$m/drives/E" "$look/mnt" >"$look/all.txt" 2>&1
          # What making the restored system bootable changes: its SYSTEM hive and boot store,
          # the restore's records at the volume's root, its logs in Windows\temp.
          grep -Ev "$made" "$look/all.txt" >"$look/diff.txt"
          if [ -s "$look/diff.txt" ]; then ok=1; else seen+=E; fi
          grep -E "$made" "$look/all.txt" | sed -e '/Engine: vm$/s/^/  made by the switch-over: /' -e '/^  made by/!s/^/  made by the restore: /'
          umount "$look/mnt" || umount -l "$look/mnt"
          end=$((SECONDS + 5))
          while [ -n "$(daemons_below "$look/part.ntfs")" ] && [ $SECONDS -lt $end ]; do sleep 0.1; done
        fi
        rm -f "$look/part.ntfs" ;;
      *)
        # FAT: its files copied out with mtools, at the partition's offset (the blank
        # machine's engine wrote the volume into its partition when it stopped).
        mkdir -p "$look/fat"
        if MTOOLS_SKIP_CHECK=1 mcopy -s -n -i "$f@@$((start * 512))" ::/ "$look/fat" >/dev/null 2>&1; then
          diff -r -q "$m/drives/S" "$look/fat" >"$look/all.txt" 2>&1
          # What differs there: the boot store, which the replica machine's fix-up and the
          # restore updated, and the restore's spool folder, left on the first restored volume.
          local fat_made='^Files [^ ]*/Boot/BCD and |^Only in '"$look"'/fat: spool$'
          grep -Ev "$fat_made" "$look/all.txt" >"$look/fat.txt"
          if [ -s "$look/fat.txt" ]; then ok=1; else seen+=S; fi
          sed 's/^/  S: /' "$look/fat.txt"
          grep -E "$fat_made" "$look/all.txt" | sed 's/^/  made by the restore: /'
        else
          say "b: the partition at sector $start holds no FAT file system mtools reads (the source's S: is not in the image)"
          ok=1
        fi
        rm -rf "$look/fat" ;;
    esac
  done < <(sfdisk -J "$f" 2>/dev/null | tr -d ' \n' | grep -o '"start":[0-9]*,"size":[0-9]*' | sed 's/"start":\([0-9]*\),"size":\([0-9]*\)/\1 \2/')
  rmdir "$look/mnt" 2>/dev/null
  say "b: the restored image's volumes equal to the source's: ${seen:-none}"
  types_as_laid_out || ok=1
  [ "$ok" = 0 ] && [[ $seen == *E* ]] && [[ $seen == *S* ]]
}
step_restore() {
  local said layout mapping p
  bport=$(free_port) || { say "b: no free port for the blank machine's engine"; return 1; }
  rm -rf "$bl"
  seed_host "$bl"
  mkdir -p "$bl/storage" "$bl/config_$bport" "$bl/drives/C"
  printf 'mount_host_ntfs = yes\n' >"$bl/storage/vds.cfg"
  # Room for the source's volumes and what a GPT disk keeps besides them.
  truncate -s $(($(stat -c %s "$m/storage/disk0.img") + (64 << 20))) "$bl/storage/disk0.img"
  printf 'version = 6.2.9200\nwinpe_version = 4.0\nfirmware = %s\n' "$src_firmware" >"$bl/host_facts.cfg"
  printf 'C: = drives/C\n' >"$bl/volumes.cfg"
  # Its bcdedit, which the bootability step of a UEFI machine runs to import the restored
  # EFI system partition's store into the firmware's boot entries: a stand-in that logs
  # each run (bcdedit.exe.log beside it).
  mkdir -p "$bl/drives/C/Windows/system32"
  cp "$bin/automount_tool_double" "$bl/drives/C/Windows/system32/bcdedit.exe" || { say "b: no stand-in bcdedit ($bin/automount_tool_double)"; return 1; }
  mkdir -p -m 700 "$bl/secrets" && install -m 600 "$m/secrets/deployment.key" "$bl/secrets/deployment.key"
  printf 'EnableMasterAuth = False\nEnableAuth = False\n' >"$bl/haengine_doubles.cfg"
  printf 'LogDirectoryName %s/log\nDefaultLoggingRank all\nLogFileSize 1000000000\n' "$bl" >"$bl/haengine_doubles.tlog"
  say "b: the blank machine: $bl (an empty $(($(stat -c %s "$bl/storage/disk0.img") >> 20)) MiB disk), its engine on port $bport"
  start_engine restored || return 1
  unwatch
  said=$(send_to "$rport" 12 GetHostInformation ScenarioID=12 HostIndex=2 is_appliance_machine=True p2v_snapshot_guid= 2>&1)
  layout=$(answer_value "$said" Disk_layout_data)
  [ -n "$layout" ] || { say "b: the replica host gave no layout of the replica machine's disks: $(echo "$said" | head -c 300)"; return 1; }
  said=$(send_to "$bport" 12 GetDiskLayoutMapping ScenarioID=12 HostIndex=2 "Disk_layout_data=$layout" 2>&1)
  mapping=$(answer_value "$said" Disk_layout_data)
  [ -n "$mapping" ] && [ "$(answer_value "$said" Result)" != False ] || { say "b: the blank machine mapped no disks: $(echo "$said" | head -c 300)"; return 1; }
  said=$(send_to "$bport" 12 SetDiskLayout ScenarioID=12 HostIndex=2 "disk_layout_mapping=$mapping" 2>&1)
  [[ $said == *'Result="True"'* ]] || { say "b: the blank machine's disk was not laid out: $(echo "$said" | head -c 300)"; return 1; }
  say "b: the blank disk laid out after the replica machine's (GetHostInformation, GetDiskLayoutMapping, SetDiskLayout):"
  sfdisk --dump "$bl/storage/disk0.img" 2>/dev/null | sed 's/^/  /'
  # The replica host's engine reads the recovery scenario at its start.
  recovery_scenario >"$r/config_$rport/13_1.vkf"
  p=$(pid_of "replica engine")
  kill -TERM "$p" 2>/dev/null
  ended_within 30 "$p" || { kill -KILL "$p" 2>/dev/null; ended_within 10 "$p"; }
  start_engine replica || return 1
  said=$(send_to "$rport" 13 Run out_of_band_sync=True 2>&1)
  [[ $said == *'Result="True"'* ]] || { say "b: the recovery scenario did not run: $(echo "$said" | head -c 300)"; return 1; }
  until_shown "the blank machine runs the recovery scenario" eval '[ "$(state_of13 "$bl/config_$bport")" = Running ]' || return 1
  said=$(send_to "$rport" 13 Synchronize Type=0 IsSync=True MD5=False 2>&1)
  [[ $said == *'Result="True"'* ]] || { say "b: the restore's synchronisation did not start: $(echo "$said" | head -c 300)"; return 1; }
  until_shown "the whole tree has finished the restore (SR00193 on the replica host)" eval \
    'grep -q "scenario 13, host [0-9]*; message id: SR00193," "$r/log/haengine_doubles.log"' || return 1
  # The closing bookmark's bootability step on the blank machine, said as it went; b holds
  # only when it made the restored system bootable.
  local blog=$bl/log/haengine_doubles.log why bootable=1
  if until_shown "the blank machine's engine has run its bootability step" grep -q 'bmr_make_bootable:<-leave' "$blog"; then
    if grep -q 'Make destination machine to be bootable failed' "$blog"; then
      why=$(sed -n '/make_machine_bootable:enter/,/make_machine_bootable:<-leave/s/^.*error->[[:space:]]*//p' "$blog" | head -n 1)
      say "b: the blank machine's engine did NOT make the restored system bootable: ${why:-no reason traced}"
    else
      say "b: the blank machine's engine made the restored system bootable"
      bootable=0
    fi
    # A UEFI machine's boot entries: imported (the old ones cleaned) from the restored EFI
    # system partition's store, named by the partition's device.
    local imported
    imported=$(grep -E '^/import\|\\\\\?\\GLOBALROOT\\Device\\HarddiskVolume[0-9]+\\EFI\\Microsoft\\Boot\\BCD\|/clean\|$' \
      "$bl/drives/C/Windows/system32/bcdedit.exe.log" 2>/dev/null | head -n 1)
    if [ "$src_firmware" != uefi ]; then
      :
    elif [ -n "$imported" ]; then
      say "b: the firmware's boot entries imported from the restored EFI system partition: bcdedit ${imported//|/ }"
    else
      say "b: bcdedit did NOT import the restored EFI system partition's store: $(tr '\n' ';' <"$bl/drives/C/Windows/system32/bcdedit.exe.log" 2>/dev/null | head -c 300)"
      bootable=1
    fi
  fi
  # The blank machine's engine ends, and with it its volumes' mounts in the image; its
  # stop writes its FAT volume into its partition.
  p=$(pid_of "restored engine")
  kill -TERM "$p" 2>/dev/null
  ended_within 30 "$p" || { kill -KILL "$p" 2>/dev/null; ended_within 10 "$p"; }
  local end=$((SECONDS + 10))
  while [ -n "$(daemons_below "$bl/")" ] && [ $SECONDS -lt $end ]; do sleep 0.2; done
  restored_same || { say "b: the restored volumes differ from the source's: $(cat "$look/diff.txt" "$look/fat.txt" 2>/dev/null | head -n 3)"; return 1; }
  return "$bootable"
}

[ "$platform" != xen ] || xen_readings
[ "$platform" != ec2 ] || ec2_steps
if [ "${HA_DEMO_ONCE:-}" = 1 ]; then
  # Each step is checked; one that fails is said loudly and the rest still run, so that
  # the run names every step that does not hold.
  failed=()
  check() { # <key> <what it shows> <step>
    say "---- step $1: $2"
    if "$3"; then say "PASSED: step $1"; else say "FAILED: step $1: $2"; failed+=("$1"); fi
  }
  check w "a file written through the capture mount reaches the replica machine's image" step_write
  check a "an assured-recovery test of the replica machine (snapshot, start, check, revert)" step_ar
  check s "a switch-over starts the replica machine and stops the source" step_switch
  check b "the source restored from the replica machine, images compared" step_restore
  [ ${#failed[@]} -eq 0 ] || fail "steps that did not hold: ${failed[*]}"
  say "Every step held."
  exit 0
fi
cat <<TXT
Source host   $m (disk image storage/disk0.img; E: is its Windows volume, mounted at drives/E)
Server        ${server_line:-$x/vplat (the simulated $vplat_said$([ "$platform" = sim ] && echo ", which is the replica host"): vms, datastores)}
Replica host  $r (the replica machine's Windows volume mounted at vm/12/E)
Keys: w writes a file on the source's E: and shows it arriving in the replica machine's image
      a runs an assured-recovery test of the replica machine
      s switches over (the replica machine started, the source stopped)
      b restores the source from the replica machine
      q or Ctrl+C stops everything and removes the mounts and loop devices.
TXT
while :; do
  orphaned && exit 1
  screen
  key=
  if [ -t 0 ]; then read -r -s -n 1 -t 1 key || true; else sleep 1; fi
  case "$key" in
    w) step_write || say "w: FAILED" ;;
    a) step_ar || say "a: FAILED" ;;
    s) step_switch || say "s: FAILED" ;;
    b) step_restore || say "b: FAILED" ;;
    q) exit 0 ;;
  esac
done
