#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include <hivex.h>

#include "platform/accounts.h"
#include "platform/atomic_file.h"
#include "platform/byte_order.h"
#include "platform/hex.h"
#include "platform/file_security.h"
#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/remote_hosts.h"
#include "platform/process_security.h"
#include "platform/regf_cells.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"

namespace plat {

struct reg_key_s {
  std::string host;
  int root = 0;
  std::vector<std::u16string> path;
  uint32_t sam = 0;
};

namespace {

constexpr int kRoots = 5;
const char* const kRootNames[kRoots] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                        "HKEY_USERS", "HKEY_CURRENT_CONFIG"};
constexpr int kHKCR = 0, kHKCU = 1, kHKLM = 2;
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;  // an enumerator's name buffer holds this and its NUL

struct value_s {
  std::u16string name;
  uint32_t type = REG_NONE;
  std::string data;
};

struct node_s {
  std::u16string name;
  reg_security_s sec;
  std::string hive_sd;  // in a mounted hive: the descriptor of the cell the file gives it
  std::vector<std::unique_ptr<node_s>> subs;  // ascending, case-insensitive
  std::vector<value_s> vals;                  // order of creation
};

// A hive file mounted below a root key; only this process sees it.
struct mount_s {
  int root = 0;
  std::string file;  // host path
  struct stat id{};
  node_s tree;       // named by the mount key
  node_s committed;  // what the file holds: a commit writes the difference
  bool dirty = false;
};

// One host's tree. Every operation holds the host's file lock (shared to
// read, exclusive to change), which also keeps this process's threads apart;
// mu guards the tree among the holders of a shared lock and is never held
// across the file lock's wait, a file's reading or a sync.
struct store_s {
  std::mutex mu;
  std::string dir;
  node_s roots[kRoots];
  bool loaded = false;
  bool bad = false;
  struct stat id{};
  bool have_id = false;
  std::vector<std::unique_ptr<mount_s>> mounts;
  std::set<mount_s*> touched;  // the hives the running operation reached
};

std::mutex g_mutex;  // guards the list of stores and the live handles, for moments only
std::map<std::string, std::unique_ptr<store_s>> g_stores;
std::set<const reg_key_s*> g_handles;
std::atomic<bool> g_is_64{true};

char16_t fold(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

int icmp(const std::u16string& a, const std::u16string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = fold(a[i]), y = fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool ieq(const std::u16string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (fold(a[i]) != fold(char16_t(static_cast<unsigned char>(b[i])))) return false;
  return true;
}

std::u16string u16(const char* s) {
  std::u16string r;
  while (*s) r.push_back(char16_t(static_cast<unsigned char>(*s++)));
  return r;
}

// UTF-16 to UTF-8 for file names; a lone surrogate is written as is.
std::string to_utf8(const char16_t* s) { return utf16_to_utf8(s); }

node_s* find_sub(node_s* n, const std::u16string& name) {
  auto it = std::lower_bound(n->subs.begin(), n->subs.end(), name,
                             [](const std::unique_ptr<node_s>& a, const std::u16string& b) { return icmp(a->name, b) < 0; });
  return (it != n->subs.end() && icmp((*it)->name, name) == 0) ? it->get() : nullptr;
}

node_s* add_sub(node_s* n, const std::u16string& name) {
  auto it = std::lower_bound(n->subs.begin(), n->subs.end(), name,
                             [](const std::unique_ptr<node_s>& a, const std::u16string& b) { return icmp(a->name, b) < 0; });
  auto child = std::make_unique<node_s>();
  child->name = name;
  child->sec = n->sec;  // a new key inherits its parent's security (libhivex gives it the parent's cell)
  child->hive_sd = n->hive_sd;
  node_s* raw = child.get();
  n->subs.insert(it, std::move(child));
  return raw;
}

value_s* find_val(node_s* n, const std::u16string& name) {
  for (value_s& v : n->vals)
    if (icmp(v.name, name) == 0) return &v;
  return nullptr;
}

// The ACL of file_security.h as the store keeps it.
std::string acl_text(const std::vector<std::pair<const char*, uint32_t>>& entries) {
  const std::vector<uint8_t> acl = allowed_acl(entries);
  return std::string(acl.begin(), acl.end());
}

// The root keys': owned by the Administrators, who may do everything, as may
// LocalSystem; everyone may read. An empty audit list.
reg_security_s default_security() {
  reg_security_s sec;
  sec.info = 15;
  sec.parts[0] = well_known_sid(SID_ADMINISTRATORS);
  sec.parts[1] = well_known_sid(SID_LOCAL_SYSTEM);
  sec.parts[2] = acl_text({{SID_ADMINISTRATORS, KEY_ALL_ACCESS}, {SID_LOCAL_SYSTEM, KEY_ALL_ACCESS},
                           {SID_EVERYONE, KEY_READ}});
  sec.parts[3] = acl_text({});
  return sec;
}

void default_tree(store_s& s) {
  for (int i = 0; i < kRoots; ++i) {
    s.roots[i] = node_s();
    s.roots[i].name = u16(kRootNames[i]);
    s.roots[i].sec = default_security();
  }
  add_sub(add_sub(&s.roots[kHKLM], u"SOFTWARE"), u"WOW6432Node");
  add_sub(&s.roots[kHKCR], u"WOW6432Node");
  node_s* ev = add_sub(add_sub(add_sub(add_sub(&s.roots[kHKLM], u"SYSTEM"), u"CurrentControlSet"), u"Services"),
                       u"EventLog");
  add_sub(ev, u"Application");
  add_sub(ev, u"System");
  add_sub(&s.roots[kHKCU], u"Software");
  add_sub(&s.roots[3], u".DEFAULT");
}

// ---- text form ---------------------------------------------------------------

std::string enc_name(const std::u16string& n) {
  if (n.empty()) return "%e";
  std::string r;
  char buf[8];
  for (char16_t c : n) {
    if (c > 0x20 && c < 0x7F && c != '%' && c != '\\') {
      r += char(c);
    } else {
      std::snprintf(buf, sizeof buf, "%%u%04X", unsigned(c));
      r += buf;
    }
  }
  return r;
}

bool dec_name(const std::string& s, std::u16string* out) {
  out->clear();
  if (s == "%e") return true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(char16_t(static_cast<unsigned char>(s[i])));
      continue;
    }
    if (i + 5 >= s.size()) return false;
    if (s[i + 1] != 'u') return false;
    unsigned v = 0;
    if (std::sscanf(s.substr(i + 2, 4).c_str(), "%4X", &v) != 1) return false;
    out->push_back(char16_t(v));
    i += 5;
  }
  return !out->empty();
}

std::string enc_hex(const std::string& d) { return d.empty() ? "-" : plat::hex_of(d); }

bool dec_hex(const std::string& s, std::string* out) {
  out->clear();
  return s == "-" || plat::bytes_of_hex(s, out);
}

std::string enc_path(const std::vector<std::u16string>& p) {
  if (p.empty()) return "%e";
  std::string r;
  for (size_t i = 0; i < p.size(); ++i) {
    if (i) r += '\\';
    r += enc_name(p[i]);
  }
  return r;
}

bool dec_path(const std::string& s, std::vector<std::u16string>* out) {
  out->clear();
  if (s == "%e") return true;
  size_t start = 0;
  while (true) {
    size_t e = s.find('\\', start);
    std::u16string n;
    if (!dec_name(s.substr(start, e == std::string::npos ? std::string::npos : e - start), &n)) return false;
    out->push_back(n);
    if (e == std::string::npos) return true;
    start = e + 1;
  }
}

// One key and everything below it; path is the key's own path in the file.
void write_node(std::string& out, const node_s& n, std::vector<std::u16string>& path) {
  out += "K " + enc_path(path) + "\n";
  out += "S " + enc_hex(reg_security_pack(n.sec)) + "\n";
  for (const value_s& v : n.vals)
    out += "V " + enc_name(v.name) + " " + std::to_string(v.type) + " " + enc_hex(v.data) + "\n";
  for (const auto& c : n.subs) {
    path.push_back(c->name);
    write_node(out, *c, path);
    path.pop_back();
  }
}

// Reads the lines after the header into base (a root or a restored key);
// with roots, the first path component names the root.
bool parse_body(std::istream& in, node_s* roots, int nroots) {
  std::string line;
  node_s* cur = nullptr;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream ls(line);
    std::string tag, a, b, c;
    ls >> tag;
    if (tag == "K") {
      ls >> a;
      std::vector<std::u16string> p;
      if (!dec_path(a, &p)) return false;
      size_t first = 0;
      if (nroots > 1) {
        if (p.empty()) return false;
        cur = nullptr;
        for (int i = 0; i < nroots; ++i)
          if (icmp(roots[i].name, p[0]) == 0) cur = &roots[i];
        if (!cur) return false;
        first = 1;
      } else {
        cur = roots;
      }
      for (size_t i = first; i < p.size(); ++i) {
        if (p[i].empty() || p[i].find(u'\\') != std::u16string::npos) return false;
        node_s* n = find_sub(cur, p[i]);
        cur = n ? n : add_sub(cur, p[i]);
      }
    } else if (tag == "S") {
      ls >> a;
      std::string blob;
      if (!cur || !dec_hex(a, &blob) || !reg_security_unpack(blob.data(), uint32_t(blob.size()), &cur->sec))
        return false;
    } else if (tag == "V") {
      ls >> a >> b >> c;
      value_s v;
      if (!cur || !dec_name(a, &v.name) || v.name.size() > kMaxValueName || !dec_hex(c, &v.data) || b.empty())
        return false;
      v.type = uint32_t(std::strtoul(b.c_str(), nullptr, 10));
      if (value_s* old = find_val(cur, v.name))
        *old = v;
      else
        cur->vals.push_back(v);
    } else {
      return false;
    }
  }
  return true;
}

