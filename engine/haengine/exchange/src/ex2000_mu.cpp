// The Exchange 2000/2003 manager: the server's management object opened with
// its retries, the directory server Exchange names, and the storage group
// opened through a path rewritten for that server.
#include "exchange/ex2000_mu.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "authentication/ad_util.h"
#include "cim/cim.h"
#include "directory/directory.h"
#include "exchange/ex2k_info.h"
#include "exstore/exstore.h"
#include "mtk/mix.h"
#include "platform/utf.h"
#include "tlog/zktr.h"
#include "utl/message.h"

namespace {

void ex2000_message(utl_stream_c& err, const char* id, std::initializer_list<const char*> parameters) {
  message_c m(id);
  for (const char* p : parameters) m << p;
  err << m.text();
}

std::string ex2000_code(int32_t hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(hr));
  return code;
}

// A host name, or a host and port: no "/", space or other character that
// would change where the path leads.
bool ex2000_server_stands(std::string_view server) {
  if (server.empty() || server.size() > 255) return false;
  for (const unsigned char c : server)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':') return false;
  return true;
}

// A distinguished name as RFC 4514 writes one: "type=value" parts between
// unescaped commas, escapes of a special character or two hex digits.
bool ex2000_dn_stands(std::string_view dn) {
  if (dn.empty()) return false;
  size_t at = 0;
  while (true) {
    const size_t type_start = at;
    while (at < dn.size() && (std::isalnum(static_cast<unsigned char>(dn[at])) || dn[at] == '-' || dn[at] == '.'))
      ++at;
    if (at == type_start || at >= dn.size() || dn[at] != '=') return false;
    ++at;
    while (at < dn.size() && dn[at] != ',' && dn[at] != '+') {
      const char c = dn[at];
      if (c == '\0' || c == '"' || c == ';' || c == '<' || c == '>') return false;
      if (c == '\\') {
        if (at + 1 >= dn.size()) return false;
        const char n = dn[at + 1];
        if (std::strchr(",=+<>#;\"\\ ", n) && n != '\0') {
          at += 2;
          continue;
        }
        if (at + 2 < dn.size() && std::isxdigit(static_cast<unsigned char>(n)) &&
            std::isxdigit(static_cast<unsigned char>(dn[at + 2]))) {
          at += 3;
          continue;
        }
        return false;
      }
      ++at;
    }
    if (at == dn.size()) return true;
    ++at;  // the separator
  }
}

// The rewritten path, or the path itself when it is not to change.
std::string ex2000_rewrite(const std::string& path, const std::string& server) {
  ZKTR_ENTRY("ex2000_mng::_make_full_ldap_path_with_server");
  if (server.empty()) {
    ZKTR_PRINT(TR_DEBUG, "LDAP path %s is not changed.\n", path.c_str());
    return path;
  }
  std::string dn = path;
  if (path.compare(0, 7, "LDAP://") == 0) {
    const size_t cn = path.find("CN=");
    if (cn == std::string::npos) {
      ZKTR_PRINT(TR_DEBUG, "Unable to find CN= in full ldap path %s.\n", path.c_str());
      return path;
    }
    dn = path.substr(cn);
  }
  if (!ex2000_server_stands(server) || !ex2000_dn_stands(dn)) {
    ZKTR_PRINT(TR_ERROR, "LDAP path %s is not changed: no server and name to build it of.\n", path.c_str());
    return path;
  }
  const std::string out = "LDAP://" + server + "/" + dn;
  ZKTR_PRINT(TR_DEBUG, "LDAP path with server from path %s --->> %s.\n", path.c_str(), out.c_str());
  return out;
}

}  // namespace

ex2000_mng::ex2000_mng(uint32_t open_mode) : _open_mode(open_mode) {}

ex2000_mng::~ex2000_mng() {
  cancel_work_with_group();
  release();
}

