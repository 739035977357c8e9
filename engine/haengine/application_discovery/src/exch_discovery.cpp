#include "application_discovery/exch_discovery.h"

#include <cstring>
#include <vector>

#include "application_db/exch_db_tree.h"
#include "authentication/net_names.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "scenario_conf/db_conf.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

namespace {

uint32_t exch_view() { return plat::reg_is_64bit_system() ? plat::KEY_WOW64_64KEY : 0; }

bool exch_key_exists(const char16_t* path) {
  plat::hkey_t key = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, path, plat::KEY_READ | exch_view(), &key) != 0) return false;
  plat::reg_close_key(key);
  return true;
}

// A text value, bounded; false when it is missing, no text or too long.
bool exch_read_text(plat::hkey_t key, const char16_t* name, std::string& out) {
  std::vector<char16_t> buffer(Exch_discovery_c::max_product_name + 1);
  uint32_t type = 0, size = uint32_t(buffer.size() * sizeof(char16_t));
  if (plat::reg_query_value(key, name, &type, buffer.data(), &size) != 0) return false;
  if (type != plat::REG_SZ && type != plat::REG_EXPAND_SZ) return false;
  size_t units = size / sizeof(char16_t);
  while (units > 0 && buffer[units - 1] == 0) --units;
  out = plat::utf16_to_utf8(std::u16string_view(buffer.data(), units));
  return true;
}

bool exch_read_dword(plat::hkey_t key, const char16_t* name, uint32_t& out) {
  uint32_t type = 0, value = 0, size = sizeof(value);
  if (plat::reg_query_value(key, name, &type, &value, &size) != 0 || type != plat::REG_DWORD || size != sizeof(value))
    return false;
  out = value;
  return true;
}

}  // namespace

bool exch_get_host_name(char (&name)[exch_host_name_bytes], const char* ip) {
  ZKTR_ENTRY("exch_get_host_name");
  std::memset(name, 0, sizeof name);
  utl_stream_c host;
  const bool found = ip && net_names_c::get_host_name(ip, host) && host.length() > 0;
  if (found && host.length() < sizeof name) {
    std::memcpy(name, host.c_str(), host.length());
    return true;
  }
  if (found)
    ZKTR_PRINT(TR_WARNING, "the host name for ip[%s] is longer than %u characters\n", ip,
               unsigned(sizeof name - 1));
  ZKTR_PRINT(TR_WARNING, "failed to get host name for ip[%s]\n", ip ? ip : "NULL");
  return false;
}

bool Exch_discovery_c::is_appl_installed(utl_stream_c& text, int16_t& version) {
  ZKTR_ENTRY("Exch_discovery_c::is_appl_installed");
  text.truncate(0);
  if (!exch_key_exists(u"SOFTWARE\\Microsoft\\Exchange") && !exch_key_exists(u"SOFTWARE\\Microsoft\\ExchangeServer")) {
    text << "MS Exchange does not install on this machine.";
    return false;
  }
  uint32_t value = 0;
  std::string name;
  plat::hkey_t products = nullptr;
  const char16_t* const products_path = u"Installer\\Products";
  if (plat::reg_open_key(plat::HKEY_CLASSES_ROOT, products_path, plat::KEY_READ | exch_view(), &products) == 0) {
    for (uint32_t i = 0; i < max_products; ++i) {
      char16_t sub[256];
      uint32_t len = 256;
      const uint32_t rc = plat::reg_enum_key(products, i, sub, &len);
      if (rc == 259) break;
      if (rc != 0) continue;  // a name beyond the buffer: not one of the Installer's
      const std::u16string path = std::u16string(products_path) + u"\\" + std::u16string(sub, len);
      plat::hkey_t product = nullptr;
      if (plat::reg_open_key(plat::HKEY_CLASSES_ROOT, path.c_str(), plat::KEY_READ | exch_view(), &product) != 0)
        continue;
      std::string read;
      if (exch_read_text(product, u"ProductName", read)) name = read;
      const bool match = name == product_name;
      if (match && !exch_read_dword(product, u"Version", value)) value = 0;
      plat::reg_close_key(product);
      if (match) break;
    }
    plat::reg_close_key(products);
  }
  version = int16_t(value >> 24);
  text << "Ver.numb:" << int32_t(version) << ";" << "ProductName:" << name.c_str() << ";";
  return true;
}

bool Exch_discovery_c::get_exch14_info() {
  ZKTR_ENTRY("Exch_discovery_c::get_exch14_info");
  return true;
}

bool Exch_discovery_c::_discovery(const char* name, bool exch14, db_conf_c* tree, int32_t product, bool it_is_ar) {
  ZKTR_ENTRY(exch14 ? "Exch_discovery_c::_discovery_14" : "Exch_discovery_c::_discovery_2k");
  ex2k_ad_info_c record;
  utl_stream_c error;
  const bool ok = exch14 ? record.init(ex2k_ad_info_c::databases_form, name, false, error, nullptr)
                         : record.init(name, false, error, nullptr);
  if (!ok) {
    ZKTR_PRINT(TR_ERROR, "ex2k_ha_migration_c.fetch_ex2k10_info failed: %s\n", error.c_str() ? error.c_str() : "");
    return false;
  }
  if (tree) {
    ZKTR_PRINT(TR_DEBUG, "Create DB tree from HA info\n");
    if (exch14)
      build_ex14_tree(*tree, &record, ex2k_redirect_dns_disabled(record.get_exchange_version_class(), false), product,
                      it_is_ar);
    else
      build_ex2k_tree(*tree, &record, product, it_is_ar);
  }
  return true;
}

bool Exch_discovery_c::_discovery_2k(const char* name, db_conf_c* tree, int32_t product, bool it_is_ar) {
  return _discovery(name, false, tree, product, it_is_ar);
}

bool Exch_discovery_c::_discovery_14(const char* name, db_conf_c* tree, int32_t product, bool it_is_ar) {
  return _discovery(name, true, tree, product, it_is_ar);
}

bool Exch_discovery_c::fetch_db_info(const char*, const char*, const char*, const char* ip, int32_t product,
                                     bool it_is_ar, bool, utl_stream_c& out_text) {
  ZKTR_ENTRY("Exch_discovery_c::fetch_db_info");
  char name[exch_host_name_bytes];
  exch_get_host_name(name, ip);
  db_conf_c tree;
  utl_stream_c text;
  int16_t version = 0;
  if (is_appl_installed(text, version)) {
    if (version < 14)
      _discovery_2k(name, &tree, product, it_is_ar);
    else
      _discovery_14(name, &tree, product, it_is_ar);
  }
  tree.get_text(out_text);
  return true;
}
