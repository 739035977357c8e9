// The Exchange management objects over the host's directory, with the
// answers a test scripts in the state file.
#include "exstore/exstore.h"

#include "exstore_fault.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

#include "directory/directory.h"
#include "platform/atomic_file.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "platform/volumes.h"

namespace exstore {
namespace {

namespace ads = plat::ads;

// The state file's settings are small; a longer file is not ours.
constexpr size_t exstore_max_state_bytes = 1 << 20;

// One lock for every reading and rewriting of exstore/state in this file. It is not recursive, so
// a function that holds it must not call exstore_fault, exstore_setting, exstore_stored_status or
// exstore_store_status, which take it themselves.
std::mutex& exstore_state_lock() {
  static std::mutex m;
  return m;
}

// Reads the file afresh at each call, so an edit between two calls takes effect at the next one.
// It does not lock; the caller holds exstore_state_lock. A file that cannot be opened gives no
// lines, which reads as no settings.
std::vector<std::string> exstore_state_lines() {
  std::vector<std::string> lines;
  std::ifstream in(plat::host_path("exstore/state"), std::ios::binary);
  std::string line;
  size_t total = 0;
  // The total counts each line with its line end, and reading stops at the first line that would
  // pass the limit; the lines before it are still returned.
  while (std::getline(in, line) && (total += line.size() + 1) <= exstore_max_state_bytes)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The scripted answer of the call, its count used up by one.
void exstore_write_lines(const std::vector<std::string>& lines, hresult_t* hr);

// Looks for the first usable "fail" line of the call and returns S_OK when there is none. Reading
// and rewriting happen under one hold of the lock, so two threads cannot use up the same count.
// With "fail store.Mount 2 0x80004005", the first call leaves a count of 1, the second removes the
// line, and the third goes on to the real work.
hresult_t exstore_fault(const std::string& call) {
  std::lock_guard<std::mutex> hold(exstore_state_lock());
  std::vector<std::string> lines = exstore_state_lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    std::string word, name, count, code;
    if (!(in >> word >> name >> count >> code) || word != "fail" || name != call) continue;
    // strtoul sets errno on overflow but does not clear it on success, so an old value has to be
    // wiped before the check below.
    errno = 0;
    char* end = nullptr;
    const unsigned long hr = std::strtoul(code.c_str(), &end, 16);
    // Text left behind the number, more than 32 bits or a clear top bit passes the line over, so a
    // script cannot make a call return a success code early. The search goes on, and a later line
    // of the same call may still apply.
    if (errno || *end || hr > 0xFFFFFFFFul || !(hr & 0x80000000ul)) continue;  // failures only
    // A count of "*" is not used up, so such a line answers without the file being rewritten.
    if (count != "*") {
      const unsigned long n = std::strtoul(count.c_str(), &end, 10);
      if (*end || n == 0) continue;
      if (n == 1)
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      else
        lines[i] = "fail " + name + " " + std::to_string(n - 1) + " " + code;
      // The lowered count must be on disk before the answer is given. If the write fails, the
      // caller gets E_FAIL instead of the scripted code.
      hresult_t written = S_OK;
      exstore_write_lines(lines, &written);
      if (written) return written;
    }
    // Narrowed to 32 bits first, then made signed: 0x80004005 becomes a negative hresult_t, which
    // the "hr < 0" tests take as a failure.
    return static_cast<hresult_t>(static_cast<uint32_t>(hr));
  }
  return S_OK;
}

// The first line with the key wins, unlike the status lines, where the last one holds. The value
// ends at the first blank, so this suits single words such as a domain or a server name, not DNs.
// No such line gives an empty string.
std::string exstore_setting(const char* key) {
  std::lock_guard<std::mutex> hold(exstore_state_lock());
  for (const std::string& line : exstore_state_lines()) {
    std::istringstream in(line);
    std::string word, value;
    if (in >> word >> value && word == key) return value;
  }
  return std::string();
}

// Callers log before the work is done, so a line shows that the call got this far, not that it
// succeeded.
void exstore_log(const std::string& line) {
  const std::string path = plat::host_path("exstore/calls.log");
  std::ifstream present(path);
  if (!present) return;  // the tests ask for the log by creating it
  std::ofstream(path, std::ios::app | std::ios::binary) << line << "\n";
}

// Binds by DN alone, without a server part, user or password, so the controller named in a
// caller's path has no influence here.
hresult_t exstore_bind(const std::string& dn, ads::object_t* out) {
  return ads::open_object("LDAP://" + dn, nullptr, nullptr, ads::ADS_SECURE_AUTHENTICATION, out);
}

// Takes the first value of an attribute that may have several. An attribute without values is
// reported as not found, so callers need no check of their own; out is written only on success.
hresult_t exstore_first(const ads::object_t& o, const char* name, std::string* out) {
  ads::values_t v;
  const hresult_t hr = o->get(name, &v);
  if (hr < 0) return hr;
  if (v.empty()) return ads::E_ADS_PROPERTY_NOT_FOUND;
  *out = v.front();
  return S_OK;
}

// The caller holds the lock and sets hr to S_OK beforehand, as it is written only on failure. The
// lines replace the whole file, so they must include the settings that are to stay.
void exstore_write_lines(const std::vector<std::string>& lines, hresult_t* hr) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  if (!plat::write_file_atomic(plat::host_path("exstore/state"), text, 0600)) *hr = E_FAIL;
}

// "status <DN> <n>": the DN is what lies between the word and the number.
bool exstore_status_line(const std::string& line, std::string* dn, int* status) {
  // A DN may hold blanks, so the number is found from the right. In "status CN=Mail Store,DC=x 1"
  // the last blank is at 25 and the length is 27, which leaves one digit behind it; the DN is the
  // 18 characters from 7 on. An empty DN or a digit above 3 makes it no status line.
  if (line.compare(0, 7, "status ") != 0) return false;
  const size_t last = line.rfind(' ');
  if (last <= 7 || last + 2 != line.size() || line[last + 1] < '0' || line[last + 1] > '3') return false;
  *dn = line.substr(7, last - 7);
  *status = line[last + 1] - '0';
  return true;
}

// The stored state of the store, or -1 when none is.
// A stopped information store service has every store of its host
// dismounted, whatever was mounted while it ran; a host without the service
// keeps the states as they are written.
bool exstore_information_store_down() {
  plat::scm::service_status_s s;
  // A failed query counts as a host without the service, so the stores keep their own states.
  if (!plat::scm::query_service_status("MSExchangeIS", &s)) return false;
  // A service that is starting or stopping still counts as up; its stores read dismounted once it
  // has left these states for another than running.
  return s.current_state != plat::scm::SERVICE_RUNNING && s.current_state != plat::scm::SERVICE_START_PENDING &&
         s.current_state != plat::scm::SERVICE_STOP_PENDING;
}

// DNs compare without case, as the directory treats them. The result is 0 to 3, and -1 lets
// get_Status fall back to the directory object.
int exstore_stored_status(const std::string& store_dn) {
  std::lock_guard<std::mutex> hold(exstore_state_lock());
  std::string dn;
  int status = 0, found = -1;
  for (const std::string& line : exstore_state_lines())  // the last line of the store holds
    if (exstore_status_line(line, &dn, &status) && strcasecmp(dn.c_str(), store_dn.c_str()) == 0) found = status;
  return found;
}

// Drops every earlier line of the store and appends one new line, so repeated mounts and dismounts
// do not make the file grow. The other settings are kept in their order. The lock spans reading
// and writing, or a count lowered by exstore_fault in between would be lost.
hresult_t exstore_store_status(const std::string& store_dn, int status) {
  std::lock_guard<std::mutex> hold(exstore_state_lock());
  std::vector<std::string> lines = exstore_state_lines(), kept;
  std::string dn;
  int old = 0;
  for (const std::string& line : lines)
    if (!exstore_status_line(line, &dn, &old) || strcasecmp(dn.c_str(), store_dn.c_str()) != 0) kept.push_back(line);
  kept.push_back("status " + store_dn + " " + std::to_string(status));
  hresult_t hr = S_OK;
  exstore_write_lines(kept, &hr);
  return hr;
}

// The first relative name of a DN ("CN=a\,b") and the DN after it.
bool exstore_split_dn(const std::string& dn, std::string* rdn, std::string* parent) {
  // A backslash skips the character behind it, so an escaped comma does not end the name:
  // "CN=a\,b,DC=x" splits at index 7 into "CN=a\,b" and "DC=x".
  size_t i = 0;
  for (; i < dn.size(); ++i) {
    if (dn[i] == '\\') ++i;
    else if (dn[i] == ',') break;
  }
  // A backslash at the very end moves i past the size, hence ">=". A DN with no comma outside an
  // escape has no parent and is refused.
  if (i >= dn.size() || i == 0) return false;
  *rdn = dn.substr(0, i);
  *parent = dn.substr(i + 1);
  // The outputs are already filled here, so they mean something only when the result is true.
  return rdn->find('=') != std::string::npos && !parent->empty();
}

// An RDN value with its escapes undone (RFC 4514: "\," and "\2C" alike).
std::string exstore_rdn_value(const std::string& rdn) {
  // Without a "=" find gives npos, and npos + 1 wraps to 0, so the whole text is taken as the
  // value.
  const std::string v = rdn.substr(rdn.find('=') + 1);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A lone backslash at the end has nothing to escape and is kept as it is.
    if (v[i] != '\\' || i + 1 >= v.size()) {
      out += v[i];
      continue;
    }
    // Two hex digits are tried before a single escaped character: in "a\2Cb" the digits 2C give
    // 44, a comma, and the result is "a,b". In "a\,b" the comma is no hex digit and is copied by
    // the other branch.
    if (i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
      out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += v[++i];
    }
  }
  return out;
}