bool ex2000_mng::init(utl_stream_c& err, const char* server, bool with_directory_server) {
  ZKTR_ENTRY("ex2000_mng::init");
  release();
  if (!server) return false;
  int32_t hr = exstore::exchange_server_c::create(&_server);
  if (hr < 0 || !_server) {
    ZKTR_PRINT(TR_ERROR, "Unable to create exchange server instance. Error 0x%x\n", static_cast<unsigned>(hr));
    ex2000_message(err, "SF00010", {ex2000_code(hr).c_str()});
    release();
    return false;
  }
  exstore::data_source_c* source = nullptr;
  hr = _server->get_DataSource(&source);
  if (hr < 0 || !source) {
    ZKTR_PRINT(TR_ERROR, "Unable to receive exchange server IDataSource2. Error 0x%x\n", static_cast<unsigned>(hr));
    ex2000_message(err, "SF00011", {ex2000_code(hr).c_str()});
    release();
    return false;
  }
  const std::u16string name = plat::utf8_to_utf16(server);
  for (unsigned attempt = 1;; ++attempt) {
    hr = source->Open(name, nullptr, _open_mode, exstore::create_fail_if_missing, exstore::open_source, u"", u"");
    if (hr >= 0) break;
    ZKTR_PRINT(TR_ERROR, "Unable to attach to exchange server %s. Error 0x%x. Attempt %u\n", server,
               static_cast<unsigned>(hr), attempt);
    if (attempt == open_attempts) {
      ZKTR_PRINT(TR_ERROR, "Unable to attach to exchange server %s. Error 0x%x\n", server, static_cast<unsigned>(hr));
      ex2000_message(err, "SF00012", {server, ex2000_code(hr).c_str()});
      release();
      return false;
    }
    mix_n::sleep(open_retry_ms);
  }
  if (with_directory_server) directory_server(_directory_server, 0);  // its failure is only traced
  return true;
}

void ex2000_mng::release() {
  cancel_work_with_group();
  _server.reset();
  _directory_server.truncate(0);
  _wmi_services.reset();
}

bool ex2000_mng::version_str(utl_stream_c& out) {
  ZKTR_ENTRY("ex2000_mng::version_str");
  if (!_server) return false;
  std::u16string version;
  const int32_t hr = _server->get_ExchangeVersion(&version);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to receive exchange server Version. Error 0x%x\n", static_cast<unsigned>(hr));
    return false;
  }
  out.truncate(0);
  out << plat::utf16_to_utf8(version).c_str();
  return true;
}

bool ex2000_mng::get_server_name(char* buffer, size_t size, utl_stream_c& err) {
  ZKTR_ENTRY("ex2000_mng::get_server_name");
  if (!_server || !buffer) return false;
  std::u16string name;
  const int32_t hr = _server->get_Name(&name);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to receive exchange server name. Error 0x%x\n", static_cast<unsigned>(hr));
    ex2000_message(err, "SF00013", {ex2000_code(hr).c_str()});
    return false;
  }
  std::strncpy(buffer, plat::utf16_to_utf8(name).c_str(), size);
  return true;
}

bool ex2000_mng::start_work_with_group(by_dn_t, const char* group, utl_stream_c& err) {
  return _start_work_with_group(group, group, err);
}

bool ex2000_mng::_start_work_with_group(const char* group, const char* shown, utl_stream_c& err) {
  ZKTR_ENTRY("ex2000_mng::start_work_with_group");
  if (!_server) {
    ZKTR_PRINT(TR_ERROR, "Exchange server instance not initialized.\n");
    ex2000_message(err, "SF00014", {});
    return false;
  }
  if (!group) return false;
  cancel_work_with_group();
  int32_t hr = exstore::storage_group_c::create(&_storage_group);
  if (hr < 0 || !_storage_group) {
    ZKTR_PRINT(TR_ERROR, "Unable to create Storage Group instance. Error 0x%x\n", static_cast<unsigned>(hr));
    ex2000_message(err, "SF00019", {ex2000_code(hr).c_str()});
    cancel_work_with_group();
    return false;
  }
  exstore::data_source_c* source = nullptr;
  hr = _storage_group->get_DataSource(&source);
  if (hr < 0 || !source) {
    ZKTR_PRINT(TR_ERROR, "Unable to receive Storage Group IDataSource2. Error 0x%x\n", static_cast<unsigned>(hr));
    ex2000_message(err, "SF00011", {ex2000_code(hr).c_str()});
    cancel_work_with_group();
    return false;
  }
  utl_stream_c path;
  _make_full_ldap_path_with_server(group, path);
  hr = source->Open(plat::utf8_to_utf16(path.c_str()), nullptr, _open_mode, exstore::create_fail_if_missing,
                    exstore::open_source, u"", u"");
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to attach to Storage Group %s. Error 0x%x\n%s\n", shown, static_cast<unsigned>(hr),
               path.c_str());
    ex2000_message(err, "SF00020", {shown, ex2000_code(hr).c_str()});
    cancel_work_with_group();
    return false;
  }
  return true;
}

void ex2000_mng::cancel_work_with_group() { _storage_group.reset(); }

