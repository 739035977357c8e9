// What the service records' sources share.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class notifier_i;
class utl_stream_c;

namespace rep_db_mng_n {

// A name the service manager takes: letters, digits, '_', '-', '.', '$',
// not starting with '.' or '$', at most 256 bytes.
bool rep_services_name_ok(std::string_view name);
// Types 1 to 10 and 12.
bool rep_services_is_app_type(uint32_t type);
// The lock that keeps one scenario's operations in order.
std::mutex& rep_services_scenario_lock(int32_t scenario_id);
// Where the records notify: the one set, else the process's notifier.
notifier_i& rep_services_notifier();
void rep_services_notify(int32_t scenario_id, uint64_t host_index, const char* id,
                         const std::vector<std::string>& params);
// The manager's reason, or the text of "EG00346" when it has none.
std::string rep_services_reason(const utl_stream_c& err);

}  // namespace rep_db_mng_n