// The legacy Exchange DN of the nearest ancestor that has one.
std::string exstore_legacy_above(std::string dn) {
  // Starts at the parent, since the object being saved does not exist yet, and climbs at most six
  // levels. An ancestor that cannot be bound or lacks the attribute is passed over; when none has
  // it, the fixed text below serves as the root.
  std::string rdn, parent;
  for (int up = 0; up < 6 && exstore_split_dn(dn, &rdn, &parent); ++up, dn = parent) {
    ads::object_t o;
    std::string v;
    if (exstore_bind(parent, &o) >= 0 && exstore_first(o, "legacyExchangeDN", &v) >= 0) return v;
  }
  return "/o=Exchange";
}

}  // namespace

// Gives code outside the unnamed namespace access to the same scripted answers and counts.
hresult_t scripted_fault(const std::string& call) { return exstore_fault(call); }

std::string dn_of_path(const std::string& path) {
  static const std::string scheme = "LDAP://";
  // The scheme is compared with case, and text without it is returned unchanged as a bare DN.
  if (path.compare(0, scheme.size(), scheme) != 0) return path;
  std::string rest = path.substr(scheme.size());
  const size_t slash = rest.find('/');
  if (slash != std::string::npos && rest.substr(0, slash).find('=') == std::string::npos) rest.erase(0, slash + 1);
  return rest;
}

