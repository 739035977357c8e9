/*
 * Builds the record of one application with copies of its services, and sorts type numbers into
 * two overlapping sets.
 */
#include "service/engine_records.h"

db_app_info_s::db_app_info_s(uint32_t sid, uint64_t host, int32_t type, int32_t v, void* conf, const char* n,
                             const std::vector<service_entry_s>& entries)
    : scenario_id(sid), host_index(host), app_type(type), value(v), db_conf(conf), name(n ? n : "") {
  constexpr int32_t custom_application = 12;
  // Types 1 to 10 and 12 get service entries; type 11, for example, leaves services empty whatever
  // entries holds.
  if ((app_type >= 1 && app_type <= 10) || app_type == custom_application)
    for (const auto& e : entries) services.append(new service_entry_s(e));
}

db_app_info_s::~db_app_info_s() { services.remove_all(); }

namespace engine_records_n {

bool is_first_type_number(uint32_t n) { return (n >= 3 && n <= 16) || (n >= 1000 && n <= 1099); }

// Each number accepted here also passes is_first_type_number, so test this one first when the two
// cases differ.
bool is_second_type_number(uint32_t n) { return n == 8 || n == 9 || (n >= 13 && n <= 16) || n == 1000 || n == 1001; }

}  // namespace engine_records_n