const char16_t* ex2000_mng::_make_full_ldap_path_with_server(const char16_t* path, const char16_t* server,
                                                             char16_t* out) {
  ZKTR_ENTRY("ex2000_mng::_make_full_ldap_path_with_server");
  if (!path || !out) return nullptr;
  const std::u16string result = plat::utf8_to_utf16(
      ex2000_rewrite(plat::utf16_to_utf8(path), server ? plat::utf16_to_utf8(server) : std::string()));
  if (result.size() >= ldap_path_chars) {
    ZKTR_PRINT(TR_ERROR, "LDAP path of %zu characters does not fit.\n", result.size());
    return nullptr;
  }
  std::copy(result.begin(), result.end(), out);
  out[result.size()] = u'\0';
  return out;
}

const char* ex2000_mng::_make_full_ldap_path_with_server(const char* path, const char* server, utl_stream_c& out) {
  out.truncate(0);
  if (!path) return nullptr;
  out << ex2000_rewrite(path, server ? server : "").c_str();
  return out.c_str();
}

const char16_t* ex2000_mng::_make_full_ldap_path_with_server(const char16_t* path, char16_t* out) const {
  const std::u16string server = plat::utf8_to_utf16(_directory_server.c_str());
  return _make_full_ldap_path_with_server(path, server.c_str(), out);
}

const char* ex2000_mng::_make_full_ldap_path_with_server(const char* path, utl_stream_c& out) const {
  return _make_full_ldap_path_with_server(path, _directory_server.c_str(), out);
}

bool ex2000_mng::directory_server(utl_stream_c& out, unsigned kind) {
  ZKTR_ENTRY("ex2000_mng::directory_server");
  if (!_server) return false;
  static const char* const labels[] = {"Configuration Domain Controller", "Local Domain Controller", "Global Catalog"};
  if (kind > 2) {
    ZKTR_PRINT(TR_ERROR, "Unknown DC WMI type %u\n", kind);
    return false;
  }
  std::string from_wmi;
  if (_init_wmi_locator()) {
    char query[96];
    std::snprintf(query, sizeof query, "SELECT * FROM Exchange_DSAccessDC WHERE Type = %u", kind);
    std::unique_ptr<cim::enumerator> found;
    const int32_t hr = _wmi_services->exec_query(query, &found);
    if (hr != cim::S_OK) {
      ZKTR_PRINT(TR_ERROR, "Query for Exchange_DSAccessDC failed. Error code = 0x%x\n", static_cast<unsigned>(hr));
    } else {
      // Several controllers of a kind: the first listed.
      std::shared_ptr<cim::object> dc;
      cim::value name;
      if (found->next(&dc) == cim::S_OK && dc && dc->get("Name", &name) && !name.null && ex2000_server_stands(name.s)) {
        from_wmi = name.s;
        ZKTR_PRINT(TR_LOG, "%s from WMI %s\n", labels[kind], from_wmi.c_str());
      }
    }
  }
  std::u16string property;
  const int32_t hr = _server->get_DirectoryServer(&property);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to receive exchange Directory Server. Error 0x%x\n", static_cast<unsigned>(hr));
    return false;
  }
  const std::string chosen = from_wmi.empty() ? plat::utf16_to_utf8(property) : from_wmi;
  out << chosen.c_str();
  ZKTR_PRINT(TR_LOG, "%s from CDOEXM %s\n", labels[kind], chosen.c_str());
  return true;
}

bool ex2000_mng::_init_wmi_locator() {
  ZKTR_ENTRY("ex2000_mng::_init_wmi_locator");
  if (_wmi_services) return true;
  const int32_t hr = cim::services::connect(".", nullptr, nullptr, "ROOT\\MicrosoftExchangeV2", &_wmi_services);
  if (hr != cim::S_OK || !_wmi_services) {
    ZKTR_PRINT(TR_ERROR, "Could not connect to the ROOT\\MicrosoftExchangeV2 WMI namespace. Error code = 0x%x\n",
               static_cast<unsigned>(hr));
    _wmi_services.reset();
    return false;
  }
  return true;
}

