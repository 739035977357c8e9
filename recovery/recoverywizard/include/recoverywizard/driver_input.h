// What the driver input dialog decides: the PCI vendor of a hardware id, the
// names of the systems a driver supports, and the one checked driver of a
// device (its Flag 1, the others 0).
#pragma once
#include <cstdint>
#include <string>

#include "devinject/dev_xml.h"

namespace wizard {

struct pci_vendor_s {
  uint16_t id;
  const char* name;
};
// The built-in vendors in strictly ascending id order.
const pci_vendor_s* pci_vendors(size_t* count);

// The vendor of the id after "VEN_" (hexadecimal up to "&", its low 16
// bits); out is left as it was without "VEN_" or a known vendor.
void GetPciVendorName(const std::u16string& hardware_id, std::u16string& out);
// The first hardware id of the device, in set order, that names a vendor.
std::u16string device_vendor(const devinject::_DR_DEVICE_INFO& device);
// The description of a device class through the SetupAPI (empty for none).
std::u16string class_description(const devinject::GUID& g);
// "Microsoft Windows 7" and the rest of the dialog's table; empty for others.
std::u16string supported_os_name(const devinject::DR_OS_VERSION& os);
// Each supported system's name followed by ';'.
std::u16string supported_os_names(const devinject::_DR_DRIVER_INFO& driver);

// A click on the check box of driver `index` (list order) of the device,
// which showed `was_checked` before the click: unchecking clears its Flag;
// checking clears the Flag of every other driver and sets its own. False
// for an index past the list. *ok_enabled: whether IDOK stays enabled.
bool choose_driver(devinject::_DR_DEVICE_INFO& device, size_t index, bool was_checked, bool* ok_enabled);

}  // namespace wizard
