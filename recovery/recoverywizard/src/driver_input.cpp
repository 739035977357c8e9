#include "recoverywizard/driver_input.h"

#include <cstring>
#include <iterator>

#include "platform/devices.h"
#include "platform/utf.h"

namespace wizard {

namespace {
// The vendors the dialog is asked about first, and common storage and
// platform vendors, ascending.
constexpr pci_vendor_s vendors[] = {
    {0x0000, "Gammagraphx, Inc."},
    {0x1000, "LSI Logic / Symbios Logic"},
    {0x1002, "Advanced Micro Devices, Inc. [AMD/ATI]"},
    {0x1022, "Advanced Micro Devices, Inc. [AMD]"},
    {0x1028, "Dell"},
    {0x103C, "Hewlett-Packard Company"},
    {0x1077, "QLogic Corp."},
    {0x1095, "Silicon Image, Inc."},
    {0x10DE, "nVidia Corporation"},
    {0x10EC, "Realtek Semiconductor Co., Ltd."},
    {0x1106, "VIA Technologies, Inc."},
    {0x1137, "Cisco Systems Inc"},
    {0x1234, "Technical Corp."},
    {0x1344, "Micron Technology Inc"},
    {0x144D, "Samsung Electronics Co Ltd"},
    {0x14E4, "Broadcom Inc. and subsidiaries"},
    {0x15AD, "VMware Inc"},
    {0x15B3, "Mellanox Technologies"},
    {0x1AF4, "Red Hat, Inc."},
    {0x1B36, "Red Hat, Inc."},
    {0x1B4B, "Marvell Technology Group Ltd."},
    {0x1D0F, "Amazon.com, Inc."},
    {0x8086, "Intel Corporation"},
    {0x9005, "Adaptec"},
};
static_assert(std::size(vendors) > 0);

constexpr bool ascending() {
  for (size_t i = 1; i < std::size(vendors); ++i)
    if (vendors[i - 1].id >= vendors[i].id) return false;
  return true;
}
static_assert(ascending(), "the vendor table must stay ascending");
}  // namespace

const pci_vendor_s* pci_vendors(size_t* count) {
  *count = std::size(vendors);
  return vendors;
}

void GetPciVendorName(const std::u16string& hardware_id, std::u16string& out) {
  const size_t at = hardware_id.find(u"VEN_");
  if (at == std::u16string::npos) return;
  uint32_t value = 0;
  for (size_t i = at + 4; i < hardware_id.size() && hardware_id[i] != u'&'; ++i) {
    const char16_t c = hardware_id[i];
    int digit = -1;
    if (c >= u'0' && c <= u'9') digit = c - u'0';
    else if (c >= u'a' && c <= u'f') digit = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
    if (digit < 0) break;  // where the number ends, as the C library reads it
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  const uint16_t id = static_cast<uint16_t>(value & 0xFFFF);
  for (const auto& v : vendors)
    if (v.id == id) {
      if (v.name) out = plat::utf8_to_utf16(v.name).substr(0, 260);
      return;
    }
}

std::u16string device_vendor(const devinject::_DR_DEVICE_INFO& device) {
  for (const auto& id : device.HardwareIds) {
    std::u16string name;
    GetPciVendorName(id, name);
    if (!name.empty()) return name;
  }
  return {};
}

std::u16string supported_os_name(const devinject::DR_OS_VERSION& os) {
  if (os.major == 6 && os.minor == 1) return os.product_type == 1 ? u"Microsoft Windows 7" : u"Microsoft Windows Server 2008 R2";
  if (os.major == 6 && os.minor == 0) return os.product_type == 1 ? u"Microsoft Windows Vista" : u"Microsoft Windows Server 2008";
  if (os.major == 5 && os.minor == 2 && os.product_type != 1) return u"Microsoft Windows Server 2003";
  if (os.major == 5 && os.minor == 1) return u"Microsoft Windows XP";
  return {};
}

std::u16string supported_os_names(const devinject::_DR_DRIVER_INFO& driver) {
  std::u16string out;
  for (const auto& os : driver.SupportOs) out += supported_os_name(os) + u";";
  return out;
}

bool choose_driver(devinject::_DR_DEVICE_INFO& device, size_t index, bool was_checked, bool* ok_enabled) {
  if (index >= device.Drivers.size()) return false;
  auto chosen = std::next(device.Drivers.begin(), static_cast<long>(index));
  *ok_enabled = true;
  if (was_checked) {
    chosen->Flag = 0;
    *ok_enabled = false;
    return true;
  }
  for (auto& d : device.Drivers) d.Flag = 0;
  chosen->Flag = 1;
  return true;
}

std::u16string class_description(const devinject::GUID& g) {
  uint8_t raw[16];
  static_assert(sizeof(devinject::GUID) == 16);
  std::memcpy(raw, &g, 16);
  char16_t buffer[261] = {};
  uint32_t required = 0;
  if (!plat::devices::SetupDiGetClassDescriptionW(raw, buffer, 260, &required)) return {};
  return buffer;
}

}  // namespace wizard
