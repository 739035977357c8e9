// What an Oracle installation leaves on a host, as the instance listing
// reads it: a registry value name under a home key and the command line of
// the service of the SID it names. Whatever both hold, a listed instance has
// a SID of letters, digits, '_', '$' and '#' only, in lower case, and a
// home within the bound.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "application_discovery/oracle_discovery.h"
#include "fuzz_host_root.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/utf.h"

namespace {

void ora_names_fuzz_value(const std::string& name) {
  plat::hkey_t h = nullptr;
  bool created = false;
  if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\ORACLE\\KEY_home",
                           plat::KEY_ALL_ACCESS | plat::KEY_WOW64_64KEY, &h, &created) != 0)
    std::abort();
  const std::u16string n = plat::utf8_to_utf16(name);
  plat::reg_set_value(h, n.c_str(), plat::REG_EXPAND_SZ, u"TRUE", 10);
  plat::reg_close_key(h);
}

void ora_names_fuzz_clear(const std::string& name) {
  plat::hkey_t h = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\ORACLE\\KEY_home",
                         plat::KEY_ALL_ACCESS | plat::KEY_WOW64_64KEY, &h) != 0)
    return;
  plat::reg_delete_value(h, plat::utf8_to_utf16(name).c_str());
  plat::reg_close_key(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("ora_instance_names_fuzz");
  static const bool ready = [] {
    std::filesystem::create_directories(root + "/services");
    std::ofstream(root + "/services/backend") << "standin\n";
    plat::hkey_t h = nullptr;
    bool created = false;
    if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\ORACLE", plat::KEY_ALL_ACCESS | plat::KEY_WOW64_64KEY,
                             &h, &created) != 0)
      return false;
    plat::reg_set_value(h, u"inst_loc", plat::REG_SZ, u"x", 4);
    plat::reg_close_key(h);
    return true;
  }();
  if (!ready) std::abort();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  const std::string name = input.substr(0, cut);
  const std::string command = cut == std::string::npos ? std::string() : input.substr(cut + 1);

  const std::string sid = ora_discovery_n::sid_of_autostart_name(name);
  for (char c : sid)
    if (std::isupper(static_cast<unsigned char>(c))) std::abort();
  if (ora_discovery_n::is_valid_sid(sid))
    for (char c : sid)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$' && c != '#') std::abort();
  const std::string home = ora_discovery_n::home_of_service_command(command, sid);
  if (home.size() >= ora_discovery_n::max_registry_text) std::abort();

  // The same through the registry and the service manager.
  if (name.empty() || name.find('\0') != std::string::npos) return 0;
  ora_names_fuzz_value(name);
  const bool service = ora_discovery_n::is_valid_sid(sid) && command.find('\0') == std::string::npos &&
                       plat::scm::create_service({"OracleService" + sid, "Oracle", command});
  ora_inst_list_t list;
  Oracle_discovery_c::get_instance_list(list);
  for (const auto& r : list)
    if (!ora_discovery_n::is_valid_sid(r->SID) || r->SID != sid || r->home_path.empty() ||
        r->home_path.size() >= ora_discovery_n::max_registry_text)
      std::abort();
  if (service) plat::scm::delete_service("OracleService" + sid);
  ora_names_fuzz_clear(name);
  return 0;
}
