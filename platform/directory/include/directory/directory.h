// The domain directory as the engine's directory calls see it: objects bound by
// ADsPath ("LDAP://[server/]DN", "LDAP://[server/]rootDSE", "GC:"), their
// property cache (Get/GetEx/Put/PutEx/GetInfo/GetInfoEx/SetInfo), subtree
// searches, create, delete, group members and the serving server's name, over
// an LDAP server reached through libldap.
//
// Servers come from the domain configuration (platform/accounts.h, "dc=" lines):
// a path's server is a domain controller's name, or a domain's NetBIOS or DNS
// name (its first domain controller); no server means this host's domain. "GC:"
// gives the first domain controller with a global-catalog port.
//
// Binds without a user use the host's own directory identity,
// "security/directory_identity.conf" under the host root (0600 in a 0700
// directory, "bind_dn=" and "password=" lines; absent: anonymous). A user is a
// DN, "name", "DOMAIN\name" or "name@domain" (looked up by sAMAccountName or
// userPrincipalName). A password goes out only to a loopback address or over
// StartTLS; a server that refuses StartTLS refuses the bind.
//
// Results are HRESULTs: LDAP results map to the Windows directory errors
// (0x8007200E busy, 0x80072030 no such object, 0x8007203A server down, ...);
// last_error gives the server's own text of the thread's last failure.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"

namespace plat::ads {

typedef com::HRESULT hresult_t;

using com::E_FAIL;
using com::E_INVALIDARG;
using com::E_NOINTERFACE;
using com::S_FALSE;
using com::S_OK;
inline constexpr hresult_t E_ADS_BAD_PATHNAME = static_cast<hresult_t>(0x80005000u);
inline constexpr hresult_t E_ADS_PROPERTY_NOT_FOUND = static_cast<hresult_t>(0x8000500Du);
inline constexpr hresult_t E_ADS_CANT_CONVERT_DATATYPE = static_cast<hresult_t>(0x8000500Cu);
inline constexpr hresult_t E_ADS_COLUMN_NOT_SET = static_cast<hresult_t>(0x80005010u);
inline constexpr hresult_t E_ADS_INVALID_FILTER = static_cast<hresult_t>(0x80005014u);
inline constexpr hresult_t S_ADS_NOMORE_ROWS = 0x00005012;
inline constexpr hresult_t S_ADS_NOMORE_COLUMNS = 0x00005013;
inline constexpr hresult_t HR_DS_BUSY = static_cast<hresult_t>(0x8007200Eu);
inline constexpr hresult_t HR_DS_NO_SUCH_OBJECT = static_cast<hresult_t>(0x80072030u);
inline constexpr hresult_t HR_DS_SERVER_DOWN = static_cast<hresult_t>(0x8007203Au);

inline constexpr uint32_t ADS_SECURE_AUTHENTICATION = 1;
// PutEx control codes.
inline constexpr int ADS_PROPERTY_CLEAR = 1;
inline constexpr int ADS_PROPERTY_UPDATE = 2;
inline constexpr int ADS_PROPERTY_APPEND = 3;
inline constexpr int ADS_PROPERTY_DELETE = 4;
// Object options.
inline constexpr int ADS_OPTION_SERVERNAME = 0;
inline constexpr int ADS_OPTION_SECURITY_MASK = 3;

// An attribute's values: text in UTF-8, integers in decimal, binary as bytes.
typedef std::vector<std::string> values_t;

// HRESULT of an LDAP result code (0 for success).
hresult_t hresult_of_ldap(int ldap_result);

class object_c;
typedef std::shared_ptr<object_c> object_t;

// ADsOpenObject. user and password may be null; flags ADS_SECURE_AUTHENTICATION.
hresult_t open_object(std::string_view path, const char* user, const char* password, uint32_t flags, object_t* out);

// ADsGetLastError: the thread's last failure: its Windows code, the server's
// text and the provider's name. False when nothing failed yet.
bool last_error(uint32_t* code, std::string* text, std::string* provider);
// ADsSetLastError: the thread's last error becomes code, with no text.
void set_last_error(uint32_t code);

// Writes the host's directory identity (temporary then rename, 0600), the
// password sealed with a key of the deployment secret; false when it cannot be
// sealed (no secret).
bool set_host_identity(std::string_view bind_dn, std::string_view password);
// Reads it as binds without a user do; empty values when absent or unreadable
// (a password sealed by another deployment among them). A file that still
// holds the password in clear is rewritten sealed.
void host_identity(std::string* bind_dn, std::string* password);

// A value made safe to stand in a search filter (RFC 4515) or as the value of
// a relative name (RFC 4514).
std::string escape_filter_value(std::string_view value);
std::string escape_rdn_value(std::string_view value);

// One row of a search: the entry's DN and its columns.
struct row_s {
  std::string dn;
  std::vector<std::pair<std::string, values_t>> columns;
  // Null when the row has no such column ("distinguishedName" is always there).
  const values_t* column(std::string_view name) const;
};

class object_c {
 public:
  virtual ~object_c();
  object_c(const object_c&) = delete;
  object_c& operator=(const object_c&) = delete;

