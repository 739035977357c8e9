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