bool read_file(const std::string& path, std::string* out, int* err) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *err = errno;
    return false;
  }
  out->clear();
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) *err = EIO;
  return ok;
}

// A tree file's text with its first line, the format's header, read off; an
// error number when the file cannot be read.
uint32_t read_tree_text(const std::string& path, std::istringstream* in, std::string* header) {
  std::string text;
  int err = 0;
  if (!read_file(path, &text, &err)) return win_error_from_errno(err);
  in->str(text);
  std::getline(*in, *header);
  return 0;
}

std::string data_file(const store_s& s) { return s.dir + "/registry.dat"; }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Brings the store up to date with its file; the caller holds the file lock
// but not s.mu, which is taken only to look and to put the text read in place.
uint32_t refresh(store_s& s) {
  struct stat st{};
  if (::stat(data_file(s).c_str(), &st) != 0) {
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.loaded || s.have_id) {
      default_tree(s);
      s.have_id = false;
      s.loaded = true;
      s.bad = false;
    }
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.loaded && s.have_id && same_file(st, s.id)) return s.bad ? ERROR_BADDB : 0;
  }
  std::istringstream in;
  std::string header;
  if (uint32_t e = read_tree_text(data_file(s), &in, &header)) return e;
  std::lock_guard<std::mutex> g(s.mu);
  default_tree(s);
  for (auto& r : s.roots) {
    r.subs.clear();
    r.vals.clear();
  }
  s.bad = header != "ha-registry 1" || !parse_body(in, s.roots, kRoots);
  s.id = st;
  s.have_id = true;
  s.loaded = true;
  return s.bad ? ERROR_BADDB : 0;
}

std::string serialize(const store_s& s) {
  std::string out = "ha-registry 1\n";
  std::vector<std::u16string> path;
  for (const node_s& r : s.roots) {
    path.assign(1, r.name);
    write_node(out, r, path);
  }
  return out;
}

int root_index(hkey_t key) {
  if (key == HKEY_CLASSES_ROOT) return 0;
  if (key == HKEY_CURRENT_USER) return 1;
  if (key == HKEY_LOCAL_MACHINE) return 2;
  if (key == HKEY_USERS) return 3;
  if (key == HKEY_CURRENT_CONFIG) return 4;
  return -1;
}

// The 32-bit view of HKLM\SOFTWARE and HKCR lies below "WOW6432Node".
void apply_view(int root, std::vector<std::u16string>& p, uint32_t sam) {
  if (!(sam & KEY_WOW64_32KEY) || !g_is_64) return;
  if (root == kHKLM && !p.empty() && ieq(p[0], "SOFTWARE") && (p.size() == 1 || !ieq(p[1], "WOW6432Node")))
    p.insert(p.begin() + 1, u"WOW6432Node");
  else if (root == kHKCR && !p.empty() && !ieq(p[0], "WOW6432Node"))
    p.insert(p.begin(), u"WOW6432Node");
}