namespace {

// The texts of one kind of store.
struct ex2000_store_kind_s {
  const char* object;        // "MailboxStoreDB"
  const char* created;       // its object not created (attach)
  const char* created_del;   // its object not created (deletion)
  const char* opened;        // not opened
  const char* dismounted;    // not dismounted
  const char* mounted;       // not mounted
  const char* deleted;       // not deleted
  const char* delete_trace;  // "Mailbox Store"
};
const ex2000_store_kind_s ex2000_mailbox_kind{"MailboxStoreDB", "SF00029", "SF00047", "SF00030",
                                              "SF00035",        "SF00036", "SF00048", "Mailbox Store"};
const ex2000_store_kind_s ex2000_public_kind{"PublicStoreDB", "SF00026", "SF00026", "SF00028",
                                             "SF00032",       "SF00033", "SF00049", "Public Store"};

const ex2000_store_kind_s& ex2000_kind(bool public_store) {
  return public_store ? ex2000_public_kind : ex2000_mailbox_kind;
}

bool ex2000_is_mounted_status(int32_t status) { return status == 0 || status == 2; }

std::unique_ptr<exstore::store_c> ex2000_attach(bool public_store, const char* server, uint32_t mode,
                                                const char16_t* dn, utl_stream_c& err,
                                                exstore::data_source_c** source_out) {
  ZKTR_ENTRY("ex2000_mng::_attach_to_store_db");
  const ex2000_store_kind_s& kind = ex2000_kind(public_store);
  if (source_out) *source_out = nullptr;
  std::unique_ptr<exstore::store_c> store;
  int32_t hr = exstore::store_c::create(public_store, &store);
  if (hr < 0 || !store) {
    ZKTR_PRINT(TR_ERROR, "Unable to create  %s object. Error 0x%x\n", kind.object, static_cast<unsigned>(hr));
    ex2000_message(err, kind.created, {ex2000_code(hr).c_str()});
    return nullptr;
  }
  exstore::data_source_c* source = nullptr;
  hr = store->get_DataSource(&source);
  if (hr < 0 || !source) {
    ZKTR_PRINT(TR_ERROR, "Unable to get IDataSource. Error 0x%x\n", static_cast<unsigned>(hr));
    ex2000_message(err, "SF00027", {ex2000_code(hr).c_str()});
    return nullptr;
  }
  if (!dn) return nullptr;
  char16_t path[ex2000_mng::ldap_path_chars];
  const std::u16string wide_server = plat::utf8_to_utf16(server ? server : "");
  if (!ex2000_mng::_make_full_ldap_path_with_server(dn, wide_server.c_str(), path)) {
    ex2000_message(err, kind.opened, {"", ex2000_code(exstore::E_INVALIDARG).c_str()});
    return nullptr;
  }
  hr = source->Open(path, nullptr, mode, exstore::create_fail_if_missing, exstore::open_source, u"", u"");
  if (hr < 0) {
    const std::string text = plat::utf16_to_utf8(path);
    ZKTR_PRINT(TR_ERROR, "Unable to attach to  %s\"%s\". Error 0x%x\n", kind.object, text.c_str(),
               static_cast<unsigned>(hr));
    ex2000_message(err, kind.opened, {text.c_str(), ex2000_code(hr).c_str()});
    return nullptr;
  }
  if (source_out) *source_out = source;
  return store;
}

bool ex2000_mount_unmount(bool public_store, const char* server, const char* dn, bool mount, utl_stream_c& err) {
  ZKTR_ENTRY("ex2000_mng::mount_unmount_db_dn");
  if (!dn) return false;
  const ex2000_store_kind_s& kind = ex2000_kind(public_store);
  const std::u16string wide = plat::utf8_to_utf16(dn);
  std::unique_ptr<exstore::store_c> store = ex2000_attach(public_store, server, 3, wide.c_str(), err, nullptr);
  if (!store) return false;
  int32_t status = 0;
  if (store->get_Status(&status) < 0) return true;
  if (ex2000_is_mounted_status(status) && !mount) {
    const int32_t hr = store->Dismount(-1);
    if (hr < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to dismount %s %s. Error 0x%x \n", kind.object, dn, static_cast<unsigned>(hr));
      ex2000_message(err, kind.dismounted, {dn, ex2000_code(hr).c_str()});
      return false;
    }
  } else if ((status == 1 || status == 3) && mount) {
    int32_t hr = store->Mount(-1);
    // Mounted only when the store says so afterwards.
    int32_t after = 0;
    if (hr >= 0 && store->get_Status(&after) >= 0 && !ex2000_is_mounted_status(after)) hr = exstore::E_FAIL;
    if (hr < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to mount %s %s. Error 0x%x \n", kind.object, dn, static_cast<unsigned>(hr));
      ex2000_message(err, kind.mounted, {dn, ex2000_code(hr).c_str()});
      return false;
    }
  }
  return true;
}

bool ex2000_is_mounted(bool public_store, const char* server, const char* dn, bool* mounted, utl_stream_c& err) {
  if (mounted) *mounted = false;
  if (!dn) return false;
  const std::u16string wide = plat::utf8_to_utf16(dn);
  std::unique_ptr<exstore::store_c> store = ex2000_attach(public_store, server, 3, wide.c_str(), err, nullptr);
  if (!store) return false;
  int32_t status = 0;
  if (store->get_Status(&status) >= 0 && mounted) *mounted = ex2000_is_mounted_status(status);
  return true;
}

}  // namespace

