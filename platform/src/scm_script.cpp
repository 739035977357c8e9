// "services/script" of the stand-in service manager: the failures a test
// scripts, one "<call>:<service> <error> <count>" a line.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scm.h"

namespace plat::scm {
namespace {

// A decimal number of at most 10 digits that fits 32 bits; false otherwise.
bool read_number(std::string_view text, uint32_t* out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool plain_word(std::string_view w) {
  if (w.empty() || w.size() > 256) return false;
  for (char c : w)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
  return true;
}

}  // namespace

std::vector<call_script_s> parse_call_script(std::string_view text) {
  std::vector<call_script_s> out;
  size_t at = 0;
  while (at < text.size() && out.size() < 4096) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    const size_t sp1 = line.find(' ');
    if (colon == std::string_view::npos || sp1 == std::string_view::npos || colon > sp1) continue;
    const size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) continue;
    call_script_s s;
    const std::string_view call = line.substr(0, colon), service = line.substr(colon + 1, sp1 - colon - 1);
    if (!plain_word(call) || !plain_word(service)) continue;
    if (!read_number(line.substr(sp1 + 1, sp2 - sp1 - 1), &s.error) || !read_number(line.substr(sp2 + 1), &s.count))
      continue;
    s.call = std::string(call);
    s.service = std::string(service);
    out.push_back(std::move(s));
  }
  return out;
}

std::string format_call_script(const std::vector<call_script_s>& lines) {
  std::ostringstream o;
  for (const call_script_s& l : lines) o << l.call << ":" << l.service << " " << l.error << " " << l.count << "\n";
  return o.str();
}

}  // namespace plat::scm