  // IADs.
  const std::string& ads_path() const { return _path; }
  const std::string& dn() const { return _dn; }
  // The relative name ("CN=x"); "" for rootDSE.
  std::string name() const;
  // ADsPath of the parent container.
  std::string parent() const;
  // The object's structural class; "" before the cache was loaded.
  std::string object_class();
  hresult_t get_info();
  hresult_t get_info_ex(const std::vector<std::string>& names);
  // Get/GetEx: from the cache, loaded first when it was not; E_ADS_PROPERTY_NOT_FOUND.
  hresult_t get(std::string_view name, values_t* values);
  // A name that is no attribute type (E_INVALIDARG) or, for a text
  // attribute, a value that is not UTF-8 or holds NUL
  // (E_ADS_CANT_CONVERT_DATATYPE) is refused and nothing is staged.
  // IDirectoryObject::GetObjectAttributes: the named attributes read afresh
  // from the server, in the order asked; those without values are left out.
  // "name;Range=first-last" (last a number or "*") asks for a slice of a
  // multi-valued attribute, answered as "name;range=first-last", or
  // "name;range=first-*" for the slice that holds the last value; a first
  // beyond the values answers 0x80072020 as the domain directory does.
  hresult_t get_object_attributes(const std::vector<std::string>& names,
                                  std::vector<std::pair<std::string, values_t>>* out);
  hresult_t put(std::string_view name, const values_t& values);
  hresult_t put_ex(int control, std::string_view name, const values_t& values);
  // Commits the changes (adds a created object, with a fresh objectGUID).
  hresult_t set_info();

  // IADsObjectOptions.
  hresult_t get_option(int option, std::string* value) const;
  hresult_t set_option(int option, uint32_t value);

  // IADsDeleteOps::DeleteObject: the object with everything below it.
  hresult_t delete_object();
  // IDirectoryObject::DeleteDSObject: a child by its relative name.
  hresult_t delete_child(std::string_view rdn);
  // IADsContainer::MoveHere: the object at dn moved into this container as
  // rdn ("CN=name", its value escaped with escape_rdn_value).
  hresult_t move_here(std::string_view dn, std::string_view rdn, object_t* moved);
  // IADsContainer::Create: a new child, added by its set_info.
  hresult_t create(std::string_view object_class, std::string_view rdn, object_t* child);
  // IADsContainer enumeration of "GC:": its global-catalog roots.
  hresult_t children(std::vector<object_t>* out);
  // IADsGroup::Members: the members, bound like this object.
  hresult_t members(std::vector<object_t>* out);
  // IDirectorySearch: a subtree search below this object.
  hresult_t search(std::string_view filter, const std::vector<std::string>& attributes, std::vector<row_s>* rows);
  // One page of that search (paged-results control): from *cookie (empty for
  // the first page), at most page_size rows (0 ends the search on the
  // server); *cookie then names the next page, empty after the last.
  hresult_t search_page(std::string_view filter, const std::vector<std::string>& attributes, uint32_t page_size,
                        std::string* cookie, std::vector<row_s>* rows);