hresult_t data_source_c::Open(const std::u16string& source, const void*, uint32_t mode, int32_t create,
                              uint32_t options, const char16_t*, const char16_t*) {
  const std::string text = plat::utf16_to_utf8(source);
  exstore_log("open " + text + " " + std::to_string(mode) + " " + std::to_string(create) + " " +
              std::to_string(options));
  // The owner's kind forms the key, such as "store.open". This comes after the log line, so an
  // open that is scripted to fail is still logged, and before the argument checks, so a refused
  // open uses up a count too.
  if (const hresult_t hr = exstore_fault(std::string(_owner._kind) + ".open")) return hr;
  if ((mode != 1 && mode != 3) || (create != create_fail_if_missing && create != create_for_delete) ||
      options != open_source || text.empty())
    return E_INVALIDARG;
  std::string dn;
  // The kind decides what the text means: a server takes it as a name, the others as a path. The
  // owner's DN and mode change only after this succeeds, so a failed Open keeps the earlier
  // binding.
  if (const hresult_t hr = _owner._resolve(text, &dn)) return hr;
  _owner._dn = dn;
  _owner._mode = mode;
  return S_OK;
}

hresult_t data_source_c::Delete() {
  if (const hresult_t hr = exstore_fault(std::string(_owner._kind) + ".Delete")) return hr;
  if (_owner._dn.empty()) return E_NOT_OPEN;
  exstore_log("delete " + _owner._dn);
  ads::object_t o;
  hresult_t hr = exstore_bind(_owner._dn, &o);
  if (hr >= 0) hr = o->delete_object();
  if (hr < 0) return hr;
  // With the DN cleared, later property calls answer E_NOT_OPEN until another Open or SaveTo binds
  // the object. After a failed delete the binding stays.
  _owner._dn.clear();
  return S_OK;
}

