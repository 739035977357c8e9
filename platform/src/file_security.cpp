#include "platform/file_security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "platform/accounts.h"
#include "platform/atomic_file.h"
#include "platform/byte_order.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"

namespace plat {
namespace {

constexpr size_t sd_header = 20;
// A self-relative descriptor is at most the header, two SIDs of 15
// sub-authorities and two lists of at most 64 KiB.
constexpr size_t sd_max = sd_header + 2 * 68 + 2 * 65535;
constexpr uint16_t dacl_bits = SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_AUTO_INHERIT_REQ |
                               SE_DACL_AUTO_INHERITED | SE_DACL_PROTECTED;
constexpr uint16_t sacl_bits = SE_SACL_PRESENT | SE_SACL_DEFAULTED | SE_SACL_AUTO_INHERIT_REQ |
                               SE_SACL_AUTO_INHERITED | SE_SACL_PROTECTED;
constexpr const char sidecar_magic[8] = {'H', 'A', 'S', 'D', 'C', 'A', 'R', '1'};

std::atomic<bool> g_force_sidecar{false};

using le_n::get16;
using le_n::get32;
using le_n::put16;
using le_n::put32;
// Bytes appended by resize and copy: GCC 12 at -O3 takes a vector's range
// insert here for a copy beyond its source (a false -Warray-bounds).
void append(std::vector<uint8_t>& out, const uint8_t* bytes, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, bytes, n);
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  le_n::put64(b, v);
  append(out, b, sizeof b);
}

std::vector<uint8_t> sid_bytes(const char* text) {
  const std::string sid = well_known_sid(text);
  return std::vector<uint8_t>(sid.begin(), sid.end());
}

// The caller's token: the thread's impersonation token, else the process's.
bool caller_security_privilege_enabled() {
  last_error_keeper_c keep;
  token_t token = nullptr;
  if (!open_thread_token(TOKEN_QUERY, true, &token) && !open_process_token(TOKEN_QUERY, &token)) return false;
  luid_t luid = 0;
  bool enabled = false;
  const bool ok = lookup_privilege_value(nullptr, u"SeSecurityPrivilege", &luid) &&
                  privilege_check(token, {luid}, PRIVILEGE_SET_ALL_NECESSARY, &enabled);
  close_token(token);
  return ok && enabled;
}

// The account the engine runs as: the process token's user.
std::vector<uint8_t> engine_account_sid() {
  last_error_keeper_c keep;
  token_t token = nullptr;
  sid_and_attributes_s user;
  if (open_process_token(TOKEN_QUERY, &token)) {
    const bool ok = get_token_user(token, &user);
    close_token(token);
    if (ok && sid_is_valid(user.sid)) return std::vector<uint8_t>(user.sid.begin(), user.sid.end());
  }
  return sid_bytes(SID_LOCAL_SYSTEM);
}

std::vector<uint8_t> allow_list(const std::vector<std::vector<uint8_t>>& sids, uint8_t flags) {
  std::vector<uint8_t> acl(8, 0);
  uint16_t count = 0;
  for (size_t i = 0; i < sids.size(); ++i) {
    bool seen = false;
    for (size_t j = 0; j < i; ++j) seen = seen || sids[j] == sids[i];
    if (seen) continue;
    const size_t at = acl.size();
    acl.resize(at + 8);
    acl[at] = ACCESS_ALLOWED_ACE_TYPE;
    acl[at + 1] = flags;
    put16(&acl[at + 2], uint16_t(8 + sids[i].size()));
    put32(&acl[at + 4], FILE_ALL_ACCESS);
    acl.insert(acl.end(), sids[i].begin(), sids[i].end());
    ++count;
  }
  acl[0] = 2;
  put16(&acl[2], uint16_t(acl.size()));
  put16(&acl[4], count);
  return acl;
}

sd_parts_s synthesised(bool directory) {
  sd_parts_s p;
  p.control = SE_DACL_PRESENT;
  p.owner = engine_account_sid();
  p.group = sid_bytes(SID_LOCAL_SYSTEM);
  p.dacl_present = true;
  p.dacl = allow_list({p.owner, sid_bytes(SID_ADMINISTRATORS), sid_bytes(SID_LOCAL_SYSTEM)}, directory ? 0x03 : 0x00);
  return p;
}

// Identity of the file behind a descriptor, so that a sidecar can be named
// and a stale one (of a removed file whose inode came back) recognised.
struct file_id_s {
  uint64_t dev = 0, ino = 0, birth_ns = 0;
  bool directory = false;
};

bool identify(int fd, const char* path, file_id_s* id) {
  struct statx sx{};
  const int r = fd >= 0 ? ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx)
                        : ::statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, &sx);
  if (r != 0) {
    set_last_error_from_errno();
    return false;
  }
  id->dev = (uint64_t(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  id->ino = sx.stx_ino;
  id->directory = S_ISDIR(sx.stx_mode);
  if (sx.stx_mask & STATX_BTIME) id->birth_ns = uint64_t(sx.stx_btime.tv_sec) * 1000000000ull + sx.stx_btime.tv_nsec;
  return true;
}

std::string sidecar_path(const file_id_s& id) {
  char name[64];
  std::snprintf(name, sizeof name, "/%llx-%llx", static_cast<unsigned long long>(id.dev),
                static_cast<unsigned long long>(id.ino));
  return host_path(security_sidecar_dir_name()) + name;
}

// The file's stored descriptor: true with the bytes, true with none stored
// (empty), false on an error.
bool load_stored(int fd, const char* path, const file_id_s& id, std::vector<uint8_t>* out) {
  out->clear();
  if (!g_force_sidecar.load()) {
    std::vector<uint8_t> buf(sd_max);
    const ssize_t n = fd >= 0 ? ::fgetxattr(fd, file_security_xattr, buf.data(), buf.size())
                              : ::getxattr(path, file_security_xattr, buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(size_t(n));
      *out = std::move(buf);
      return true;
    }
    if (errno == ENODATA) return true;
    if (errno == ERANGE) return fail_with_error(ERROR_INVALID_SECURITY_DESCR);
    if (errno != ENOTSUP) {
      set_last_error_from_errno();
      return false;
    }
  }
  std::ifstream in(sidecar_path(id), std::ios::binary);
  if (!in) return true;
  std::vector<uint8_t> data;
  char c;
  while (data.size() <= sd_max + 32 && in.get(c)) data.push_back(uint8_t(c));
  uint64_t birth = 0;
  const uint8_t* sd = nullptr;
  size_t len = 0;
  if (!parse_security_sidecar(data.data(), data.size(), &birth, &sd, &len)) return fail_with_error(ERROR_INVALID_SECURITY_DESCR);
  if (birth != id.birth_ns) return true;  // left by a removed file
  out->assign(sd, sd + len);
  return true;
}

bool store(int fd, const char* path, const file_id_s& id, const std::vector<uint8_t>& sd) {
  if (!g_force_sidecar.load()) {
    const int r = fd >= 0 ? ::fsetxattr(fd, file_security_xattr, sd.data(), sd.size(), 0)
                          : ::setxattr(path, file_security_xattr, sd.data(), sd.size(), 0);
    if (r == 0) return true;
    if (errno != ENOTSUP) {
      set_last_error_from_errno();
      return false;
    }
  }
  const std::string dir = host_path(security_sidecar_dir_name());
  if (!make_dirs(dir)) return fail_with_error(ERROR_PATH_NOT_FOUND);
  ::chmod(dir.c_str(), 0700);
  const std::string target = sidecar_path(id);
  std::string tmp = target + ".XXXXXX";
  const std::vector<uint8_t> data = make_security_sidecar(id.birth_ns, sd.data(), sd.size());
  const int out = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (out < 0) {
    set_last_error_from_errno();
    return false;
  }
  const bool written = ::write(out, data.data(), data.size()) == ssize_t(data.size()) && ::fsync(out) == 0;
  const int err = errno;
  ::close(out);
  if (!written || ::rename(tmp.c_str(), target.c_str()) != 0) {
    const uint32_t code = win_error_from_errno(written ? errno : err);
    ::unlink(tmp.c_str());
    return fail_with_error(code ? code : ERROR_IO_DEVICE);
  }
  return true;
}

// The whole descriptor of the file: stored or made up.
bool current(int fd, const char* path, const file_id_s& id, sd_parts_s* parts) {
  std::vector<uint8_t> bytes;
  if (!load_stored(fd, path, id, &bytes)) return false;
  if (bytes.empty()) {
    *parts = synthesised(id.directory);
    return true;
  }
  return parse_self_relative_sd(bytes.data(), bytes.size(), parts);
}

bool open_target(int fd, std::string_view path, std::string* host, file_id_s* id) {
  if (fd >= 0) return identify(fd, "", id);
  if (!map_engine_path(path, host, false)) return false;
  return identify(-1, host->c_str(), id);
}

bool get_security(int fd, std::string_view path, uint32_t info, void* sd, uint32_t length, uint32_t* needed) {
  if (needed) *needed = 0;
  if ((info & SACL_SECURITY_INFORMATION) && !caller_security_privilege_enabled()) return fail_with_error(ERROR_PRIVILEGE_NOT_HELD);
  std::string host;
  file_id_s id;
  if (!open_target(fd, path, &host, &id)) return false;
  sd_parts_s all;
  if (!current(fd, host.c_str(), id, &all)) return false;
  sd_parts_s asked;
  if (info & OWNER_SECURITY_INFORMATION) {
    asked.owner = all.owner;
    asked.control |= all.control & SE_OWNER_DEFAULTED;
  }
  if (info & GROUP_SECURITY_INFORMATION) {
    asked.group = all.group;
    asked.control |= all.control & SE_GROUP_DEFAULTED;
  }
  if (info & DACL_SECURITY_INFORMATION) {
    asked.dacl_present = all.dacl_present;
    asked.dacl = all.dacl;
    asked.control |= all.control & dacl_bits;
  }
  if (info & SACL_SECURITY_INFORMATION) {
    asked.sacl_present = all.sacl_present;
    asked.sacl = all.sacl;
    asked.control |= all.control & sacl_bits;
  }
  const std::vector<uint8_t> out = make_self_relative_sd(asked);
  if (needed) *needed = uint32_t(out.size());
  if (!sd || length < out.size()) return fail_with_error(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(sd, out.data(), out.size());
  return true;
}

// Changes read, merge and write back the whole descriptor; one at a time.
std::mutex& change_lock() {
  static std::mutex m;
  return m;
}

bool set_security(int fd, std::string_view path, uint32_t info, const void* sd, size_t length) {
  sd_parts_s given;
  if (!sd || !parse_self_relative_sd(sd, length, &given)) return fail_with_error(ERROR_INVALID_SECURITY_DESCR);
  if ((info & SACL_SECURITY_INFORMATION) && !caller_security_privilege_enabled()) return fail_with_error(ERROR_PRIVILEGE_NOT_HELD);
  if ((info & OWNER_SECURITY_INFORMATION) && given.owner.empty()) return fail_with_error(ERROR_INVALID_OWNER);
  std::string host;
  file_id_s id;
  if (!open_target(fd, path, &host, &id)) return false;
  std::lock_guard<std::mutex> hold(change_lock());
  sd_parts_s all;
  constexpr uint32_t every = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                             SACL_SECURITY_INFORMATION;
  // A stored descriptor that cannot be read is replaced only as a whole.
  if (!current(fd, host.c_str(), id, &all)) {
    if ((info & every) != every) return false;
    all = sd_parts_s{};
  }
  if (info & OWNER_SECURITY_INFORMATION) {
    all.owner = given.owner;
    all.control = uint16_t((all.control & ~SE_OWNER_DEFAULTED) | (given.control & SE_OWNER_DEFAULTED));
  }
  if (info & GROUP_SECURITY_INFORMATION) {
    all.group = given.group;
    all.control = uint16_t((all.control & ~SE_GROUP_DEFAULTED) | (given.control & SE_GROUP_DEFAULTED));
  }
  // The file system keeps what inheritance produced, not the requests for it.
  if (info & DACL_SECURITY_INFORMATION) {
    all.dacl_present = given.dacl_present;
    all.dacl = given.dacl;
    all.control = uint16_t((all.control & ~dacl_bits) | (given.control & dacl_bits & ~SE_DACL_AUTO_INHERIT_REQ));
  }
  if (info & SACL_SECURITY_INFORMATION) {
    all.sacl_present = given.sacl_present;
    all.sacl = given.sacl;
    all.control = uint16_t((all.control & ~sacl_bits) | (given.control & sacl_bits & ~SE_SACL_AUTO_INHERIT_REQ));
  }
  return store(fd, host.c_str(), id, make_self_relative_sd(all));
}

}  // namespace

size_t valid_sid_length(const void* sid, size_t n) {
  const auto* p = static_cast<const uint8_t*>(sid);
  if (!p || n < 8 || p[0] != 1 || p[1] > 15) return 0;
  const size_t len = 8 + 4 * size_t(p[1]);
  return len <= n ? len : 0;
}

bool is_valid_acl(const void* acl, size_t n) {
  const auto* p = static_cast<const uint8_t*>(acl);
  if (!p || n < 8 || p[0] < 2 || p[0] > 4) return false;
  const size_t size = get16(p + 2);
  if (size < 8 || size > n) return false;
  size_t at = 8;
  for (uint16_t i = 0, count = get16(p + 4); i < count; ++i) {
    if (at + 4 > size) return false;
    const uint8_t type = p[at];
    const size_t ace = get16(p + at + 2);
    if (ace < 4 || at + ace > size) return false;
    if (type <= 3 || type == 9 || type == 10 || type == 17) {
      // Basic layout: header, mask, SID filling the rest.
      if (ace < 8 || valid_sid_length(p + at + 8, ace - 8) == 0) return false;
    }
    at += ace;
  }
  return true;
}

bool parse_self_relative_sd(const void* sd, size_t n, sd_parts_s* out) {
  const auto* p = static_cast<const uint8_t*>(sd);
  if (!p || !out || n < sd_header || p[0] != 1) return fail_with_error(ERROR_INVALID_SECURITY_DESCR);
  const uint16_t control = get16(p + 2);
  if (!(control & SE_SELF_RELATIVE)) return fail_with_error(ERROR_INVALID_SECURITY_DESCR);
  sd_parts_s parts;
  parts.control = uint16_t(control & ~SE_SELF_RELATIVE);
  auto sid_at = [&](uint32_t off, std::vector<uint8_t>* to) {
    if (off == 0) return true;
    if (off < sd_header || off >= n) return false;
    const size_t len = valid_sid_length(p + off, n - off);
    if (!len) return false;
    to->assign(p + off, p + off + len);
    return true;
  };
  auto acl_at = [&](uint32_t off, bool present, std::vector<uint8_t>* to) {
    if (!present || off == 0) return true;  // absent, or a null list
    if (off < sd_header || off >= n || !is_valid_acl(p + off, n - off)) return false;
    to->assign(p + off, p + off + get16(p + off + 2));
    return true;
  };
  parts.dacl_present = (control & SE_DACL_PRESENT) != 0;
  parts.sacl_present = (control & SE_SACL_PRESENT) != 0;
  if (!sid_at(get32(p + 4), &parts.owner) || !sid_at(get32(p + 8), &parts.group) ||
      !acl_at(get32(p + 12), parts.sacl_present, &parts.sacl) ||
      !acl_at(get32(p + 16), parts.dacl_present, &parts.dacl))
    return fail_with_error(ERROR_INVALID_SECURITY_DESCR);
  *out = std::move(parts);
  return true;
}

void copy_sd_parts(sd_parts_s& to, const sd_parts_s& from, uint32_t info) {
  if (info & OWNER_SECURITY_INFORMATION) to.owner = from.owner;
  if (info & GROUP_SECURITY_INFORMATION) to.group = from.group;
  if (info & DACL_SECURITY_INFORMATION) {
    to.dacl_present = from.dacl_present;
    to.dacl = from.dacl;
  }
  if (info & SACL_SECURITY_INFORMATION) {
    to.sacl_present = from.sacl_present;
    to.sacl = from.sacl;
  }
}

std::vector<uint8_t> allowed_acl(const std::vector<std::pair<const char*, uint32_t>>& entries) {
  std::vector<uint8_t> acl(8, 0);
  for (const auto& [text, mask] : entries) {
    const std::string sid = well_known_sid(text);
    std::vector<uint8_t> ace(8, 0);
    le_n::put16(&ace[2], uint16_t(8 + sid.size()));
    le_n::put32(&ace[4], mask);
    ace.insert(ace.end(), sid.begin(), sid.end());
    acl.insert(acl.end(), ace.begin(), ace.end());
  }
  acl[0] = 2;
  le_n::put16(&acl[2], uint16_t(acl.size()));
  le_n::put16(&acl[4], uint16_t(entries.size()));
  return acl;
}

std::vector<uint8_t> make_self_relative_sd(const sd_parts_s& parts) {
  std::vector<uint8_t> out(sd_header, 0);
  out[0] = 1;
  uint16_t control = uint16_t(parts.control | SE_SELF_RELATIVE);
  control = uint16_t(parts.dacl_present ? control | SE_DACL_PRESENT : control & ~SE_DACL_PRESENT);
  control = uint16_t(parts.sacl_present ? control | SE_SACL_PRESENT : control & ~SE_SACL_PRESENT);
  put16(&out[2], control);
  auto place = [&](const std::vector<uint8_t>& part, size_t field) {
    if (part.empty()) return;
    put32(&out[field], uint32_t(out.size()));
    append(out, part.data(), part.size());
  };
  if (parts.sacl_present) place(parts.sacl, 12);
  if (parts.dacl_present) place(parts.dacl, 16);
  place(parts.owner, 4);
  place(parts.group, 8);
  return out;
}

bool load_sd_file(const std::string& host_path, sd_parts_s* parts, bool* found) {
  std::ifstream in(host_path, std::ios::binary);
  *found = bool(in);
  if (!in) return true;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!parse_self_relative_sd(bytes.data(), bytes.size(), parts)) return fail_with_error(ERROR_INVALID_SECURITY_DESCR);
  return true;
}