  struct conn_s;

 private:
  friend hresult_t open_object(std::string_view, const char*, const char*, uint32_t, object_t*);
  object_c() = default;
  hresult_t _load(const std::vector<std::string>* only);
  object_t _sibling(const std::string& dn) const;
  values_t* _cached(std::string_view name);

  std::shared_ptr<conn_s> _conn;
  std::string _prefix;  // "LDAP://" or "LDAP://server/" (or "GC://...")
  std::string _path;
  std::string _dn;
  bool _root_dse = false;
  bool _gc_root = false;
  bool _loaded = false;
  bool _is_new = false;
  std::string _new_class;
  uint32_t _security_mask = 0xF;
  std::vector<std::pair<std::string, values_t>> _cache;
  struct mod_s {
    int op;
    std::string name;
    values_t values;
  };
  std::vector<mod_s> _mods;
};

// ---- Domain-controller calls (DsGetDcName, DsBind, DsReplicaSyncAll,
// NetGetJoinInformation, TranslateName), answered from the domain configuration
// and the directory. Windows error numbers (0 success).

inline constexpr uint32_t DS_FORCE_REDISCOVERY = 0x1;
inline constexpr uint32_t DS_DIRECTORY_SERVICE_PREFERRED = 0x20;
inline constexpr uint32_t DS_IP_REQUIRED = 0x200;
inline constexpr uint32_t DS_WRITABLE_REQUIRED = 0x1000;

// A domain controller of the domain (null: this host's): "\\name" and "\\address".
uint32_t get_dc_name(const char* domain, uint32_t flags, std::string* name, std::string* address);
// NetSetupDomainName (3) for a joined host, NetSetupWorkgroupName (2) otherwise.
uint32_t get_join_information(std::string* name, uint32_t* status);
// DsBind: 0 when the server ("\\" optional) is a known domain controller.
uint32_t ds_bind(const char* server);

// DsReplicaSyncAll cannot force replication here: each request is recorded
// and the callback sees started (1), one completion (2) and finished (3).
struct sync_update_s {
  uint32_t event = 0;  // 0 error, 1 started, 2 completed, 3 finished
  std::string source, destination, context;
  uint32_t error_kind = 0;
  uint32_t win32_error = 0;
};
typedef bool (*sync_update_fn_t)(void* data, const sync_update_s& update);
uint32_t replica_sync_all(const char* server, const char* context, uint32_t options, sync_update_fn_t callback,
                          void* data);

// TranslateName: a DN of a domain to its canonical name ("corp.example/"), a
// user principal name to "DOMAIN\name" (by the directory's userPrincipalName).
// False when it cannot be translated.
bool translate_dn_to_canonical(const std::string& dn, std::string* canonical);
bool translate_upn_to_sam(const std::string& upn, std::string* sam);

// Test hooks: answer busy to the next n commits, count operations, read the
// last path opened and the security mask of the last descriptor written.
namespace test {
void set_busy_commits(unsigned n);
// The wait of connections made from now on for an operation's answer (0: 60 s).
void set_operation_timeout_ms(uint32_t ms);
// The next n subtree searches (object_c::search) whose filter holds
// filter_part, after the first skip of them, answer "busy".
void set_busy_searches(unsigned n, std::string_view filter_part = {}, unsigned skip = 0);
uint64_t commit_calls();
// LDAP operations sent (binds, searches, adds, modifies, deletes).
uint64_t operation_count();
void reset_counters();
std::string last_open_path();
uint32_t last_descriptor_write_mask();
// Replication requests so far ("server|context|options" each).
std::vector<std::string> sync_requests();
void clear_sync_requests();
// While held, replication requests wait until released.
void hold_replication(bool hold);
}  // namespace test

}  // namespace plat::ads
