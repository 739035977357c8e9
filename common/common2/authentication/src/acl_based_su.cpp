#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "authentication/access_token.h"
#include "authentication/acl.h"
#include "authentication/acl_based.h"
#include "authentication/impersonation_scope.h"
#include "authentication/sid.h"
#include "mtk/sync.h"
#include "platform/byte_order.h"
#include "platform/deploy_secret.h"
#include "platform/file_security.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/wintoken.h"
#include "tlog/zktr.h"
#include "utl/serial_data.h"
#include "utl/stream.h"

namespace {

constexpr uint32_t max_value_size = 1024;
constexpr uint32_t group_mask = plat::FILE_ALL_ACCESS;
constexpr uint32_t everyone_mask = plat::FILE_GENERIC_READ;

mtk_crit_section_c g_su_lock;
std::string g_group;  // binary SID; empty: no group
bool g_process_is_superuser = false;

std::string su_sid_bytes(const void* sid) {
  if (!sid) return {};
  const auto* p = static_cast<const unsigned char*>(sid);
  if (p[1] > plat::SID_MAX_SUB_AUTHORITIES) return {};
  std::string bytes(static_cast<const char*>(sid), plat::sid_length_required(p[1]));
  return plat::sid_is_valid(bytes) ? bytes : std::string();
}

void* malloc_sid(const std::string& bytes) {
  void* p = std::malloc(bytes.size());
  if (p) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

// Clears key material when leaving scope.
struct su_key_s {
  unsigned char bytes[plat::protected_value_key_size] = {};
  ~su_key_s() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

bool crypt(bool encrypt, const unsigned char* in, size_t n, std::vector<unsigned char>* out) {
  su_key_s key;
  unsigned char iv[plat::protected_value_iv_size];
  if (!plat::protected_value_first_key(key.bytes) || !plat::protected_value_iv(iv)) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  out->assign(n + 16, 0);
  int a = 0, b = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.bytes, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out->data(), &a, in, static_cast<int>(n)) == 1 &&
            EVP_CipherFinal_ex(ctx, out->data() + a, &b) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out->resize(ok ? static_cast<size_t>(a + b) : 0);
  return ok;
}

uint32_t query_value(plat::hkey_t key, const char16_t* name, std::vector<unsigned char>* data) {
  data->assign(max_value_size, 0);
  uint32_t type = 0, size = max_value_size;
  const uint32_t rc = plat::reg_query_value(key, name, &type, data->data(), &size);
  data->resize(rc == 0 ? size : 0);
  return rc;
}

// Read status of a value: not there or refused is a tampered record.
int value_status(uint32_t rc) { return rc == 2 || rc == 5 ? acl_based_c::su_denied : acl_based_c::su_malformed; }

// The key's DACL becomes: full control to the group, read to Everyone.
bool restrict_key(plat::hkey_t key, const sid_c& group) {
  ZKTR_ENTRY("acl_based_c::restrict_key");
  uint32_t size = 0;
  uint32_t rc = plat::reg_get_key_security(key, plat::DACL_SECURITY_INFORMATION, nullptr, &size);
  std::string blob(size, '\0');
  if (rc == 122) rc = plat::reg_get_key_security(key, plat::DACL_SECURITY_INFORMATION, blob.data(), &size);
  blob.resize(rc == 0 ? size : 0);
  plat::sd_parts_s parts;
  if (rc != 0 || !plat::parse_self_relative_sd(blob.data(), blob.size(), &parts)) {
    ZKTR_PRINT(TR_ERROR, "Fail to read the security of the superuser key (%u).\n", rc);
    return false;
  }
  acl_c dacl;
  dacl.initialize_empty_acl();
  sid_c everyone;
  everyone.set_values_by_Everyone();
  if (!dacl.add_ace(&group, group_mask) || !dacl.add_ace(&everyone, everyone_mask)) return false;
  void* raw = dacl.create_ACL(false);
  if (!raw) return false;
  const auto* bytes = static_cast<const unsigned char*>(raw);
  const size_t acl_size = le_n::get16(bytes + 2);
  parts = plat::sd_parts_s{};
  parts.dacl_present = true;
  parts.dacl.assign(bytes, bytes + acl_size);
  const std::vector<uint8_t> out = plat::make_self_relative_sd(parts);
  std::free(raw);
  rc = plat::reg_set_key_security(key, plat::DACL_SECURITY_INFORMATION, out.data(), static_cast<uint32_t>(out.size()));
  if (rc != 0) ZKTR_PRINT(TR_ERROR, "Fail to set the security of the superuser key (%u).\n", rc);
  return rc == 0;
}

}  // namespace

const char16_t* acl_based_c::_su_group_key_path() {
  return u"Interface\\{08191353-FD1A-400c-8DD5-CB5C03B5BD0D}\\system\\subsys";
}

int acl_based_c::init() {
  int status = su_loaded;
  void* sid = _load_su_group_from_registry(&status);
  _reset_VQSU_group_sid(sid);
  return status;
}

void acl_based_c::_reset_VQSU_group_sid(void* sid) {
  mtk_lock_c lock(&g_su_lock);
  g_group = su_sid_bytes(sid);
  std::free(sid);
  g_process_is_superuser = false;
  if (g_group.empty()) return;
  bool member = false;
  if (current_process_access_token_n::check_token_membership(g_group, &member)) g_process_is_superuser = member;
}

void acl_based_c::clean_up_memory() {
  mtk_lock_c lock(&g_su_lock);
  g_group.clear();
  g_process_is_superuser = false;
}

bool acl_based_c::am_I_superuser(plat::token_t token) {
  mtk_lock_c lock(&g_su_lock);
  if (!token) return g_process_is_superuser;
  if (g_group.empty()) return false;
  impersonate_access_token_c::helper_access_token_c helper(token);
  bool member = false;
  const bool ok = helper._on_open_token(nullptr, 0) && helper.check_token_membership(g_group, &member);
  helper.set_token_handle(nullptr);
  return ok && member;
}

bool acl_based_c::get_superuser_name(utl_stream_c& out) {
  std::string group;
  {
    mtk_lock_c lock(&g_su_lock);
    group = g_group;
  }
  if (group.empty()) return false;
  utl_stream_c account, domain;
  bool found = false;
  if (!lookup_account_by_sid(group.data(), account, domain, found) || !found) return false;
  out << domain.c_str() << "\\" << account.c_str();
  return true;
}

bool acl_based_c::get_superuser_sid(sid_c& out) {
  mtk_lock_c lock(&g_su_lock);
  return !g_group.empty() && out.set_values(g_group.data());
}

bool acl_based_c::is_superuser_sid(const void* sid) {
  const std::string bytes = su_sid_bytes(sid);
  mtk_lock_c lock(&g_su_lock);
  return !bytes.empty() && bytes == g_group;
}

bool acl_based_c::is_valid_su_group(const char* name) {
  if (!name || !*name) return false;
  uint32_t type = 0;
  void* sid = get_sid(name, &type);
  if (!sid) return false;
  std::free(sid);
  return type == plat::SidTypeGroup || type == plat::SidTypeAlias;
}

uint64_t acl_based_c::_su_group_check_value(const void* sid, int* status) {
  ZKTR_ENTRY("acl_based_c::_su_group_check_value");
  int dummy = 0;
  if (!status) status = &dummy;
  const std::string bytes = su_sid_bytes(sid);
  sid_c s;
  if (bytes.empty() || !s.set_values(bytes.data())) {
    *status = su_malformed;
    return 0;
  }
  utl_stream_c account, domain;
  bool found = false;
  if (!lookup_account_by_sid(bytes.data(), account, domain, found)) {
    *status = su_malformed;
    return 0;
  }
  if (!found) {
    *status = su_no_account;
    return 0;
  }
  base_serial_data_c message;
  s.serialize_mixed(message);
  message.append_string(account.c_str());
  message.append_string(domain.c_str());
  su_key_s key;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  if (!plat::protected_value_first_key(key.bytes) ||
      !HMAC(EVP_sha256(), key.bytes, sizeof key.bytes, message.get_data(), message.get_size(), mac, &mac_length)) {
    *status = su_malformed;
    return 0;
  }
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | mac[i];
  return value ? value : 1;
}

bool acl_based_c::_seal_su_group_sid(const void* sid, base_serial_data_c& out) {
  const std::string bytes = su_sid_bytes(sid);
  sid_c s;
  if (bytes.empty() || !s.set_values(bytes.data())) return false;
  base_serial_data_c plain;
  s.serialize(plain, false);
  std::vector<unsigned char> padded(plain.get_data(), plain.get_data() + plain.get_size());
  padded.resize((padded.size() + 15) / 16 * 16, 0);
  std::vector<unsigned char> sealed;
  if (padded.size() > max_value_size || !crypt(true, padded.data(), padded.size(), &sealed)) return false;
  out.append(sealed.data(), sealed.size());
  return true;
}

void* acl_based_c::_unseal_su_group_sid(const void* sealed, size_t length) {
  if (!sealed || length == 0 || length % 16 != 0 || length > max_value_size) return nullptr;
  std::vector<unsigned char> plain;
  if (!crypt(false, static_cast<const unsigned char*>(sealed), length, &plain)) return nullptr;
  base_serial_data_c in(plain.data(), plain.size());
  in.rewind();
  sid_c s;
  s.unserialize(in, false);
  if (in.is_bad() || s.subauthority_count() > plat::SID_MAX_SUB_AUTHORITIES) return nullptr;
  std::string bytes(plat::sid_length_required(s.subauthority_count()), '\0');
  if (!s.get_values(bytes.data(), bytes.size(), false) || !plat::sid_is_valid(bytes)) return nullptr;
  return malloc_sid(bytes);
}

bool acl_based_c::_parse_check_value(const void* data, size_t length, uint64_t* value) {
  const char* text = static_cast<const char*>(data);
  if (length && text[length - 1] == '\0') --length;
  if (length == 0 || length > 20) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

void* acl_based_c::_load_su_group_from_registry(int* status) {
  ZKTR_ENTRY("acl_based_c::_load_su_group_from_registry");
  int dummy = 0;
  if (!status) status = &dummy;
  plat::hkey_t key = nullptr;
  uint32_t rc = plat::reg_open_key(plat::HKEY_CLASSES_ROOT, _su_group_key_path(), plat::KEY_QUERY_VALUE, &key);
  if (rc != 0) {
    *status = rc == 2 || rc == 3 ? su_no_key : rc == 5 ? su_denied : su_malformed;
    return nullptr;
  }
  std::vector<unsigned char> check, sealed;
  rc = query_value(key, u"RegC", &check);
  uint64_t stored = 0;
  if (rc != 0) {
    *status = value_status(rc);
  } else if (!_parse_check_value(check.data(), check.size(), &stored)) {
    *status = su_malformed;
  } else if ((rc = query_value(key, u"RegV", &sealed)) != 0) {
    *status = value_status(rc);
  } else {
    *status = su_loaded;
  }
  plat::reg_close_key(key);
  if (*status != su_loaded) return nullptr;
  void* sid = _unseal_su_group_sid(sealed.data(), sealed.size());
  if (!sid) {
    *status = su_malformed;
    return nullptr;
  }
  int check_status = su_loaded;
  const uint64_t computed = _su_group_check_value(sid, &check_status);
  if (check_status != su_loaded || computed == 0 || computed != stored) {
    *status = check_status != su_loaded ? check_status : computed == 0 ? su_malformed : su_denied;
    ZKTR_PRINT(TR_ERROR, "The superuser record is refused (status %d).\n", *status);
    std::free(sid);
    return nullptr;
  }
  return sid;
}

bool acl_based_c::save_su_group_in_registry(const void* sid, plat::token_t token) {
  ZKTR_ENTRY("acl_based_c::save_su_group_in_registry");
  const std::string bytes = su_sid_bytes(sid);
  sid_c group;
  if (bytes.empty() || !group.set_values(bytes.data())) return false;
  const uint64_t check = _su_group_check_value(bytes.data(), nullptr);
  if (check == 0) return false;
  base_serial_data_c sealed;
  if (!_seal_su_group_sid(bytes.data(), sealed)) return false;
  impersonation_scope_c as_caller(token);
  if (token && !as_caller.impersonating()) return false;
  bool ok = false;
  plat::hkey_t key = nullptr;
  uint32_t rc = plat::reg_create_key(plat::HKEY_CLASSES_ROOT, _su_group_key_path(), plat::KEY_ALL_ACCESS, &key, nullptr);
  if (rc != 0) {
    ZKTR_PRINT(TR_ERROR, "Fail to create the superuser key (%u).\n", rc);
  } else {
    if (restrict_key(key, group)) {
      const std::string text = std::to_string(check);
      rc = plat::reg_set_value(key, u"RegC", plat::REG_BINARY, text.c_str(), static_cast<uint32_t>(text.size() + 1));
      if (rc == 0)
        rc = plat::reg_set_value(key, u"RegV", plat::REG_BINARY, sealed.get_data(),
                                 static_cast<uint32_t>(sealed.get_size()));
      if (rc != 0) ZKTR_PRINT(TR_ERROR, "Fail to write the superuser record (%u).\n", rc);
      ok = rc == 0;
    }
    plat::reg_close_key(key);
  }
  if (ok) _reset_VQSU_group_sid(malloc_sid(bytes));
  return ok;
}

bool acl_based_c::save_su_group_by_name(const char* name, plat::token_t token) {
  if (!name) return false;
  void* sid = get_sid(name, nullptr);
  if (!sid) return false;
  const bool ok = save_su_group_in_registry(sid, token);
  std::free(sid);
  return ok;
}
