#include "sharepoint_iis/iis_support.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iis/admin_base.h"
#include "iis/apphost.h"
#include "iis/metabase.h"
#include "platform/deploy_secret.h"
#include "platform/registry.h"
#include "platform/remote_hosts.h"
#include "platform/utf.h"
#include "tlog/zktr.h"
#include "utl/digest.h"
#include "utl/multi_lang.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// What COM answers for a host that cannot be reached (RPC server unavailable).
constexpr int32_t iis_cfg_host_unreachable = static_cast<int32_t>(0x800706BA);
constexpr uint32_t iis_cfg_pipeline_mode = 9041;
constexpr const char16_t* iis_cfg_pools_prefix = u"/LM/W3SVC/AppPools/";
constexpr size_t iis_cfg_max_path_bytes = 4096;
constexpr size_t iis_cfg_max_path_units = 256;

bool iis_cfg_is_local(const std::string& host) {
  return strcasecmp(host.c_str(), "localhost") == 0 || host == "127.0.0.1" || host == "::1";
}

bool iis_cfg_ci_prefix(const std::u16string& s, const std::u16string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char16_t a = s[i], b = prefix[i];
    if (a < 128) a = static_cast<char16_t>(std::tolower(a));
    if (b < 128) b = static_cast<char16_t>(std::tolower(b));
    if (a != b) return false;
  }
  return true;
}

bool iis_cfg_ci_begins(const char* s, const char* prefix) {
  return s && strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

uint32_t iis_cfg_uint(const xml_item_c* item, const char* name) {
  const char* t = item->attribute_text(name);
  if (!t || !*t) return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(t, &end, 10);
  return errno || *end || v > 0xffffffffULL ? 0 : static_cast<uint32_t>(v);
}

xml_item_c* iis_cfg_child(xml_item_c* parent, const char* name) {
  auto* item = new xml_item_c(name);
  xml_tree_attach(item, parent);
  return item;
}

std::string iis_cfg_base64(const void* bytes, size_t n) {
  utl_stream_c s;
  base64_encode_block(bytes, n, s);
  return s.c_str() ? s.c_str() : "";
}

// The bytes of a Base64 text, at most room of them; false for a text longer
// than any item may be.
bool iis_cfg_unbase64(const char* text, size_t room, std::string* out) {
  out->assign(room, '\0');
  if (!text || !*text) return true;
  const size_t n = std::strlen(text);
  if (n > (iis_auto_config_c::max_item_bytes / 3 + 2) * 4) return false;
  const utl_stream_c in(text, n);
  std::string all(base64_c::decoded_size_max(n) + 1, '\0');
  size_t got = all.size();
  if (!base64_c::decode(in, all.data(), &got)) return false;
  std::memcpy(out->data(), all.data(), std::min(got, room));
  return true;
}

// Items marked secure travel as the Base64 of their bytes sealed under the
// deployment's key, with this marker attribute.
constexpr uint32_t iis_cfg_secure = 4;
constexpr const char* iis_cfg_protected_marker = "MDProtected";

bool iis_cfg_seal(const std::string& clear_b64, std::string* out) {
  unsigned char key[plat::protected_value_key_size];
  if (!plat::protected_value_first_key(key)) return false;
  utl_stream_c sealed;
  const bool ok = utl_stream_c(clear_b64.c_str(), clear_b64.size()).encrypt_to_base64(sealed, key);
  std::memset(key, 0, sizeof key);
  if (ok) *out = sealed.c_str() ? sealed.c_str() : "";
  return ok;
}

bool iis_cfg_unseal(const char* sealed, std::string* clear_b64) {
  if (!sealed || !*sealed) return clear_b64->clear(), true;
  if (std::strlen(sealed) > (iis_auto_config_c::max_item_bytes / 3 + 2) * 4 * 2) return false;
  unsigned char key[plat::protected_value_key_size];
  if (!plat::protected_value_first_key(key)) return false;
  utl_stream_c clear;
  const bool ok = utl_stream_c(sealed, std::strlen(sealed)).decrypt_from_base64(clear, key);
  std::memset(key, 0, sizeof key);
  if (ok) *clear_b64 = clear.c_str() ? clear.c_str() : "";
  return ok;
}

// The site id that an entry naming "/LM/W3SVC/<id>" gives; 0 for none.
uint32_t iis_cfg_site_id(const std::string& entry) {
  if (entry.find("/LM/W3SVC/") == std::string::npos || entry.size() <= 10) return 0;
  return static_cast<uint32_t>(std::strtoul(entry.c_str() + 10, nullptr, 10));
}

bool iis_cfg_id_skipped(uint32_t id, const std::vector<std::string>& skip) {
  for (const std::string& s : skip)
    if (iis_cfg_site_id(s) == id && id != 0) return true;
  return false;
}

// A metabase path falls under a skip path: the same key or one below it.
bool iis_cfg_path_skipped(const std::string& path, const std::vector<std::string>& skip) {
  for (std::string s : skip) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (s.empty()) continue;
    if (path.size() < s.size() || strncasecmp(path.c_str(), s.c_str(), s.size()) != 0) continue;
    if (path.size() == s.size() || path[s.size()] == '/') return true;
  }
  return false;
}

// The text of a value as the standard variant conversion gives it.
bool iis_cfg_variant_text(const iis::ah_variant_s& v, std::string* out) {
  switch (v.vt) {
    case iis::vt_bstr: *out = plat::utf16_to_utf8(v.bstr); return true;
    case iis::vt_i2:
    case iis::vt_i4: *out = std::to_string(v.i4); return true;
    case iis::vt_ui4: *out = std::to_string(v.ui4); return true;
    case iis::vt_bool: *out = v.b ? "-1" : "0"; return true;
    default: return false;
  }
}

