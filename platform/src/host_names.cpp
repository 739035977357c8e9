#include "platform/host_names.h"

namespace plat {

// A loop, not find_first_of: that looks its set up once per character, and
// every entry a walk finds comes here.
bool needs_engine_name(std::string_view host) {
  for (const char c : host)
    if (c == '\\' || c == ':') return true;
  return false;
}

bool needs_host_name(std::string_view engine) {
  // Both code points begin "\xEF\x80" or "\xEF\x81".
  for (size_t at = engine.find('\xEF'); at != std::string_view::npos; at = engine.find('\xEF', at + 1)) {
    const std::string_view rest = engine.substr(at, 3);
    if (rest == engine_backslash || rest == engine_colon) return true;
  }
  return false;
}

std::string engine_name(std::string_view host) {
  if (!needs_engine_name(host)) return std::string(host);
  std::string out;
  out.reserve(host.size() + 8);
  for (const char c : host) {
    if (c == '\\')
      out += engine_backslash;
    else if (c == ':')
      out += engine_colon;
    else
      out += c;
  }
  return out;
}

std::string host_name(std::string_view engine) {
  if (!needs_host_name(engine)) return std::string(engine);
  std::string out;
  out.reserve(engine.size());
  for (size_t i = 0; i < engine.size();) {
    const std::string_view rest = engine.substr(i, 3);
    if (rest == engine_backslash) {
      out += '\\';
      i += 3;
    } else if (rest == engine_colon) {
      out += ':';
      i += 3;
    } else {
      out += engine[i++];
    }
  }
  return out;
}

}  // namespace plat
