# A Windows system on a volume as the engine's fix-up and restore steps read it (sourced by
# scripts/full_system_demo.sh and scripts/demo_recovery.sh): a 64-bit Windows Server 2012 R2
# (6.3). Its offline SYSTEM hive (one control set, Select, MountedDevices, the product type,
# the computer's name), its SOFTWARE hive with the version and the engine's installation
# folder, and the IDE driver a Windows for Hyper-V carries. Each hive
# is made from an empty one by hivexsh.
windows_system() { # <volume folder> <computer name> <the engine's installation folder>
  local config=$1/Windows/system32/config empty=$src/engine/haengine/system_wrappers/fuzz/corpus/hive_file/empty
  mkdir -p "$config" "$1/Windows/system32/drivers" || return 1
  cp "$empty" "$config/system" && cp "$empty" "$config/SOFTWARE" || return 1
  hivexsh -w "$config/system" <<HIVE || return 1
add ControlSet001
add Select
add MountedDevices
cd Select
setval 1
Current
dword:1
cd \\ControlSet001
add Services
add Control
cd Control
add ProductOptions
cd ProductOptions
setval 1
ProductType
string:ServerNT
cd ..
add ComputerName
cd ComputerName
add ComputerName
cd ComputerName
setval 1
ComputerName
string:$2
commit
HIVE
  hivexsh -w "$config/SOFTWARE" <<HIVE || return 1
add Wow6432Node
add Microsoft
cd Microsoft
add Windows NT
cd Windows NT
add CurrentVersion
cd CurrentVersion
setval 1
CurrentVersion
string:6.3
cd \\
add QV
cd QV
add Keldrane TDX
cd Keldrane TDX
add Engine
cd Engine
setval 1
Install_Dir
string:$3
commit
HIVE
  echo "IDE driver" >"$1/Windows/system32/drivers/intelide.sys"
}
# The boot store (BCD) of such a system, as Windows writes it on its system volume: the boot
# manager on the system partition, one Windows loader (its device and OS device) and its
# resume object on the boot partition, each device naming the partition as Windows does:
# MBR by the disk's signature and the partition's offset, GPT by the disk's and the
# partition's GUIDs. A UEFI system's boot manager is on its EFI system partition, another
# of the disk's (the fourth argument). Made from an empty hive by hivexsh.
windows_boot_store() { # <store file> <disk: MBR signature 0x12345678 or GPT GUID> <partition: offset in bytes or GUID> [<the boot manager's partition>]
  local device manager='{9dea862c-5cdd-4e70-acc1-f32b344d4795}' resume='{44444444-2222-3333-4444-555555555555}'
  local loader='{11111111-2222-3333-4444-555555555555}' manager_device
  device=$(bcd_partition_device "$2" "$3") && manager_device=$(bcd_partition_device "$2" "${4:-$3}") || return 1
  mkdir -p "$(dirname "$1")" && cp "$src/engine/haengine/system_wrappers/fuzz/corpus/hive_file/empty" "$1" || return 1
  {
    printf 'add Description\ncd Description\nsetval 1\nKeyName\nstring:BCD00000001\ncd \\\nadd Objects\n'
    bcd_object "$manager" 0x10100002 11000001 "hex:3:$manager_device" 12000002 'string:\bootmgr' \
      12000004 'string:Windows Boot Manager' 23000003 "string:$loader" 24000001 "hex:7:$(bcd_utf16 "$loader"),00,00" \
      25000004 hex:3:1e,00,00,00,00,00,00,00
    bcd_object "$loader" 0x10200003 11000001 "hex:3:$device" 12000002 'string:\Windows\system32\winload.exe' \
      12000004 'string:Windows Server 2012 R2' 21000001 "hex:3:$device" 22000002 'string:\Windows' \
      23000006 "string:$resume"
    bcd_object "$resume" 0x10200004 11000001 "hex:3:$device" 12000002 'string:\Windows\system32\winresume.exe' \
      12000004 'string:Windows Resume Application' 21000001 "hex:3:$device" 22000002 'string:\hiberfil.sys'
    printf 'commit\n'
  } | hivexsh -w "$1"
}
# One object below \Objects: its type, then element name and value pairs.
bcd_object() { # <id> <type> [<element> <value>]...
  printf 'cd \\Objects\nadd %s\ncd %s\nadd Description\ncd Description\nsetval 1\nType\ndword:%s\ncd ..\nadd Elements\n' "$1" "$1" "$2"
  shift 2
  while [ $# -ge 2 ]; do
    printf 'cd Elements\nadd %s\ncd %s\nsetval 1\nElement\n%s\ncd ..\ncd ..\n' "$1" "$1" "$2"
    shift 2
  done
}
bcd_utf16() { printf '%s' "$1" | od -An -tx1 -v | tr -s ' \n' ' ' | sed -e 's/^ //' -e 's/ $//' -e 's/ /,00,/g' -e 's/$/,00,00,00/'; }
# A GUID's 16 bytes as Windows stores them (the first three fields little-endian).
bcd_guid_bytes() {
  local g=${1//[\{\}-]/}
  [ ${#g} = 32 ] || return 1
  printf '%s,%s,%s,%s,%s,%s,%s,%s' "${g:6:2}" "${g:4:2}" "${g:2:2}" "${g:0:2}" "${g:10:2}" "${g:8:2}" "${g:14:2}" "${g:12:2}"
  local i
  for i in 16 18 20 22 24 26 28 30; do printf ',%s' "${g:i:2}"; done
}
le_bytes() { # <number> <count>
  local n=$1 i out=
  for ((i = 0; i < $2; i++)); do out+=$(printf '%02x' $((n & 255))),; n=$((n >> 8)); done
  printf '%s' "${out%,}"
}
# 88 bytes: no options object; the boot library's partition device (6, 0x48 bytes long); at
# 32 the partition, at 52 the style (1 MBR, 0 GPT), at 56 the disk.
bcd_partition_device() { # <disk> <partition>
  local zero16=00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00 part disk style
  if [[ $1 == 0x* ]]; then
    part="$(le_bytes "$2" 8),00,00,00,00,00,00,00,00" disk="$(le_bytes "$1" 4),00,00,00,00,00,00,00,00,00,00,00,00" style=01
  else
    part=$(bcd_guid_bytes "$2") && disk=$(bcd_guid_bytes "$1") || return 1
    style=00
  fi
  printf '%s,06,00,00,00,00,00,00,00,48,00,00,00,00,00,00,00,%s,00,00,00,00,%s,00,00,00,%s,%s' \
    "$zero16" "$part" "$style" "$disk" "$zero16"
}