hresult_t data_source_c::SaveTo(const std::u16string& source, const void*, uint32_t mode, int32_t create,
                                uint32_t options, const char16_t*, const char16_t*) {
  const std::string text = plat::utf16_to_utf8(source);
  if (const hresult_t hr = exstore_fault(std::string(_owner._kind) + ".save")) return hr;
  if (mode != 3 || create != create_overwrite || options != open_source || text.empty()) return E_INVALIDARG;
  const std::string dn = dn_of_path(text);
  std::string rdn, parent_dn;
  if (!exstore_split_dn(dn, &rdn, &parent_dn)) return E_INVALIDARG;
  std::string cls;
  std::vector<std::pair<std::string, std::string>> attributes;
  // The attributes are collected before the parent is bound, so a kind that cannot be saved, or a
  // public store without a tree, is refused with nothing changed in the directory.
  if (const hresult_t hr = _owner._save_attributes(dn, &cls, &attributes)) return hr;
  ads::object_t parent, present, child;
  hresult_t hr = exstore_bind(parent_dn, &parent);
  // Both the bind and get_info must succeed for the parent to count as existing.
  if (hr >= 0) hr = parent->get_info();
  if (hr < 0) return hr;
  // Failure of either call is taken to mean that the name is free.
  if (exstore_bind(dn, &present) >= 0 && present->get_info() >= 0) return E_OBJECT_EXISTS;
  exstore_log("save " + dn);
  hr = parent->create(cls, rdn, &child);
  // The escaped RDN names the child, while "cn" takes the plain value: "CN=a\,b" is stored with
  // the cn "a,b". From here each step runs only if the one before succeeded, and set_info comes
  // last, after all properties are put.
  if (hr >= 0) hr = child->put("cn", {exstore_rdn_value(rdn)});
  for (const auto& [name, value] : attributes)
    if (hr >= 0) hr = child->put(name, {value});
  if (hr >= 0) hr = child->set_info();
  if (hr < 0) return hr;
  // The DN is taken from the created object, not from the caller's path, and only once set_info
  // has succeeded.
  _owner._dn = child->dn();
  _owner._mode = mode;
  return S_OK;
}

managed_object_c::~managed_object_c() = default;

hresult_t managed_object_c::_save_attributes(const std::string&, std::string*,
                                             std::vector<std::pair<std::string, std::string>>*) {
  // Kinds without an override, the server and the folder tree, end here, so SaveTo refuses them.
  return E_INVALIDARG;
}

hresult_t managed_object_c::get_DataSource(data_source_c** out) {
  // The null check comes before the scripted answer, here and in the other methods with an out
  // pointer, so a call without one does not use up a count.
  if (!out) return E_POINTER;
  if (const hresult_t hr = exstore_fault(std::string(_kind) + ".source")) return hr;
  *out = &_source;
  return S_OK;
}