bool iis_cfg_text_variant(const std::string& text, uint16_t vt, iis::ah_variant_s* out) {
  *out = iis::ah_variant_s{};
  out->vt = vt;
  if (vt == iis::vt_bstr) {
    out->bstr = plat::utf8_to_utf16(text);
    return true;
  }
  if (vt == iis::vt_bool) {
    if (strcasecmp(text.c_str(), "true") == 0) return out->b = true, true;
    if (strcasecmp(text.c_str(), "false") == 0) return out->b = false, true;
  }
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno || *end) return false;
  switch (vt) {
    case iis::vt_bool: out->b = v != 0; return true;
    case iis::vt_i2: out->i4 = static_cast<int32_t>(v); return v >= -32768 && v <= 32767;
    case iis::vt_i4: out->i4 = static_cast<int32_t>(v); return v >= INT32_MIN && v <= INT32_MAX;
    case iis::vt_ui4: out->ui4 = static_cast<uint32_t>(v); return v >= 0 && v <= UINT32_MAX;
    default: return false;
  }
}

// One "attribute" per property of the element but "state".
void iis_cfg_write_properties(iis::ah_element_c* element, xml_item_c* parent) {
  ZKTR_ENTRY("iis_cfg_write_properties");
  std::shared_ptr<iis::ah_properties_c> props;
  uint32_t count = 0;
  if (int32_t hr = element->get_Properties(&props); hr < 0 || !props || props->get_Count(&count) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to get property. Code:%d.\n", hr);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    iis::ah_variant_s index;
    index.vt = iis::vt_ui4;
    index.ui4 = i;
    std::shared_ptr<iis::ah_property_c> prop;
    std::u16string name;
    iis::ah_variant_s value;
    if (int32_t hr = props->get_Item(index, &prop); hr < 0 || !prop) {
      ZKTR_PRINT(TR_ERROR, "Unable to get property. Code:%d.\n", hr);
      continue;
    }
    if (int32_t hr = prop->get_Name(&name); hr < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to get property name. Code:%d.\n", hr);
      continue;
    }
    const std::string n = plat::utf16_to_utf8(name);
    if (strcasecmp(n.c_str(), "state") == 0) continue;
    if (int32_t hr = prop->get_Value(&value); hr < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to get property value. Code:%d.\n", hr);
      continue;
    }
    std::string text;
    if (!iis_cfg_variant_text(value, &text)) continue;
    xml_item_c* a = iis_cfg_child(parent, "attribute");
    a->set_attribute("MDDataType", static_cast<unsigned>(value.vt));
    a->set_attribute("name", n.c_str());
    a->set_attribute("MDData", iis_cfg_base64(text.data(), text.size()).c_str());
    a->set_attribute("MDDataLen", static_cast<unsigned long long>(text.size()));
  }
}

// The older form: a node's path names a site or a pool, or something below one.
bool iis_cfg_within_site_or_pool(const std::string& path) {
  for (const char* service : iis::site_services) {
    const std::string root = std::string(service) + "/";
    if (path.compare(0, root.size(), root) != 0) continue;
    const std::string rest = path.substr(root.size());
    const std::string first = rest.substr(0, rest.find('/'));
    if (!first.empty() && first.find_first_not_of("0123456789") == std::string::npos) return true;
  }
  const std::string pools = std::string(iis::pools_path) + "/";
  return path.size() > pools.size() && path.compare(0, pools.size(), pools) == 0;
}

bool iis_cfg_at_or_below(const std::string& path, const std::string& id) {
  return path == id || (path.size() > id.size() && path.compare(0, id.size(), id) == 0 && path[id.size()] == '/');
}

void iis_cfg_export_node(xml_item_c* parent, const iis::node_s& n) {
  xml_item_c* item = iis_cfg_child(parent, "node");
  item->set_attribute("path", n.path.c_str());
  item->set_attribute("class", n.cls.c_str());
  for (const auto& [name, value] : n.keys) {
    xml_item_c* key = iis_cfg_child(item, "key");
    key->set_attribute("name", name.c_str());
    key->set_attribute("value", value.c_str());
  }
}

}  // namespace

iis_auto_config_c::iis_auto_config_c() = default;

iis_auto_config_c::~iis_auto_config_c() { release(); }

