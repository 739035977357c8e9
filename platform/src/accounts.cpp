#include "platform/accounts.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "platform/byte_order.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/text_lines.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"
#include "token_internal.h"

namespace plat {
namespace {

// ---- the database in memory ---------------------------------------------------------

struct user_s {
  uint32_t rid = 0;
  uint32_t flags = UF_NORMAL_ACCOUNT;
  uint32_t iterations = 0;
  std::string salt;  // bytes; empty: no password, no logon
  std::string hash;
  std::string name;  // UTF-8
};

struct group_s {
  uint32_t rid = 0;
  bool builtin = false;  // a BUILTIN alias (S-1-5-32-rid)
  std::string name;
  std::vector<std::string> members;  // binary SIDs
};

struct db_s {
  std::string sid;  // the machine's or domain's SID
  uint32_t next_rid = 1000;
  std::vector<user_s> users;
  std::vector<group_s> groups;
  std::map<std::string, std::vector<std::string>> rights;  // binary SID -> right names (UTF-8)
};

constexpr uint32_t kIterations = 100000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr size_t kMaxName = 256;
const char* const kDbFile = "accounts.db";
const char* const kLockFile = "accounts.lock";

std::string lower8(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}
std::string upper8(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}
bool account_same_name(std::string_view a, std::string_view b) { return lower8(std::string(a)) == lower8(std::string(b)); }

std::string account_hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string r;
  for (unsigned char c : bytes) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}
bool unhex(std::string_view text, std::string* out) {
  if (text.size() % 2) return false;
  std::string r;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto v = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    int h = v(text[i]), l = v(text[i + 1]);
    if (h < 0 || l < 0) return false;
    r += char(h * 16 + l);
  }
  *out = std::move(r);
  return true;
}

// A name an account may have: not empty, no control characters, none of the
// characters that separate or quote names.
bool valid_name(std::string_view n) {
  if (n.empty() || n.size() > kMaxName || n.front() == ' ' || n.back() == ' ') return false;
  for (unsigned char c : n)
    if (c < 0x20 || c == 0x7f || std::strchr("\\/\"[]:|<>+=;,?*@", c)) return false;
  return true;
}

std::string user_sid(const db_s& db, uint32_t rid) { return sid_append(db.sid, rid); }
std::string group_sid(const db_s& db, const group_s& g) {
  return g.builtin ? sid_append(well_known_sid(SID_BUILTIN), g.rid) : sid_append(db.sid, g.rid);
}

user_s* find_user(db_s& db, std::string_view name) {
  for (auto& u : db.users)
    if (account_same_name(u.name, name)) return &u;
  return nullptr;
}
group_s* find_group(db_s& db, std::string_view name) {
  for (auto& g : db.groups)
    if (account_same_name(g.name, name)) return &g;
  return nullptr;
}

std::string hash_password(std::string_view password, const std::string& salt, uint32_t iterations) {
  unsigned char out[kHashBytes];
  if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                        int(salt.size()), int(iterations), EVP_sha256(), sizeof(out), out) != 1)
    return {};
  return std::string(reinterpret_cast<char*>(out), sizeof(out));
}

// The rounds of a new hash: 100,000, or "HA_PASSWORD_HASH_ITERATIONS" (1 to
// 10,000,000) where set; tests lower it, as the sanitizers make a hash cost
// seconds. A stored hash keeps the count it was made with.
uint32_t new_hash_iterations() {
  const char* text = std::getenv("HA_PASSWORD_HASH_ITERATIONS");
  uint32_t n = 0;
  if (text && parse_u32(text, &n) && n >= 1 && n <= 10000000) return n;
  return kIterations;
}

bool set_password(user_s& u, std::string_view password) {
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof(salt)) != 1) return fail_with_error(ERROR_NOT_ENOUGH_MEMORY);
  u.salt.assign(reinterpret_cast<char*>(salt), sizeof(salt));
  u.iterations = new_hash_iterations();
  u.hash = hash_password(password, u.salt, u.iterations);
  if (u.hash.empty()) return fail_with_error(ERROR_NOT_ENOUGH_MEMORY);
  return true;
}

bool password_matches(const user_s& u, std::string_view password) {
  if (u.salt.empty() || u.hash.size() != kHashBytes) return false;
  const std::string h = hash_password(password, u.salt, u.iterations);
  return h.size() == u.hash.size() && CRYPTO_memcmp(h.data(), u.hash.data(), h.size()) == 0;
}

// ---- the database file --------------------------------------------------------------
// Lines, '#' starts a comment:
//   sid S-1-5-21-x-y-z
//   next_rid 1003
//   user <rid> <flags> <iterations> <salt hex|-> <hash hex|-> <name>
//   alias <rid> <name>            a BUILTIN alias
//   group <rid> <name>            a local group (machine) or global group (domain)
//   member <group SID> <member SID>
//   right <SID> <right name>

std::string format_db(const db_s& db) {
  std::ostringstream o;
  o << "# Account database. Holds password hashes: keep it private.\n";
  o << "sid " << sid_to_text(db.sid) << "\nnext_rid " << db.next_rid << "\n";
  for (const auto& u : db.users)
    o << "user " << u.rid << " 0x" << std::hex << u.flags << std::dec << " " << u.iterations << " "
      << (u.salt.empty() ? "-" : account_hex(u.salt)) << " " << (u.hash.empty() ? "-" : account_hex(u.hash)) << " " << u.name << "\n";
  for (const auto& g : db.groups) o << (g.builtin ? "alias " : "group ") << g.rid << " " << g.name << "\n";
  for (const auto& g : db.groups)
    for (const auto& m : g.members) o << "member " << sid_to_text(group_sid(db, g)) << " " << sid_to_text(m) << "\n";
  for (const auto& [sid, rights] : db.rights)
    for (const auto& r : rights) o << "right " << sid_to_text(sid) << " " << r << "\n";
  return o.str();
}

// Splits off the first blank-separated word.
std::string_view take_word(std::string_view& rest) {
  size_t b = rest.find_first_not_of(' ');
  if (b == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(b);
  size_t e = rest.find(' ');
  std::string_view w = rest.substr(0, e);
  rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 1);
  return w;
}