uint32_t split(const char16_t* sub, std::vector<std::u16string>& out) {
  if (!sub || !*sub) return 0;
  std::u16string s(sub);
  if (s[0] == u'\\') return ERROR_BAD_PATHNAME;
  if (s.back() == u'\\') s.pop_back();
  size_t start = 0;
  while (true) {
    size_t e = s.find(u'\\', start);
    std::u16string c = s.substr(start, e == std::u16string::npos ? std::u16string::npos : e - start);
    if (c.empty()) return ERROR_BAD_PATHNAME;
    if (c.size() > kMaxKeyName) return ERROR_INVALID_PARAMETER;
    out.push_back(std::move(c));
    if (e == std::u16string::npos) return 0;
    start = e + 1;
  }
}

mount_s* find_mount(store_s& s, int root, const std::u16string& name) {
  for (auto& m : s.mounts)
    if (m->root == root && icmp(m->tree.name, name) == 0) return m.get();
  return nullptr;
}

// Where a path begins: a mounted hive's top key stands for its first
// component; *used tells how many components that took.
node_s* start(store_s& s, int root, const std::vector<std::u16string>& p, size_t* used) {
  *used = 0;
  if (!p.empty())
    if (mount_s* m = find_mount(s, root, p[0])) {
      s.touched.insert(m);
      *used = 1;
      return &m->tree;
    }
  return &s.roots[root];
}

node_s* walk(store_s& s, int root, const std::vector<std::u16string>& p) {
  size_t i = 0;
  node_s* n = start(s, root, p, &i);
  for (; i < p.size(); ++i)
    if (!(n = find_sub(n, p[i]))) return nullptr;
  return n;
}

struct ctx_s {
  store_s* store;
  reg_key_s key;  // a copy of the handle's state
  bool changed = false;
  std::unique_lock<std::mutex>* tree_lock = nullptr;  // store->mu, held while the op runs
  node_s* node() { return walk(*store, key.root, key.path); }
};

store_s* store_for(const std::string& host, uint32_t* err) {
  store_s* s = nullptr;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    auto& slot = g_stores[host];
    if (!slot) {
      slot = std::make_unique<store_s>();
      slot->dir = host + "/registry";
    }
    s = slot.get();  // stores live as long as the process
  }
  if (!make_dirs(s->dir)) {
    *err = errno ? win_error_from_errno(errno) : ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  return s;
}

