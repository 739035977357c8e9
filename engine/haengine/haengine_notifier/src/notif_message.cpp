#include "haengine_notifier/notif_message.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "transport/z_message.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

std::string display_text(const char* id) {
  utl_stream_c text;
  message_store_c::message(id, text);
  return text.c_str() ? text.c_str() : "";
}

std::string text_value(z_data_c& data, const char* name, const std::string& old) {
  utl_stream_c text;
  if (!data.get_generic_value(name, text)) return old;
  return text.c_str() ? text.c_str() : "";
}

// Local date in the locale's form, then the time.
std::string local_date_time(int64_t when) {
  const time_t t = static_cast<time_t>(when);
  tm local{};
  if (!localtime_r(&t, &local)) return "";
  char out[128] = "";
  strftime(out, sizeof out, "%x %H:%M:%S", &local);
  return out;
}

// The text after the n-th comma, up to the next (or, for the last field, to the
// end); the search starts at the second character. Empty when that comma is missing.
std::string field_after_comma(const std::string& line, int n, bool to_end) {
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    pos = line.find(',', i == 0 ? 1 : pos + 1);
    if (pos == std::string::npos) return "";
  }
  const size_t start = pos + 1;
  if (to_end) return line.substr(start);
  const size_t end = line.find(',', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void add_line(std::string& out, const char* id, const char* separator, const std::string& value) {
  out += display_text(id);
  out += separator;
  out += value;
  out += "\r\n";
}

}  // namespace

void notif_message_base_c::to_str(std::string&, bool, uint64_t) const {}
void notif_message_base_c::from_str(const std::string&) {}

void notif_message_base_c::_base_to_z(z_data_c& data) const {
  data.add_generic_value("SequentialId", static_cast<unsigned long long>(_sequential_id));
  data.add_generic_value("ScenarioID", static_cast<unsigned int>(_scenario_id));
  data.add_generic_value("ScenarioName", _scenario_name.c_str());
  data.add_generic_value("HostIndex", static_cast<unsigned long long>(_host_index));
  data.add_generic_value("Recipient", static_cast<unsigned long long>(_recipient));
  data.add_generic_value("HostName", _host_name.c_str());
  data.add_generic_value("Timestamp", static_cast<long long>(_timestamp));
}

void notif_message_base_c::_base_from_z(z_data_c& data) {
  unsigned long long u64 = 0;
  unsigned int u32 = 0;
  long long i64 = 0;
  if (data.get_generic_value("SequentialId", u64)) _sequential_id = u64;
  if (data.get_generic_value("ScenarioID", u32)) _scenario_id = u32;
  _scenario_name = text_value(data, "ScenarioName", _scenario_name);
  if (data.get_generic_value("HostIndex", u64)) _host_index = u64;
  if (data.get_generic_value("Recipient", u64)) _recipient = u64;
  _host_name = text_value(data, "HostName", _host_name);
  if (data.get_generic_value("Timestamp", i64)) _timestamp = i64;
}

notif_message_c::notif_message_c(int64_t timestamp, uint32_t scenario_id, uint64_t host_index, const std::string& id,
                                 int32_t type, const std::string& message, uint64_t sequential_id) {
  _timestamp = timestamp;
  _scenario_id = scenario_id;
  _host_index = host_index;
  _id = id;
  _type = type;
  _message = message;
  _sequential_id = sequential_id;
}

void notif_message_c::_write_line(std::string& out, bool group, uint64_t group_id) const {
  char head[256];
  std::snprintf(head, sizeof head, "%u,%u,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",",
                _global ? 1u : 0u, group ? 1u : 0u, group_id, static_cast<uint64_t>(_scenario_id), _sequential_id,
                _host_index, _recipient, static_cast<uint64_t>(_timestamp));
  out.assign(head);
  out += static_cast<char>(_type);
  out += ",";
  out += _id;
  out += ",";
  out += _host_name;
  out += ",";
  const time_t t = static_cast<time_t>(_timestamp);
  tm local{};
  if (localtime_r(&t, &local)) {
    char when[96];
    std::snprintf(when, sizeof when, "%dy%dm%dd %d:%d:%d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    out += when;
  }
  out += ",";
  out += _message;
  out += "\r\n";
}

void notif_message_c::to_str(std::string& out, bool group, uint64_t group_id) const {
  _write_line(out, group, group_id);
}

void notif_message_c::from_str(const std::string& given) {
  // One line: its end is not part of the message.
  std::string line = given;
  if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) line.resize(line.size() - 2);
  unsigned int global = 0, group = 0;
  unsigned long long group_id = 0, scenario = 0, sequential = 0, host = 0, recipient = 0, when = 0;
  char type = 0;
  std::sscanf(line.c_str(), "%u,%u,%llu,%llu,%llu,%llu,%llu,%llu,%c,", &global, &group, &group_id, &scenario,
              &sequential, &host, &recipient, &when, &type);
  _global = global != 0;
  _scenario_id = static_cast<uint32_t>(scenario);
  _sequential_id = sequential;
  _host_index = host;
  _recipient = recipient;
  _timestamp = static_cast<int64_t>(when);
  _type = static_cast<signed char>(type);
  _id = field_after_comma(line, 9, false);
  _host_name = field_after_comma(line, 10, false);
  _message = field_after_comma(line, 12, true);
}