std::string iis_auto_config_c::_to_std_str(const char16_t* text) {
  if (!text || !*text) return {};
  int size = 0;
  multi_lang_str_n::wide_to_utf8_sized(text, nullptr, &size);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  if (!multi_lang_str_n::wide_to_utf8_sized(text, out.data(), &size)) return {};
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::u16string iis_auto_config_c::_to_std_wstring(const char* text) {
  if (!text || !*text) return {};
  int size = 0;
  multi_lang_str_n::utf8_to_wide_sized(text, nullptr, &size);
  if (size <= 0) return {};
  std::u16string out(static_cast<size_t>(size), u'\0');
  if (!multi_lang_str_n::utf8_to_wide_sized(text, out.data(), &size)) return {};
  out.resize(std::char_traits<char16_t>::length(out.c_str()));
  // The converter stands in U+FFFD for bytes that are no UTF-8: such a text
  // does not come back unchanged.
  if (_to_std_str(out.c_str()) != text) return {};
  return out;
}

int32_t iis_auto_config_c::_connect(const char* host, std::string* name, std::string* root,
                                    std::unique_ptr<iis::admin_base_c>* admin) {
  std::u16string wide = _to_std_wstring(host);
  if (wide.size() > max_host_chars) wide.resize(max_host_chars);
  *name = _to_std_str(wide.c_str());
  if (name->empty()) *name = host;
  root->clear();
  int32_t hr = iis_cfg_is_local(*name) || plat::remote_host_root(*name, root) ? iis::s_ok : iis_cfg_host_unreachable;
  if (hr < 0) {
    std::printf("ERROR: CoGetClassObject Failed! Error: 0x%08X\n", static_cast<unsigned>(hr));
    std::printf("Probably reason: IIS is not installed on \"%s\".\n", name->c_str());
    return hr;
  }
  hr = iis::admin_base_c::create_on(*root, admin);
  if (hr < 0) {
    std::printf("ERROR: CreateInstance Failed! Error: 0x%08X\n", static_cast<unsigned>(hr));
    std::printf("Probably reason: IIS is not installed on \"%s\".\n", name->c_str());
  }
  return hr;
}

bool iis_auto_config_c::init(const char* source_host, const char* target_host) {
  ZKTR_ENTRY("iis_auto_config_c::init");
  _source_host.clear();
  if (source_host && _connect(source_host, &_source_host, &_source_root, &_source_admin) < 0) return false;
  _target_host.clear();
  if (target_host && _connect(target_host, &_target_host, &_target_root, &_target_admin) < 0) return false;
  if (_source_host.empty() && _target_host.empty()) return true;
  if (!_current_node) _current_node = new xml_item_c("ROOTNODE");
  if (!_document) {
    _document = new xml_item_c("IIS MD");
    _document->set_attribute("version", "1.0");
  }
  return true;
}

void iis_auto_config_c::release() {
  _source_admin.reset();
  _target_admin.reset();
  _source_host.clear();
  _target_host.clear();
  _source_root.clear();
  _target_root.clear();
  // A current node inside the document goes with the document's tree.
  if (_current_node && !_current_node->parent_item()) delete _current_node;
  _current_node = nullptr;
  delete _document;
  _document = nullptr;
}

uint32_t iis_auto_config_c::_node_version() const {
  return _current_node ? iis_cfg_uint(_current_node, "version") : 0;
}

namespace {

uint32_t iis_cfg_host_version() {
  plat::hkey_t key = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\InetStp", plat::KEY_READ, &key) != 0)
    return iis_auto_config_c::default_version;
  uint32_t major = 0, minor = 0;
  auto read = [&](const char16_t* name, uint32_t* out) {
    uint32_t type = 0, size = sizeof(*out);
    return plat::reg_query_value(key, name, &type, out, &size) == 0 && type == plat::REG_DWORD && size == 4;
  };
  const bool ok = read(u"MajorVersion", &major) && read(u"MinorVersion", &minor);
  plat::reg_close_key(key);
  return ok ? (major & 0xffff) * 65536u + (minor & 0xffff) : iis_auto_config_c::default_version;
}

}  // namespace

bool iis_auto_config_c::_is_app_pool_key(const std::u16string& path) {
  return path.size() >= 20 && iis_cfg_ci_prefix(path, iis_cfg_pools_prefix);
}

bool iis_auto_config_c::_is_site_key(const std::u16string& path, const std::u16string& prefix) {
  if (path.size() <= prefix.size() || !iis_cfg_ci_prefix(path, prefix)) return false;
  const char16_t c = path[prefix.size()];
  return c >= u'1' && c <= u'8';
}

int32_t iis_auto_config_c::_list_paths(const std::u16string& path, std::vector<std::u16string>* out) {
  out->clear();
  if (!_source_admin) return iis::e_fail;
  std::u16string buf(2, u'\0');
  uint32_t need = 0;
  int32_t hr = _source_admin->GetDataPaths(iis::master_root_handle, path, iis::md_key_type, iis::md_all_metadata,
                                           static_cast<uint32_t>(buf.size()), buf.data(), &need);
  if (hr == iis::e_insufficient_buffer) {
    buf.assign(need, u'\0');
    hr = _source_admin->GetDataPaths(iis::master_root_handle, path, iis::md_key_type, iis::md_all_metadata,
                                     static_cast<uint32_t>(buf.size()), buf.data(), &need);
  }
  if (hr < 0) return hr;
  for (size_t at = 0; at < buf.size() && buf[at];) {
    const size_t end = buf.find(u'\0', at);
    std::u16string p = buf.substr(at, end == std::u16string::npos ? std::u16string::npos : end - at);
    if (p.back() != u'/') p.push_back(u'/');
    out->push_back(std::move(p));
    if (end == std::u16string::npos) break;
    at = end + 1;
  }
  return hr;
}

int32_t iis_auto_config_c::_get_all_data_from_key(const std::u16string& key) {
  ZKTR_ENTRY("iis_auto_config_c::_get_all_data_from_key");
  if (!_source_admin || !_current_node) return iis::e_fail;
  bool add_pipeline = key.size() > 19 && iis_cfg_ci_prefix(key, iis_cfg_pools_prefix) &&
                      _node_version() >= iis7_version;
  uint32_t count = 0, set = 0, need = 0;
  int32_t hr = _source_admin->GetAllData(iis::master_root_handle, key, 0, 0, 0, &count, &set, 0, nullptr, &need);
  if (hr != iis::e_insufficient_buffer) return hr;
  std::vector<uint8_t> buf(std::max<uint32_t>(need, 1));
  hr = _source_admin->GetAllData(iis::master_root_handle, key, 0, 0, 0, &count, &set, need, buf.data(), &need);
  if (hr < 0) return hr;
  const std::string path = _to_std_str(key.c_str());
  if (path.empty() || path.size() > iis_cfg_max_path_bytes) return 1;
  xml_item_c* md = iis_cfg_child(_current_node, "MDKey");
  md->set_attribute("MDPath", path.c_str());
  std::vector<iis::getall_record_s> records;
  for (uint32_t i = 0; i < count && (i + 1) * sizeof(iis::getall_record_s) <= need; ++i) {
    iis::getall_record_s r;
    std::memcpy(&r, buf.data() + i * sizeof r, sizeof r);
    if (static_cast<uint64_t>(r.data_offset) + r.data_len > need) continue;
    records.push_back(r);
  }
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (const iis::getall_record_s& r : records) {
    ZKTR_PRINT(TR_DEBUG, "item %u\n", static_cast<unsigned>(r.id));
    const uint8_t* bytes = buf.data() + r.data_offset;
    if (r.id == iis::md_server_comment)
      md->set_attribute("Comment", plat::utf16_to_utf8(plat::utf16le_units(bytes, r.data_len).c_str()).c_str());
    if (r.id == iis_cfg_pipeline_mode) add_pipeline = false;
    xml_item_c* d = iis_cfg_child(md, "Data");
    d->set_attribute("MDIdentifier", r.id);
    d->set_attribute("MDAttributes", r.attributes);
    d->set_attribute("MDUserType", r.user_type);
    d->set_attribute("MDDataType", r.data_type);
    d->set_attribute("MDDataLen", r.data_len);
    std::string text = iis_cfg_base64(bytes, r.data_len);
    if (r.attributes & iis_cfg_secure) {
      std::string sealed;
      if (!iis_cfg_seal(text, &sealed)) {
        ZKTR_PRINT(TR_ERROR, "Secure item %u of %s cannot be sealed: left out\n", static_cast<unsigned>(r.id),
                   path.c_str());
        xml_tree_remove(d);
        continue;
      }
      d->set_attribute("MDData", sealed.c_str());
      d->set_attribute(iis_cfg_protected_marker, "1");
      continue;
    }
    d->set_attribute("MDData", text.c_str());
  }
  if (add_pipeline) {
    xml_item_c* d = iis_cfg_child(md, "Data");
    d->set_attribute("MDIdentifier", "9041");
    d->set_attribute("MDAttributes", "1");
    d->set_attribute("MDUserType", "1");
    d->set_attribute("MDDataType", "1");
    d->set_attribute("MDDataLen", "4");
    d->set_attribute("MDData", "AAAAAA==");
    ZKTR_PRINT(TR_NOTE, "Default managed pipe line mode(integrated) is added into application pool node %s.\n",
               path.c_str());
  }
  return hr;
}

bool iis_auto_config_c::_get_app_pool_path(const std::u16string& key, std::u16string* pool) {
  // The item ADSI's "AppPoolId" reads, through the source host's metabase
  // interface: ADSI binds this host only, and an object of its own reads the
  // metabase again for every key.
  if (key.size() < 3 || !_source_admin) return false;
  std::string buf(512, '\0');
  iis::md_record_s record;
  record.id = iis::md_app_pool_id;
  record.data_len = static_cast<uint32_t>(buf.size());
  record.data = reinterpret_cast<uint8_t*>(buf.data());
  uint32_t need = 0;
  int32_t hr = _source_admin->GetData(iis::master_root_handle, key, &record, &need);
  if (hr == iis::e_insufficient_buffer && need <= max_item_bytes) {
    buf.assign(need, '\0');
    record.data_len = need;
    record.data = reinterpret_cast<uint8_t*>(buf.data());
    hr = _source_admin->GetData(iis::master_root_handle, key, &record, &need);
  }
  if (hr < 0) return false;
  if (record.data_type == iis::md_string || record.data_type == iis::md_expandsz)
    *pool = iis_cfg_pools_prefix + std::u16string(plat::utf16le_units(buf.data(), record.data_len).c_str());
  return true;
}

int32_t iis_auto_config_c::_get_all_data(const std::vector<std::string>& paths, std::vector<std::string>* pools) {
  int32_t status = 0;
  for (const std::string& p : paths) {
    std::vector<std::u16string> listed;
    status = _list_paths(_to_std_wstring(p.c_str()), &listed);
    if (status < 0) continue;
    for (const std::u16string& key : listed) {
      _get_all_data_from_key(key);
      if (!pools) continue;
      std::u16string pool;
      if (!_get_app_pool_path(key.substr(0, key.size() - 1), &pool) || pool.empty()) continue;
      const std::string text = _to_std_str(pool.c_str());
      if (std::find(pools->begin(), pools->end(), text) == pools->end()) pools->push_back(text);
    }
  }
  return status;
}

bool iis_auto_config_c::to_xml(xml_item_c* node, const std::vector<std::string>& sites,
                               std::vector<std::string>* pools) {
  ZKTR_ENTRY("iis_auto_config_c::to_xml");
  if (!node) return false;
  xml_item_c* saved = _current_node;
  _current_node = node;
  node->set_attribute("version", iis_cfg_host_version());
  std::vector<std::string> collected;
  int32_t status = _get_all_data(sites, &collected);
  if (status == 0) {
    status = _get_all_data(collected, nullptr);
    if (pools) *pools = collected;
    if (status >= 0) status = _get_all_data(sites);
  }
  _current_node = saved;
  return status == 0;
}

void iis_auto_config_c::all_to_xml(xml_item_c* node) {
  ZKTR_ENTRY("iis_auto_config_c::all_to_xml");
  if (!node) return;
  xml_item_c* saved = _current_node;
  _current_node = node;
  node->set_attribute("version", iis_cfg_host_version());
  _get_all_keys();
  _current_node = saved;
}

void iis_auto_config_c::_get_all_keys() {
  if (!_source_admin) return;
  _get_all_data_from_key(u"/LM");
  static const std::u16string site_prefixes[] = {u"/LM/W3SVC/", u"/LM/MSFTPSVC/", u"/LM/NNTPSVC/", u"/LM/SMTPSVC/"};
  for (uint32_t i = 0;; ++i) {
    char16_t name[iis::name_chars] = {};
    if (_source_admin->EnumKeys(iis::master_root_handle, u"/LM", name, i) < 0) break;
    std::vector<std::u16string> listed;
    if (_list_paths(u"/LM/" + std::u16string(name), &listed) < 0) continue;
    for (const std::u16string& key : listed) {
      if (_is_app_pool_key(key)) continue;
      bool site = false;
      for (const std::u16string& prefix : site_prefixes) site = site || _is_site_key(key, prefix);
      if (!site) _get_all_data_from_key(key);
    }
  }
}

// ---------------------------------------------------------------- IIS 7 export

int32_t iis_auto_config_c::_get_all_data(const std::vector<std::string>& sites) {
  ZKTR_ENTRY("iis_auto_config_c::_get_all_data");
  iis_info_ahadmin_c ah;
  if (!ah.enum_ftp_sites_ahadmin()) {
    ZKTR_PRINT(TR_ERROR, "Unable to successfully get ftp information\n");
    return 1;
  }
  xml_item_c* extend = iis_cfg_child(_current_node, "Extend");
  xml_item_c* ftp = iis_cfg_child(extend, "ftpServer");
  std::vector<const ahadmin_site_record*> listed;
  for (const std::string& s : sites) {
    const uint32_t id = iis_cfg_site_id(s);
    for (const ahadmin_site_record& r : ah.records())
      if (id && r.id == id) {
        listed.push_back(&r);
        break;
      }
  }
  int32_t status = 0;
  for (const ahadmin_site_record* r : listed) {
    xml_item_c* md = iis_cfg_child(ftp, "MDKey");
    md->set_attribute("MDPath", r->id);
    md->set_attribute("Comment", r->name.c_str());
    if (!r->element) {
      ZKTR_PRINT(TR_ERROR, "Site is empty\n");
      continue;
    }
    if (_get_ftp_configure(r->element.get(), md) < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to successfully get site '%s' configurate\n", r->name.c_str());
      continue;
    }
    if (!(r->kinds & 2)) continue;
    std::shared_ptr<iis::ah_element_c> server;
    status = r->element->GetElementByName(u"ftpServer", &server);
    if (status < 0)
      ZKTR_PRINT(TR_ERROR, "Unable to get site('%s')'s ftpServer. Code: 0x%X\n", r->name.c_str(),
                 static_cast<unsigned>(status));
    else if (_get_all_data(server.get(), md) < 0)
      ZKTR_PRINT(TR_ERROR, "Unable to successfully get site '%s' information\n", r->name.c_str());
  }
  xml_item_c* section = iis_cfg_child(extend, "section");
  for (const ahadmin_site_record* r : listed) {
    if (!(r->kinds & 2)) continue;
    xml_item_c* md = iis_cfg_child(section, "MDKey");
    md->set_attribute("MDPath", r->id);
    md->set_attribute("Comment", ("MACHINE/WEBROOT/APPHOST/" + r->name).c_str());
    _get_section_data(r->name, md);
  }
  return status;
}

int32_t iis_auto_config_c::_get_ftp_configure(iis::ah_element_c* site, xml_item_c* parent) {
  ZKTR_ENTRY("iis_auto_config_c::_get_ftp_configure");
  std::shared_ptr<iis::ah_element_c> bindings;
  int32_t hr = site->GetElementByName(u"bindings", &bindings);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to get site's binding property . Code:%d.\n", hr);
    return hr;
  }
  xml_item_c* element = iis_cfg_child(parent, "element");
  element->set_attribute("MDData", "bindings");
  std::shared_ptr<iis::ah_collection_c> collection;
  hr = bindings->get_Collection(&collection);
  if (hr < 0 || !collection) {
    ZKTR_PRINT(TR_ERROR, "Unable to collection site's binding property . Code:%d.\n", hr);
    return hr < 0 ? hr : iis::e_fail;
  }
  xml_item_c* items = iis_cfg_child(element, "collection");
  uint32_t count = 0;
  hr = collection->get_Count(&count);
  for (uint32_t i = 0; hr >= 0 && i < count && i < 65535; ++i) {
    iis::ah_variant_s index;
    index.vt = iis::vt_i2;
    index.i4 = static_cast<int32_t>(i);
    std::shared_ptr<iis::ah_element_c> binding;
    std::shared_ptr<iis::ah_property_c> protocol;
    iis::ah_variant_s value;
    if ((hr = collection->get_Item(index, &binding)) < 0 || (hr = binding->GetPropertyByName(u"protocol", &protocol)) < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to get site's protocol property . Code:%d.\n", hr);
      break;
    }
    if ((hr = protocol->get_Value(&value)) < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to get site's protocol. Code:%d.\n", hr);
      break;
    }
    const std::string text = plat::utf16_to_utf8(value.bstr);
    if (strcasecmp(text.c_str(), "http") == 0 || strcasecmp(text.c_str(), "https") == 0) continue;
    std::u16string name;
    binding->get_Name(&name);
    xml_item_c* b = iis_cfg_child(items, "element");
    b->set_attribute("MDData", plat::utf16_to_utf8(name).c_str());
    iis_cfg_write_properties(binding.get(), b);
  }
  return hr;
}

