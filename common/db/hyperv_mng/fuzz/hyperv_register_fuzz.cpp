// A machine's definition-file path as the registration is given it (from a
// scenario's properties): whatever it holds, the only entry the registration
// may make is the machine's link "<GUID>.xml" in the ProgramData store's
// "Virtual Machines" folder, named by the file's own GUID.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fuzz_host_root.h"
#include "hyperv_mng/hyperv.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "system_wrappers/utf8.h"

namespace {

class register_clock_c : public plat::test_clock_c {
 public:
  void sleep_until(int64_t deadline_ms) override {
    const int64_t ms = deadline_ms - mono_ms();
    if (ms > 0) advance(ms);
  }
};

std::set<std::string> register_entries(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    out.insert(it->path().string());
  return out;
}

bool register_guid_xml(const std::string& name) {
  std::string g = name.size() > 4 ? name.substr(0, name.size() - 4) : "";
  if (name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0) return false;
  if (g.size() == 38 && g.front() == '{' && g.back() == '}') g = g.substr(1, 36);
  if (g.size() != 36) return false;
  for (size_t i = 0; i < g.size(); ++i)
    if ((i == 8 || i == 13 || i == 18 || i == 23) ? g[i] != '-' : !std::isxdigit(static_cast<unsigned char>(g[i])))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  static const std::string& root = fuzz_host_root("hyperv_register_fuzz");
  static const std::string store = root + "/drives/C/ProgramData/Microsoft/Windows/Hyper-V/Virtual Machines";
  static const bool made = [] {
    std::filesystem::create_directories(store);
    std::filesystem::create_directories(root + "/drives/C/ProgramData/Microsoft/Windows/Hyper-V/Virtual Machines Cache");
    std::filesystem::create_directories(root + "/drives/C/VMs/Web");
    std::ofstream(root + "/drives/C/VMs/Web/5B6C7D8E-1A2B-4C3D-8E4F-A0B1C2D3E4F5.xml") << "<configuration/>";
    std::filesystem::create_directories(root + "/cim/root/virtualization");
    // The account database is made at its first use, before what is compared.
    std::string sid;
    std::u16string name, domain;
    plat::sid_name_use_t use{};
    plat::sid_from_text(plat::SID_VIRTUAL_MACHINES, &sid);
    plat::lookup_account_sid(sid, &name, &domain, &use);
    return true;
  }();
  (void)made;
  register_clock_c clock;
  plat::clock_scope_c installed(clock);
  const std::set<std::string> before = register_entries(root);
  hyperv_host host(win32::wmi::connect_local(hyperv::v1_namespace), 10);
  const std::string path(reinterpret_cast<const char*>(data), size);
  if (host.register_vm(utf8_to_wstring(path))) std::abort();  // no machine is ever listed here
  for (const std::string& e : register_entries(root)) {
    if (before.count(e)) continue;
    const std::filesystem::path p(e);
    if (p.parent_path().string() != store || !register_guid_xml(p.filename().string())) std::abort();
    std::filesystem::remove(p);
  }
  return 0;
}
