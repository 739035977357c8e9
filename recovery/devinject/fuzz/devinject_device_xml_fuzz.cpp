// A device and driver document as ReadXml takes it from a file: what reads is
// converted to device records and back, written, and reads again as as many
// devices with as many drivers and files.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "devinject/dev_xml.h"
#include "fuzz_host_root.h"
#include "platform/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("devinject_device_xml_fuzz");
  std::ofstream(root + "/in.xml", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  devinject::CDRLog quiet(static_cast<devinject::ILogOutput*>(nullptr));
  devinject::DevXml x(&quiet);
  std::vector<devinject::_DEVXML_DEVICE> read{devinject::_DEVXML_DEVICE{}};
  const std::u16string in = plat::utf8_to_utf16(root + "/in.xml"), out = plat::utf8_to_utf16(root + "/out.xml");
  const devinject::DWORD r = x.ReadXml(in, read);
  if (r != 0) {
    if (read.size() != 1) std::abort();  // a failed read appends nothing
    return 0;
  }
  std::vector<devinject::_DR_DEVICE_INFO> records(read.size() - 1);
  std::vector<devinject::_DR_DEVICE_INFO*> pointers;
  size_t drivers = 0, files = 0;
  for (size_t i = 1; i < read.size(); ++i) {
    XmlNode2DeviceInfo(read[i], records[i - 1]);
    pointers.push_back(&records[i - 1]);
    drivers += read[i].Drivers.size();
    for (const auto& d : read[i].Drivers) files += d.Files.size();
  }
  if (x.WriteDeviceInfoXml(out, pointers) != 0) std::abort();
  std::vector<devinject::_DEVXML_DEVICE> again;
  if (x.ReadXml(out, again) != 0 || again.size() != records.size()) std::abort();
  size_t drivers2 = 0, files2 = 0;
  for (const auto& d : again) {
    drivers2 += d.Drivers.size();
    for (const auto& r2 : d.Drivers) files2 += r2.Files.size();
  }
  if (drivers2 != drivers || files2 != files) std::abort();
  return 0;
}