hresult_t exchange_server_c::create(std::unique_ptr<exchange_server_c>* out) {
  if (!out) return E_POINTER;
  if (const hresult_t hr = exstore_fault("server.create")) return hr;
  out->reset(new exchange_server_c());
  return S_OK;
}

// Goes from RootDSE to the configuration naming context and searches there for a server object
// whose cn is the given name. This is why a server opens by name and not by path.
hresult_t exchange_server_c::_resolve(const std::string& source, std::string* dn) {
  ads::object_t root, config;
  std::string context;
  hresult_t hr = ads::open_object("LDAP://RootDSE", nullptr, nullptr, ads::ADS_SECURE_AUTHENTICATION, &root);
  if (hr >= 0) hr = exstore_first(root, "configurationNamingContext", &context);
  if (hr >= 0) hr = exstore_bind(context, &config);
  if (hr < 0) return hr;
  std::vector<ads::row_s> rows;
  // Escaping keeps characters such as "*" or "(" in the name from acting as filter syntax. If
  // several servers match, the first row is used.
  hr = config->search("(&(objectClass=msExchExchangeServer)(cn=" + ads::escape_filter_value(source) + "))",
                      {"distinguishedName"}, &rows);
  if (hr < 0) return hr;
  if (rows.empty()) return E_NO_OBJECT;
  *dn = rows.front().dn;
  return S_OK;
}

hresult_t exchange_server_c::get_Name(std::u16string* out) {
  if (!out) return E_POINTER;
  if (const hresult_t hr = exstore_fault("server.Name")) return hr;
  if (_dn.empty()) return E_NOT_OPEN;
  ads::object_t o;
  std::string v;
  hresult_t hr = exstore_bind(_dn, &o);
  if (hr >= 0) hr = exstore_first(o, "cn", &v);
  // The name is read from the directory at each call; on failure out keeps what it held.
  if (hr >= 0) *out = plat::utf8_to_utf16(v);
  return hr;
}

hresult_t exchange_server_c::get_ExchangeVersion(std::u16string* out) {
  if (!out) return E_POINTER;
  if (const hresult_t hr = exstore_fault("server.ExchangeVersion")) return hr;
  if (_dn.empty()) return E_NOT_OPEN;
  ads::object_t o;
  std::string v;
  hresult_t hr = exstore_bind(_dn, &o);
  if (hr >= 0) hr = exstore_first(o, "serialNumber", &v);
  if (hr >= 0) *out = plat::utf8_to_utf16(v);
  return hr;
}

hresult_t exchange_server_c::get_DirectoryServer(std::u16string* out) {
  if (!out) return E_POINTER;
  if (const hresult_t hr = exstore_fault("server.DirectoryServer")) return hr;
  // An object that is not open is refused although the answer comes from the state file. Without a
  // "directory_server" line the result is an empty text with S_OK.
  if (_dn.empty()) return E_NOT_OPEN;
  *out = plat::utf8_to_utf16(exstore_setting("directory_server"));
  return S_OK;
}

hresult_t exchange_server_c::get_StorageGroups(std::vector<std::u16string>* out) {
  if (!out) return E_POINTER;
  if (const hresult_t hr = exstore_fault("server.StorageGroups")) return hr;
  if (_dn.empty()) return E_NOT_OPEN;
  ads::object_t o;
  std::vector<ads::row_s> rows;
  hresult_t hr = exstore_bind(_dn, &o);
  if (hr >= 0) hr = o->search("(objectClass=msExchStorageGroup)", {"distinguishedName"}, &rows);
  if (hr < 0) return hr;
  // The caller's list is cleared only after the search has succeeded. A server without storage
  // groups gives an empty list and S_OK.
  out->clear();
  for (const ads::row_s& r : rows) out->push_back(plat::utf8_to_utf16(r.dn));
  return S_OK;
}

hresult_t storage_group_c::create(std::unique_ptr<storage_group_c>* out) {
  if (!out) return E_POINTER;
  if (const hresult_t hr = exstore_fault("group.create")) return hr;
  out->reset(new storage_group_c());
  return S_OK;
}

