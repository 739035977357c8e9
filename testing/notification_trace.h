// What the notifier filed, read back from a trace: one record per filing line
// ("Notifying scenario S, host H; message id: I, message: T"), in the order
// filed. Works on an engine's trace log and on a captured in-process trace.
//
//   for (const auto& n : ha_test::filed_notifications(host.trace()))
//     if (n.id == "SR00096") ...
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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

}  // namespace ha_test