// Runs op on the key's store under the host's file lock, with the store's
// tree lock held; a change op reports through ctx.changed is written back
// atomically once the tree lock is given up (the exclusive file lock still
// keeps every other user out).
template <class F>
uint32_t run(hkey_t key, bool write, F&& op) {
  ctx_s ctx;
  int r = root_index(key);
  if (r >= 0) {
    ctx.key.host = host_root();
    ctx.key.root = r;
    ctx.key.sam = 0xFFFFFFFFu;
  } else {
    std::lock_guard<std::mutex> g(g_mutex);
    if (!key || !g_handles.count(key)) return ERROR_INVALID_HANDLE;
    ctx.key = *key;
  }
  uint32_t err = 0;
  store_s* s = store_for(ctx.key.host, &err);
  if (!s) return err;
  ctx.store = s;
  // Opened for each operation: nothing stays open between calls (a forked
  // child or a host root that goes away holds no stale description).
  const int lock_fd = ::open((s->dir + "/registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) return win_error_from_errno(errno);
  while (::flock(lock_fd, write ? LOCK_EX : LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    err = win_error_from_errno(errno);
    ::close(lock_fd);
    return err;
  }
  err = refresh(*s);
  std::unique_lock<std::mutex> tree(s->mu);
  ctx.tree_lock = &tree;
  s->touched.clear();
  if (!err) err = op(ctx);
  if (err && ctx.changed && s->touched.empty()) {
    s->loaded = false;  // a failed op leaves nothing of itself: the next call rereads the file
    s->have_id = false;
  } else if (!err && ctx.changed && !s->touched.empty()) {
    for (mount_s* m : s->touched) m->dirty = true;  // written to its file at flush and unload
  } else if (!err && ctx.changed) {
    const std::string text = serialize(*s);
    tree.unlock();
    // Through the file-system seam, the new name made durable before the
    // change is reported done.
    struct stat st{};
    uint32_t e = 0;
    if (!write_file_atomic(data_file(*s), text, 0644))
      e = last_error() ? last_error() : ERROR_REGISTRY_IO_FAILED;
    else if (::stat(data_file(*s).c_str(), &st) != 0)
      e = win_error_from_errno(errno);
    tree.lock();
    if (e == 0) {
      s->id = st;
      s->have_id = true;
    } else {
      s->loaded = false;  // reread what the file holds
      s->have_id = false;
      err = e;
    }
  }
  tree.unlock();
  ::close(lock_fd);  // releases the lock
  return err;
}

hkey_t new_handle(const reg_key_s& k) {
  auto* h = new reg_key_s(k);
  std::lock_guard<std::mutex> g(g_mutex);
  g_handles.insert(h);
  return h;
}

// The descriptor of a key's parts named in info, self-relative.
std::vector<uint8_t> key_descriptor(const reg_security_s& sec, uint32_t info) {
  sd_parts_s parts;
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  if (info & OWNER_SECURITY_INFORMATION) parts.owner = bytes(sec.parts[0]);
  if (info & GROUP_SECURITY_INFORMATION) parts.group = bytes(sec.parts[1]);
  parts.dacl_present = (info & sec.info & DACL_SECURITY_INFORMATION) != 0;
  if (parts.dacl_present) parts.dacl = bytes(sec.parts[2]);
  parts.sacl_present = (info & sec.info & SACL_SECURITY_INFORMATION) != 0;
  if (parts.sacl_present) parts.sacl = bytes(sec.parts[3]);
  return make_self_relative_sd(parts);
}

// Opening a key asks its DACL for the access wanted; a key without one allows
// all. The audit-list right is not the DACL's to grant.
uint32_t check_key_access(const node_s& key, uint32_t sam) {
  if (!(key.sec.info & DACL_SECURITY_INFORMATION)) return 0;
  const std::string& dacl = key.sec.parts[2];
  if (!dacl.empty() && !is_valid_acl(dacl.data(), dacl.size())) return ERROR_ACCESS_DENIED;
  static constexpr generic_mapping_s key_mapping{KEY_READ, KEY_WRITE, KEY_READ, KEY_ALL_ACCESS};
  const std::vector<uint8_t> sd = key_descriptor(key.sec, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                             DACL_SECURITY_INFORMATION);
  token_t token = nullptr;
  if (!caller_check_token(&token)) return ERROR_ACCESS_DENIED;
  uint32_t granted = 0;
  bool status = false;
  const bool ok = access_check(std::string_view(reinterpret_cast<const char*>(sd.data()), sd.size()), token,
                               sam & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY | ACCESS_SYSTEM_SECURITY), key_mapping, &granted, &status);
  close_token(token);
  return ok && status ? 0 : ERROR_ACCESS_DENIED;
}

uint32_t open_or_create(hkey_t key, const char16_t* sub, uint32_t sam, hkey_t* out, bool create, bool* created) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (created) *created = false;
  std::vector<std::u16string> parts;
  if (uint32_t e = split(sub, parts)) return e;
  return run(key, create, [&](ctx_s& c) -> uint32_t {
    node_s* n = c.node();
    if (!n) return ERROR_KEY_DELETED;
    std::vector<std::u16string> full = c.key.path;
    full.insert(full.end(), parts.begin(), parts.end());
    apply_view(c.key.root, full, sam);
    node_s* t = walk(*c.store, c.key.root, full);
    bool made = false;
    if (!t && !create) return ERROR_FILE_NOT_FOUND;
    if (!t) {
      if (!(c.key.sam & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
      size_t i = 0;
      t = start(*c.store, c.key.root, full, &i);
      for (; i < full.size(); ++i) {
        const auto& p = full[i];
        node_s* nx = find_sub(t, p);
        if (!nx) {
          nx = add_sub(t, p);
          c.changed = true;
        }
        t = nx;
      }
      made = true;
    }
    if (uint32_t e = check_key_access(*t, sam)) return e;
    if (created) *created = made;
    reg_key_s k;
    k.host = c.key.host;
    k.root = c.key.root;
    k.sam = sam;
    // Keep the names as stored, so later lookups match exactly.
    size_t i = 0;
    node_s* w = start(*c.store, c.key.root, full, &i);
    if (i) k.path.push_back(w->name);
    for (; i < full.size(); ++i) {
      w = find_sub(w, full[i]);
      k.path.push_back(w->name);
    }
    *out = new_handle(k);
    return 0;
  });
}


// ---- hive files ----------------------------------------------------------------

// Bounds on what a hive file may make us hold: its size, the depth and number
// of its keys, and the value bytes (cells may be shared, so a small file could
// otherwise name the same big data many times).
constexpr uint64_t kMaxHiveBytes = uint64_t{1} << 30;
constexpr size_t kMaxHiveDepth = 512;
constexpr size_t kMaxHiveKeys = size_t{1} << 20;

static_assert(sizeof(hive_type) == sizeof(uint32_t), "value types travel as 32-bit numbers");

struct hive_closer {
  void operator()(hive_h* h) const { hivex_close(h); }
};
typedef std::unique_ptr<hive_h, hive_closer> hive_ptr;

struct hive_read_s {
  hive_h* h = nullptr;
  const regf_image_c* img = nullptr;  // the same file, for the security cells
  std::set<hive_node_h> seen;  // a key list that leads back is a corrupt hive
  uint64_t value_budget = 0;
};

// The base block's sequence numbers must agree and its checksum (the XOR of
// its first 127 words; Windows writes 1 for 0 and -2 for -1) must hold.
// The bins' size (offset 0x28) counts too: libhivex grows a hive it writes from
// it, so a header that claims more bins than the file holds would have it
// allocate and write gigabytes for a small file.
bool header_sound(const unsigned char* h, uint64_t file_size) {
  if (std::memcmp(h, "regf", 4) != 0) return false;
  const uint32_t bins = le_n::get32(h + 0x28);
  if (bins == 0 || bins % 4096 != 0 || file_size < 4096 || bins > file_size - 4096) return false;
  uint32_t sum = 0;
  for (int i = 0; i < 127; ++i) sum ^= le_n::get32(h + 4 * i);
  const uint32_t stored = le_n::get32(h + 508);
  const bool sum_ok = sum == stored || (sum == 0 && stored == 1) || (sum == 0xFFFFFFFFu && stored == 0xFFFFFFFEu);
  return sum_ok && le_n::get32(h + 4) == le_n::get32(h + 8);
}

bool read_hive_values(hive_read_s& r, hive_node_h n, node_s* out) {
  std::unique_ptr<hive_value_h, decltype(&std::free)> vals(hivex_node_values(r.h, n), &std::free);
  if (!vals) return false;
  for (size_t i = 0; vals.get()[i]; ++i) {
    std::unique_ptr<char, decltype(&std::free)> key(hivex_value_key(r.h, vals.get()[i]), &std::free);
    if (!key) return false;
    hive_type t{};
    size_t len = 0;
    std::unique_ptr<char, decltype(&std::free)> data(hivex_value_value(r.h, vals.get()[i], &t, &len), &std::free);
    if (!data || len > r.value_budget) return false;
    r.value_budget -= len;
    value_s v;
    v.name = utf8_to_utf16(key.get());
    if (v.name.size() > kMaxValueName) return false;
    std::memcpy(&v.type, &t, sizeof v.type);  // any number: not every one is an enumerator
    v.data.assign(data.get(), len);
    if (find_val(out, v.name)) return false;
    out->vals.push_back(std::move(v));
  }
  return true;
}

// A descriptor as the stand-in keeps a key's security; false when it is none.
bool security_of(const std::string& sd, reg_security_s* out) {
  sd_parts_s p;
  if (!parse_self_relative_sd(sd.data(), sd.size(), &p)) return false;
  reg_security_s r;
  r.parts[0].assign(p.owner.begin(), p.owner.end());
  r.parts[1].assign(p.group.begin(), p.group.end());
  r.parts[2].assign(p.dacl.begin(), p.dacl.end());
  r.parts[3].assign(p.sacl.begin(), p.sacl.end());
  r.info = (p.owner.empty() ? 0 : OWNER_SECURITY_INFORMATION) | (p.group.empty() ? 0 : GROUP_SECURITY_INFORMATION) |
           (p.dacl_present ? DACL_SECURITY_INFORMATION : 0) | (p.sacl_present ? SACL_SECURITY_INFORMATION : 0);
  *out = std::move(r);
  return true;
}

// The descriptor a hive's cell holds for a key's security.
std::string hive_descriptor(const reg_security_s& sec) {
  const std::vector<uint8_t> sd = key_descriptor(sec, 15);
  return std::string(sd.begin(), sd.end());
}

// True when a key's security is not what the cell it names in the file holds
// (a caller changed it, it came from elsewhere, a restored key, or the key was
// deleted and made again under its name).
bool security_changed(const reg_security_s& sec, const std::string& in_file) {
  reg_security_s was;
  return in_file.empty() || !security_of(in_file, &was) || hive_descriptor(was) != hive_descriptor(sec);
}

bool read_hive_node(hive_read_s& r, hive_node_h n, node_s* out, size_t depth) {
  if (depth > kMaxHiveDepth || r.seen.size() >= kMaxHiveKeys || !r.seen.insert(n).second) return false;
  if (!r.img->key_security(n, &out->hive_sd) || !security_of(out->hive_sd, &out->sec)) return false;
  if (!read_hive_values(r, n, out)) return false;
  std::unique_ptr<hive_node_h, decltype(&std::free)> kids(hivex_node_children(r.h, n), &std::free);
  if (!kids) return false;
  for (size_t i = 0; kids.get()[i]; ++i) {
    std::unique_ptr<char, decltype(&std::free)> name(hivex_node_name(r.h, kids.get()[i]), &std::free);
    if (!name) return false;
    const std::u16string n16 = utf8_to_utf16(name.get());
    // A name no path can reach, or two keys of one name, is not a sound hive.
    if (n16.empty() || n16.size() > kMaxKeyName || n16.find(u'\\') != std::u16string::npos || find_sub(out, n16))
      return false;
    if (!read_hive_node(r, kids.get()[i], add_sub(out, n16), depth + 1)) return false;
  }
  return true;
}

// The file as libhivex may be given it, to read or to write back (it may have
// changed on disk since it was mounted).
uint32_t check_hive_file(const std::string& path, struct stat* st) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return win_error_from_errno(errno);
  unsigned char head[512];
  *st = {};
  const bool ok = ::fstat(fd, st) == 0 && S_ISREG(st->st_mode) && uint64_t(st->st_size) <= kMaxHiveBytes &&
                  ::pread(fd, head, sizeof head, 0) == ssize_t(sizeof head) && header_sound(head, uint64_t(st->st_size));
  ::close(fd);
  if (!ok) return S_ISDIR(st->st_mode) ? ERROR_ACCESS_DENIED : ERROR_BADDB;
  return 0;
}

// Reads a hive file into tree (its values and subkeys; the caller names it).
uint32_t read_hive(const std::string& path, node_s* tree, struct stat* id) {
  struct stat st{};
  if (const uint32_t e = check_hive_file(path, &st)) return e;
  hive_ptr h(hivex_open(path.c_str(), 0));
  if (!h) return errno == ENOENT || errno == EACCES ? win_error_from_errno(errno) : ERROR_BADDB;
  std::string bytes;
  int err = 0;
  if (!read_file(path, &bytes, &err)) return win_error_from_errno(err);
  regf_image_c img;
  if (bytes.size() != uint64_t(st.st_size) || !img.open(std::move(bytes))) return ERROR_BADDB;
  hive_read_s r;
  r.h = h.get();
  r.img = &img;
  r.value_budget = 2 * uint64_t(st.st_size) + 65536;
  if (!read_hive_node(r, hivex_root(h.get()), tree, 0)) return ERROR_BADDB;
  *id = st;
  return 0;
}

void clone_node(const node_s& from, node_s* to) {
  to->name = from.name;
  to->sec = from.sec;
  to->hive_sd = from.hive_sd;
  to->vals = from.vals;
  to->subs.clear();
  for (const auto& c : from.subs) {
    to->subs.push_back(std::make_unique<node_s>());
    clone_node(*c, to->subs.back().get());
  }
}

bool write_hive_values(hive_h* h, hive_node_h at, const node_s& n) {
  std::vector<std::string> names;
  names.reserve(n.vals.size());
  std::vector<hive_set_value> vs(n.vals.size());
  for (size_t i = 0; i < n.vals.size(); ++i) {
    names.push_back(utf16_to_utf8(n.vals[i].name));
    vs[i].key = names.back().data();
    std::memcpy(&vs[i].t, &n.vals[i].type, sizeof vs[i].t);
    vs[i].len = n.vals[i].data.size();
    vs[i].value = const_cast<char*>(n.vals[i].data.data());
  }
  return hivex_node_set_values(h, at, vs.size(), vs.data(), 0) == 0;
}

bool same_values(const node_s& a, const node_s& b) {
  if (a.vals.size() != b.vals.size()) return false;
  for (size_t i = 0; i < a.vals.size(); ++i)
    if (a.vals[i].name != b.vals[i].name || a.vals[i].type != b.vals[i].type || a.vals[i].data != b.vals[i].data)
      return false;
  return true;
}

// Each key a commit leaves in the file, with the descriptor of the cell it
// names there; those whose security differs get cells of their own.
struct key_cell_s {
  hive_node_h at;
  node_s* n;
  std::string in_file;
  bool write;
};
typedef std::vector<key_cell_s> key_cells_t;

void note_cell(key_cells_t* cells, hive_node_h at, node_s& n, const std::string& in_file) {
  cells->push_back({at, &n, in_file, security_changed(n.sec, in_file)});
}

// A new key; libhivex gives it its parent's cell, which holds in_file.
bool write_hive_node(hive_h* h, hive_node_h at, node_s& n, const std::string& in_file, key_cells_t* cells) {
  if (!write_hive_values(h, at, n)) return false;
  note_cell(cells, at, n, in_file);
  for (const auto& sub : n.subs) {
    const hive_node_h c = hivex_node_add_child(h, at, utf16_to_utf8(sub->name).c_str());
    if (!c || !write_hive_node(h, c, *sub, in_file, cells)) return false;
  }
  return true;
}

// Brings the file's key `at` (which holds `was`) to `now`; keys and values
// nobody changed keep their cells, their security and class names.
bool sync_hive_node(hive_h* h, hive_node_h at, const node_s& was, node_s& now, key_cells_t* cells) {
  if (!same_values(was, now) && !write_hive_values(h, at, now)) return false;
  note_cell(cells, at, now, was.hive_sd);
  for (const auto& c : was.subs)
    if (!find_sub(const_cast<node_s*>(&now), c->name)) {
      const hive_node_h gone = hivex_node_get_child(h, at, utf16_to_utf8(c->name).c_str());
      if (!gone || hivex_node_delete_child(h, gone) != 0) return false;
    }
  for (const auto& c : now.subs) {
    const std::string name = utf16_to_utf8(c->name);
    if (const node_s* old = find_sub(const_cast<node_s*>(&was), c->name)) {
      const hive_node_h sub = hivex_node_get_child(h, at, name.c_str());
      if (!sub || !sync_hive_node(h, sub, *old, *c, cells)) return false;
    } else {
      const hive_node_h sub = hivex_node_add_child(h, at, name.c_str());
      if (!sub || !write_hive_node(h, sub, *c, was.hive_sd, cells)) return false;
    }
  }
  return true;
}

// libhivex has written the copy: the keys whose security changed get cells
// holding their descriptors (its node handles are the copy's offsets).
bool write_security(const std::string& tmp, key_cells_t& cells) {
  std::string bytes;
  int err = 0;
  regf_image_c img;
  if (!read_file(tmp, &bytes, &err) || !img.open(std::move(bytes))) return false;
  for (key_cell_s& c : cells)
    if (c.write) {
      c.in_file = hive_descriptor(c.n->sec);
      if (!img.set_key_security(c.at, c.in_file)) return false;
    }
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string& out = img.bytes();
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pwrite(fd, out.data() + done, out.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  const bool ok = done == out.size() && ::ftruncate(fd, off_t(out.size())) == 0;
  ::close(fd);
  return ok;
}

// Writes the mounted tree's changes back into a temporary copy of the hive,
// synced and renamed over it.
uint32_t commit_hive(mount_s& m) {
  struct stat st{};
  if (check_hive_file(m.file, &st) != 0) return ERROR_REGISTRY_IO_FAILED;
  hive_ptr h(hivex_open(m.file.c_str(), HIVEX_OPEN_WRITE));
  key_cells_t cells;
  if (!h || !sync_hive_node(h.get(), hivex_root(h.get()), m.committed, m.tree, &cells)) return ERROR_REGISTRY_IO_FAILED;
  const bool rewrite = std::any_of(cells.begin(), cells.end(), [](const key_cell_s& c) { return c.write; });
  // hivex writes the copy itself; its sync and the rename go through the
  // file-system seam like every other durable step.
  std::string tmp = m.file + ".XXXXXX";
  const int made = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (made < 0) return ERROR_REGISTRY_IO_FAILED;
  // The hive keeps its mode (the temporary is made 0600).
  const bool moded = ::fchmod(made, st.st_mode & 07777) == 0;
  ::close(made);
  fs_c& f = fs();
  const bool ok = moded && hivex_commit(h.get(), tmp.c_str(), 0) == 0 && (!rewrite || write_security(tmp, cells)) &&
                  sync_path(f, tmp, false) &&
                  f.rename_durable(AT_FDCWD, tmp.c_str(), AT_FDCWD, m.file.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return ERROR_REGISTRY_IO_FAILED;
  }
  for (key_cell_s& c : cells) c.n->hive_sd = std::move(c.in_file);
  ::stat(m.file.c_str(), &m.id);
  clone_node(m.tree, &m.committed);
  m.dirty = false;
  return 0;
}

// The single key name below HKLM or HKU that a load or unload names.
uint32_t mount_target(hkey_t key, const char16_t* sub, int* root, std::u16string* name) {
  *root = root_index(key);
  if (*root != kHKLM && *root != 3) return ERROR_INVALID_PARAMETER;
  std::vector<std::u16string> parts;
  if (uint32_t e = split(sub, parts)) return e;
  if (parts.size() != 1) return ERROR_INVALID_PARAMETER;
  *name = parts[0];
  return 0;
}

}  // namespace

bool reg_is_64bit_system() { return g_is_64; }
void reg_set_64bit_system(bool yes) { g_is_64 = yes; }

std::string reg_security_pack(const reg_security_s& sd) {
  std::string r = "SD1";
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) r += char((v >> (8 * i)) & 0xFF);
  };
  put32(sd.info);
  for (const auto& p : sd.parts) {
    put32(uint32_t(p.size()));
    r += p;
  }
  return r;
}