bool parse_db(std::string_view text, db_s* out) {
  db_s db;
  bool have_sid = false, have_next = false;
  std::vector<std::pair<std::string, std::string>> members;
  size_t pos = 0;
  std::string_view line;
  while (plat::next_line(text, &pos, &line)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    std::string_view rest = line;
    const std::string_view kind = take_word(rest);
    uint32_t n = 0;
    if (kind == "sid") {
      std::string sid;
      if (have_sid || !sid_from_text(take_word(rest), &sid) || !rest.empty()) return false;
      if (sid_subs(sid).size() >= SID_MAX_SUB_AUTHORITIES) return false;
      db.sid = sid;
      have_sid = true;
    } else if (kind == "next_rid") {
      if (have_next || !parse_u32(take_word(rest), &n) || !rest.empty() || n < 1000) return false;
      db.next_rid = n;
      have_next = true;
    } else if (kind == "user") {
      user_s u;
      uint32_t flags = 0, iterations = 0;
      if (!parse_u32(take_word(rest), &u.rid) || !parse_u32(take_word(rest), &flags) ||
          !parse_u32(take_word(rest), &iterations))
        return false;
      const std::string_view salt = take_word(rest), hash = take_word(rest);
      u.flags = flags;
      u.iterations = iterations;
      if (salt == "-" || hash == "-") {
        if (salt != hash) return false;
      } else if (!unhex(salt, &u.salt) || !unhex(hash, &u.hash) || u.salt.empty() || u.hash.size() != kHashBytes ||
                 iterations == 0 || iterations > 10000000) {
        return false;
      }
      u.name = std::string(rest);
      if (!valid_name(u.name)) return false;
      db.users.push_back(std::move(u));
    } else if (kind == "alias" || kind == "group") {
      group_s g;
      g.builtin = kind == "alias";
      if (!parse_u32(take_word(rest), &g.rid)) return false;
      g.name = std::string(rest);
      if (!valid_name(g.name)) return false;
      db.groups.push_back(std::move(g));
    } else if (kind == "member") {
      std::string gsid, msid;
      if (!sid_from_text(take_word(rest), &gsid) || !sid_from_text(take_word(rest), &msid) || !rest.empty())
        return false;
      members.emplace_back(gsid, msid);
    } else if (kind == "right") {
      std::string sid;
      if (!sid_from_text(take_word(rest), &sid)) return false;
      const std::string right(take_word(rest));
      const std::u16string r16 = utf8_to_utf16(right);
      if (!rest.empty() || (!privilege_by_name(r16, nullptr) && !is_logon_right(r16))) return false;
      auto& list = db.rights[sid];
      if (std::find(list.begin(), list.end(), right) == list.end()) list.push_back(right);
    } else {
      return false;
    }
  }
  if (!have_sid) return false;
  // Names and identifiers are unique; members name existing groups.
  std::vector<std::string> names, sids;
  for (const auto& u : db.users) {
    names.push_back(lower8(u.name));
    sids.push_back(user_sid(db, u.rid));
  }
  for (const auto& g : db.groups) {
    names.push_back(lower8(g.name));
    sids.push_back(group_sid(db, g));
  }
  auto unique = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return std::adjacent_find(v.begin(), v.end()) == v.end();
  };
  if (!unique(names) || !unique(sids)) return false;
  for (const auto& member : members) {
    const std::string& gsid = member.first;
    const std::string& msid = member.second;
    auto it =
        std::find_if(db.groups.begin(), db.groups.end(), [&](const group_s& g) { return group_sid(db, g) == gsid; });
    if (it == db.groups.end()) return false;
    if (std::find(it->members.begin(), it->members.end(), msid) == it->members.end()) it->members.push_back(msid);
  }
  *out = std::move(db);
  return true;
}

bool random_u32(uint32_t* v) {
  unsigned char b[4];
  if (RAND_bytes(b, 4) != 1) return false;
  *v = le_n::get32(b);
  return true;
}

std::string random_domain_sid() {
  std::vector<uint32_t> subs{21, 0, 0, 0};
  for (int i = 1; i < 4; ++i)
    if (!random_u32(&subs[i])) return {};
  return sid_make(5, subs);
}

const std::vector<std::string> kAdminRights = {
    "SeTakeOwnershipPrivilege",      "SeBackupPrivilege",   "SeRestorePrivilege",
    "SeSecurityPrivilege",           "SeShutdownPrivilege", "SeIncreaseQuotaPrivilege",
    "SeCreateSymbolicLinkPrivilege", "SeNetworkLogonRight",
};

// A database of that SID with its built-in Administrator and Guest.
db_s with_builtin_users(const std::string& sid) {
  db_s db;
  db.sid = sid;
  db.users.push_back({500, UF_NORMAL_ACCOUNT, 0, {}, {}, "Administrator"});
  db.users.push_back({501, UF_NORMAL_ACCOUNT | UF_ACCOUNTDISABLE, 0, {}, {}, "Guest"});
  return db;
}

// The database a host makes at first use.
db_s new_machine_db(const std::string& sid) {
  db_s db = with_builtin_users(sid);
  db.groups.push_back({544, true, "Administrators", {user_sid(db, 500)}});
  db.groups.push_back({545, true, "Users", {well_known_sid(SID_AUTHENTICATED_USERS), well_known_sid(SID_INTERACTIVE)}});
  db.groups.push_back({546, true, "Guests", {user_sid(db, 501)}});
  db.groups.push_back({551, true, "Backup Operators", {}});
  db.rights[well_known_sid(SID_ADMINISTRATORS)] = kAdminRights;
  db.rights[well_known_sid(SID_BACKUP_OPERATORS)] = {"SeBackupPrivilege", "SeRestorePrivilege"};
  db.rights[well_known_sid(SID_EVERYONE)] = {"SeChangeNotifyPrivilege", "SeNetworkLogonRight"};
  return db;
}

db_s new_domain_db(const std::string& sid) {
  db_s db = with_builtin_users(sid);
  db.groups.push_back({512, false, "Domain Admins", {user_sid(db, 500)}});
  db.groups.push_back({513, false, "Domain Users", {user_sid(db, 500)}});
  return db;
}

// A directory of our own for secret-bearing files: made 0700, kept 0700.
bool private_dir(const std::string& dir) {
  auto pos = dir.find_last_of('/');
  if (pos != std::string::npos && pos > 0 && !make_dirs(dir.substr(0, pos))) return set_last_error_from_errno(), false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return set_last_error_from_errno(), false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail_with_error(ERROR_PATH_NOT_FOUND);
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return set_last_error_from_errno(), false;
  return true;
}

bool accounts_read_file(const std::string& path, std::string* out, bool* exists) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *exists = false;
      return true;
    }
    return set_last_error_from_errno(), false;
  }
  *exists = true;
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_last_error_from_errno();
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, size_t(n));
    if (out->size() > (64u << 20)) {
      ::close(fd);
      return fail_with_error(ERROR_INVALID_DATA);
    }
  }
  ::close(fd);
  return true;
}

// Runs fn on the database of the directory under its lock file, making the
// database first when it is absent; writes it back when fn changed it.
// fn returns a Windows error (0 success) and sets *changed.
uint32_t with_db(const std::string& dir, bool domain, const std::function<uint32_t(db_s&, bool*)>& fn) {
  if (!private_dir(dir)) return last_error();
  const std::string lock_path = dir + "/" + kLockFile;
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return set_last_error_from_errno();
  while (::flock(lock, LOCK_EX) != 0)
    if (errno != EINTR) {
      uint32_t e = set_last_error_from_errno();
      ::close(lock);
      return e;
    }
  uint32_t result = ERROR_SUCCESS;
  const std::string path = dir + "/" + kDbFile;
  std::string text;
  bool exists = false;
  db_s db;
  bool changed = false;
  if (!accounts_read_file(path, &text, &exists)) {
    result = last_error();
  } else if (exists) {
    if (!parse_db(text, &db)) result = ERROR_INVALID_DATA;  // never replaced: it may hold every password
  } else {
    // Made and kept at once, so that a failing first call cannot make a second SID later.
    const std::string sid = random_domain_sid();
    if (sid.empty())
      result = ERROR_NOT_ENOUGH_MEMORY;
    else
      db = domain ? new_domain_db(sid) : new_machine_db(sid);
    if (result == ERROR_SUCCESS && !write_file_atomic(path, format_db(db), 0600)) result = last_error();
  }
  if (result == ERROR_SUCCESS) result = fn(db, &changed);
  if (result == ERROR_SUCCESS && changed && !write_file_atomic(path, format_db(db), 0600)) result = last_error();
  ::flock(lock, LOCK_UN);
  ::close(lock);
  if (result != ERROR_SUCCESS) set_last_error(result);
  return result;
}

