// A peer's host HA information carries the SQL Server, Oracle, vCenter,
// management-service, Hyper-V, CRM, Reporting Services, IIS and SharePoint
// records: any text reads into each without harm, and what a record read
// writes a document that reads back to the same one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "application_services/crm_ha_info.h"
#include "application_services/cs_ha_info.h"
#include "application_services/hyperv_ha_info.h"
#include "application_services/iis_ha_info.h"
#include "application_services/mssql_ha_info.h"
#include "application_services/oracle_ha_info.h"
#include "application_services/sps_ha_info.h"
#include "application_services/vtc_ha_info.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

template <class record_t>
std::string app_records_fuzz_text(const record_t& record) {
  xml_tree_c tree;
  tree.add_child(new xml_item_c("System_information_data"), nullptr, true);
  record.save_to_xml(tree.root());
  utl_stream_c out;
  tree.save_to_stream(out, false);
  return std::string(out.c_str(), out.length());
}

// Read from start, written, read by a fresh record and written again: the same text.
template <class record_t>
void app_records_fuzz_round(xml_item_c* start) {
  record_t first;
  first.read_from_xml(start);
  const std::string written = app_records_fuzz_text(first);
  xml_tree_c again;
  if (!again.load_from_str(written.c_str(), false, true)) std::abort();
  record_t back;
  back.read_from_xml(again.root());
  if (app_records_fuzz_text(back) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str(), false, true) || !tree.root()) return 0;
  app_records_fuzz_round<mssql_ha_info_c>(tree.root());
  app_records_fuzz_round<oracle_ha_info_c>(tree.root());
  app_records_fuzz_round<vtc_ha_info_c>(tree.root());
  app_records_fuzz_round<cs_ha_info_c>(tree.root());
  app_records_fuzz_round<hyperv_ha_info>(tree.root());
  app_records_fuzz_round<crm_ha_info_c>(tree.root());
  app_records_fuzz_round<ssrs_ha_info_c>(tree.root());
  app_records_fuzz_round<iis_ha_info_c>(tree.root());
  app_records_fuzz_round<sps_ha_info_c>(tree.root());
  cs_ha_info_c record;
  if (record.read_from_xml(tree.root())) {
    std::string name;
    record.get_service_info(name, nullptr, nullptr);
    if (name.size() > 255) std::abort();
  }
  return 0;
}