bool reg_security_unpack(const void* sd, uint32_t size, reg_security_s* out) {
  if (!sd || size < 7 || std::memcmp(sd, "SD1", 3) != 0) return false;
  const auto* p = static_cast<const unsigned char*>(sd);
  size_t pos = 3;
  auto get32 = [&](uint32_t* v) {
    if (pos + 4 > size) return false;
    *v = le_n::get32(p + pos);
    pos += 4;
    return true;
  };
  reg_security_s r;
  if (!get32(&r.info)) return false;
  for (auto& part : r.parts) {
    uint32_t n = 0;
    if (!get32(&n) || pos + n > size) return false;
    part.assign(reinterpret_cast<const char*>(p + pos), n);
    pos += n;
  }
  if (pos != size) return false;
  *out = std::move(r);
  return true;
}

uint32_t reg_open_key(hkey_t key, const char16_t* sub, uint32_t sam, hkey_t* out) {
  return open_or_create(key, sub, sam, out, false, nullptr);
}

uint32_t reg_open_current_user(uint32_t sam, hkey_t* out) {
  return open_or_create(HKEY_CURRENT_USER, nullptr, sam, out, false, nullptr);
}

uint32_t reg_create_key(hkey_t key, const char16_t* sub, uint32_t sam, hkey_t* out, bool* created) {
  return open_or_create(key, sub, sam, out, true, created);
}

