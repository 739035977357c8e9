// Device information sets (SetupAPI) over this host's devices. The network
// adapter class {4D36E972-E325-11CE-BFC1-08002BE10318} lists the adapters of
// platform/netcfg in table order, named by their descriptions; disabling one
// sets its link down in the host's network namespace, enabling sets it up,
// removing deletes the link (never in the machine's own namespace); the
// devices of its class file follow them. Other classes come from
// "<root>/devices/<class GUID>.cfg", one section a device:
//
//   [1]
//   FriendlyName = USB Mass Storage      (absent: none)
//   DeviceDesc = Disk drive               (absent: none)
//   Node = ok                             ("missing": its node status cannot be read)
//   Enabled = yes
//   InstanceId = USB\VID_0781&PID_5567\4C53  (absent: "ROOT\UNKNOWN\<section>")
//   Parent = USB\ROOT_HUB30\4&1F            (the parent's instance id; absent: none)
//   Enumerator = USB                      (absent: the instance id's text before '\')
//   HardwareIds = USB\VID_0781&PID_5567; USB\VID_0781   (';' between ids)
//   CompatibleIds = USB\Class_08
//   Service = USBSTOR
//   Driver = {36FC9E60-C465-11CF-8056-444553540000}\0003   (the driver key)
//   Mfg = SanDisk
//   Status = 0x0180200A                   (DN_ flags; absent: DN_STARTED)
//   Problem = 0
//   Interfaces = {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}   (interface classes it exposes)
//   IdsUnterminated = yes                 (its id lists come without their final NULs)
//   InfPath = C:\Windows\temp\x\nic.inf     (the INF its driver was installed from)
//   InstallFlags = 1                      (the flags of that installation)
//
// A file over 1 MiB reads as no devices; a section with a malformed line (no
// '=', an unknown key, a number that does not read) is left out with a trace.
// A device plugged in but not yet found by the configuration manager waits
// in "<root>/devices/arrived/<class GUID>.cfg" (the same sections): the
// re-enumeration of the root node, or of a node above them, appends them to
// their class files.
// Class GUIDs are texts in braces, any case. Device instances number the
// host's devices: the network class first, then the class files in name
// order; the configuration manager's tree comes from the Parent keys.
//
// Driver lists: the models of the INF files of "<Windows>\INF" and of
// "<Windows>\System32\DriverStore\FileRepository\*" (platform/inf.h) whose
// ids meet one of the device's hardware or compatible ids (without case), in
// that order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat::devices {

inline constexpr const char* network_class = "{4D36E972-E325-11CE-BFC1-08002BE10318}";

using HDEVINFO = void*;
inline HDEVINFO const INVALID_HANDLE_VALUE = reinterpret_cast<HDEVINFO>(-1);
inline constexpr uint32_t DIGCF_DEFAULT = 0x1, DIGCF_PRESENT = 0x2, DIGCF_ALLCLASSES = 0x4,
                           DIGCF_DEVICEINTERFACE = 0x10;
inline constexpr uint32_t SPDRP_DEVICEDESC = 0x0, SPDRP_HARDWAREID = 0x1, SPDRP_COMPATIBLEIDS = 0x2,
                           SPDRP_SERVICE = 0x4, SPDRP_CLASS = 0x7, SPDRP_CLASSGUID = 0x8, SPDRP_DRIVER = 0x9,
                           SPDRP_MFG = 0xB, SPDRP_FRIENDLYNAME = 0xC, SPDRP_ENUMERATOR_NAME = 0x16;
inline constexpr uint32_t SPDIT_CLASSDRIVER = 1, SPDIT_COMPATDRIVER = 2;
inline constexpr uint32_t DIOD_INHERIT_CLASSDRVS = 0x2;
inline constexpr uint32_t DIF_REMOVE = 0x5, DIF_PROPERTYCHANGE = 0x12;
inline constexpr uint32_t DICS_ENABLE = 1, DICS_DISABLE = 2, DICS_FLAG_GLOBAL = 1;
inline constexpr uint32_t CR_SUCCESS = 0, CR_INVALID_POINTER = 0x3, CR_INVALID_DEVNODE = 0x5,
                           CR_NO_SUCH_DEVINST = 0xD, CR_BUFFER_SMALL = 0x1A;
inline constexpr uint32_t DN_STARTED = 0x8, DN_HAS_PROBLEM = 0x400, DN_NO_SHOW_IN_DM = 0x40000000;

struct SP_DEVINFO_DATA {
  uint32_t cbSize = sizeof(SP_DEVINFO_DATA);
  uint8_t ClassGuid[16] = {};
  uint32_t DevInst = 0;
  uintptr_t Reserved = 0;
};

