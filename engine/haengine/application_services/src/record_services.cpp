// The application records' service lists from the host's application-service
// manager: the same candidates its autorun lists start from.
#include <string>
#include <vector>

#include "application_services/app_record_services.h"
#include "application_services/db_service_mng.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/string_list.h"

namespace {

bool record_names(ptr_string_list_c& list, const utl_stream_c& err, std::vector<std::string>& names) {
  ZKTR_ENTRY("record_names");
  for (const void* d = list.first(); d; d = list.next()) names.emplace_back(list.get_current_name());
  if (err.length()) ZKTR_PRINT(TR_DEBUG, "Service list: %s\n", err.c_str());
  return true;
}

}  // namespace

manager_record_services_c::manager_record_services_c() : _mng(std::make_unique<db_service_mng_c>()) {}

manager_record_services_c::~manager_record_services_c() = default;

bool manager_record_services_c::mssql_services(const char* instance, std::vector<std::string>& names) {
  ZKTR_ENTRY("manager_record_services_c::mssql_services");
  ptr_string_list_c list;
  utl_stream_c err;
  _mng->_fill_service_list_mssql(instance, list, err);
  return record_names(list, err, names);
}

bool manager_record_services_c::oracle_services(const char* sid, std::vector<std::string>& names) {
  ZKTR_ENTRY("manager_record_services_c::oracle_services");
  ptr_string_list_c list;
  utl_stream_c err;
  _mng->_fill_service_list_oracle(sid, list, err);
  return record_names(list, err, names);
}

bool manager_record_services_c::vcenter_services(db_conf_c* conf, std::vector<std::string>& names) {
  ZKTR_ENTRY("manager_record_services_c::vcenter_services");
  ptr_string_list_c list;
  utl_stream_c err;
  _mng->_fill_service_list_vcenter(list, conf, err, true);
  return record_names(list, err, names);
}
