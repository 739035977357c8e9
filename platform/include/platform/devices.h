// Device information sets (SetupAPI) over this host's devices. The network
// adapter class {4D36E972-E325-11CE-BFC1-08002BE10318} lists the adapters of
// platform/netcfg in table order, named by their descriptions; disabling one
// sets its link down in the host's network namespace, enabling sets it up,
// removing deletes the link (never in the machine's own namespace). Other
// classes come from "<root>/devices/<class GUID>.cfg", one section a device:
//
//   [1]
//   FriendlyName = USB Mass Storage      (absent: none)
//   DeviceDesc = Disk drive               (absent: none)
//   Node = ok                             ("missing": its node status cannot be read)
//   Enabled = yes
//
// A file over 1 MiB reads as no devices. Class GUIDs are texts in braces, any case.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat::devices {

inline constexpr const char* network_class = "{4D36E972-E325-11CE-BFC1-08002BE10318}";

using HDEVINFO = void*;
inline HDEVINFO const INVALID_HANDLE_VALUE = reinterpret_cast<HDEVINFO>(-1);
inline constexpr uint32_t DIGCF_PRESENT = 0x2;
inline constexpr uint32_t SPDRP_DEVICEDESC = 0x0, SPDRP_FRIENDLYNAME = 0xC;
inline constexpr uint32_t DIF_REMOVE = 0x5, DIF_PROPERTYCHANGE = 0x12;
inline constexpr uint32_t DICS_ENABLE = 1, DICS_DISABLE = 2, DICS_FLAG_GLOBAL = 1;
inline constexpr uint32_t CR_SUCCESS = 0, CR_NO_SUCH_DEVINST = 0xD;
inline constexpr uint32_t DN_STARTED = 0x8, DN_HAS_PROBLEM = 0x400;

struct SP_DEVINFO_DATA {
  uint32_t cbSize = sizeof(SP_DEVINFO_DATA);
  uint8_t ClassGuid[16] = {};
  uint32_t DevInst = 0;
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
bool SetupDiDestroyDeviceInfoList(HDEVINFO set);
// False with ERROR_NO_MORE_ITEMS (259) past the last device.
bool SetupDiEnumDeviceInfo(HDEVINFO set, uint32_t index, SP_DEVINFO_DATA* data);
// UTF-16 text with its NUL; *required in bytes. A property the device lacks:
// false with ERROR_INVALID_DATA (13); a short buffer: ERROR_INSUFFICIENT_BUFFER (122).
bool SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, const SP_DEVINFO_DATA* data, uint32_t property,
                                       uint32_t* type, uint8_t* buffer, uint32_t size, uint32_t* required);
uint32_t CM_Get_DevNode_Status(uint32_t* status, uint32_t* problem, uint32_t devinst, uint32_t flags);
bool SetupDiSetClassInstallParamsW(HDEVINFO set, const SP_DEVINFO_DATA* data, const SP_CLASSINSTALL_HEADER* params,
                                   uint32_t size);
// DIF_PROPERTYCHANGE with the parameters set before, or DIF_REMOVE.
bool SetupDiCallClassInstaller(uint32_t function, HDEVINFO set, const SP_DEVINFO_DATA* data);

}  // namespace plat::devices