std::string machine_dir() { return host_path("accounts"); }

// The domain's database directory, or "" (ERROR_NO_SUCH_DOMAIN) on a workgroup host.
bool domain_dir(const domain_config_s& c, std::string* dir) {
  if (c.domain.empty()) return fail_with_error(ERROR_NO_SUCH_DOMAIN);
  *dir = c.domain_accounts[0] == '/' ? c.domain_accounts : host_path(c.domain_accounts);
  return true;
}

// Copies of the databases, for the read-only calls.
uint32_t load_machine(db_s* out) {
  return with_db(machine_dir(), false, [&](db_s& db, bool*) {
    *out = db;
    return ERROR_SUCCESS;
  });
}

// The domain's database copy; false with ERROR_NO_SUCH_DOMAIN on a workgroup host.
bool load_domain(const domain_config_s& c, db_s* out) {
  std::string dir;
  if (!domain_dir(c, &dir)) return false;
  return with_db(dir, true, [&](db_s& db, bool*) {
           *out = db;
           return ERROR_SUCCESS;
         }) == ERROR_SUCCESS;
}

// ---- well-known accounts ----------------------------------------------------------------

struct well_known_s {
  const char* sid;
  const char* name;
  const char* domain;
  sid_name_use_t use;
};
const well_known_s kWellKnown[] = {
    {SID_EVERYONE, "Everyone", "", SidTypeWellKnownGroup},
    {SID_CREATOR_OWNER, "CREATOR OWNER", "", SidTypeWellKnownGroup},
    {SID_NETWORK, "NETWORK", "NT AUTHORITY", SidTypeWellKnownGroup},
    {SID_BATCH, "BATCH", "NT AUTHORITY", SidTypeWellKnownGroup},
    {SID_INTERACTIVE, "INTERACTIVE", "NT AUTHORITY", SidTypeWellKnownGroup},
    {SID_SERVICE, "SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup},
    {SID_AUTHENTICATED_USERS, "Authenticated Users", "NT AUTHORITY", SidTypeWellKnownGroup},
    {SID_LOCAL_SYSTEM, "SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup},
    {SID_LOCAL_SERVICE, "LOCAL SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup},
    {SID_NETWORK_SERVICE, "NETWORK SERVICE", "NT AUTHORITY", SidTypeWellKnownGroup},
    {SID_BUILTIN, "BUILTIN", "BUILTIN", SidTypeDomain},
    // The authority of the Hyper-V machines' accounts ("NT VIRTUAL MACHINE\<GUID>").
    {SID_VIRTUAL_MACHINES, "NT VIRTUAL MACHINE", "NT VIRTUAL MACHINE", SidTypeDomain},
};

struct sid_account_s {
  std::string sid;
  std::string name;
  std::string domain;
  sid_name_use_t use = SidTypeUnknown;
};

bool server_is_local(const char16_t* server, const domain_config_s& c) {
  if (!server || !*server) return true;
  std::u16string s(server);
  if (s.size() > 2 && s[0] == u'\\' && s[1] == u'\\') s = s.substr(2);
  const std::string n = utf16_to_utf8(s);
  return account_same_name(n, c.computer) || account_same_name(n, c.dns_host) ||
         (!c.dns_domain.empty() && account_same_name(n, c.dns_host + "." + c.dns_domain));
}

// Every account this host can name: well-known, BUILTIN, the machine's, the domain's.
std::vector<sid_account_s> all_accounts(const db_s& m, const db_s* d, const domain_config_s& c) {
  std::vector<sid_account_s> out;
  for (const auto& w : kWellKnown) out.push_back({well_known_sid(w.sid), w.name, w.domain, w.use});
  for (const auto& g : m.groups)
    if (g.builtin) out.push_back({group_sid(m, g), g.name, "BUILTIN", SidTypeAlias});
  out.push_back({m.sid, c.computer, c.computer, SidTypeDomain});
  for (const auto& u : m.users) out.push_back({user_sid(m, u.rid), u.name, c.computer, SidTypeUser});
  for (const auto& g : m.groups)
    if (!g.builtin) out.push_back({group_sid(m, g), g.name, c.computer, SidTypeAlias});
  if (d) {
    out.push_back({d->sid, c.domain, c.domain, SidTypeDomain});
    for (const auto& u : d->users) out.push_back({user_sid(*d, u.rid), u.name, c.domain, SidTypeUser});
    for (const auto& g : d->groups) out.push_back({group_sid(*d, g), g.name, c.domain, SidTypeGroup});
  }
  return out;
}

// The account of a "name" or "DOMAIN\name" text.
bool find_account(const std::vector<sid_account_s>& all, const domain_config_s& c, std::string_view text, sid_account_s* out) {
  std::string domain, name(text);
  if (auto p = text.find('\\'); p != std::string_view::npos) {
    domain = std::string(text.substr(0, p));
    name = std::string(text.substr(p + 1));
    if (domain == ".") domain = c.computer;
    if (!c.dns_domain.empty() && account_same_name(domain, c.dns_domain)) domain = c.domain;
    if (account_same_name(domain, c.dns_host)) domain = c.computer;
    if (name.empty()) {
      // "DOMAIN\" names the domain itself.
      name = domain;
    }
  }
  // The domain's DNS name alone names the domain, as its NetBIOS name does.
  if (domain.empty() && !c.dns_domain.empty() && account_same_name(name, c.dns_domain)) name = c.domain;
  for (const auto& a : all) {
    if (!account_same_name(a.name, name)) continue;
    if (!domain.empty() && !account_same_name(a.domain, domain)) continue;
    *out = a;
    return true;
  }
  return false;
}

bool read_domain_config_file(domain_config_s* c) {
  std::string text;
  bool exists = false;
  if (!accounts_read_file(host_path("security/domain.conf"), &text, &exists)) return false;
  return parse_domain_config(exists ? text : std::string(), c);
}

bool is_member_of(const group_s& g, const std::vector<std::string>& ids) {
  for (const auto& m : g.members)
    if (std::find(ids.begin(), ids.end(), m) != ids.end()) return true;
  return false;
}

uint32_t enumerate(std::vector<std::u16string> all, uint32_t pref_max_len, std::vector<std::u16string>* names,
                   uint32_t* total, uint32_t* resume) {
  if (!names) return ERROR_INVALID_PARAMETER;
  names->clear();
  uint32_t start = resume ? *resume : 0;
  if (start > all.size()) start = uint32_t(all.size());
  uint64_t used = 0;
  uint32_t i = start;
  for (; i < all.size(); ++i) {
    const uint64_t need = 8 + 2 * (uint64_t(all[i].size()) + 1);
    if (i > start && pref_max_len != MAX_PREFERRED_LENGTH && used + need > pref_max_len) break;
    used += need;
    names->push_back(all[i]);
  }
  if (total) *total = uint32_t(all.size() - start);
  if (resume) *resume = i < all.size() ? i : 0;
  return i < all.size() ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

}  // namespace

// ---- SIDs ---------------------------------------------------------------------------

bool sid_is_valid(std::string_view sid) {
  return sid.size() >= 8 && uint8_t(sid[0]) == SID_REVISION && uint8_t(sid[1]) <= SID_MAX_SUB_AUTHORITIES &&
         sid.size() == sid_length_required(uint8_t(sid[1]));
}

std::string sid_make(uint64_t authority, const std::vector<uint32_t>& subs) {
  if (subs.size() > SID_MAX_SUB_AUTHORITIES || authority >> 48) return {};
  std::string s;
  s += char(SID_REVISION);
  s += char(subs.size());
  for (int i = 5; i >= 0; --i) s += char((authority >> (8 * i)) & 0xff);
  for (uint32_t v : subs)
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff);
  return s;
}

uint64_t sid_authority(std::string_view sid) {
  if (sid.size() < 8) return 0;
  uint64_t a = 0;
  for (int i = 2; i < 8; ++i) a = a << 8 | uint8_t(sid[i]);
  return a;
}

std::vector<uint32_t> sid_subs(std::string_view sid) {
  std::vector<uint32_t> out;
  if (!sid_is_valid(sid)) return out;
  for (size_t i = 0; i < uint8_t(sid[1]); ++i) {
    out.push_back(le_n::get32(reinterpret_cast<const unsigned char*>(sid.data() + 8 + 4 * i)));
  }
  return out;
}

std::string sid_append(std::string_view domain_sid, uint32_t rid) {
  if (!sid_is_valid(domain_sid)) return {};
  auto subs = sid_subs(domain_sid);
  subs.push_back(rid);
  return sid_make(sid_authority(domain_sid), subs);
}

std::string sid_to_text(std::string_view sid) {
  if (!sid_is_valid(sid)) return {};
  const uint64_t a = sid_authority(sid);
  std::string t = "S-1-";
  if (a >> 32) {
    char buf[20];
    std::snprintf(buf, sizeof(buf), "0x%012llx", static_cast<unsigned long long>(a));
    t += buf;
  } else {
    t += std::to_string(a);
  }
  for (uint32_t v : sid_subs(sid)) t += "-" + std::to_string(v);
  return t;
}

bool sid_from_text(std::string_view text, std::string* sid) {
  if (text.size() < 5 || (text[0] != 'S' && text[0] != 's') || text.substr(1, 3) != "-1-")
    return fail_with_error(ERROR_INVALID_SID);
  text.remove_prefix(4);
  std::vector<std::string_view> parts;
  while (true) {
    size_t p = text.find('-');
    parts.push_back(text.substr(0, p));
    if (p == std::string_view::npos) break;
    text.remove_prefix(p + 1);
  }
  uint64_t authority = 0;
  const std::string_view a = parts[0];
  if (a.size() > 2 && a[0] == '0' && (a[1] == 'x' || a[1] == 'X')) {
    if (a.size() != 14) return fail_with_error(ERROR_INVALID_SID);
    for (char c : a.substr(2)) {
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return fail_with_error(ERROR_INVALID_SID);
      authority = authority << 4 | uint64_t(d);
    }
  } else {
    uint32_t v = 0;
    if (a.empty() || a.find_first_not_of("0123456789") != std::string_view::npos || !parse_u32(a, &v))
      return fail_with_error(ERROR_INVALID_SID);
    authority = v;
  }
  std::vector<uint32_t> subs;
  for (size_t i = 1; i < parts.size(); ++i) {
    uint32_t v = 0;
    if (parts[i].empty() || parts[i].size() > 10 ||
        parts[i].find_first_not_of("0123456789") != std::string_view::npos || !parse_u32(parts[i], &v))
      return fail_with_error(ERROR_INVALID_SID);
    subs.push_back(v);
  }
  if (subs.size() > SID_MAX_SUB_AUTHORITIES) return fail_with_error(ERROR_INVALID_SID);
  if (sid) *sid = sid_make(authority, subs);
  return true;
}

std::string well_known_sid(const char* text) {
  std::string s;
  if (!text || !sid_from_text(text, &s)) return {};
  return s;
}

// ---- domain configuration -------------------------------------------------------------

namespace {

bool parse_yes_no(const std::map<std::string, std::string>& kv, const char* key, bool def, bool* out) {
  auto it = kv.find(key);
  if (it == kv.end()) {
    *out = def;
    return true;
  }
  if (it->second == "yes") *out = true;
  else if (it->second == "no") *out = false;
  else return false;
  return true;
}

bool parse_port(const std::string& text, uint16_t* port) {
  uint32_t v = 0;
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
      !parse_u32(text, &v) || v > 65535)
    return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

// "NAME DNSDOMAIN ADDRESS LDAP SSL GC writable|readonly"
bool parse_dc_line(const std::string& line, domain_controller_s* dc) {
  std::vector<std::string> f;
  size_t p = 0;
  while (p < line.size()) {
    size_t b = line.find_first_not_of(" \t", p);
    if (b == std::string::npos) break;
    size_t e = line.find_first_of(" \t", b);
    if (e == std::string::npos) e = line.size();
    f.push_back(line.substr(b, e - b));
    p = e;
  }
  if (f.size() != 7) return false;
  for (int i = 0; i < 3; ++i)
    if (f[i].find_first_of("\\/") != std::string::npos) return false;
  dc->name = f[0];
  dc->dns_domain = f[1];
  dc->address = f[2];
  if (!parse_port(f[3], &dc->ldap_port) || !parse_port(f[4], &dc->ssl_port) || !parse_port(f[5], &dc->gc_port))
    return false;
  if (dc->ldap_port == 0 || (f[6] != "writable" && f[6] != "readonly")) return false;
  dc->writable = f[6] == "writable";
  return true;
}

}  // namespace

bool parse_domain_config(std::string_view text, domain_config_s* config) {
  if (!config) return fail_with_error(ERROR_INVALID_PARAMETER);
  std::map<std::string, std::string> kv;
  std::vector<std::string> dc_lines;
  size_t pos = 0;
  std::string_view raw;
  while (plat::next_line(text, &pos, &raw)) {
    std::string line(raw);
    auto strip = [](std::string_view s) { return std::string(trimmed(s)); };
    line = strip(line);
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return fail_with_error(ERROR_INVALID_DATA);
    const std::string key = strip(line.substr(0, eq)), value = strip(line.substr(eq + 1));
    for (unsigned char ch : value)
      if (ch < 0x20) return fail_with_error(ERROR_INVALID_DATA);
    if (key == "dc") {
      dc_lines.push_back(value);
      continue;
    }
    static const char* const keys[] = {"computer",    "dns_host", "domain",      "dns_domain",  "domain_accounts",
                                       "joined",      "site",     "forest_root", "cluster_node", "dns_server"};
    if (std::find_if(std::begin(keys), std::end(keys), [&](const char* k) { return key == k; }) == std::end(keys))
      return fail_with_error(ERROR_INVALID_DATA);
    if (!kv.emplace(key, value).second) return fail_with_error(ERROR_INVALID_DATA);
  }
  domain_config_s c;
  if (kv.count("computer")) {
    c.computer = kv["computer"];
  } else {
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) != 0 || !host[0]) std::strcpy(host, "localhost");
    c.computer = upper8(std::string(host).substr(0, std::string(host).find('.'))).substr(0, 15);
  }
  auto netbios_ok = [](const std::string& n) {
    return !n.empty() && n.size() <= 15 && n.find_first_of("\\/:*?\"<>| .") == std::string::npos;
  };
  if (!netbios_ok(c.computer)) return fail_with_error(ERROR_INVALID_DATA);
  c.dns_host = kv.count("dns_host") ? kv["dns_host"] : lower8(c.computer);
  c.domain = kv["domain"];
  c.domain_accounts = kv["domain_accounts"];
  if (!c.domain.empty() && (!netbios_ok(c.domain) || account_same_name(c.domain, c.computer))) return fail_with_error(ERROR_INVALID_DATA);
  if (c.domain.empty() != c.domain_accounts.empty()) return fail_with_error(ERROR_INVALID_DATA);
  c.dns_domain = kv.count("dns_domain") ? kv["dns_domain"] : lower8(c.domain);
  if (c.domain.empty() && !c.dns_domain.empty()) return fail_with_error(ERROR_INVALID_DATA);
  if (c.dns_host.empty() || c.dns_host.find_first_of("\\/ ") != std::string::npos) return fail_with_error(ERROR_INVALID_DATA);
  bool joined = true;
  if (!parse_yes_no(kv, "joined", true, &joined) || !parse_yes_no(kv, "cluster_node", false, &c.cluster_node) ||
      !parse_yes_no(kv, "dns_server", false, &c.dns_server))
    return fail_with_error(ERROR_INVALID_DATA);
  c.joined = joined && !c.domain.empty();
  for (const auto& l : dc_lines) {
    domain_controller_s dc;
    if (!parse_dc_line(l, &dc)) return fail_with_error(ERROR_INVALID_DATA);
    c.dcs.push_back(std::move(dc));
  }
  c.site = kv["site"];
  c.forest_root = kv.count("forest_root") ? kv["forest_root"] : c.dns_domain;
  if (c.forest_root.find_first_of("\\/ ") != std::string::npos) return fail_with_error(ERROR_INVALID_DATA);
  *config = std::move(c);
  return true;
}

