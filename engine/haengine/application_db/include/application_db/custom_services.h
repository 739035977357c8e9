// The services configuration of the scenarios: the process-wide list of
// (service name, start type) that the "Services" element of the scenario
// list sets, and the element's reading and writing. The application-service
// manager takes a copy of the list; a name in it overrides the start type
// the host reports.
//
//   <Services><Service Name="MSSQLServer" State="3"/></Services>
//
//   rep_db_mng_n::set_services_in_cfg(list_path);
//   ptr_string_list_c custom;        // name -> start type as the element's data
//   rep_db_mng_n::copy_custom_service_list(custom);
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class ptr_string_list_c;
class xml_item_c;

namespace rep_db_mng_n {

// The service manager's limit on a service name.
inline constexpr size_t max_service_name = 256;
// Entries read from one element; more are refused with the element.
inline constexpr size_t max_custom_services = 4096;
// The largest services file read.
inline constexpr size_t max_services_file = size_t(1) << 20;

struct custom_service_s {
  std::string name;
  uint32_t start_type = 0;  // 2 automatic, 3 manual, 4 disabled, 5 unknown
  bool operator==(const custom_service_s&) const = default;
};

// Not empty, at most max_service_name bytes, without '/', '\' or a control
// character: what may reach the service manager.
bool is_service_name_ok(std::string_view name);

// A "Services" node under parent with one "Service" (Name, State) per entry.
xml_item_c* to_xml(xml_item_c* parent, const std::vector<custom_service_s>& services);
// The "Service" children of a "Services" node, in order. A child without a
// usable name or with a state other than 2 to 5 is left out and traced;
// false (nothing read) for a node of another name or too many children.
bool custom_services_from_xml(const xml_item_c* services, std::vector<custom_service_s>& out);

// Replaces the process-wide list with the "Services" element of the file
// (the root or a child of it). False, the list unchanged, when the file
// cannot be read or holds no readable element.
bool set_services_in_cfg(const char* list_path);
// Replaces it with these entries.
void set_custom_service_list(std::vector<custom_service_s> services);
// Appends a copy of the list, taken under its lock: each name with its start
// type as the element's data.
void copy_custom_service_list(ptr_string_list_c& out);

}  // namespace rep_db_mng_n
