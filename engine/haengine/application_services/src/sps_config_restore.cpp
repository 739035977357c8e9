#include "application_services/sps_config_restore.h"

#include <vector>

#include "application_services/db_service_mng.h"
#include "sharepoint_iis/sps_config_mng.h"
#include "utl/string_list.h"

sps_config_restore_c::sps_config_restore_c() = default;
sps_config_restore_c::~sps_config_restore_c() = default;

bool sps_config_restore_c::initialize(uint32_t descendant_id, uint32_t kind, bool, bool,
                                      const std::string& restore_host) {
  _mng = std::make_unique<sps_config_mng_c>(descendant_id, false, kind);
  _mng->set_restore_info(restore_host.c_str());
  return _mng->initialize();
}

bool sps_config_restore_c::restore_config(ptr_string_list_c& messages) {
  if (!_mng) return false;
  std::vector<std::string> errors;
  const bool ok = _mng->restore_config(errors);
  for (const std::string& e : errors) messages.append(e.c_str(), db_service_mng_c::as_data(db_service_mng_c::no_value));
  return ok;
}