// The object must exist and be of the right class, so the path of a store gives E_NO_OBJECT here.
// The DN kept is the directory's own form, not the text that was passed in.
hresult_t storage_group_c::_resolve(const std::string& source, std::string* dn) {
  const std::string named = dn_of_path(source);
  if (named.empty()) return E_INVALIDARG;
  ads::object_t o;
  hresult_t hr = exstore_bind(named, &o);
  if (hr >= 0) hr = o->get_info();
  if (hr < 0) return hr;
  if (strcasecmp(o->object_class().c_str(), "msExchStorageGroup") != 0) return E_NO_OBJECT;
  *dn = o->dn();
  return S_OK;
}

// Shared by the two store lists, which differ in the key of the scripted answer and the object
// class searched below the group.
hresult_t storage_group_c::_stores(const char* call, const char* cls, std::vector<std::u16string>* out) {
  if (!out) return E_POINTER;
  if (const hresult_t hr = exstore_fault(call)) return hr;
  if (_dn.empty()) return E_NOT_OPEN;
  ads::object_t o;
  std::vector<ads::row_s> rows;
  hresult_t hr = exstore_bind(_dn, &o);
  if (hr >= 0) hr = o->search(std::string("(objectClass=") + cls + ")", {"distinguishedName"}, &rows);
  if (hr < 0) return hr;
  out->clear();
  for (const ads::row_s& r : rows) out->push_back(plat::utf8_to_utf16(r.dn));
  return S_OK;
}

// A group needs no attributes beyond its class, as SaveTo adds the cn from the path.
hresult_t storage_group_c::_save_attributes(const std::string&, std::string* object_class,
                                            std::vector<std::pair<std::string, std::string>>*) {
  *object_class = "msExchStorageGroup";
  return S_OK;
}

hresult_t storage_group_c::get_PublicStoreDBs(std::vector<std::u16string>* out) {
  return _stores("group.PublicStoreDBs", "msExchPublicMDB", out);
}

hresult_t storage_group_c::get_MailboxStoreDBs(std::vector<std::u16string>* out) {
  return _stores("group.MailboxStoreDBs", "msExchPrivateMDB", out);
}

hresult_t storage_group_c::get_Name(std::u16string* out) {
  if (!out) return E_POINTER;
  if (const hresult_t hr = exstore_fault("group.Name")) return hr;
  if (_dn.empty()) return E_NOT_OPEN;
  // A name set by put_Name hides the cn of the directory, which put_Name leaves unchanged.
  if (_renamed) {
    *out = _new_name;
    return S_OK;
  }
  ads::object_t o;
  std::string v;
  hresult_t hr = exstore_bind(_dn, &o);
  if (hr >= 0) hr = exstore_first(o, "cn", &v);
  if (hr >= 0) *out = plat::utf8_to_utf16(v);
  return hr;
}

hresult_t storage_group_c::put_Name(const std::u16string& name) {
  // Shares the key "group.Name" with get_Name, so a scripted count is used up by reads and writes
  // together.
  if (const hresult_t hr = exstore_fault("group.Name")) return hr;
  if (_dn.empty()) return E_NOT_OPEN;
  if (name.empty()) return E_INVALIDARG;
  _new_name = name;
  _renamed = true;
  return S_OK;
}

// Whether the store is public is fixed here. It decides the class that Open accepts and SaveTo
// creates, and which put methods are allowed.
hresult_t store_c::create(bool public_store, std::unique_ptr<store_c>* out) {
  if (!out) return E_POINTER;
  if (const hresult_t hr = exstore_fault("store.create")) return hr;
  out->reset(new store_c(public_store));
  return S_OK;
}