std::unique_ptr<exstore::store_c> ex2000_mng::_attach_to_mailstore_db(const char* server, uint32_t mode,
                                                                      const char16_t* dn, utl_stream_c& err,
                                                                      exstore::data_source_c** source) {
  return ex2000_attach(false, server, mode, dn, err, source);
}

std::unique_ptr<exstore::store_c> ex2000_mng::_attach_to_pubstore_db(const char* server, uint32_t mode,
                                                                     const char16_t* dn, utl_stream_c& err,
                                                                     exstore::data_source_c** source) {
  return ex2000_attach(true, server, mode, dn, err, source);
}

bool ex2000_mng::mount_unmount_prv_db_dn(const char* server, const char* dn, bool mount, utl_stream_c& err) {
  return ex2000_mount_unmount(false, server, dn, mount, err);
}

bool ex2000_mng::mount_unmount_pub_db_dn(const char* server, const char* dn, bool mount, utl_stream_c& err) {
  return ex2000_mount_unmount(true, server, dn, mount, err);
}

bool ex2000_mng::is_mounted_prv_db_dn(const char* server, const char* dn, bool* mounted, utl_stream_c& err) {
  return ex2000_is_mounted(false, server, dn, mounted, err);
}

bool ex2000_mng::is_mounted_pub_db_dn(const char* server, const char* dn, bool* mounted, utl_stream_c& err) {
  return ex2000_is_mounted(true, server, dn, mounted, err);
}

bool ex2000_mng::get_dbs_status_list(ptr_list_ct<db_status>& list, utl_stream_c& err) {
  list.remove_all();
  _get_dbs_status_pub(list, err);
  _get_dbs_status_mail(list, err);
  return true;
}

bool ex2000_mng::_get_dbs_status_pub(ptr_list_ct<db_status>& list, utl_stream_c& err) {
  return _get_dbs_status(true, list, err);
}

bool ex2000_mng::_get_dbs_status_mail(ptr_list_ct<db_status>& list, utl_stream_c& err) {
  return _get_dbs_status(false, list, err);
}

bool ex2000_mng::_get_dbs_status(bool public_stores, ptr_list_ct<db_status>& list, utl_stream_c& err) {
  ZKTR_ENTRY("ex2000_mng::_get_dbs_status");
  if (!_storage_group) return false;
  std::vector<std::u16string> dns;
  const int32_t hr = public_stores ? _storage_group->get_PublicStoreDBs(&dns) : _storage_group->get_MailboxStoreDBs(&dns);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to receive %s. Error 0x%x\n", public_stores ? "PublicStoreDBs" : "MailboxStoreDBs",
               static_cast<unsigned>(hr));
    ex2000_message(err, public_stores ? "SF00021" : "SF00022", {ex2000_code(hr).c_str()});
    return true;
  }
  for (const std::u16string& dn : dns) {
    std::unique_ptr<exstore::store_c> store =
        ex2000_attach(public_stores, _directory_server.c_str(), _open_mode, dn.c_str(), err, nullptr);
    if (!store) continue;
    auto record = std::make_unique<db_status>();
    std::u16string name;
    if (store->get_Name(&name) >= 0) {
      const std::string text = plat::utf16_to_utf8(name);
      std::strncpy(record->name, text.c_str(), sizeof record->name - 1);
    }
    record->public_db = public_stores;
    int32_t status = 0;
    record->mounted = store->get_Status(&status) >= 0 && ex2000_is_mounted_status(status);
    list.insert(record.release());
  }
  return true;
}

bool ex2000_mng::delete_prv_mdb_group_dn(const char* dn, utl_stream_c& err) { return _delete_store(false, dn, err); }

bool ex2000_mng::delete_pub_mdb_group_dn(const char* dn, utl_stream_c& err) { return _delete_store(true, dn, err); }

