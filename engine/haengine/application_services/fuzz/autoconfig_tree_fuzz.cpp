// A relation document as command 72 carries it: the first byte picks the
// application its root names (IIS, Exchange, vCenter and the rest), the rest
// is the document's body. Whatever it holds, the configuration ends with an
// answer; the Exchange migration is a recorder here, IIS and vCenter write
// only the fuzz host's own metabase and registry.
#include <cstdint>
#include <string>

#include "application_services/auto_configuration.h"
#include "application_services/db_service_mng.h"
#include "fuzz_host_root.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/xml_tree.h"

namespace {

class autocfg_tree_fuzz_migration_c : public db_service_mng_c {
 public:
  bool config_migration_exchange(xml_tree_c&, ptr_string_list_c& messages) override {
    messages.append("refused", as_data(no_value));
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("autoconfig_tree_fuzz");
  (void)root;
  if (size < 1) return 0;
  static const char* const applications[] = {"Exchange", "IIS", "SharePoint", "vCenter", "CRM", ""};
  const char* application = applications[data[0] % 6];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string tree = std::string("<?xml version=\"1.0\"?><migration_doc_root is_autoconfig_needed=\"") +
                           ((data[0] & 0x40) ? "false" : "true") + "\" is_autoconfig_possible=\"" +
                           ((data[0] & 0x80) ? "false" : "true") + "\" application=\"" + application + "\">" +
                           body + "</migration_doc_root>";
  autocfg_tree_fuzz_migration_c migration;
  auto_configuration_env_s env;
  env.services = &migration;
  utl_stream_c message;
  auto_configuration_c::autoconfig_replica(tree.c_str(), message, env);
  // The text alone, not a document: the same.
  auto_configuration_c::autoconfig_replica(body.c_str(), message, env);
  return 0;
}