hresult_t store_c::_resolve(const std::string& source, std::string* dn) {
  const std::string named = dn_of_path(source);
  if (named.empty()) return E_INVALIDARG;
  ads::object_t o;
  hresult_t hr = exstore_bind(named, &o);
  if (hr >= 0) hr = o->get_info();
  if (hr < 0) return hr;
  if (strcasecmp(o->object_class().c_str(), _public ? "msExchPublicMDB" : "msExchPrivateMDB") != 0)
    return E_NO_OBJECT;
  *dn = o->dn();
  return S_OK;
}

// Checks the target when the property is put, not at the save, and keeps the DN the directory
// gives for it. On failure an earlier link stays as it was.
hresult_t store_c::_put_link(const char* call, const std::u16string& path, std::string* dn) {
  if (const hresult_t hr = exstore_fault(call)) return hr;
  const std::string named = dn_of_path(plat::utf16_to_utf8(path));
  if (named.empty()) return E_INVALIDARG;
  ads::object_t o;
  hresult_t hr = exstore_bind(named, &o);
  if (hr >= 0) hr = o->get_info();
  if (hr < 0) return hr;
  *dn = o->dn();
  return S_OK;
}

hresult_t store_c::put_FolderTree(const std::u16string& path) {
  // The wrong kind of store is refused before _put_link asks for the scripted answer, so no count
  // is used up.
  if (!_public) return E_INVALIDARG;
  return _put_link("store.FolderTree", path, &_folder_tree);
}

hresult_t store_c::put_OfflineAddressList(const std::u16string& path) {
  if (_public) return E_INVALIDARG;
  return _put_link("store.OfflineAddressList", path, &_offline_address_list);
}

hresult_t store_c::put_PublicStoreDB(const std::u16string& path) {
  if (_public) return E_INVALIDARG;
  return _put_link("store.PublicStoreDB", path, &_public_store);
}

hresult_t store_c::_save_attributes(const std::string& dn, std::string* object_class,
                                    std::vector<std::pair<std::string, std::string>>* attributes) {
  *object_class = _public ? "msExchPublicMDB" : "msExchPrivateMDB";
  std::string rdn, parent;
  // The result needs no check, as SaveTo has already split the same DN successfully.
  exstore_split_dn(dn, &rdn, &parent);
  const std::string name = exstore_rdn_value(rdn);
  attributes->emplace_back("legacyExchangeDN", exstore_legacy_above(dn) + "/cn=" + name);
  if (_public) {
    if (_folder_tree.empty()) return E_INVALIDARG;  // a public store belongs to a tree
    attributes->emplace_back("msExchOwningPFTree", _folder_tree);
    const std::string domain = exstore_setting("mail_domain");
    std::string local;
    for (char c : name)
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') local += c;
    if (!domain.empty() && !local.empty()) attributes->emplace_back("mail", local + "@" + domain);
  } else {
    if (!_offline_address_list.empty()) attributes->emplace_back("msExchUseOAB", _offline_address_list);
    if (!_public_store.empty()) attributes->emplace_back("msExchHomePublicMDB", _public_store);
  }
  return S_OK;
}

hresult_t store_c::get_Name(std::u16string* out) {
  if (!out) return E_POINTER;
  if (const hresult_t hr = exstore_fault("store.Name")) return hr;
  if (_dn.empty()) return E_NOT_OPEN;
  ads::object_t o;
  std::string v;
  hresult_t hr = exstore_bind(_dn, &o);
  if (hr >= 0) hr = exstore_first(o, "cn", &v);
  if (hr >= 0) *out = plat::utf8_to_utf16(v);
  return hr;
}

hresult_t store_c::get_Status(int32_t* out) {
  if (!out) return E_POINTER;
  if (const hresult_t hr = exstore_fault("store.Status")) return hr;
  if (_dn.empty()) return E_NOT_OPEN;
  // Three sources are asked in order: a stopped service overrides all, then the store's status
  // line, then the directory. A store with the line "status <DN> 0" therefore still reads 1 while
  // the service is stopped, and 0 again once it runs.
  if (exstore_information_store_down()) {
    *out = 1;
    return S_OK;
  }
  const int stored = exstore_stored_status(_dn);
  if (stored >= 0) {
    *out = stored;
    return S_OK;
  }
  ads::object_t o;
  std::string offline;
  hresult_t hr = exstore_bind(_dn, &o);
  if (hr < 0) return hr;
  *out = exstore_first(o, "msExchEDBOffline", &offline) >= 0 && strcasecmp(offline.c_str(), "TRUE") == 0 ? 1 : 0;
  return S_OK;
}

