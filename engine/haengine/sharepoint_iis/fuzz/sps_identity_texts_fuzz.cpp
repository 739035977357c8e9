// What the identity takeover and the services read from outside, chosen by
// the first byte: a configuration database DSN (its host moved and moved
// back gives the same DSN), an enumssp answer, a hive file restored into a
// scratch key, and a services record's XML (read, written and read again
// gives the same record).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_host_root.h"
#include "platform/registry.h"
#include "sharepoint_iis/sps_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("sps_identity_texts_fuzz");
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      std::string moved, old_host, back, again;
      bool changed = false, changed_back = false;
      if (!sps_dsn_with_host(text, "NEWHOST", moved, old_host, changed)) break;
      if (!changed) {
        if (moved != text) std::abort();
        break;
      }
      if (moved.find("NEWHOST") == std::string::npos) std::abort();
      if (!sps_dsn_with_host(moved, old_host, back, again, changed_back) || again != "NEWHOST" || back != text)
        std::abort();
      break;
    }
    case 1: {
      std::vector<std::string> ssps;
      sps_parse_ssp_list(text, "MASTER", ssps);
      break;
    }
    case 2: {
      const std::string file = root + "/input.hiv";
      std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
      plat::hkey_t k = nullptr;
      bool created = false;
      if (plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\FuzzScratch", plat::KEY_ALL_ACCESS, &k,
                               &created) != 0)
        std::abort();
      const std::u16string path(file.begin(), file.end());
      plat::reg_restore_key(k, path.c_str(), plat::REG_FORCE_RESTORE);
      plat::reg_close_key(k);
      break;
    }
    default: {
      sps_services_config_s record;
      if (!record.from_xml(text)) break;
      std::string xml, xml_again;
      if (!record.to_xml(xml)) break;
      sps_services_config_s back;
      if (!back.from_xml(xml) || !back.to_xml(xml_again) || xml_again != xml) std::abort();
      break;
    }
  }
  return 0;
}