bool store_sd_file(const std::string& host_path, const sd_parts_s& parts) {
  const std::vector<uint8_t> bytes = make_self_relative_sd(parts);
  return write_file_atomic(host_path, std::string(bytes.begin(), bytes.end()), 0600);
}

bool get_file_security(std::string_view path, uint32_t info, void* sd, uint32_t length, uint32_t* needed) {
  return get_security(-1, path, info, sd, length, needed);
}

bool set_file_security(std::string_view path, uint32_t info, const void* sd, size_t length) {
  return set_security(-1, path, info, sd, length);
}

bool get_fd_security(int fd, uint32_t info, void* sd, uint32_t length, uint32_t* needed) {
  if (fd < 0) return fail_with_error(ERROR_INVALID_HANDLE);
  return get_security(fd, {}, info, sd, length, needed);
}

bool set_fd_security(int fd, uint32_t info, const void* sd, size_t length) {
  if (fd < 0) return fail_with_error(ERROR_INVALID_HANDLE);
  return set_security(fd, {}, info, sd, length);
}

bool get_file_security(std::string_view path, uint32_t info, std::vector<uint8_t>* sd) {
  if (!sd) return fail_with_error(ERROR_INVALID_PARAMETER);
  uint32_t needed = 0;
  if (get_file_security(path, info, nullptr, 0, &needed) || last_error() != ERROR_INSUFFICIENT_BUFFER) return false;
  sd->assign(needed, 0);
  return get_file_security(path, info, sd->data(), needed, &needed);
}