uint32_t reg_connect_registry(const char* machine, hkey_t key, hkey_t* out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  const int r = root_index(key);
  if (r != kHKLM && key != HKEY_USERS) return ERROR_INVALID_HANDLE;
  std::string_view name = machine ? machine : "";
  while (!name.empty() && name[0] == '\\') name.remove_prefix(1);
  reg_key_s k;
  k.root = r;
  k.sam = 0xFFFFFFFFu;
  if (name.empty()) {
    k.host = host_root();
  } else if (!remote_host_root(name, &k.host)) {
    return ERROR_BAD_NETPATH;
  }
  *out = new_handle(k);
  return 0;
}

uint32_t reg_close_key(hkey_t key) {
  if (root_index(key) >= 0) return 0;
  std::lock_guard<std::mutex> g(g_mutex);
  if (!key || !g_handles.erase(key)) return ERROR_INVALID_HANDLE;
  delete key;
  return 0;
}

uint32_t reg_delete_key(hkey_t key, const char16_t* sub, uint32_t view) {
  if (!sub) return ERROR_INVALID_PARAMETER;
  std::vector<std::u16string> parts;
  if (uint32_t e = split(sub, parts)) return e;
  return run(key, true, [&](ctx_s& c) -> uint32_t {
    if (!c.node()) return ERROR_KEY_DELETED;
    std::vector<std::u16string> full = c.key.path;
    full.insert(full.end(), parts.begin(), parts.end());
    apply_view(c.key.root, full, view);
    if (full.empty()) return ERROR_ACCESS_DENIED;  // a root key stays
    if (full.size() == 1 && find_mount(*c.store, c.key.root, full[0])) return ERROR_ACCESS_DENIED;  // unloaded only
    node_s* t = walk(*c.store, c.key.root, full);
    if (!t) return ERROR_FILE_NOT_FOUND;
    if (!t->subs.empty()) return ERROR_ACCESS_DENIED;
    std::vector<std::u16string> up(full.begin(), full.end() - 1);
    node_s* parent = walk(*c.store, c.key.root, up);
    auto& v = parent->subs;
    v.erase(std::find_if(v.begin(), v.end(), [&](const std::unique_ptr<node_s>& x) { return x.get() == t; }));
    c.changed = true;
    return 0;
  });
}

