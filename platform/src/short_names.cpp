#include "platform/short_names.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>

#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "platform/win_error.h"

namespace plat {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

struct table_s {
  std::mutex lock;
  // (directory, lowered alias) -> entry name
  std::map<std::pair<std::string, std::string>, std::string> aliases;
};

table_s& table() {
  static table_s t;
  return t;
}

bool exists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

bool set_short_name(const std::string& host_path, std::string_view short_name) {
  if (short_name.empty() || short_name.find_first_of("/\\") != std::string_view::npos) {
    set_last_error(ERROR_INVALID_NAME);
    return false;
  }
  const auto slash = host_path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == host_path.size()) {
    set_last_error(ERROR_INVALID_NAME);
    return false;
  }
  std::lock_guard<std::mutex> hold(table().lock);
  table().aliases[{host_path.substr(0, slash), lower(short_name)}] = host_path.substr(slash + 1);
  return true;
}

void clear_short_names() {
  std::lock_guard<std::mutex> hold(table().lock);
  table().aliases.clear();
}

bool has_short_names() {
  std::lock_guard<std::mutex> hold(table().lock);
  return !table().aliases.empty();
}

bool get_long_path_name(const std::string& host_path, std::string* long_path) {
  if (!long_path || host_path.empty()) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  // A path that names an entry as it is holds no alias (an alias names no
  // entry): one look-up instead of one per component.
  const bool as_given = exists(host_path);
  std::string out = host_path[0] == '/' ? "" : ".";
  size_t pos = host_path[0] == '/' ? 1 : 0;
  bool last = false;
  while (!last) {
    size_t next = host_path.find('/', pos);
    last = next == std::string::npos;
    if (last) next = host_path.size();
    const std::string part = host_path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty()) continue;
    std::string candidate = out + "/" + part;
    if (!as_given && !exists(candidate)) {
      std::string name;
      {
        std::lock_guard<std::mutex> hold(table().lock);
        const auto it = table().aliases.find({out.empty() ? "" : out, lower(part)});
        if (it != table().aliases.end()) name = it->second;
      }
      if (name.empty() || !exists(out + "/" + name)) {
        set_last_error(last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        return false;
      }
      candidate = out + "/" + name;
    }
    out = std::move(candidate);
  }
  *long_path = out.empty() ? "/" : (host_path[0] == '/' ? out : out.substr(2));
  return true;
}

uint32_t get_long_path_name_w(const char16_t* path, char16_t* buffer, uint32_t units) {
  if (!path || !*path) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string engine = utf16_to_utf8(path);
  std::string host, long_host, long_engine;
  if (!map_engine_path(engine, &host, false)) return 0;
  if (!get_long_path_name(host, &long_host)) return 0;
  if (!host_to_engine_path(long_host, &long_engine)) {
    set_last_error(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  if (engine.find('\\') != std::string::npos)
    for (char& c : long_engine)
      if (c == '/') c = '\\';
  const std::u16string out = utf8_to_utf16(long_engine);
  if (!buffer || out.size() + 1 > units) return uint32_t(out.size() + 1);
  out.copy(buffer, out.size());
  buffer[out.size()] = 0;
  return uint32_t(out.size());
}

}  // namespace plat