bool get_domain_config(domain_config_s* config) {
  if (!config) return fail_with_error(ERROR_INVALID_PARAMETER);
  return read_domain_config_file(config);
}

bool set_domain_config(const domain_config_s& config) {
  std::string text = "computer=" + config.computer + "\n";
  if (!config.dns_host.empty()) text += "dns_host=" + config.dns_host + "\n";
  if (!config.domain.empty()) {
    text += "domain=" + config.domain + "\n";
    if (!config.dns_domain.empty()) text += "dns_domain=" + config.dns_domain + "\n";
    text += "domain_accounts=" + config.domain_accounts + "\n";
    if (!config.joined) text += "joined=no\n";
    if (!config.forest_root.empty()) text += "forest_root=" + config.forest_root + "\n";
  }
  for (const auto& dc : config.dcs)
    text += "dc=" + dc.name + " " + dc.dns_domain + " " + dc.address + " " + std::to_string(dc.ldap_port) + " " +
            std::to_string(dc.ssl_port) + " " + std::to_string(dc.gc_port) + " " +
            (dc.writable ? "writable" : "readonly") + "\n";
  if (!config.site.empty()) text += "site=" + config.site + "\n";
  if (config.cluster_node) text += "cluster_node=yes\n";
  if (config.dns_server) text += "dns_server=yes\n";
  domain_config_s check;
  if (!parse_domain_config(text, &check)) return false;
  if (!make_dirs(host_path("security"))) return fail_with_error(ERROR_PATH_NOT_FOUND);
  return write_file_atomic(host_path("security/domain.conf"), text, 0644);
}