int32_t iis_auto_config_c::_get_section_data(const std::string& site_name, xml_item_c* parent) {
  ZKTR_ENTRY("iis_auto_config_c::_get_section_data");
  std::unique_ptr<iis::ah_admin_manager_c> manager;
  int32_t hr = iis::ah_admin_manager_c::create(&manager);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to auto discover the Master FTP interface. Code: %d.\n", hr);
    return hr;
  }
  iis::ah_variant_s available;
  if ((hr = manager->GetMetadata(u"availableSections", &available)) < 0) return hr;
  const std::string list = plat::utf16_to_utf8(available.bstr);
  const std::string path = "MACHINE/WEBROOT/APPHOST/" + site_name;
  for (size_t at = 0; at <= list.size();) {
    const size_t end = std::min(list.find(',', at), list.size());
    const std::string name = list.substr(at, end - at);
    at = end + 1;
    if (name.empty() || !iis_cfg_ci_begins(name.c_str(), "system.ftpServer/security")) continue;
    std::shared_ptr<iis::ah_element_c> section;
    hr = manager->GetAdminSection(plat::utf8_to_utf16(name), plat::utf8_to_utf16(path), &section);
    if (hr < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to get section %s. Code: %d.\n", name.c_str(), hr);
      break;
    }
    hr = _get_all_data(section.get(), parent);
  }
  return hr;
}

