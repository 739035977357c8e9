#include "platform/shares.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/host_root.h"
#include "platform/remote_hosts.h"
#include "platform/scm.h"
#include "platform/win_error.h"
#include "platform/xml_text.h"

namespace plat {
namespace {

// A name or text longer than this is a damaged file, not a share.
constexpr size_t max_text = 64 * 1024;
constexpr size_t max_shares = 100000;

// Read-modify-write of the file by the threads of this process. Readers go
// without it: the file is only ever replaced whole, so a writer's sync holds
// up no reader.
std::mutex& file_lock() {
  static std::mutex m;
  return m;
}

bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

std::string escape(const std::string& s) {
  std::string out;
  append_xml_attribute(out, s);
  return out;
}

bool to_number(const std::string& s, long long lo, long long hi, long long* out) {
  if (s.empty() || s.size() > 20) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// One element's attributes into the share; false on anything unexpected.
bool parse_element(const std::string& body, share_s* s) {
  size_t i = 0;
  bool have_name = false;
  while (i < body.size()) {
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
    if (i >= body.size()) break;
    const size_t eq = body.find('=', i);
    if (eq == std::string::npos || eq + 1 >= body.size() || body[eq + 1] != '"') return false;
    const std::string key = body.substr(i, eq - i);
    const size_t close = body.find('"', eq + 2);
    if (close == std::string::npos) return false;
    std::string value;
    const std::string_view quoted = std::string_view(body).substr(eq + 2, close - eq - 2);
    if (!xml_attribute_text(quoted, &value) || value.size() > max_text) return false;
    long long n = 0;
    if (key == "name") {
      s->name = value;
      have_name = true;
    } else if (key == "path") {
      s->path = value;
    } else if (key == "remark") {
      s->remark = value;
    } else if (key == "descriptor") {
      s->descriptor = value;
    } else if (key == "type" && to_number(value, 0, UINT32_MAX, &n)) {
      s->type = uint32_t(n);
    } else if (key == "permissions" && to_number(value, 0, UINT32_MAX, &n)) {
      s->permissions = uint32_t(n);
    } else if (key == "max_users" && to_number(value, INT32_MIN, INT32_MAX, &n)) {
      s->max_users = int32_t(n);
    } else if (key == "flags" && to_number(value, 0, UINT32_MAX, &n)) {
      s->flags = uint32_t(n);
    } else if (key == "server") {
      s->server = value;
    } else {
      return false;
    }
    i = close + 1;
  }
  // A NUL would make the name or path one thing as bytes and another as a
  // C string (a path outside a root that compares as beneath it).
  return have_name && !s->name.empty() && s->name.find('\0') == std::string::npos &&
         s->path.find('\0') == std::string::npos && s->server.find('\0') == std::string::npos;
}

std::string render(const std::vector<share_s>& shares) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\"?>\n<shares>\n";
  for (const share_s& s : shares) {
    out << "  <share name=\"" << escape(s.name) << "\" path=\"" << escape(s.path) << "\" type=\"" << s.type
        << "\" remark=\"" << escape(s.remark) << "\" permissions=\"" << s.permissions << "\" max_users=\""
        << s.max_users << "\" descriptor=\"" << escape(s.descriptor) << "\" flags=\"" << s.flags << "\"";
    if (!s.server.empty()) out << " server=\"" << escape(s.server) << "\"";
    out << "/>\n";
  }
  out << "</shares>\n";
  return out.str();
}

// The file's shares; a missing file is none.
uint32_t load(std::vector<share_s>* out) {
  out->clear();
  std::ifstream in(host_path(shares_file_name), std::ios::binary);
  if (!in) return ERROR_SUCCESS;
  std::stringstream text;
  text << in.rdbuf();
  return parse_shares(text.str(), out) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

uint32_t save(const std::vector<share_s>& shares) {
  return write_file_atomic(host_path(shares_file_name), render(shares), 0644) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

bool valid(const share_s& s) {
  return !s.name.empty() && s.name.size() <= 80 &&
         s.name.find_first_of(std::string("\\/\"<>|*?:\0", 10)) == std::string::npos && s.path.size() <= max_text &&
         s.path.find('\0') == std::string::npos &&
         // What the file's reader would take for damage would cost every share.
         s.remark.size() <= max_text && s.descriptor.size() <= max_text && s.server.size() <= 255 &&
         s.server.find_first_of(std::string("\\/\"<>|*?:\0", 10)) == std::string::npos;
}

bool same_share(const share_s& s, const std::string& name, const std::string& server) {
  return same_name(s.name, name) && same_name(s.server, server);
}

// Only the stand-in's record says whether the Server service runs; a host
// without one (or with systemd) serves its shares.
uint32_t server_state() {
  if (scm::backend() != scm::backend_standin) return ERROR_SUCCESS;
  scm::service_status_s st;
  if (!scm::query_service_status("lanmanserver", &st)) return ERROR_SUCCESS;
  return st.current_state == scm::SERVICE_RUNNING ? ERROR_SUCCESS : NERR_NetNotStarted;
}

}  // namespace

bool parse_shares(const std::string& text, std::vector<share_s>* out) {
  out->clear();
  size_t at = 0;
  while ((at = text.find("<share ", at)) != std::string::npos) {
    const size_t end = text.find("/>", at);
    if (end == std::string::npos || out->size() >= max_shares) return false;
    share_s s;
    if (!parse_element(text.substr(at + 7, end - at - 7), &s)) return false;
    out->push_back(std::move(s));
    at = end + 2;
  }
  return true;
}

uint32_t share_enum(std::vector<std::string>* names, const std::string& server) {
  std::vector<share_s> all;
  names->clear();
  if (uint32_t e = server_state()) return e;
  if (uint32_t e = load(&all)) return e;
  for (const share_s& s : all)
    if (same_name(s.server, server)) names->push_back(s.name);
  return ERROR_SUCCESS;
}

uint32_t share_get(const std::string& name, share_s* out, const std::string& server) {
  std::vector<share_s> all;
  if (uint32_t e = server_state()) return e;
  if (uint32_t e = load(&all)) return e;
  for (const share_s& s : all) {
    if (same_share(s, name, server)) {
      *out = s;
      return ERROR_SUCCESS;
    }
  }
  return NERR_NetNameNotFound;
}

uint32_t share_add(const share_s& share) {
  if (!valid(share)) return ERROR_INVALID_PARAMETER;
  if (uint32_t e = server_state()) return e;
  std::lock_guard<std::mutex> hold(file_lock());
  std::vector<share_s> all;
  if (uint32_t e = load(&all)) return e;
  for (const share_s& s : all)
    if (same_share(s, share.name, share.server)) return NERR_DuplicateShare;
  all.push_back(share);
  return save(all);
}

uint32_t share_set(const share_s& share) {
  if (!valid(share)) return ERROR_INVALID_PARAMETER;
  if (uint32_t e = server_state()) return e;
  std::lock_guard<std::mutex> hold(file_lock());
  std::vector<share_s> all;
  if (uint32_t e = load(&all)) return e;
  for (share_s& s : all) {
    if (!same_share(s, share.name, share.server)) continue;
    const std::string name = s.name, path = s.path, server = s.server;
    s = share;
    s.name = name;
    s.path = path;
    s.server = server;
    return save(all);
  }
  return NERR_NetNameNotFound;
}

uint32_t share_remove(const std::string& name, const std::string& server) {
  if (uint32_t e = server_state()) return e;
  std::lock_guard<std::mutex> hold(file_lock());
  std::vector<share_s> all;
  if (uint32_t e = load(&all)) return e;
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (!same_share(*it, name, server)) continue;
    all.erase(it);
    return save(all);
  }
  return NERR_NetNameNotFound;
}

uint32_t wnet_add_connection2(const std::string& remote, const std::string& user, const std::string& password) {
  (void)password;
  std::string_view name = remote;
  while (!name.empty() && name.front() == '\\') name.remove_prefix(1);
  name = name.substr(0, name.find('\\'));
  std::string root;
  const uint32_t e = !name.empty() && remote_host_root(name, &root) ? 0 : ERROR_BAD_NETPATH;
  std::string line = remote + "\t" + user + "\t" + std::to_string(e) + "\n";
  // Tabs and line ends of the texts would make other records.
  for (size_t i = 0; i + 1 < line.size(); ++i)
    if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
  std::ofstream(host_path(net_connections_file), std::ios::app | std::ios::binary) << line;
  return e;
}

}  // namespace plat
