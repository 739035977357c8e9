// The farm record as the master sends it: any element is read or refused
// without a crash, and a record read writes an element that reads back to
// the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_host_root.h"
#include "sharepoint_iis/sps_support.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_root("sps_farm_record_fuzz");
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str(), false, true) || !tree.root()) return 0;
  sps_farm_config_s farm;
  if (!farm.from_xml(tree.root())) return 0;
  xml_item_c parent("r");
  xml_item_c* e = farm.to_xml(&parent, "MSSP_Server");
  if (!e) std::abort();
  if (!farm.db_pwd.empty() && farm.db_pwd == (e->attribute_text("db_pwd") ? e->attribute_text("db_pwd") : ""))
    std::abort();
  sps_farm_config_s back;
  if (!back.from_xml(e)) std::abort();
  if (back.server != farm.server || back.db_inst != farm.db_inst || back.config_db != farm.config_db ||
      back.farm_id != farm.farm_id || back.admin_db != farm.admin_db || back.sql_auth != farm.sql_auth ||
      back.admin_port != farm.admin_port || back.use_kerberos != farm.use_kerberos ||
      back.server_id != farm.server_id || back.db_user != farm.db_user || back.db_pwd != farm.db_pwd)
    std::abort();
  return 0;
}