int32_t iis_auto_config_c::_get_all_data(iis::ah_element_c* element, xml_item_c* parent) {
  ZKTR_ENTRY("iis_auto_config_c::_get_all_data");
  if (!element) {
    ZKTR_PRINT(TR_ERROR, "Elem is empty\n");
    return 1;
  }
  std::u16string name;
  if (int32_t hr = element->get_Name(&name); hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to element name. Code:%d.\n", hr);
    return hr;
  }
  xml_item_c* e = iis_cfg_child(parent, "element");
  e->set_attribute("MDData", plat::utf16_to_utf8(name).c_str());
  iis_cfg_write_properties(element, e);
  std::shared_ptr<iis::ah_collection_c> collection;
  uint32_t count = 0;
  if (element->get_Collection(&collection) >= 0 && collection && collection->get_Count(&count) >= 0) {
    xml_item_c* c = iis_cfg_child(e, "collection");
    for (uint32_t i = 0; i < count && i < 65535; ++i) {
      iis::ah_variant_s index;
      index.vt = iis::vt_i2;
      index.i4 = static_cast<int32_t>(i);
      std::shared_ptr<iis::ah_element_c> item;
      if (collection->get_Item(index, &item) >= 0 && item) _get_all_data(item.get(), c);
    }
  }
  std::shared_ptr<iis::ah_child_elements_c> children;
  int32_t hr = element->get_ChildElements(&children);
  if (hr < 0 || !children) return hr < 0 ? hr : iis::e_fail;
  if ((hr = children->get_Count(&count)) < 0) return hr;
  for (uint32_t i = 0; i < count && i < 65535; ++i) {
    iis::ah_variant_s index;
    index.vt = iis::vt_i2;
    index.i4 = static_cast<int32_t>(i);
    std::shared_ptr<iis::ah_element_c> child;
    if (children->get_Item(index, &child) >= 0 && child) _get_all_data(child.get(), e);
  }
  return hr;
}