namespace {
// Writing a hive back takes the exclusive file lock: no other thread reaches
// the store then, so the tree lock is given up while the file is written.
uint32_t commit_unlocked(ctx_s& c, mount_s& m) {
  c.tree_lock->unlock();
  const uint32_t e = commit_hive(m);
  c.tree_lock->lock();
  return e;
}
}  // namespace

uint32_t reg_flush_key(hkey_t key) {
  return run(key, true, [](ctx_s& c) -> uint32_t {
    if (!c.node()) return ERROR_KEY_DELETED;
    if (c.key.path.empty())
      for (auto& m : c.store->mounts)
        if (m->root == c.key.root) c.store->touched.insert(m.get());
    for (mount_s* m : c.store->touched)
      if (m->dirty)
        if (uint32_t e = commit_unlocked(c, *m)) return e;
    return 0;
  });
}

namespace {
// run for an op on the key's own node: ERROR_KEY_DELETED when the key is gone,
// else ERROR_ACCESS_DENIED when the handle lacks access (0: the op checks itself).
template <class F>
uint32_t run_on_key(hkey_t key, bool write, uint32_t access, F&& op) {
  return run(key, write, [&](ctx_s& c) -> uint32_t {
    node_s* k = c.node();
    if (!k) return ERROR_KEY_DELETED;
    if (access && !(c.key.sam & access)) return ERROR_ACCESS_DENIED;
    return op(c, k);
  });
}
}  // namespace