bool get_computer_name_ex(computer_name_format_t format, std::string* name) {
  if (!name) return fail_with_error(ERROR_INVALID_PARAMETER);
  domain_config_s c;
  if (!read_domain_config_file(&c)) return false;
  switch (format) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
      *name = c.computer;
      return true;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
      *name = c.dns_host;
      return true;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
      *name = c.dns_domain;
      return true;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified:
      *name = c.dns_domain.empty() ? c.dns_host : c.dns_host + "." + c.dns_domain;
      return true;
  }
  return fail_with_error(ERROR_INVALID_PARAMETER);
}

bool parse_account_db(std::string_view text) {
  db_s db;
  return parse_db(text, &db) ? true : fail_with_error(ERROR_INVALID_DATA);
}

// ---- accounts ---------------------------------------------------------------------------

bool get_machine_sid(std::string* sid) {
  db_s m;
  if (load_machine(&m) != ERROR_SUCCESS) return false;
  if (sid) *sid = m.sid;
  return true;
}

bool get_domain_sid(std::string* sid) {
  domain_config_s c;
  db_s d;
  if (!read_domain_config_file(&c) || !load_domain(c, &d)) return false;
  if (sid) *sid = d.sid;
  return true;
}

namespace {
// The accounts this host knows, with the configuration; false with the error.
bool gather(domain_config_s* c, db_s* m, db_s* d, bool* have_domain) {
  if (!read_domain_config_file(c)) return false;
  if (load_machine(m) != ERROR_SUCCESS) return false;
  *have_domain = !c->domain.empty();
  if (*have_domain && !load_domain(*c, d)) return false;
  return true;
}
}  // namespace

bool lookup_account_sid(std::string_view sid, std::u16string* name, std::u16string* domain, sid_name_use_t* use) {
  if (!sid_is_valid(sid)) return fail_with_error(ERROR_INVALID_SID);
  domain_config_s c;
  db_s m, d;
  bool have_domain = false;
  if (!gather(&c, &m, &d, &have_domain)) return false;
  for (const auto& a : all_accounts(m, have_domain ? &d : nullptr, c)) {
    if (a.sid != sid) continue;
    if (name) *name = utf8_to_utf16(a.name);
    if (domain) *domain = utf8_to_utf16(a.domain);
    if (use) *use = a.use;
    return true;
  }
  return fail_with_error(ERROR_NONE_MAPPED);
}