bool ex2000_mng::_delete_store(bool public_store, const char* dn, utl_stream_c& err) {
  ZKTR_ENTRY("ex2000_mng::_delete_store");
  if (!dn) return false;
  const ex2000_store_kind_s& kind = ex2000_kind(public_store);
  std::unique_ptr<exstore::store_c> store;
  int32_t hr = exstore::store_c::create(public_store, &store);
  if (hr < 0 || !store) {
    ZKTR_PRINT(TR_ERROR, "Unable to create  %s object. Error 0x%x\n", kind.object, static_cast<unsigned>(hr));
    ex2000_message(err, kind.created_del, {ex2000_code(hr).c_str()});
    return false;
  }
  exstore::data_source_c* source = nullptr;
  hr = store->get_DataSource(&source);
  if (hr < 0 || !source) {
    ZKTR_PRINT(TR_ERROR, "Unable to get IDataSource. Error 0x%x\n", static_cast<unsigned>(hr));
    ex2000_message(err, "SF00027", {ex2000_code(hr).c_str()});
    return false;
  }
  utl_stream_c path;
  _make_full_ldap_path_with_server(dn, path);
  hr = source->Open(plat::utf8_to_utf16(path.c_str()), nullptr, _open_mode, exstore::create_for_delete,
                    exstore::open_source, u"", u"");
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to attach to  %s\"%s\". Error 0x%x\n", kind.object, path.c_str(),
               static_cast<unsigned>(hr));
    ex2000_message(err, kind.opened, {path.c_str(), ex2000_code(hr).c_str()});
    return false;
  }
  int32_t status = 0;
  if (store->get_Status(&status) >= 0 && ex2000_is_mounted_status(status)) {
    hr = store->Dismount(-1);
    if (hr < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to dismount %s %s. Error 0x%x \n", kind.object, path.c_str(),
                 static_cast<unsigned>(hr));
      ex2000_message(err, kind.dismounted, {path.c_str(), ex2000_code(hr).c_str()});
      return false;
    }
  }
  hr = source->Delete();
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to delete %s %s. Error 0x%x\n", kind.delete_trace, path.c_str(),
               static_cast<unsigned>(hr));
    ex2000_message(err, kind.deleted, {path.c_str(), ex2000_code(hr).c_str()});
    return false;
  }
  return true;
}

bool ex2000_mng::delete_sg_group_dn(const char* dn, utl_stream_c& err) {
  ZKTR_ENTRY("ex2000_mng::delete_sg_group_dn");
  if (!_server) {
    ZKTR_PRINT(TR_ERROR, "Exchange server instance not initialized.\n");
    ex2000_message(err, "SF00014", {});
    return false;
  }
  if (!dn) return false;
  std::unique_ptr<exstore::storage_group_c> group;
  int32_t hr = exstore::storage_group_c::create(&group);
  if (hr < 0 || !group) {
    ZKTR_PRINT(TR_ERROR, "Unable to create Storage Group instance. Error 0x%x\n", static_cast<unsigned>(hr));
    ex2000_message(err, "SF00019", {ex2000_code(hr).c_str()});
    return false;
  }
  exstore::data_source_c* source = nullptr;
  hr = group->get_DataSource(&source);
  if (hr < 0 || !source) {
    ZKTR_PRINT(TR_ERROR, "Unable to receive Storage Group IDataSource2. Error 0x%x\n", static_cast<unsigned>(hr));
    ex2000_message(err, "SF00050", {ex2000_code(hr).c_str()});
    return false;
  }
  utl_stream_c path;
  _make_full_ldap_path_with_server(dn, path);
  hr = source->Open(plat::utf8_to_utf16(path.c_str()), nullptr, _open_mode, exstore::create_for_delete,
                    exstore::open_source, u"", u"");
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to attach to Storage Group %s. Error 0x%x\n", path.c_str(), static_cast<unsigned>(hr));
    ex2000_message(err, "SF00020", {path.c_str(), ex2000_code(hr).c_str()});
    return false;
  }
  hr = source->Delete();
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to delete Storage Group %s. Error 0x%x\n", path.c_str(), static_cast<unsigned>(hr));
    ex2000_message(err, "SF00052", {path.c_str(), ex2000_code(hr).c_str()});
    return false;
  }
  return true;
}