// The device's driver candidates (the Windows layouts of 64-bit systems).
struct SP_DRVINFO_DATA_W {
  uint32_t cbSize = sizeof(SP_DRVINFO_DATA_W);
  uint32_t DriverType = 0;
  uintptr_t Reserved = 0;
  char16_t Description[256] = {};
  char16_t MfgName[256] = {};
  char16_t ProviderName[256] = {};
};
static_assert(sizeof(SP_DRVINFO_DATA_W) == 1552, "the Windows layout");

struct SP_DRVINFO_DETAIL_DATA_W {
  uint32_t cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
  uint32_t InfDate[2] = {};
  uint32_t CompatIDsOffset = 0;  // characters into HardwareID
  uint32_t CompatIDsLength = 0;  // characters
  uintptr_t Reserved = 0;
  char16_t SectionName[256] = {};
  char16_t InfFileName[260] = {};
  char16_t DrvDescription[256] = {};
  char16_t HardwareID[1] = {};  // a multi-string that runs on past the record
};
static_assert(sizeof(SP_DRVINFO_DETAIL_DATA_W) == 1584, "the Windows layout");
inline constexpr size_t drvinfo_detail_ids_offset = offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID);

struct SP_DEVICE_INTERFACE_DATA {
  uint32_t cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
  uint8_t InterfaceClassGuid[16] = {};
  uint32_t Flags = 0;
  uintptr_t Reserved = 0;
};

struct SP_CLASSINSTALL_HEADER {
  uint32_t cbSize = 8;
  uint32_t InstallFunction = 0;
};

struct SP_PROPCHANGE_PARAMS {
  SP_CLASSINSTALL_HEADER ClassInstallHeader;
  uint32_t StateChange = 0;
  uint32_t Scope = 0;
  uint32_t HwProfile = 0;
};
static_assert(sizeof(SP_PROPCHANGE_PARAMS) == 20, "the Windows layout");

// The class's devices, read now; INVALID_HANDLE_VALUE (last error 13) for a
// class text that is no braced GUID.
HDEVINFO SetupDiGetClassDevsW(const std::string& class_guid, uint32_t flags);
// The same by class (null: none), enumerator (null: all; without case) and
// flags: DIGCF_ALLCLASSES lists every class. No class without it: last error 87.
HDEVINFO SetupDiGetClassDevsExW(const char* class_guid, const char16_t* enumerator, uint32_t flags);
// A device's instance id (chars with the NUL in *required; 122 when short).
bool SetupDiGetDeviceInstanceIdW(HDEVINFO set, const SP_DEVINFO_DATA* data, char16_t* buffer, uint32_t size,
                                 uint32_t* required);
// Adds the device of that instance id to the set (data filled when given).
bool SetupDiOpenDeviceInfoW(HDEVINFO set, const char16_t* instance_id, uint32_t flags, SP_DEVINFO_DATA* data);
// The device's interfaces of a class, by index ("\\?\" and the instance id
// with '#' for '\', then "#" and the interface class); 259 past the last.
bool SetupDiEnumDeviceInterfaces(HDEVINFO set, const SP_DEVINFO_DATA* data, const uint8_t interface_class[16],
                                 uint32_t index, SP_DEVICE_INTERFACE_DATA* out);
// Its path into a record of cbSize 8 (a u32 and the path's characters);
// *required in bytes; 122 when short.
bool SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, const SP_DEVICE_INTERFACE_DATA* iface, void* detail,
                                      uint32_t size, uint32_t* required, SP_DEVINFO_DATA* data);
bool SetupDiBuildDriverInfoList(HDEVINFO set, const SP_DEVINFO_DATA* data, uint32_t type);
// False with 259 past the last candidate.
bool SetupDiEnumDriverInfoW(HDEVINFO set, const SP_DEVINFO_DATA* data, uint32_t type, uint32_t index,
                            SP_DRVINFO_DATA_W* out);
// The candidate's detail record: *required bytes (122 when size is short).
bool SetupDiGetDriverInfoDetailW(HDEVINFO set, const SP_DEVINFO_DATA* data, const SP_DRVINFO_DATA_W* info,
                                 SP_DRVINFO_DETAIL_DATA_W* detail, uint32_t size, uint32_t* required);
