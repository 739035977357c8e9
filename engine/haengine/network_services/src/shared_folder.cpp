#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "authentication/object_security.h"
#include "authentication/sid.h"
#include "network_services/service_mng.h"
#include "network_services/shares.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/digest.h"
#include "utl/file_manipulation.h"
#include "utl/path.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "utl/string_reader.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

void shared_folder_add_child(xml_item_c* parent, const char* name, const std::string& text) {
  auto* c = new xml_item_c(name);
  c->set_text(text.c_str());
  xml_tree_attach(c, parent);
}

// A path with a "." or ".." component stays as the table has it: resolved, a
// share outside a root directory could come to look like one beneath it.
std::string shared_folder_std_path(const std::string& raw) {
  for (size_t at = 0; at <= raw.size();) {
    const size_t end = raw.find_first_of("/\\", at);
    const std::string part = raw.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (part == "." || part == "..") return raw;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  char buf[path_n::max_path] = "";
  path_n::standard_dir_path(raw.c_str(), buf, sizeof buf, true);
  return buf;
}

uint64_t shared_folder_sd_fold(const security_descriptor_c& sd) {
  base_serial_data_c out;
  sd.serialize(out, false);
  return md5_hash64(out.get_data(), out.get_size());
}

}  // namespace

shared_folder_c::shared_folder_c() {
  clear();
  service_mng_c scm;
  utl_stream_c err;
  int state = 0;
  if (!scm.get_service_state("lanmanserver", &state, err) ||
      (state != plat::scm::SERVICE_START_PENDING && state != plat::scm::SERVICE_RUNNING))
    scm.start_service("lanmanserver", err, service_mng_c::default_deadline);
}

shared_folder_c::~shared_folder_c() { clear(); }

void shared_folder_c::clear() {
  name.clear();
  path.clear();
  remark.clear();
  permissions = 0;
  max_users = 0;
  sd.clear();
  flags = 0;
  sd_valid = false;
  last_result = 0;
  type = 0;
  root_dir_idx = -1;
  rel_path_start = 0;
}

bool shared_folder_c::_load_dacl(const std::string& text) {
  sd.clear();
  if (text.empty()) return false;
  security_descriptor_c whole;
  string_reader_c in(text.c_str());
  if (!whole.read_from_ascii(in)) return false;
  uint32_t length = 0;
  void* rel = whole.get_relative(&length);
  if (!rel) return false;
  const bool ok = sd.set_values(rel, plat::DACL_SECURITY_INFORMATION) && sd.dacl;
  std::free(rel);
  // The object is no self-relative block: the bit would make the same DACL differ.
  sd.control &= static_cast<uint16_t>(~0x8000u);
  if (!ok) sd.clear();
  return ok;
}

std::string shared_folder_c::_dacl_text() const {
  utl_stream_c out;
  sd.save_to_ascii(out);
  return out.c_str() ? out.c_str() : "";
}

bool shared_folder_c::get_share_info(const char16_t* share_name) {
  ZKTR_ENTRY("shared_folder_c::get_share_info");
  if (!share_name) return false;
  clear();
  const std::string wanted = plat::utf16_to_utf8(share_name);
  plat::share_s s;
  last_result = plat::share_get(wanted, &s);
  if (last_result) {
    ZKTR_PRINT(TR_ERROR, "Failed to get 502 share info %s", wanted.c_str());
    return false;
  }
  if (s.name.empty() || s.path.empty()) return false;
  name = s.name;
  path = shared_folder_std_path(s.path);
  remark = s.remark;
  type = s.type;
  permissions = s.permissions;
  max_users = static_cast<uint32_t>(s.max_users);
  if (!s.descriptor.empty()) {
    sd_valid = _load_dacl(s.descriptor);
    if (!sd_valid) ZKTR_PRINT(TR_ERROR, "Invalid security descriptor for %s share", name.c_str());
  }
  // The level-1005 read: the flags, 0 when the share went meanwhile.
  plat::share_s again;
  last_result = plat::share_get(wanted, &again);
  if (last_result == 0) flags = again.flags & flags_mask;
  return true;
}