uint32_t reg_set_value(hkey_t key, const char16_t* name, uint32_t type, const void* data, uint32_t size) {
  if (size && !data) return ERROR_NOACCESS;
  std::u16string n = name ? name : u"";
  if (n.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
  return run_on_key(key, true, KEY_SET_VALUE, [&](ctx_s& c, node_s* k) -> uint32_t {
    value_s v;
    v.name = n;
    v.type = type;
    v.data.assign(static_cast<const char*>(data), size);
    if (value_s* old = find_val(k, n))
      *old = std::move(v);
    else
      k->vals.push_back(std::move(v));
    c.changed = true;
    return 0;
  });
}

uint32_t reg_query_value(hkey_t key, const char16_t* name, uint32_t* type, void* data, uint32_t* size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  std::u16string n = name ? name : u"";
  return run_on_key(key, false, KEY_QUERY_VALUE, [&](ctx_s& c, node_s* k) -> uint32_t {
    value_s* v = find_val(k, n);
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    uint32_t need = uint32_t(v->data.size());
    if (!size) return 0;
    uint32_t room = *size;
    *size = need;
    if (!data) return 0;
    if (room < need) return ERROR_MORE_DATA;
    std::memcpy(data, v->data.data(), need);
    return 0;
  });
}

uint32_t reg_delete_value(hkey_t key, const char16_t* name) {
  std::u16string n = name ? name : u"";
  return run_on_key(key, true, KEY_SET_VALUE, [&](ctx_s& c, node_s* k) -> uint32_t {
    for (auto it = k->vals.begin(); it != k->vals.end(); ++it)
      if (icmp(it->name, n) == 0) {
        k->vals.erase(it);
        c.changed = true;
        return 0;
      }
    return ERROR_FILE_NOT_FOUND;
  });
}

namespace {
uint32_t give_name(const std::u16string& n, char16_t* name, uint32_t* name_len) {
  if (!name || !name_len) return ERROR_INVALID_PARAMETER;
  if (n.size() + 1 > *name_len) return ERROR_MORE_DATA;
  std::memcpy(name, n.data(), n.size() * sizeof(char16_t));
  name[n.size()] = 0;
  *name_len = uint32_t(n.size());
  return 0;
}

// A root key's subkeys with the hives mounted below it, in name order.
std::vector<std::u16string> sub_names(ctx_s& c, const node_s& k) {
  std::vector<std::u16string> names;
  for (const auto& sub : k.subs) names.push_back(sub->name);
  if (!c.key.path.empty()) return names;
  for (const auto& m : c.store->mounts)
    if (m->root == c.key.root) names.push_back(m->tree.name);
  std::sort(names.begin(), names.end(), [](const std::u16string& a, const std::u16string& b) { return icmp(a, b) < 0; });
  return names;
}
}  // namespace

uint32_t reg_enum_key(hkey_t key, uint32_t index, char16_t* name, uint32_t* name_len) {
  return run_on_key(key, false, KEY_ENUMERATE_SUB_KEYS, [&](ctx_s& c, node_s* k) -> uint32_t {
    const std::vector<std::u16string> names = sub_names(c, *k);
    if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
    return give_name(names[index], name, name_len);
  });
}

uint32_t reg_enum_value(hkey_t key, uint32_t index, char16_t* name, uint32_t* name_len, uint32_t* type) {
  return run_on_key(key, false, KEY_QUERY_VALUE, [&](ctx_s& c, node_s* k) -> uint32_t {
    if (index >= k->vals.size()) return ERROR_NO_MORE_ITEMS;
    if (type) *type = k->vals[index].type;
    return give_name(k->vals[index].name, name, name_len);
  });
}

uint32_t reg_query_info_key(hkey_t key, uint32_t* subkeys, uint32_t* max_subkey_len, uint32_t* values,
                            uint32_t* max_value_name_len, uint32_t* max_value_len) {
  return run_on_key(key, false, 0, [&](ctx_s& c, node_s* k) -> uint32_t {
    uint32_t ms = 0, mn = 0, mv = 0;
    const std::vector<std::u16string> names = sub_names(c, *k);
    for (const auto& n : names) ms = std::max(ms, uint32_t(n.size()));
    for (const auto& v : k->vals) {
      mn = std::max(mn, uint32_t(v.name.size()));
      mv = std::max(mv, uint32_t(v.data.size()));
    }
    if (subkeys) *subkeys = uint32_t(names.size());
    if (max_subkey_len) *max_subkey_len = ms;
    if (values) *values = uint32_t(k->vals.size());
    if (max_value_name_len) *max_value_name_len = mn;
    if (max_value_len) *max_value_len = mv;
    return 0;
  });
}

uint32_t reg_get_key_security(hkey_t key, uint32_t info, void* sd, uint32_t* size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  return run_on_key(key, false, 0, [&](ctx_s& c, node_s* k) -> uint32_t {
    if ((info & SACL_SECURITY_INFORMATION) && !(c.key.sam & ACCESS_SYSTEM_SECURITY)) return ERROR_PRIVILEGE_NOT_HELD;
    if ((info & 7) && !(c.key.sam & READ_CONTROL)) return ERROR_ACCESS_DENIED;
    const std::vector<uint8_t> blob = key_descriptor(k->sec, info & 15);
    uint32_t room = *size;
    *size = uint32_t(blob.size());
    if (!sd || room < blob.size()) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(sd, blob.data(), blob.size());
    return 0;
  });
}

uint32_t reg_set_key_security(hkey_t key, uint32_t info, const void* sd, uint32_t size) {
  sd_parts_s in;
  if (!sd || !parse_self_relative_sd(sd, size, &in)) return ERROR_INVALID_SECURITY_DESCR;
  if ((info & OWNER_SECURITY_INFORMATION) && in.owner.empty()) return ERROR_INVALID_OWNER;
  const std::vector<uint8_t>* given[4] = {&in.owner, &in.group, &in.dacl, &in.sacl};
  const bool present[4] = {true, true, in.dacl_present, in.sacl_present};
  return run_on_key(key, true, 0, [&](ctx_s& c, node_s* k) -> uint32_t {
    if ((info & SACL_SECURITY_INFORMATION) && !(c.key.sam & ACCESS_SYSTEM_SECURITY)) return ERROR_PRIVILEGE_NOT_HELD;
    if ((info & DACL_SECURITY_INFORMATION) && !(c.key.sam & WRITE_DAC)) return ERROR_ACCESS_DENIED;
    for (uint32_t i = 0; i < 4; ++i) {
      const uint32_t bit = 1u << i;
      if (!(info & bit)) continue;
      k->sec.parts[i].assign(given[i]->begin(), given[i]->end());
      k->sec.info = present[i] ? k->sec.info | bit : k->sec.info & ~bit;
    }
    c.changed = true;  // a mounted key's is written to its hive with the rest
    return 0;
  });
}

uint32_t reg_save_key(hkey_t key, const char16_t* file) {
  if (!file || !*file) return ERROR_INVALID_PARAMETER;
  std::string path = to_utf8(file);
  std::string out = "ha-hive 1\n";
  const uint32_t e = run_on_key(key, false, 0, [&](ctx_s&, node_s* k) -> uint32_t {
    std::vector<std::u16string> rel;
    write_node(out, *k, rel);
    return 0;
  });
  // The copy is written once the registry's locks are given up.
  return e ? e : write_new_file_atomic(path, out, 0644) ? 0 : last_error();
}

uint32_t reg_restore_key(hkey_t key, const char16_t* file, uint32_t /*flags*/) {
  if (!file || !*file) return ERROR_INVALID_PARAMETER;
  std::istringstream in;
  std::string header;
  if (uint32_t e = read_tree_text(to_utf8(file), &in, &header)) return e;
  node_s loaded;
  if (header != "ha-hive 1" || !parse_body(in, &loaded, 1)) return ERROR_BADDB;
  return run_on_key(key, true, 0, [&](ctx_s& c, node_s* k) -> uint32_t {
    k->vals = std::move(loaded.vals);
    k->subs = std::move(loaded.subs);
    k->sec = loaded.sec;
    c.changed = true;
    return 0;
  });
}

uint32_t reg_load_key(hkey_t key, const char16_t* sub, const char16_t* file) {
  if (!file || !*file) return ERROR_INVALID_PARAMETER;
  int root = 0;
  std::u16string name;
  if (uint32_t e = mount_target(key, sub, &root, &name)) return e;
  std::string path;
  if (!map_engine_path(to_utf8(file), &path, false)) return ERROR_PATH_NOT_FOUND;
  // Windows loads config\software from its file SOFTWARE.
  path = in_any_case(path);
  // Read before the lock is taken: a big hive takes a while.
  auto m = std::make_unique<mount_s>();
  if (uint32_t e = read_hive(path, &m->tree, &m->id)) return e;
  clone_node(m->tree, &m->committed);
  return run(key, false, [&](ctx_s& c) -> uint32_t {
    if (find_mount(*c.store, root, name) || find_sub(&c.store->roots[root], name)) return ERROR_ALREADY_EXISTS;
    for (const auto& o : c.store->mounts)
      if (o->id.st_dev == m->id.st_dev && o->id.st_ino == m->id.st_ino) return ERROR_SHARING_VIOLATION;
    m->root = root;
    m->file = path;
    m->tree.name = name;
    c.store->mounts.push_back(std::move(m));
    return 0;
  });
}

uint32_t reg_unload_key(hkey_t key, const char16_t* sub) {
  int root = 0;
  std::u16string name;
  if (uint32_t e = mount_target(key, sub, &root, &name)) return e;
  return run(key, true, [&](ctx_s& c) -> uint32_t {
    mount_s* m = find_mount(*c.store, root, name);
    if (!m) return find_sub(&c.store->roots[root], name) ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND;
    {
      std::lock_guard<std::mutex> g(g_mutex);
      for (const reg_key_s* h : g_handles)
        if (h->host == c.key.host && h->root == root && !h->path.empty() && icmp(h->path[0], name) == 0)
          return ERROR_ACCESS_DENIED;
    }
    if (m->dirty)
      if (uint32_t e = commit_unlocked(c, *m)) return e;
    c.store->touched.erase(m);
    auto& v = c.store->mounts;
    v.erase(std::find_if(v.begin(), v.end(), [&](const std::unique_ptr<mount_s>& x) { return x.get() == m; }));
    return 0;
  });
}

}  // namespace plat