bool SetupDiDestroyDriverInfoList(HDEVINFO set, const SP_DEVINFO_DATA* data, uint32_t type);
// The setup class's name and description ("System", "Network adapters", ...);
// for a class the host does not name, the GUID text.
bool SetupDiClassNameFromGuidW(const uint8_t guid[16], char16_t* buffer, uint32_t size, uint32_t* required);
bool SetupDiGetClassDescriptionW(const uint8_t guid[16], char16_t* buffer, uint32_t size, uint32_t* required);
bool SetupDiDestroyDeviceInfoList(HDEVINFO set);
// False with ERROR_NO_MORE_ITEMS (259) past the last device.
bool SetupDiEnumDeviceInfo(HDEVINFO set, uint32_t index, SP_DEVINFO_DATA* data);
// UTF-16 text with its NUL; *required in bytes. A property the device lacks:
// false with ERROR_INVALID_DATA (13); a short buffer: ERROR_INSUFFICIENT_BUFFER (122).
bool SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, const SP_DEVINFO_DATA* data, uint32_t property,
                                       uint32_t* type, uint8_t* buffer, uint32_t size, uint32_t* required);
uint32_t CM_Get_DevNode_Status(uint32_t* status, uint32_t* problem, uint32_t devinst, uint32_t flags);
// The tree of the Parent keys: a device's parent, its first child and its next
// sibling (the next device of the host with the same parent); CR_NO_SUCH_DEVINST
// when there is none.
uint32_t CM_Get_Parent(uint32_t* parent, uint32_t devinst, uint32_t flags);
uint32_t CM_Get_Child(uint32_t* child, uint32_t devinst, uint32_t flags);
uint32_t CM_Get_Sibling(uint32_t* sibling, uint32_t devinst, uint32_t flags);
// The instance id: its length without the NUL, then the id (CR_BUFFER_SMALL when short).
uint32_t CM_Get_Device_ID_Size(uint32_t* length, uint32_t devinst, uint32_t flags);
uint32_t CM_Get_Device_IDW(uint32_t devinst, char16_t* buffer, uint32_t length, uint32_t flags);

// The configuration manager's machine handle and its root node. Only the
// local machine (null or empty name) connects; others CR_INVALID_MACHINENAME.
// Locate with no id gives the root node, else the device of that instance id
// (without case). Re-enumerating the root moves every waiting arrival into
// its class file (an arrival over 1 MiB stays and the call answers
// CR_FAILURE); re-enumerating a device moves only the arrivals below it: those
// whose Parent is it or a device below it, present or found in the same call.
using HMACHINE = void*;
inline constexpr uint32_t CR_FAILURE = 0x13, CR_INVALID_MACHINENAME = 0x2F, CM_LOCATE_DEVNODE_NORMAL = 0;
inline constexpr uint32_t root_devinst = 0x7FFF0000u;
uint32_t CM_Connect_MachineW(const char16_t* machine, HMACHINE* out);
uint32_t CM_Locate_DevNode_ExW(uint32_t* devinst, const char16_t* instance_id, uint32_t flags, HMACHINE machine);
uint32_t CM_Reenumerate_DevNode_Ex(uint32_t devinst, uint32_t flags, HMACHINE machine);
uint32_t CM_Disconnect_Machine(HMACHINE machine);

// The class GUID text "{...}" of 16 bytes in the Windows layout, and back.
std::string guid_text(const uint8_t guid[16]);
bool guid_bytes(const std::string& text, uint8_t out[16]);
bool SetupDiSetClassInstallParamsW(HDEVINFO set, const SP_DEVINFO_DATA* data, const SP_CLASSINSTALL_HEADER* params,
                                   uint32_t size);
// DIF_PROPERTYCHANGE with the parameters set before, or DIF_REMOVE.
bool SetupDiCallClassInstaller(uint32_t function, HDEVINFO set, const SP_DEVINFO_DATA* data);

// The device-installation library's update: every device of the class files
// with that hardware id (without case) then shows the INF (InfPath) and the
// flags (InstallFlags). 87 without an id or a path; 2 when the INF does not
// read; ERROR_NO_DRIVER_SELECTED when no model of it lists the id;
// ERROR_NO_SUCH_DEVINST when no device has it; without INSTALLFLAG_FORCE, 259
// when each such device shows an INF already. *reboot (when given) is 0.
inline constexpr uint32_t INSTALLFLAG_FORCE = 0x1;
inline constexpr uint32_t ERROR_NO_DRIVER_SELECTED = 0xE0000203u, ERROR_NO_SUCH_DEVINST = 0xE000020Bu;
bool UpdateDriverForPlugAndPlayDevicesW(void* hwnd, const char16_t* hardware_id, const char16_t* inf_path,
                                        uint32_t flags, int* reboot);

}  // namespace plat::devices