bool ex2000_mng::_rename_sg(const char* dn, const char* name, utl_stream_c& err) {
  ZKTR_ENTRY("ex2000_mng::_rename_sg");
  if (!_server) {
    ZKTR_PRINT(TR_ERROR, "Exchange server instance not initialized.\n");
    ex2000_message(err, "SF00014", {});
    return false;
  }
  if (!dn || !name) return false;
  bool renamed = false;
  if (!start_work_with_group(by_dn, dn, err)) {
    ZKTR_PRINT(TR_ERROR, "Unable to attach to Storage Group %s.\n", dn);
  } else {
    const int32_t hr = _storage_group->put_Name(plat::utf8_to_utf16(name));
    if (hr < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to rename Storage Group. Error 0x%x\n", static_cast<unsigned>(hr));
      ex2000_message(err, "SF00050", {ex2000_code(hr).c_str()});
    } else {
      renamed = true;
    }
  }
  cancel_work_with_group();
  return renamed;
}

bool ex2000_mng::mount_unmount_all_dbs(bool mount, utl_stream_c& err, bool verbose, unsigned kind) {
  ZKTR_ENTRY("ex2000_mng::mount_unmount_all_dbs");
  err.truncate(0);
  if (!_server) {
    ex2000_message(err, "SF00037", {});
    return false;
  }
  std::vector<std::u16string> groups;
  const int32_t hr = _server->get_StorageGroups(&groups);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to receive exchange server Storage Groups. Error 0x%x\n", static_cast<unsigned>(hr));
    ex2000_message(err, "SF00038", {ex2000_code(hr).c_str()});
    return false;
  }
  for (const std::u16string& wide : groups) {
    const std::string dn = plat::utf16_to_utf8(wide);
    cancel_work_with_group();
    int32_t g = exstore::storage_group_c::create(&_storage_group);
    if (g < 0 || !_storage_group) {
      ZKTR_PRINT(TR_ERROR, "Unable to create Storage Group instance. Error 0x%x\n", static_cast<unsigned>(g));
      ex2000_message(err, "SF00019", {ex2000_code(g).c_str()});
      cancel_work_with_group();
      continue;
    }
    exstore::data_source_c* source = nullptr;
    g = _storage_group->get_DataSource(&source);
    if (g < 0 || !source) {
      ZKTR_PRINT(TR_ERROR, "Unable to attach to Storage Group instance. Error 0x%x\n", static_cast<unsigned>(g));
      ex2000_message(err, "SF00040", {ex2000_code(g).c_str()});
      cancel_work_with_group();
      continue;
    }
    utl_stream_c path;
    _make_full_ldap_path_with_server(dn.c_str(), path);
    g = source->Open(plat::utf8_to_utf16(path.c_str()), nullptr, _open_mode, exstore::create_fail_if_missing,
                     exstore::open_source, u"", u"");
    if (g < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to attach to Storage Group %s. Error 0x%x\n", dn.c_str(), static_cast<unsigned>(g));
      ex2000_message(err, "SF00020", {dn.c_str(), ex2000_code(g).c_str()});
    } else {
      if (kind == 0 || kind == 1) _mount_dbs_pub(mount, err, verbose);
      if (kind == 0 || kind == 2) _mount_dbs_mail(mount, err, verbose);
    }
    cancel_work_with_group();
  }
  return true;
}

bool ex2000_mng::mount_unmount_group_dbs(bool mount, utl_stream_c& err, bool verbose, unsigned kind) {
  bool result = true;
  if (kind == 0 || kind == 1) {
    result = _mount_dbs_pub(mount, err, verbose);
    if (!result) return false;
  }
  if (kind == 0 || kind == 2) return _mount_dbs_mail(mount, err, verbose);
  return result;
}

bool ex2000_mng::_mount_dbs_pub(bool mount, utl_stream_c& err, bool verbose) {
  return _mount_dbs(true, mount, err, verbose);
}

bool ex2000_mng::_mount_dbs_mail(bool mount, utl_stream_c& err, bool verbose) {
  return _mount_dbs(false, mount, err, verbose);
}