bool shared_folder_c::_prepare_record(plat::share_s* r) const {
  r->name = name;
  r->type = type;
  r->permissions = permissions;
  r->max_users = static_cast<int32_t>(max_users);
  r->path = path;  // the share table keeps engine paths
  r->remark = remark;
  r->descriptor.clear();
  r->flags = flags;
  if (sd_valid) {
    r->descriptor = _dacl_text();
    if (r->descriptor.empty()) return false;
  }
  return true;
}

bool shared_folder_c::add_share() {
  ZKTR_ENTRY("shared_folder_c::add_share");
  plat::share_s record;
  const bool prepared = _prepare_record(&record);
  if (!path.empty()) file_manipulation_n::create_directory(path.c_str(), false, false);
  if (!prepared) return false;
  last_result = plat::share_add(record);
  if (last_result == plat::ERROR_ACCESS_DENIED) {
    file_security_c saved;
    if (file_security_c().give_me_full_access(path.c_str(), &saved)) {
      last_result = plat::share_add(record);
      saved.set_file_security_descriptor(path.c_str(), false, nullptr);
    }
  }
  if (last_result) return false;
  // The flags, as level 1005 sets them.
  last_result = plat::share_set(record);
  return last_result == 0;
}

bool shared_folder_c::set_share_info() {
  ZKTR_ENTRY("shared_folder_c::set_share_info");
  plat::share_s record;
  if (!_prepare_record(&record)) return false;
  last_result = plat::share_set(record);
  return last_result == 0;
}

bool shared_folder_c::remove_share() {
  last_result = plat::share_remove(name);
  return last_result == 0;
}

bool shared_folder_c::differ(const share_base_c& other_base) const {
  const auto* other = dynamic_cast<const shared_folder_c*>(&other_base);
  if (!other) return true;
  if (permissions != other->permissions || max_users != other->max_users || sd_valid != other->sd_valid ||
      flags != other->flags || strcasecmp(remark.c_str(), other->remark.c_str()) != 0)
    return true;
  return sd_valid && shared_folder_sd_fold(sd) != shared_folder_sd_fold(other->sd);
}

std::string shared_folder_c::rel_path() const {
  const std::string rel = rel_path_start < path.size() ? path.substr(rel_path_start) : std::string();
  return rel.empty() ? "." : rel;
}

bool shared_folder_c::to_xml(xml_item_c* item) const {
  if (!item) return false;
  item->set_attribute("share_type", static_cast<unsigned int>(type));
  shared_folder_add_child(item, "net_name", name);
  auto* p = new xml_item_c("path");
  p->set_attribute("root_dir_idx", static_cast<unsigned int>(root_dir_idx));
  shared_folder_add_child(p, "rel_path", rel_path());
  xml_tree_attach(p, item);
  shared_folder_add_child(item, "remark", remark);
  shared_folder_add_child(item, "perm", std::to_string(permissions));
  shared_folder_add_child(item, "max_users", std::to_string(max_users));
  if (sd_valid) shared_folder_add_child(item, "acl", _dacl_text());
  shared_folder_add_child(item, "share_info_flags", std::to_string(flags));
  return true;
}

bool shared_folder_c::_read_number(const char* text, uint32_t* out) {
  if (!text) return false;
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' || *text == '\v') ++text;
  // "%lu" takes a sign; "%lg" then reads another number.
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long whole = std::strtoull(text, &end, 10);
  if (errno || end == text || whole > UINT32_MAX) return false;
  const double real = std::strtod(text, &end);
  if (end == text || real != static_cast<double>(whole)) return false;
  *out = static_cast<uint32_t>(whole);
  return true;
}