std::string notif_message_c::get_string_by_type(int32_t type) {
  switch (type) {
    case 'C': return display_text("IG03121");
    case 'E': return display_text("IM00485");
    case 'I': return display_text("IM00487");
    case 'S': return display_text("IG03122");
    case 'W': return display_text("IM00486");
    default: return display_text("IG03123");
  }
}

const char* notif_message_c::type_name() const {
  return message_severity_name(static_cast<char>(_type));
}

void notif_message_c::to_string(std::string& out) const {
  out.clear();
  add_line(out, "IG03115", "\t:: ", std::to_string(_scenario_id));
  add_line(out, "IG05001", "\t:: ", _scenario_name);
  if (_host_index == notif_group_host_index) {
    add_line(out, "IG03116", "\t:: ", display_text("IG01372"));
  } else {
    add_line(out, "IG01451", "\t\t:: ", std::to_string(_host_index));
    add_line(out, "IG03116", "\t:: ", _host_name);
  }
  add_line(out, "IG03117", "\t\t:: ", local_date_time(_timestamp));
  add_line(out, "IG03118", "\t\t:: ", get_string_by_type(_type));
  add_line(out, "IG03119", "\t:: ", _id);
  add_line(out, "IG03120", "\t:: ", _message);
}

bool notif_message_c::to_z(z_data_c& data) const {
  _base_to_z(data);
  data.add_generic_value("ID", _id.c_str());
  data.add_generic_value("Type", static_cast<int>(_type));
  data.add_generic_value("Severity", type_name());
  data.add_generic_value("Message", _message.c_str());
  return true;
}

bool notif_message_c::from_z(z_data_c& data) {
  _base_from_z(data);
  _id = text_value(data, "ID", _id);
  _message = text_value(data, "Message", _message);
  int type = 0;
  _type = data.get_generic_value("Type", type) ? type : 0;
  _processed_policies = 0;
  return true;
}

group_message_c::group_message_c(int64_t timestamp, uint32_t scen_group_id, uint32_t scenario_id,
                                 uint64_t host_index, const std::string& id, int32_t type,
                                 const std::string& message, uint64_t sequential_id)
    : notif_message_c(timestamp, scenario_id, host_index, id, type, message, sequential_id),
      _scen_group_id(scen_group_id) {}

void group_message_c::to_str(std::string& out, bool, uint64_t) const { _write_line(out, true, _scen_group_id); }

void group_message_c::from_str(const std::string& line) {
  notif_message_c::from_str(line);
  unsigned int global = 0, group = 0;
  unsigned long long group_id = 0;
  std::sscanf(line.c_str(), "%u,%u,%llu", &global, &group, &group_id);
  _scen_group_id = static_cast<uint32_t>(group_id);
}

bool group_message_c::to_z(z_data_c& data) const {
  notif_message_c::to_z(data);
  data.add_generic_value("scen_group_id", static_cast<unsigned int>(_scen_group_id));
  return true;
}

bool group_message_c::from_z(z_data_c& data) {
  notif_message_c::from_z(data);
  unsigned int id = 0;
  if (data.get_generic_value("scen_group_id", id)) _scen_group_id = id;
  return true;
}

report_message_c::report_message_c(int64_t timestamp, uint32_t scenario_id, uint64_t host_index,
                                   const std::string& file, int32_t report_type)
    : _report_type(report_type) {
  _timestamp = timestamp;
  _scenario_id = scenario_id;
  _host_index = host_index;
  _file = file;
}

std::string report_message_c::get_report_type_string(int32_t report_type) {
  static const char* const ids[] = {"IG01471", "IG01472", "IG01473", "IG01474", "IG01475", "IG01476"};
  if (report_type < 0 || report_type > 5) return display_text("IG03123");
  return display_text(ids[report_type]);
}

const char* report_message_c::type_name() const { return report_type_name(_report_type); }

void report_message_c::to_string(std::string& out) const {
  out.clear();
  add_line(out, "IG03124", "\t\t:: ", _host_name);
  add_line(out, "IG03115", "\t:: ", std::to_string(_scenario_id));
  add_line(out, "IG01451", "\t\t:: ",
           _host_index == notif_group_host_index ? std::string("Manager") : std::to_string(_host_index));
  add_line(out, "IG03117", "\t\t:: ", local_date_time(_timestamp));
  add_line(out, "IG03118", "\t\t:: ", get_report_type_string(_report_type));
}

bool report_message_c::to_z(z_data_c& data) const {
  _base_to_z(data);
  data.add_generic_value("File", _file.c_str());
  data.add_generic_value("Type", static_cast<int>(_report_type));
  data.add_generic_value("Severity", type_name());
  data.add_generic_value("reportResult", static_cast<int>(_report_result));
  return true;
}

bool report_message_c::from_z(z_data_c& data) {
  _base_from_z(data);
  _file = text_value(data, "File", _file);
  int type = 0;
  _report_type = data.get_generic_value("Type", type) ? type : 0;
  _processed_policies = 0;
  int result = 0;
  if (data.get_generic_value("reportResult", result)) _report_result = result;
  return true;
}

const char* report_type_name(int32_t report_type) {
  // Keyed by type + 1, as the list is built.
  static const char* const names[] = {nullptr,        "Assessment Mode",  "Replication", "Synchronization",
                                      "Verification", "Assured Recovery", "CDP"};
  const int64_t key = static_cast<int64_t>(report_type) + 1;
  if (key < 1 || key > 6) return "type not found";
  return names[key];
}