bool lookup_account_name(std::u16string_view name, std::string* sid, std::u16string* domain, sid_name_use_t* use) {
  if (name.empty()) return fail_with_error(ERROR_NONE_MAPPED);
  domain_config_s c;
  db_s m, d;
  bool have_domain = false;
  if (!gather(&c, &m, &d, &have_domain)) return false;
  sid_account_s a;
  if (!find_account(all_accounts(m, have_domain ? &d : nullptr, c), c, utf16_to_utf8(name), &a))
    return fail_with_error(ERROR_NONE_MAPPED);
  if (sid) *sid = a.sid;
  if (domain) *domain = utf8_to_utf16(a.domain);
  if (use) *use = a.use;
  return true;
}

bool local_account_sids(std::vector<named_sid_s>* out) {
  if (!out) return fail_with_error(ERROR_INVALID_PARAMETER);
  out->clear();
  domain_config_s c;
  db_s m, d;
  bool have_domain = false;
  if (!gather(&c, &m, &d, &have_domain)) return false;
  const std::vector<sid_account_s> all = all_accounts(m, have_domain ? &d : nullptr, c);
  std::vector<std::string> names;
  for (const auto& u : m.users) names.push_back(u.name);
  for (const auto& g : m.groups) names.push_back(g.name);
  for (const std::string& name : names) {
    sid_account_s a;
    if (!name.empty() && find_account(all, c, name, &a)) out->push_back({utf8_to_utf16(name), a.sid});
  }
  return true;
}

// ---- network management ------------------------------------------------------------------

namespace {
// The configuration when the server names this host; the error otherwise.
uint32_t local_server(const char16_t* server, domain_config_s* c) {
  if (!read_domain_config_file(c)) return last_error();
  return server_is_local(server, *c) ? ERROR_SUCCESS : ERROR_BAD_NETPATH;
}

// Runs fn on this host's account database once server names this host and the
// account's name is given; c receives the domain configuration.
uint32_t change_machine(const char16_t* server, const char16_t* name, domain_config_s* c,
                        const std::function<uint32_t(db_s&, bool*)>& fn) {
  if (uint32_t e = local_server(server, c)) return e;
  if (!name) return ERROR_INVALID_PARAMETER;
  return with_db(machine_dir(), false, fn);
}

// change_machine for an edit that changes the store whenever it succeeds.
uint32_t edit_machine(const char16_t* server, const char16_t* name, const std::function<uint32_t(db_s&)>& fn) {
  domain_config_s c;
  return change_machine(server, name, &c, [&](db_s& m, bool* changed) {
    const uint32_t e = fn(m);
    *changed = e == ERROR_SUCCESS;
    return e;
  });
}

// Takes a removed account out of every group and drops its rights.
void forget_sid(db_s& m, const std::string& sid) {
  for (auto& g : m.groups) g.members.erase(std::remove(g.members.begin(), g.members.end(), sid), g.members.end());
  m.rights.erase(sid);
}

// Resolves "DOMAIN\name" member texts to SIDs through every account this host knows.
uint32_t resolve_members(const domain_config_s& c, const db_s& m, const std::vector<std::u16string>& members,
                         std::vector<std::string>* sids) {
  db_s d;
  const bool have_domain = !c.domain.empty();
  if (have_domain && !load_domain(c, &d)) return last_error();
  const auto all = all_accounts(m, have_domain ? &d : nullptr, c);
  for (const auto& text : members) {
    sid_account_s a;
    if (!find_account(all, c, utf16_to_utf8(text), &a) || a.use == SidTypeDomain) return ERROR_NO_SUCH_MEMBER;
    sids->push_back(a.sid);
  }
  return ERROR_SUCCESS;
}

uint32_t check_new_name(db_s& db, const std::string& name, uint32_t exists_error) {
  if (!valid_name(name)) return ERROR_INVALID_NAME;
  if (find_user(db, name) || find_group(db, name)) return exists_error;
  return ERROR_SUCCESS;
}

uint32_t add_user(db_s& db, const std::string& name, const char16_t* password, uint32_t flags, uint32_t* rid) {
  if (uint32_t e = check_new_name(db, name, NERR_UserExists)) return e;
  if (!password || !*password) return NERR_PasswordTooShort;
  user_s u;
  u.rid = db.next_rid;
  u.flags = (flags & UF_ACCOUNTDISABLE) | UF_NORMAL_ACCOUNT;
  u.name = name;
  if (!set_password(u, utf16_to_utf8(password))) return last_error();
  db.users.push_back(std::move(u));
  *rid = db.next_rid++;
  return ERROR_SUCCESS;
}
}  // namespace

uint32_t net_user_enum(const char16_t* server, uint32_t filter, uint32_t pref_max_len,
                       std::vector<std::u16string>* names, uint32_t* total, uint32_t* resume) {
  domain_config_s c;
  if (uint32_t e = local_server(server, &c)) return e;
  db_s m;
  if (uint32_t e = load_machine(&m)) return e;
  std::vector<std::u16string> all;
  if (filter == 0 || (filter & FILTER_NORMAL_ACCOUNT))
    for (const auto& u : m.users) all.push_back(utf8_to_utf16(u.name));
  return enumerate(std::move(all), pref_max_len, names, total, resume);
}

uint32_t net_local_group_enum(const char16_t* server, uint32_t pref_max_len, std::vector<std::u16string>* names,
                              uint32_t* total, uint32_t* resume) {
  domain_config_s c;
  if (uint32_t e = local_server(server, &c)) return e;
  db_s m;
  if (uint32_t e = load_machine(&m)) return e;
  std::vector<std::u16string> all;
  for (const auto& g : m.groups) all.push_back(utf8_to_utf16(g.name));
  return enumerate(std::move(all), pref_max_len, names, total, resume);
}

uint32_t net_local_group_get_members(const char16_t* server, const char16_t* group, uint32_t pref_max_len,
                                     std::vector<std::u16string>* members, uint32_t* total, uint32_t* resume) {
  domain_config_s c;
  if (uint32_t e = local_server(server, &c)) return e;
  if (!group) return ERROR_INVALID_PARAMETER;
  db_s m, d;
  if (uint32_t e = load_machine(&m)) return e;
  const bool have_domain = !c.domain.empty();
  if (have_domain && !load_domain(c, &d)) return last_error();
  group_s* g = find_group(m, utf16_to_utf8(group));
  if (!g) return NERR_GroupNotFound;
  const auto all = all_accounts(m, have_domain ? &d : nullptr, c);
  std::vector<std::u16string> list;
  for (const auto& sid : g->members) {
    auto it = std::find_if(all.begin(), all.end(), [&](const sid_account_s& a) { return a.sid == sid; });
    if (it == all.end())
      list.push_back(utf8_to_utf16(sid_to_text(sid)));
    else
      list.push_back(utf8_to_utf16(it->domain.empty() ? it->name : it->domain + "\\" + it->name));
  }
  return enumerate(std::move(list), pref_max_len, members, total, resume);
}

