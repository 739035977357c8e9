// What the notifier filed, read back from a trace: one record per filing line
// ("Notifying scenario S, host H; message id: I, message: T"), in the order
// filed. Works on an engine's trace log and on a captured in-process trace;
// in a test's own process, listed() reads the process-wide notifier instead
// (started with notifier_c::init(true, ...) so processed messages stay listed).
//
//   for (const auto& n : ha_test::filed_notifications(host.trace()))
//     if (n.id == "SR00096") ...
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "haengine_notifier/notif_message.h"
#include "haengine_notifier/notifier.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "transport/z_message.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace ha_test {

struct filed_notification_s {
  uint32_t scenario_id = 0;
  uint64_t host_index = 0;  // of the host that raised it
  std::string id;
  std::string text;
};

inline std::vector<filed_notification_s> filed_notifications(const std::string& trace) {
  static const std::string head = "Notifying scenario ", host_part = ", host ", id_part = "; message id: ",
                           text_part = ", message: ";
  std::vector<filed_notification_s> out;
  for (size_t at = trace.find(head); at != std::string::npos; at = trace.find(head, at + 1)) {
    const size_t end = trace.find('\n', at);
    const std::string line = trace.substr(at + head.size(), end == std::string::npos ? std::string::npos
                                                                                      : end - at - head.size());
    const size_t h = line.find(host_part), i = line.find(id_part), t = line.find(text_part);
    if (h == std::string::npos || i == std::string::npos || t == std::string::npos || !(h < i && i < t)) continue;
    filed_notification_s n;
    n.scenario_id = static_cast<uint32_t>(std::strtoul(line.c_str(), nullptr, 10));
    n.host_index = std::strtoull(line.c_str() + h + host_part.size(), nullptr, 10);
    n.id = line.substr(i + id_part.size(), t - i - id_part.size());
    n.text = line.substr(t + text_part.size());
    if (!n.text.empty() && n.text.back() == '\r') n.text.pop_back();  // the trace ends its lines with "\r\n"
    out.push_back(std::move(n));
  }
  return out;
}

// How many filed notifications carry this message id.
inline size_t count_filed(const std::string& trace, const std::string& id) {
  size_t n = 0;
  for (const filed_notification_s& f : filed_notifications(trace)) n += f.id == id;
  return n;
}

// One line per filed notification, "<id> scenario <s> host <h>: <text>", for
// tests that look for a message in a text.
inline std::string notification_lines(const std::string& trace) {
  std::string out;
  for (const filed_notification_s& n : filed_notifications(trace))
    out += n.id + " scenario " + std::to_string(n.scenario_id) + " host " + std::to_string(n.host_index) + ": " + n.text + "\n";
  return out;
}

// A report an engine filed ("Notifying report T for scenario S; file F"), in
// the order filed, with the copy its save policy made under
// "<root>/reports/<scenario>(<id>)/<type>/<host name>/<type>_<host index>_<time>_<file>":
// the copy names the host the report is about. saved is empty until the copy is there.
struct filed_report_s {
  std::string type;
  int kind = -1;  // of report_type_name
  std::string file;  // as filed (the spool's, gone once processed)
  std::string saved;
  uint64_t host_index = 0;
  std::string host_name;
};