bool ex2000_mng::_mount_dbs(bool public_stores, bool mount, utl_stream_c& err, bool verbose) {
  ZKTR_ENTRY("ex2000_mng::_mount_dbs");
  if (!_storage_group) {
    ex2000_message(err, "SF00031", {});
    return false;
  }
  const ex2000_store_kind_s& kind = ex2000_kind(public_stores);
  std::vector<std::u16string> dns;
  const int32_t hr = public_stores ? _storage_group->get_PublicStoreDBs(&dns) : _storage_group->get_MailboxStoreDBs(&dns);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to receive %s . Error 0x%x \n", public_stores ? "PublicStoreDBs" : "MailboxStoreDBs",
               static_cast<unsigned>(hr));
    ex2000_message(err, public_stores ? "SF00034" : "SF00022", {ex2000_code(hr).c_str()});
    return true;
  }
  for (const std::u16string& dn : dns) {
    std::unique_ptr<exstore::store_c> store =
        ex2000_attach(public_stores, _directory_server.c_str(), _open_mode, dn.c_str(), err, nullptr);
    if (!store) continue;
    int32_t status = 0;
    if (store->get_Status(&status) < 0) continue;  // skipped without a message
    std::u16string wide_name;
    store->get_Name(&wide_name);
    const std::string name = plat::utf16_to_utf8(wide_name);
    const bool mounted = ex2000_is_mounted_status(status);
    if (mount && !mounted) {
      _set_mdbpatch_flag(dn.c_str(), err);
      int32_t m = store->Mount(-1);
      int32_t after = 0;
      if (m >= 0 && store->get_Status(&after) >= 0 && !ex2000_is_mounted_status(after)) m = exstore::E_FAIL;
      if (m < 0) {
        ZKTR_PRINT(TR_ERROR, "Unable to mount %s %s. Error 0x%x \n", kind.object, name.c_str(), static_cast<unsigned>(m));
        ex2000_message(err, kind.mounted, {name.c_str(), ex2000_code(m).c_str()});
      } else if (verbose) {
        std::printf("Database %s mounted successfully.\n", name.c_str());
      }
    } else if (mount) {
      if (verbose) std::printf("Database %s already mounted.\n", name.c_str());
    } else if (mounted) {
      const int32_t d = store->Dismount(-1);
      if (d < 0) {
        ZKTR_PRINT(TR_ERROR, "Unable to dismount %s %s. Error 0x%x \n", kind.object, name.c_str(),
                   static_cast<unsigned>(d));
        ex2000_message(err, kind.dismounted, {name.c_str(), ex2000_code(d).c_str()});
      } else if (verbose) {
        std::printf("Database %s unmounted successfully.\n", name.c_str());
      }
    } else if (verbose) {
      std::printf("Database %s already unmounted.\n", name.c_str());
    }
  }
  return true;
}

bool ex2000_mng::_set_mdbpatch_flag(const char16_t* dn, utl_stream_c& err) {
  ZKTR_ENTRY("ex2000_mng::_set_mdbpatch_flag");
  if (!dn) return false;
  const std::string text = plat::utf16_to_utf8(dn);
  utl_stream_c dc;
  ad_util_c ad;
  if (directory_server(dc, 0) && dc.length() > 0) {
    ad.init(dc.c_str());
  } else {
    ZKTR_PRINT(TR_WARNING, "Unable to detect exchange DC. Default DC will be used.\n");
    ad.init();
  }
  plat::ads::object_t store;
  if (ad.attach_to_object(text.c_str(), &store, err, nullptr, true) < 0 || !store) return false;
  std::string shortened;
  append_short_exchange_dn(shortened, text.c_str(), false);
  ZKTR_PRINT(TR_LOG, "Check \"Database can be overwritten by restore\" flag for DB %s on DC %s.\n",
             shortened.empty() ? text.c_str() : shortened.c_str(), dc.c_str());
  plat::ads::values_t values;
  int32_t hr = store->get("msExchPatchMDB", &values);
  if (hr < 0)
    ZKTR_PRINT(TR_NOTE, "Unable to read msExchPatchMDB value. Error 0x%x\n", static_cast<unsigned>(hr));
  else if (!values.empty() && strcasecmp(values.front().c_str(), "TRUE") == 0) {
    ZKTR_PRINT(TR_LOG, "\"Database can be overwritten by restore\" flag is True\n");
    return true;
  }
  hr = store->put("msExchPatchMDB", {"TRUE"});
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to set msExchPatchMDB value. Error 0x%x\n", static_cast<unsigned>(hr));
    ex2000_message(err, "SF00024", {ex2000_code(hr).c_str()});
    return false;
  }
  hr = ad_util_c::set_info_with_attempt(store);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to save msExchPatchMDB value. Error 0x%x\n", static_cast<unsigned>(hr));
    ex2000_message(err, "SF00025", {ex2000_code(hr).c_str()});
    return false;
  }
  ZKTR_PRINT(TR_LOG, "\"Database can be overwritten by restore\" flag for DB %s on DC %s is set.\n", text.c_str(),
             dc.c_str());
  mix_n::sleep(patch_wait_ms);
  return true;
}