namespace {
// A change of a group's members, given as SIDs resolved from their names.
uint32_t change_members(const char16_t* server, const char16_t* group, const std::vector<std::u16string>& members,
                        const std::function<uint32_t(group_s&, const std::vector<std::string>&)>& fn) {
  domain_config_s c;
  return change_machine(server, group, &c, [&](db_s& m, bool* changed) -> uint32_t {
    group_s* g = find_group(m, utf16_to_utf8(group));
    if (!g) return NERR_GroupNotFound;
    std::vector<std::string> sids;
    if (uint32_t e = resolve_members(c, m, members, &sids)) return e;
    if (uint32_t e = fn(*g, sids)) return e;
    *changed = !sids.empty();
    return ERROR_SUCCESS;
  });
}
}  // namespace

uint32_t net_local_group_add_members(const char16_t* server, const char16_t* group,
                                     const std::vector<std::u16string>& members) {
  return change_members(server, group, members, [](group_s& g, const std::vector<std::string>& sids) -> uint32_t {
    for (size_t i = 0; i < sids.size(); ++i)
      if (std::find(g.members.begin(), g.members.end(), sids[i]) != g.members.end() ||
          std::find(sids.begin(), sids.begin() + i, sids[i]) != sids.begin() + i)
        return ERROR_MEMBER_IN_ALIAS;
    g.members.insert(g.members.end(), sids.begin(), sids.end());
    return ERROR_SUCCESS;
  });
}

uint32_t net_local_group_del_members(const char16_t* server, const char16_t* group,
                                     const std::vector<std::u16string>& members) {
  return change_members(server, group, members, [](group_s& g, const std::vector<std::string>& sids) -> uint32_t {
    for (const auto& s : sids)
      if (std::find(g.members.begin(), g.members.end(), s) == g.members.end()) return ERROR_MEMBER_NOT_IN_ALIAS;
    for (const auto& s : sids) g.members.erase(std::find(g.members.begin(), g.members.end(), s));
    return ERROR_SUCCESS;
  });
}

uint32_t net_user_add(const char16_t* server, const char16_t* name, const char16_t* password, uint32_t flags) {
  return edit_machine(server, name, [&](db_s& m) -> uint32_t {
    uint32_t rid = 0;
    if (uint32_t e = add_user(m, utf16_to_utf8(name), password, flags, &rid)) return e;
    // A new local user is one of the host's Users.
    if (group_s* users = find_group(m, "Users"); users && users->builtin) users->members.push_back(user_sid(m, rid));
    return ERROR_SUCCESS;
  });
}

uint32_t net_user_del(const char16_t* server, const char16_t* name) {
  return edit_machine(server, name, [&](db_s& m) -> uint32_t {
    user_s* u = find_user(m, utf16_to_utf8(name));
    if (!u) return NERR_UserNotFound;
    const std::string sid = user_sid(m, u->rid);
    m.users.erase(m.users.begin() + (u - m.users.data()));
    forget_sid(m, sid);
    return ERROR_SUCCESS;
  });
}

uint32_t net_user_set_password(const char16_t* server, const char16_t* name, const char16_t* password) {
  domain_config_s c;
  if (uint32_t e = local_server(server, &c)) return e;
  if (!name) return ERROR_INVALID_PARAMETER;
  if (!password || !*password) return NERR_PasswordTooShort;
  return with_db(machine_dir(), false, [&](db_s& m, bool* changed) -> uint32_t {
    user_s* u = find_user(m, utf16_to_utf8(name));
    if (!u) return NERR_UserNotFound;
    if (!set_password(*u, utf16_to_utf8(password))) return last_error();
    *changed = true;
    return ERROR_SUCCESS;
  });
}

uint32_t net_local_group_add(const char16_t* server, const char16_t* name) {
  return edit_machine(server, name, [&](db_s& m) -> uint32_t {
    const std::string n = utf16_to_utf8(name);
    if (uint32_t e = check_new_name(m, n, NERR_GroupExists)) return e;
    m.groups.push_back({m.next_rid++, false, n, {}});
    return ERROR_SUCCESS;
  });
}

uint32_t net_local_group_del(const char16_t* server, const char16_t* name) {
  return edit_machine(server, name, [&](db_s& m) -> uint32_t {
    group_s* g = find_group(m, utf16_to_utf8(name));
    if (!g) return NERR_GroupNotFound;
    if (g->builtin) return ERROR_ACCESS_DENIED;
    const std::string sid = group_sid(m, *g);
    m.groups.erase(m.groups.begin() + (g - m.groups.data()));
    forget_sid(m, sid);
    return ERROR_SUCCESS;
  });
}

namespace {
uint32_t with_domain(const char16_t* domain, const std::function<uint32_t(db_s&, bool*)>& fn) {
  domain_config_s c;
  if (!read_domain_config_file(&c)) return last_error();
  std::string dir;
  if (!domain || !domain_dir(c, &dir)) return ERROR_NO_SUCH_DOMAIN;
  const std::string d = utf16_to_utf8(domain);
  if (!account_same_name(d, c.domain) && !account_same_name(d, c.dns_domain)) return ERROR_NO_SUCH_DOMAIN;
  return with_db(dir, true, fn);
}
}  // namespace

uint32_t net_domain_user_add(const char16_t* domain, const char16_t* name, const char16_t* password, uint32_t flags) {
  if (!name) return ERROR_INVALID_PARAMETER;
  return with_domain(domain, [&](db_s& d, bool* changed) -> uint32_t {
    uint32_t rid = 0;
    if (uint32_t e = add_user(d, utf16_to_utf8(name), password, flags, &rid)) return e;
    if (group_s* users = find_group(d, "Domain Users")) users->members.push_back(user_sid(d, rid));
    *changed = true;
    return ERROR_SUCCESS;
  });
}

uint32_t net_domain_group_add(const char16_t* domain, const char16_t* name) {
  if (!name) return ERROR_INVALID_PARAMETER;
  return with_domain(domain, [&](db_s& d, bool* changed) -> uint32_t {
    const std::string n = utf16_to_utf8(name);
    if (uint32_t e = check_new_name(d, n, NERR_GroupExists)) return e;
    d.groups.push_back({d.next_rid++, false, n, {}});
    *changed = true;
    return ERROR_SUCCESS;
  });
}

uint32_t net_domain_group_add_member(const char16_t* domain, const char16_t* group, const char16_t* user) {
  if (!group || !user) return ERROR_INVALID_PARAMETER;
  return with_domain(domain, [&](db_s& d, bool* changed) -> uint32_t {
    group_s* g = find_group(d, utf16_to_utf8(group));
    if (!g) return NERR_GroupNotFound;
    user_s* u = find_user(d, utf16_to_utf8(user));
    if (!u) return NERR_UserNotFound;
    const std::string sid = user_sid(d, u->rid);
    if (std::find(g->members.begin(), g->members.end(), sid) != g->members.end()) return ERROR_MEMBER_IN_ALIAS;
    g->members.push_back(sid);
    *changed = true;
    return ERROR_SUCCESS;
  });
}