hresult_t store_c::Mount(int32_t) {
  if (const hresult_t hr = exstore_fault("store.Mount")) return hr;
  if (_dn.empty()) return E_NOT_OPEN;
  exstore_log("mount " + _dn);
  ads::object_t o;
  const hresult_t hr = exstore_bind(_dn, &o);
  if (hr < 0) return hr;
  std::string offline, edb, host;
  // The directory flag is checked whatever the status line says, and a store without the attribute
  // counts as online.
  if (exstore_first(o, "msExchEDBOffline", &offline) >= 0 && strcasecmp(offline.c_str(), "TRUE") == 0)
    return E_STORE_REFUSED;
  struct stat st{};
  // The file is checked only when the store names one; a store without "msExchEDBFile" can be
  // mounted. A path that does not map to the host, a missing file and a directory are all refused.
  if (exstore_first(o, "msExchEDBFile", &edb) >= 0 &&
      (!plat::map_engine_path(edb, &host, false) || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
    return E_STORE_REFUSED;
  // Writes the state without asking whether the service runs; get_Status takes that into account
  // when it reads.
  return exstore_store_status(_dn, 0);
}

hresult_t store_c::Dismount(int32_t) {
  if (const hresult_t hr = exstore_fault("store.Dismount")) return hr;
  if (_dn.empty()) return E_NOT_OPEN;
  exstore_log("dismount " + _dn);
  // Needs no directory object, and a store that is already dismounted is simply written as 1
  // again.
  return exstore_store_status(_dn, 1);
}

hresult_t folder_tree_c::create(std::unique_ptr<folder_tree_c>* out) {
  if (!out) return E_POINTER;
  if (const hresult_t hr = exstore_fault("tree.create")) return hr;
  out->reset(new folder_tree_c());
  return S_OK;
}

hresult_t folder_tree_c::_resolve(const std::string& source, std::string* dn) {
  const std::string named = dn_of_path(source);
  if (named.empty()) return E_INVALIDARG;
  ads::object_t o;
  hresult_t hr = exstore_bind(named, &o);
  if (hr >= 0) hr = o->get_info();
  if (hr < 0) return hr;
  if (strcasecmp(o->object_class().c_str(), "msExchPFTree") != 0) return E_NO_OBJECT;
  *dn = o->dn();
  return S_OK;
}

hresult_t folder_tree_c::get_RootFolderURL(std::u16string* out) {
  if (!out) return E_POINTER;
  if (const hresult_t hr = exstore_fault("tree.RootFolderURL")) return hr;
  if (_dn.empty()) return E_NOT_OPEN;
  // Taken after exstore_fault has returned, since that function takes the same lock and would
  // deadlock under it.
  std::lock_guard<std::mutex> hold(exstore_state_lock());
  out->clear();
  for (const std::string& line : exstore_state_lines()) {
    const size_t tab = line.find('\t');
    // The DN may hold blanks, so a tab ends it, and exstore_setting cannot read this line. In
    // "folder_url CN=T,DC=x" followed by a tab, the tab is at 20 and the DN is the 9 characters
    // from 11 on.
    if (line.compare(0, 11, "folder_url ") != 0 || tab == std::string::npos) continue;
    // The loop runs on after a match, so the last line of the tree holds. With no match the
    // cleared, empty URL is returned with S_OK.
    if (strcasecmp(line.substr(11, tab - 11).c_str(), _dn.c_str()) == 0) *out = plat::utf8_to_utf16(line.substr(tab + 1));
  }
  return S_OK;
}

}  // namespace exstore