bool shared_folder_c::from_xml(const xml_item_c* item) {
  clear();
  if (!item) return false;
  const char* share_type = item->attribute_text("share_type");
  uint32_t n = 0;
  if (!share_type || !_read_number(share_type, &n)) return false;
  type = n;
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) {
    const char* tag = c->name() ? c->name() : "";
    const char* text = c->text() ? c->text() : "";
    if (strcasecmp(tag, "net_name") == 0) {
      name = text;
      if (name.empty()) return false;
    } else if (strcasecmp(tag, "path") == 0) {
      uint32_t idx = 0;
      if (!_read_number(c->attribute_text("root_dir_idx"), &idx)) return false;
      root_dir_idx = static_cast<int32_t>(idx);
      const xml_item_c* rel = c->first_child_item();
      path = rel && rel->text() ? rel->text() : "";
      rel_path_start = 0;
      if (path.empty()) return false;
    } else if (strcasecmp(tag, "remark") == 0) {
      remark = text;
    } else if (strcasecmp(tag, "perm") == 0) {
      _read_number(text, &permissions);
    } else if (strcasecmp(tag, "max_users") == 0) {
      _read_number(text, &max_users);
    } else if (strcasecmp(tag, "share_info_flags") == 0) {
      _read_number(text, &flags);
    } else if (strcasecmp(tag, "acl") == 0) {
      sd_valid = _load_dacl(text);
      if (!sd_valid) return false;
    }
  }
  // An ordinary share's flags are those the share table keeps; a clustered
  // one's are its "File Server" share flags.
  if (!item->attribute_text("is_cluster")) flags &= flags_mask;
  return true;
}

bool shared_folder_c::set_share_permission(const char16_t* share_name, utl_stream_c& msg) {
  static const char* group = "WSS_WPG";
  void* raw = ::get_sid(group, nullptr);
  if (!raw) {
    msg << "\\n user dose not exists! \\n";
    return false;
  }
  sid_c sid;
  const bool have_sid = sid.set_values(raw);
  std::free(raw);
  get_share_info(share_name);
  if (!sd_valid || !have_sid) {
    msg << "\\n invalid shared folder! \\n";
    return false;
  }
  sd.add_sid_to_dacl(&sid, 0x1301BF);
  if (!set_share_info()) {
    msg << "\\n failed to set permission on \"" << plat::utf16_to_utf8(share_name).c_str() << "\"! for user \""
        << group << "\" \\n";
    return false;
  }
  return true;
}

bool share_rel_path_is_safe(const std::string& rel) {
  if (rel == ".") return true;
  if (rel.empty() || rel.size() >= path_n::max_path) return false;
  if (rel.find('\0') != std::string::npos || rel.find(':') != std::string::npos) return false;
  if (rel.front() == '/' || rel.front() == '\\') return false;
  size_t at = 0;
  for (;;) {
    const size_t end = rel.find_first_of("/\\", at);
    const std::string part = rel.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    at = end + 1;
  }
}

uint32_t share_join_beneath_root(const std::string& root, const std::string& rel, std::string* full) {
  if (!share_rel_path_is_safe(rel) || root.empty()) return plat::ERROR_INVALID_NAME;
  std::string joined = root;
  if (rel != ".") {
    if (joined.back() != '/') joined += '/';
    for (char c : rel) joined += c == '\\' ? '/' : c;
  }
  // Each existing component below the root is a directory reached without a link.
  std::string host_root, host_full;
  if (plat::map_engine_path(root, &host_root, false) && plat::map_engine_path(joined, &host_full, false) &&
      rel != ".") {
    while (host_root.size() > 1 && host_root.back() == '/') host_root.pop_back();
    if (host_full.compare(0, host_root.size() + 1, host_root + "/") != 0) return plat::ERROR_INVALID_NAME;
    int dir = ::open(host_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t at = host_root.size() + 1;
    while (dir >= 0 && at < host_full.size()) {
      const size_t end = host_full.find('/', at);
      const std::string part = host_full.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? host_full.size() : end + 1;
      if (part.empty()) continue;
      const int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int why = errno;
      ::close(dir);
      dir = next;
      if (next >= 0) continue;
      if (why != ENOENT) return plat::ERROR_INVALID_NAME;  // a link or a file on the way
    }
    if (dir >= 0) ::close(dir);
  }
  *full = joined;
  return 0;
}