// ---- LSA rights ------------------------------------------------------------------------

uint32_t lsa_add_account_rights(std::string_view sid, const std::vector<std::u16string>& rights) {
  if (!sid_is_valid(sid)) return ERROR_INVALID_SID;
  for (const auto& r : rights)
    if (!privilege_by_name(r, nullptr) && !is_logon_right(r)) return ERROR_NO_SUCH_PRIVILEGE;
  return with_db(machine_dir(), false, [&](db_s& m, bool* changed) -> uint32_t {
    auto& list = m.rights[std::string(sid)];
    for (const auto& r : rights) {
      const std::string r8 = utf16_to_utf8(r);
      if (std::none_of(list.begin(), list.end(), [&](const std::string& x) { return account_same_name(x, r8); }))
        list.push_back(r8), *changed = true;
    }
    if (list.empty()) m.rights.erase(std::string(sid));
    return ERROR_SUCCESS;
  });
}

uint32_t lsa_remove_account_rights(std::string_view sid, bool all, const std::vector<std::u16string>& rights) {
  if (!sid_is_valid(sid)) return ERROR_INVALID_SID;
  return with_db(machine_dir(), false, [&](db_s& m, bool* changed) -> uint32_t {
    auto it = m.rights.find(std::string(sid));
    if (it == m.rights.end()) return ERROR_FILE_NOT_FOUND;
    auto& list = it->second;
    for (const auto& r : rights) {
      const std::string r8 = utf16_to_utf8(r);
      list.erase(std::remove_if(list.begin(), list.end(), [&](const std::string& x) { return account_same_name(x, r8); }),
                 list.end());
    }
    if (all || list.empty()) m.rights.erase(it);
    *changed = true;
    return ERROR_SUCCESS;
  });
}

uint32_t lsa_enumerate_account_rights(std::string_view sid, std::vector<std::u16string>* rights) {
  if (!sid_is_valid(sid)) return ERROR_INVALID_SID;
  if (!rights) return ERROR_INVALID_PARAMETER;
  db_s m;
  if (uint32_t e = load_machine(&m)) return e;
  auto it = m.rights.find(std::string(sid));
  if (it == m.rights.end()) return ERROR_FILE_NOT_FOUND;
  rights->clear();
  for (const auto& r : it->second) rights->push_back(utf8_to_utf16(r));
  return ERROR_SUCCESS;
}

// ---- logon ---------------------------------------------------------------------------

namespace {

bool logon_account(const char16_t* user, const char16_t* domain, const char16_t* password, bool password_checked,
                   uint32_t logon_type, token_t* token) {
  const char* kind_sid = nullptr;
  switch (logon_type) {
    case LOGON32_LOGON_INTERACTIVE:
      kind_sid = SID_INTERACTIVE;
      break;
    case LOGON32_LOGON_NETWORK:
      kind_sid = SID_NETWORK;
      break;
    case LOGON32_LOGON_BATCH:
      kind_sid = SID_BATCH;
      break;
    case LOGON32_LOGON_SERVICE:
      kind_sid = SID_SERVICE;
      break;
    default:
      return fail_with_error(ERROR_INVALID_PARAMETER);
  }
  domain_config_s c;
  db_s m, d;
  bool have_domain = false;
  if (!gather(&c, &m, &d, &have_domain)) return false;
  const std::string name = utf16_to_utf8(user), dom = domain ? utf16_to_utf8(domain) : std::string();
  const bool local_only = dom == "." || account_same_name(dom, c.computer) || account_same_name(dom, c.dns_host);
  const bool domain_only = !dom.empty() && !local_only;
  if (domain_only && !(have_domain && (account_same_name(dom, c.domain) || account_same_name(dom, c.dns_domain))))
    return fail_with_error(ERROR_NO_SUCH_DOMAIN);
  const user_s* u = nullptr;
  const db_s* home = nullptr;
  if (!domain_only) {
    u = find_user(m, name);
    home = &m;
  }
  if (!u && !local_only && have_domain) {
    u = find_user(d, name);
    home = &d;
  }
  if (!u || (password_checked && !password_matches(*u, password ? utf16_to_utf8(password) : std::string())))
    return fail_with_error(ERROR_LOGON_FAILURE);
  if (u->flags & UF_ACCOUNTDISABLE) return fail_with_error(ERROR_ACCOUNT_DISABLED);

  auto state = std::make_shared<token_state_s>();
  state->user = {user_sid(*home, u->rid), 0};
  std::vector<std::string> ids{state->user.sid, well_known_sid(SID_EVERYONE), well_known_sid(SID_AUTHENTICATED_USERS),
                               well_known_sid(kind_sid)};
  for (size_t i = 1; i < ids.size(); ++i) state->groups.push_back({ids[i], enabled_group_attributes});
  if (home == &d)
    for (const auto& g : d.groups)
      if (is_member_of(g, {state->user.sid})) {
        ids.push_back(group_sid(d, g));
        state->groups.push_back({ids.back(), enabled_group_attributes});
      }
  for (const auto& g : m.groups)
    if (is_member_of(g, ids)) state->groups.push_back({group_sid(m, g), enabled_group_attributes});
  static std::atomic<uint32_t> counter{[] {
    uint32_t seed = 0;
    random_u32(&seed);
    return seed;
  }()};
  const uint32_t n = counter.fetch_add(1);
  state->groups.push_back({sid_make(5, {5, 0, n}), enabled_group_attributes | SE_GROUP_LOGON_ID});
  std::vector<std::string> holders{state->user.sid};
  for (const auto& g : state->groups) holders.push_back(g.sid);
  for (const auto& h : holders) {
    auto it = m.rights.find(h);
    if (it == m.rights.end()) continue;
    for (const auto& r : it->second) {
      luid_t luid = 0;
      if (!privilege_by_name(utf8_to_utf16(r), &luid)) continue;
      if (std::none_of(state->privileges.begin(), state->privileges.end(),
                       [&](const luid_and_attributes_s& p) { return p.luid == luid; }))
        state->privileges.push_back({luid, 0});
    }
  }
  state->type = logon_type == LOGON32_LOGON_NETWORK ? TokenImpersonation : TokenPrimary;
  state->level = logon_type == LOGON32_LOGON_NETWORK ? SecurityImpersonation : SecurityAnonymous;
  *token = make_token(std::move(state), TOKEN_ALL_ACCESS);
  return true;
}

}  // namespace

bool logon_user(const char16_t* user, const char16_t* domain, const char16_t* password, uint32_t logon_type,
                uint32_t provider, token_t* token) {
  if (!user || !token || provider != LOGON32_PROVIDER_DEFAULT) return fail_with_error(ERROR_INVALID_PARAMETER);
  return logon_account(user, domain, password, true, logon_type, token);
}

bool logon_verified_user(const char16_t* user, const char16_t* domain, uint32_t logon_type, token_t* token) {
  if (!user || !token) return fail_with_error(ERROR_INVALID_PARAMETER);
  return logon_account(user, domain, nullptr, false, logon_type, token);
}

}  // namespace plat