inline std::vector<filed_report_s> filed_reports(const std::string& root, const std::string& trace) {
  namespace fs = std::filesystem;
  static const std::string head = "Notifying report ", scenario_part = " for scenario ", file_part = "; file ";
  std::vector<filed_report_s> out;
  for (size_t at = trace.find(head); at != std::string::npos; at = trace.find(head, at + 1)) {
    const size_t end = trace.find('\n', at);
    std::string line = trace.substr(at + head.size(), end == std::string::npos ? std::string::npos
                                                                                : end - at - head.size());
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t s = line.find(scenario_part), f = line.find(file_part);
    if (s == std::string::npos || f == std::string::npos || f < s) continue;
    filed_report_s r;
    r.type = line.substr(0, s);
    r.file = line.substr(f + file_part.size());
    for (int k = 0; k <= 5; ++k)
      if (r.type == report_type_name(k)) r.kind = k;
    out.push_back(std::move(r));
  }
  // Each copy ends with the filed file's name (and ".xml" when it has none).
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root + "/reports", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path path = it->path();
    const std::string name = path.filename().string(), host_dir = path.parent_path().filename().string(),
                      type_dir = path.parent_path().parent_path().filename().string();
    for (filed_report_s& r : out) {
      const std::string base = fs::path(r.file).filename().string();
      if (!r.saved.empty() || base.empty() || type_dir != r.type || name.rfind(r.type + "_", 0) != 0) continue;
      auto ends = [&](const std::string& tail) {
        return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
      };
      if (!ends("_" + base) && !ends("_" + base + ".xml")) continue;
      r.saved = path.string();
      r.host_name = host_dir;
      r.host_index = std::strtoull(name.c_str() + r.type.size() + 1, nullptr, 10);
      break;
    }
  }
  return out;
}

// The text a message id with these parameters is filed with.
inline std::string message_text(const std::string& id, const std::vector<std::string>& params) {
  message_c m(id.c_str());
  for (const std::string& p : params) m << p.c_str();
  return m.text();
}

// The text a system-wide message (scenario id -1) is filed with: "ES00001" in front.
inline std::string system_wide_text(const std::string& id, const std::vector<std::string>& params) {
  utl_stream_c front;
  message_store_c::_find_message("ES00001", front);
  return std::string(front.c_str() ? front.c_str() : "") + " " + message_text(id, params);
}

// Gives the process-wide notifier an entry (no policy of its own) for the
// scenario on each of these hosts, as a scenario object's load does: a test
// whose objects load no configuration still has what they raise listed.
inline void register_entries(uint32_t scenario_id, const std::vector<uint64_t>& hosts) {
  std::string nodes;
  for (auto it = hosts.rbegin(); it != hosts.rend(); ++it)
    nodes = "<object label=\"ReplNode\" id=\"5000\"><object label=\"CommonHostProps\" id=\"100\">"
            "<data label=\"Index\" val=\"" + std::to_string(*it) + "\" type=\"Number\"/></object>" + nodes +
            "</object>";
  const std::string text = "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">"
                           "<data label=\"ScenarioID\" val=\"" + std::to_string(scenario_id) +
                           "\" type=\"Number\"/><title label=\"ReplicationTree\">" + nodes + "</title></object>";
  // The configuration's rows need the index tables; a fixture without them gets them for the call.
  scenario_conf_env_s env;
  env.index_tables = &builtin_vkf_index_tables();
  std::unique_ptr<scenario_conf_env_scope_c> scope;
  if (!scenario_conf_env().index_tables.load()) scope = std::make_unique<scenario_conf_env_scope_c>(env);
  auto* tree = new mixed_vkf_xml_tree_c();
  if (!tree->load_from_text(text.c_str())) {
    delete tree;
    return;
  }
  scenario_conf_c conf(tree);
  conf._build_host_tree(nullptr);
  for (uint64_t h : hosts) notifier_c::_inst().add_scenario(conf, h);
}

// Every message the process-wide notifier lists over all its entries, oldest first.
inline std::vector<filed_notification_s> listed() {
  uint32_t page = 1u << 20;
  uint64_t newest = 0, total = 0;
  std::vector<std::unique_ptr<z_data_c>> page_items;
  notifier_c::_inst().message_paging_list([](uint32_t) { return true; }, 0, &page, &newest, &total, page_items);
  std::vector<filed_notification_s> out;
  for (auto it = page_items.rbegin(); it != page_items.rend(); ++it) {
    unsigned int scenario = 0;
    unsigned long long host = 0;
    utl_stream_c id, text;
    (*it)->get_generic_value("ScenarioID", scenario);
    (*it)->get_generic_value("HostIndex", host);
    (*it)->get_generic_value("ID", id);
    (*it)->get_generic_value("Message", text);
    out.push_back({scenario, static_cast<uint64_t>(host), id.c_str() ? id.c_str() : "", text.c_str() ? text.c_str() : ""});
  }
  return out;
}

}  // namespace ha_test
