// Shared records of the engine: the application-services descriptor of the
// HA tasks and small list records. The full-system records are the
// controller's (full_system/p2v_common_def.h).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scenario_conf/service_entry.h"
#include "transport/ssl_cert_mng.h"
#include "utl/typed_list.h"
#include "utl/value_array.h"
#include "utl/value_list.h"

// The virtual-platform record is p2v_platform_info_s (application_services/p2v_util.h).

struct scenario_node_s {
  uint32_t id = 0;
  uint64_t host = 0;
  bool operator==(const scenario_node_s&) const = default;
};

// The application services of a scenario as the HA tasks see them.
struct db_app_info_s {
  // Keeps copies of the entries only for application types 1 to 10 and the
  // custom application (12).
  db_app_info_s(uint32_t scenario_id, uint64_t host_index, int32_t app_type, int32_t value, void* db_conf,
                const char* name, const std::vector<service_entry_s>& entries);
  ~db_app_info_s();
  db_app_info_s(const db_app_info_s&) = delete;
  db_app_info_s& operator=(const db_app_info_s&) = delete;

  uint32_t scenario_id;
  uint64_t host_index;
  int32_t app_type;
  int32_t value;
  void* db_conf;  // not owned
  std::string name;
  ptr_list_ct<service_entry_s> services;
};

namespace engine_records_n {
// 3 to 16 or 1000 to 1099.
bool is_first_type_number(uint32_t n);
// 8, 9, 13 to 16, 1000 and 1001.
bool is_second_type_number(uint32_t n);
}  // namespace engine_records_n