// ---------------------------------------------------------------- import

bool iis_auto_config_c::_record_of(xml_item_c* d, std::string* bytes, iis::md_record_s* record) {
  record->id = iis_cfg_uint(d, "MDIdentifier");
  record->attributes = iis_cfg_uint(d, "MDAttributes");
  record->user_type = iis_cfg_uint(d, "MDUserType");
  record->data_type = iis_cfg_uint(d, "MDDataType");
  record->data_len = iis_cfg_uint(d, "MDDataLen");
  std::string unsealed;
  const char* text = d->attribute_text("MDData");
  if (d->attribute_text(iis_cfg_protected_marker)) {
    if (!iis_cfg_unseal(text, &unsealed)) return false;
    text = unsealed.c_str();
  }
  if (record->data_len > max_item_bytes || !iis_cfg_unbase64(text, record->data_len, bytes)) return false;
  if (record->id == iis::md_server_autostart) std::fill(bytes->begin(), bytes->end(), '\0');
  record->data = reinterpret_cast<uint8_t*>(bytes->data());
  return true;
}

int32_t iis_auto_config_c::_set_md_key(xml_item_c* key, uint32_t version, const std::vector<std::string>& skip) {
  ZKTR_ENTRY("iis_auto_config_c::_set_md_key");
  const char* md_path = key->attribute_text("MDPath");
  if (!md_path) return 0;
  const std::string path = md_path;
  if (iis_cfg_path_skipped(path, skip) || iis_cfg_ci_begins(md_path, "/LM/NNTPSVC/")) return 0;
  std::string bare = path;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  if (bare.compare(0, 4, "/LM/") != 0 || !iis::valid_path(bare)) {
    ZKTR_PRINT(TR_ERROR, "MDKey %s is no metabase key: not applied\n", path.substr(0, 256).c_str());
    return iis::e_invalid_parameter;
  }
  const std::u16string wide = _to_std_wstring(md_path);
  if (wide.empty() || wide.size() > iis_cfg_max_path_units) return -1;  // ends the whole import
  int32_t status = 0;
  const char* comment = key->attribute_text("Comment");
  std::vector<std::string> parts;
  for (size_t at = 0; at < path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  if (comment && *comment && parts.size() == 3) {
    uint32_t h = 0;
    if (_target_admin->OpenKey(iis::master_root_handle, plat::utf8_to_utf16("/LM/" + parts[1]),
                               iis::md_permission_read | iis::md_permission_write, 200, &h) >= 0) {
      _target_admin->DeleteKey(h, plat::utf8_to_utf16(parts[2]));
      _target_admin->CloseKey(h);
    }
  }
  for (xml_item_c* d = key->first_child_item(); d; d = d->next_sibling_item()) {
    iis::md_record_s record;
    std::string bytes;
    if (!_record_of(d, &bytes, &record)) {
      ZKTR_PRINT(TR_ERROR, "Item %u of %s cannot be read: not applied\n", static_cast<unsigned>(record.id), bare.c_str());
      status = iis::e_invalid_parameter;
      continue;
    }
    ZKTR_PRINT(TR_DEBUG, "item %u attributes %u user type %u\n", static_cast<unsigned>(record.id),
               static_cast<unsigned>(record.attributes), static_cast<unsigned>(record.user_type));
    if (record.id == iis::md_server_bindings) ZKTR_PRINT(TR_ERROR, "this is the server bindings\n");
    uint32_t h = 0;
    if (int32_t hr = _target_admin->OpenKey(iis::master_root_handle, u"",
                                            iis::md_permission_read | iis::md_permission_write, 200, &h);
        hr < 0) {
      status = hr;
      continue;
    }
    if (int32_t hr = _target_admin->SetData(h, wide, record); hr < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to set property(%d) . Code:%d.\n", static_cast<int>(record.id), hr);
      if (version < iis7_version) status = hr;
    }
    _target_admin->CloseKey(h);
  }
  return status;
}

int32_t iis_auto_config_c::_set_node_form(xml_item_c* item, const std::vector<std::string>& skip) {
  ZKTR_ENTRY("iis_auto_config_c::_set_node_form");
  const char* path = item->attribute_text("path");
  const char* cls = item->attribute_text("class");
  if (!path || !iis::valid_path(path) || !iis_cfg_within_site_or_pool(path)) {
    ZKTR_PRINT(TR_ERROR, "Node %s is not a site's or a pool's\n", path ? path : "");
    return 0;
  }
  for (const std::string& id : skip)
    if (iis_cfg_at_or_below(path, id)) return 0;
  iis::node_s n{path, cls ? cls : "", {}};
  for (xml_item_c* k = item->first_child_item(); k; k = k->next_sibling_item()) {
    const char* name = k->attribute_text("name");
    const char* value = k->attribute_text("value");
    if (k->name_equals("key") && name) n.keys[name] = value ? value : "";
  }
  // Only what the metabase file reads back (a text that is no UTF-8 is not).
  iis::metabase_c alone;
  if (!alone.put(n) || !iis::metabase_c().load_text(alone.to_text(), nullptr)) {
    ZKTR_PRINT(TR_ERROR, "Node %s holds what the metabase cannot: not applied\n", path);
    return iis::e_invalid_parameter;
  }
  return iis::update_metabase([&](iis::metabase_c& mb) { return mb.put(n); }, _target_root) ? 0 : iis::e_fail;
}

int32_t iis_auto_config_c::_set_all_keys(xml_item_c* node, const std::vector<std::string>& skip) {
  ZKTR_ENTRY("iis_auto_config_c::_set_all_keys");
  if (!_target_admin || !node) return iis::e_fail;
  const uint32_t version = iis_cfg_uint(node, "version");
  int32_t status = 0;
  for (xml_item_c* child = node->first_child_item(); child; child = child->next_sibling_item()) {
    const char* name = child->name();
    if (iis_cfg_ci_begins(name, "Extend")) {
      _set_ext_data(child, skip);
      continue;
    }
    const int32_t r = child->name_equals("node") ? _set_node_form(child, skip) : _set_md_key(child, version, skip);
    if (r == -1) return 1;
    if (r != 0) status = r;
  }
  return status;
}

bool iis_auto_config_c::from_xml(xml_item_c* node, const std::vector<std::string>& skip) {
  return node && _set_all_keys(node, skip) == 0;
}

int32_t iis_auto_config_c::_set_ext_data(xml_item_c* node, const std::vector<std::string>& skip) {
  ZKTR_ENTRY("iis_auto_config_c::_set_ext_data");
  int32_t status = 0;
  for (xml_item_c* child = node->first_child_item(); child; child = child->next_sibling_item()) {
    if (iis_cfg_ci_begins(child->name(), "ftpServer")) {
      status = _set_ftp_data(child, skip);
      if (status < 0) {
        ZKTR_PRINT(TR_ERROR, "Unable to apply all ftp information\n");
        _skip_credentials = true;
        status = _set_ftp_data(child, skip);
        _skip_credentials = false;
      }
    } else if (iis_cfg_ci_begins(child->name(), "section")) {
      _set_section_data(child, skip);
    }
  }
  return status;
}

int32_t iis_auto_config_c::_set_ftp_data(xml_item_c* node, const std::vector<std::string>& skip) {
  ZKTR_ENTRY("iis_auto_config_c::_set_ftp_data");
  iis_info_ahadmin_c ah;
  if (!ah.enum_ftp_sites_ahadmin()) {
    ZKTR_PRINT(TR_ERROR, "Unable to successfully get ftp information\n");
    return 1;
  }
  for (xml_item_c* key = node->first_child_item(); key; key = key->next_sibling_item()) {
    const uint32_t id = iis_cfg_uint(key, "MDPath");
    if (!id || iis_cfg_id_skipped(id, skip)) continue;
    const ahadmin_site_record* record = nullptr;
    for (const ahadmin_site_record& r : ah.records())
      if (r.id == id) {
        record = &r;
        break;
      }
    xml_item_c* first = key->first_child_item();
    if (!record || !first || !iis_cfg_ci_begins(first->attribute_text("MDData"), "bindings")) continue;
    xml_item_c* collection = first->first_child_item();
    if (!collection || !iis_cfg_ci_begins(collection->name(), "collection") || !record->element) continue;
    // Only the site's bindings and FTP settings, what the export writes:
    // never the site's own properties or other parts of it.
    for (xml_item_c* part = first; part; part = part->next_sibling_item()) {
      const char* name = part->attribute_text("MDData");
      std::shared_ptr<iis::ah_element_c> element;
      if (!iis_cfg_ci_begins(part->name(), "element") || !name ||
          (strcasecmp(name, "bindings") != 0 && strcasecmp(name, "ftpServer") != 0)) {
        ZKTR_PRINT(TR_ERROR, "Part %s of FTP site %u is not applied\n", name ? std::string(name).substr(0, 64).c_str() : "",
                   static_cast<unsigned>(id));
        continue;
      }
      if (record->element->GetElementByName(plat::utf8_to_utf16(name), &element) >= 0) _set_all_data(part, element.get());
    }
  }
  int32_t hr = 0;
  if (ah.admin_manager()) {
    hr = ah.admin_manager()->CommitChanges();
    if (hr < 0) ZKTR_PRINT(TR_ERROR, "Uable to apply FtpServer information. Code: 0x%X\n", static_cast<unsigned>(hr));
  }
  ah._clear();
  return hr;
}

void iis_auto_config_c::_set_all_data(xml_item_c* node, iis::ah_element_c* element) {
  ZKTR_ENTRY("iis_auto_config_c::_set_all_data");
  if (!element) return;
  for (xml_item_c* child = node->first_child_item(); child; child = child->next_sibling_item()) {
    const char* name = child->name();
    const char* data = child->attribute_text("MDData");
    if (iis_cfg_ci_begins(name, "element")) {
      std::shared_ptr<iis::ah_element_c> sub;
      if (data && element->GetElementByName(plat::utf8_to_utf16(data), &sub) >= 0) _set_all_data(child, sub.get());
    } else if (iis_cfg_ci_begins(name, "collection")) {
      std::shared_ptr<iis::ah_collection_c> collection;
      if (element->get_Collection(&collection) < 0 || !collection) continue;
      for (xml_item_c* item = child->first_child_item(); item; item = item->next_sibling_item()) {
        const char* item_name = item->attribute_text("MDData");
        std::shared_ptr<iis::ah_element_c> made;
        if (!item_name || collection->CreateNewElement(plat::utf8_to_utf16(item_name), &made) < 0 || !made) continue;
        _set_all_data(item, made.get());
        if (const int32_t hr = collection->AddElement(made, -1); hr < 0)
          ZKTR_PRINT(TR_ERROR, "Unable to add elem(%s):0x%X\n", item_name, static_cast<unsigned>(hr));
      }
    } else if (iis_cfg_ci_begins(name, "attribute")) {
      const char* property = child->attribute_text("name");
      if (!property) continue;
      if (_skip_credentials) {
        bool credential = false;
        for (const char* c : {"userName", "password", "adUserName", "adPassword"})
          credential = credential || iis_cfg_ci_begins(property, c);
        if (credential) {
          ZKTR_PRINT(TR_NOTE, "skip attribute:%s.\n", property);
          continue;
        }
      }
      std::shared_ptr<iis::ah_property_c> prop;
      if (element->GetPropertyByName(plat::utf8_to_utf16(property), &prop) < 0 || !prop) continue;
      const uint32_t len = iis_cfg_uint(child, "MDDataLen");
      std::string bytes;
      if (len > max_item_bytes || !iis_cfg_unbase64(data, len, &bytes)) continue;
      iis::ah_variant_s value;
      if (iis_cfg_text_variant(bytes.c_str(), static_cast<uint16_t>(iis_cfg_uint(child, "MDDataType")), &value))
        prop->put_Value(value);
    }
  }
}

int32_t iis_auto_config_c::_set_section_data(xml_item_c* node, const std::vector<std::string>& skip) {
  ZKTR_ENTRY("iis_auto_config_c::_set_section_data");
  if (!iis_cfg_ci_begins(node->name(), "section")) return 1;
  std::unique_ptr<iis::ah_admin_manager_c> manager;
  if (const int32_t hr = iis::ah_admin_manager_c::create(&manager); hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to auto discover the Master FTP interface. Code: %d.\n", hr);
    return 1;
  }
  // The configuration locks are lifted for this run only.
  bool relock = false, apply = false;
  iis::ah_variant_s lock;
  if (const int32_t hr = manager->put_CommitPath(u"MACHINE/WEBROOT/APPHOST"); hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to set commit path. Code:%d\n", hr);
  } else if (const int32_t got = manager->GetMetadata(u"lockMetadata", &lock); got < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to get lock data. Code:%d\n", got);
  } else if (lock.vt == iis::vt_bool && lock.b) {
    iis::ah_variant_s off = lock;
    off.b = false;
    if (const int32_t set = manager->SetMetadata(u"lockMetadata", off); set < 0)
      ZKTR_PRINT(TR_ERROR, "Unable to set lock data. Code:%d\n", set);
    else
      relock = apply = true;
  } else {
    apply = true;
  }
  // A key reaches only the FTP security sections of the site its id names
  // here, whatever path or section the document gives: a skipped site's
  // sections, or any other, stay as they are.
  iis_info_ahadmin_c ah;
  if (apply && !ah.enum_ftp_sites_ahadmin()) {
    ZKTR_PRINT(TR_ERROR, "Unable to successfully get ftp information\n");
    apply = false;
  }
  if (apply) {
    for (xml_item_c* key = node->first_child_item(); key; key = key->next_sibling_item()) {
      const uint32_t id = iis_cfg_uint(key, "MDPath");
      const char* config_path = key->attribute_text("Comment");
      if (iis_cfg_id_skipped(id, skip) || !config_path) continue;
      const ahadmin_site_record* site = nullptr;
      for (const ahadmin_site_record& r : ah.records())
        if (id && r.id == id) site = &r;
      if (!site || config_path != "MACHINE/WEBROOT/APPHOST/" + site->name) {
        ZKTR_PRINT(TR_ERROR, "Section key %u names \"%s\", not a site's of this host: not applied\n",
                   static_cast<unsigned>(id), std::string(config_path).substr(0, 256).c_str());
        continue;
      }
      for (xml_item_c* child = key->first_child_item(); child; child = child->next_sibling_item()) {
        const char* section = child->attribute_text("MDData");
        if (section && !iis_cfg_ci_begins(section, "system.ftpServer/security")) {
          ZKTR_PRINT(TR_ERROR, "Section %s is no FTP security section: not applied\n",
                     std::string(section).substr(0, 256).c_str());
          continue;
        }
        std::shared_ptr<iis::ah_element_c> element;
        if (section && manager->GetAdminSection(plat::utf8_to_utf16(section), plat::utf8_to_utf16(config_path),
                                                &element) >= 0)
          _set_all_data(child, element.get());
      }
    }
  }
  ah._clear();
  if (relock) manager->SetMetadata(u"lockMetadata", lock);
  const int32_t hr = manager->CommitChanges();
  if (hr < 0) ZKTR_PRINT(TR_ERROR, "Uable to apply section information. Code: 0x%X\n", static_cast<unsigned>(hr));
  return hr;
}

// ---------------------------------------------------------------- the older form

bool iis_auto_config_c::sites_to_node_xml(xml_item_c* node, const std::vector<std::string>& sites,
                                          std::vector<std::string>& pools) {
  ZKTR_ENTRY("iis_auto_config_c::sites_to_node_xml");
  pools.clear();
  if (!_source_admin || !node) return false;
  iis::metabase_c mb(_source_root);
  std::string why;
  if (!mb.load(&why)) {
    ZKTR_PRINT(TR_ERROR, "%s\n", why.c_str());
    return false;
  }
  node->set_attribute("version", node_form_version);
  for (const std::string& id : sites) {
    const iis::node_s* site = mb.find(id);
    if (!site) {
      ZKTR_PRINT(TR_ERROR, "Site %s is not in the metabase\n", id.c_str());
      return false;
    }
    // With its directories and applications, and the pools they use.
    for (const iis::node_s* n : mb.subtree(site->path)) {
      iis_cfg_export_node(node, *n);
      auto pool = n->keys.find("AppPoolId");
      if (pool == n->keys.end() || pool->second.empty()) continue;
      const std::string pool_id = std::string(iis::pools_path) + "/" + pool->second;
      if (std::find(pools.begin(), pools.end(), pool_id) == pools.end() && mb.find(pool_id)) pools.push_back(pool_id);
    }
  }
  for (const std::string& p : pools) iis_cfg_export_node(node, *mb.find(p));
  return true;
}