bool has_stored_file_security(std::string_view path, bool* stored) {
  if (!stored) return fail_with_error(ERROR_INVALID_PARAMETER);
  *stored = false;
  std::string host;
  file_id_s id;
  std::vector<uint8_t> bytes;
  if (!open_target(-1, path, &host, &id) || !load_stored(-1, host.c_str(), id, &bytes)) return false;
  *stored = !bytes.empty();
  return true;
}

void force_security_sidecar(bool on) { g_force_sidecar.store(on); }

std::string_view security_sidecar_dir_name() { return "file_security"; }

bool parse_security_sidecar(const void* data, size_t n, uint64_t* birth_ns, const uint8_t** sd, size_t* sd_length) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (!p || n < sizeof sidecar_magic + 12 || std::memcmp(p, sidecar_magic, sizeof sidecar_magic) != 0) return false;
  uint64_t birth = 0;
  for (int i = 0; i < 8; ++i) birth |= uint64_t(p[8 + i]) << (8 * i);
  const uint32_t len = get32(p + 16);
  if (len > sd_max || len != n - 20) return false;
  sd_parts_s parts;
  if (!parse_self_relative_sd(p + 20, len, &parts)) return false;
  if (birth_ns) *birth_ns = birth;
  if (sd) *sd = p + 20;
  if (sd_length) *sd_length = len;
  return true;
}

std::vector<uint8_t> make_security_sidecar(uint64_t birth_ns, const void* sd, size_t sd_length) {
  std::vector<uint8_t> out(sidecar_magic, sidecar_magic + sizeof sidecar_magic);
  put64(out, birth_ns);
  uint8_t len[4];
  put32(len, uint32_t(sd_length));
  append(out, len, sizeof len);
  if (sd_length) append(out, static_cast<const uint8_t*>(sd), sd_length);
  return out;
}

}  // namespace plat
