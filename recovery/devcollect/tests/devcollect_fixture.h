// A machine for the collection tests: drive C: with Windows, the product's
// log folder, device class files of the SetupAPI stand-in and OEM INF files
// in C:\Windows\INF that the devices' ids select.
#pragma once
#include <fstream>
#include <string>
#include <vector>

#include "devinject/dr_log.h"
#include "host_root_fixture.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "devinject_fixture.h"

namespace devcollect_test {

inline constexpr const char* system_class = "{4D36E97D-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char* net_class = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char* hdc_class = "{4D36E96A-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char* usb_class = "{36FC9E60-C465-11CF-8056-444553540000}";
inline constexpr const char* scsi_class = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char* disk_class = "{4D36E967-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char* other_class = "{4D36E97E-E325-11CE-BFC1-08002BE10318}";

using strings = std::vector<std::u16string>;

using lines_s = devinject_test::log_lines_s;

class machine_fixture : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/drives/C/Windows/INF");
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n";
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\QV\\Keldrane TDX\\InstallPath",
                                   plat::KEY_ALL_ACCESS, &k, nullptr),
              0u);
    const std::u16string path = u"C:\\Product";
    ASSERT_EQ(plat::reg_set_value(k, u"Path", plat::REG_SZ, path.c_str(), uint32_t((path.size() + 1) * 2)), 0u);
    plat::reg_close_key(k);
  }
  void class_file(const char* cls, const std::string& text) {
    plat::make_dirs(_root + "/devices");
    std::ofstream(_root + "/devices/" + cls + ".cfg", std::ios::app) << text;
  }
  // One device section: its instance, parent and hardware ids.
  void device(const char* cls, const std::string& section, const std::string& instance, const std::string& parent,
              const std::string& ids, const std::string& desc = "A device") {
    class_file(cls, "[" + section + "]\nDeviceDesc = " + desc + "\nInstanceId = " + instance + "\n" +
                        (parent.empty() ? "" : "Parent = " + parent + "\n") + "HardwareIds = " + ids + "\n");
  }
  // An INF in C:\Windows\INF for one id, with its catalog, a .sys and a .dll.
  void oem_inf(const std::string& name, const char* cls, const std::string& id, const std::string& stem) {
    put("Windows/INF/" + name,
        "[Version]\nSignature=\"$Windows NT$\"\nClassGuid=" + std::string(cls) + "\nProvider=Acme\nCatalogFile=" +
            stem + ".cat\nDriverVer=01/01/2020,1.0.0.0\n[Manufacturer]\nAcme=Acme,NTamd64\n[Acme.NTamd64]\n\"" +
            stem + " device\" = inst, " + id + "\n[DestinationDirs]\nDefaultDestDir=12\n[inst]\nCopyFiles=files\n" +
            "[inst.NTamd64]\nCopyFiles=files\n[files]\n" + stem + ".sys\n" + stem + ".dll\n");
  }
  // Lines of a log without their heads.
  strings lines_;
  devinject::CDRLog log_{new lines_s(&lines_)};
  bool logged(const std::u16string& text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::u16string::npos) return true;
    return false;
  }
};

}  // namespace devcollect_test
