#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ms_cluster/ms_cluster_utl.h"
#include "network_services/cluster_shares.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/shares.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/sys_info.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace clus = plat::clus;

namespace {

// Windows Server 2012 and later: version value 16 and up.
bool cluster_share_host_2012() { return sys_info_n::os_ver() >= 16; }

std::string cluster_share_std_path(const std::string& raw) {
  char buf[path_n::max_path] = "";
  path_n::standard_dir_path(raw.c_str(), buf, sizeof buf, true);
  return buf;
}

void cluster_share_add_child(xml_item_c* parent, const char* name, const std::string& text) {
  auto* c = new xml_item_c(name);
  c->set_text(text.c_str());
  xml_tree_attach(c, parent);
}

uint32_t cluster_share_number(const xml_item_c* item, const char* name) {
  const char* t = item->attribute_text(name);
  if (!t) return 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(t, &end, 10);
  return end != t && *end == 0 && v <= UINT32_MAX ? static_cast<uint32_t>(v) : 0;
}

// A cluster registry value into bytes: a buffer of 4 bytes enlarged to what
// the value holds, zero-filled; a value that cannot be read leaves it empty.
std::string cluster_share_value(clus::HCLUSKEY key, const char16_t* name) {
  std::string buf(4, '\0');
  uint32_t type = 0, size = 4;
  uint32_t e = clus::ClusterRegQueryValue(key, name, &type, buf.data(), &size);
  if (e == plat::ERROR_MORE_DATA && size <= clus::max_binary) {
    buf.assign(size, '\0');
    e = clus::ClusterRegQueryValue(key, name, &type, buf.data(), &size);
  }
  if (e != plat::ERROR_SUCCESS || size > buf.size()) return std::string();
  buf.resize(size);
  return buf;
}

std::string cluster_share_text(clus::HCLUSKEY key, const char16_t* name) {
  const std::string bytes = cluster_share_value(key, name);
  std::u16string units = plat::utf16le_units(bytes.data(), bytes.size());
  if (const size_t end = units.find(u'\0'); end != std::u16string::npos) units.resize(end);
  return plat::utf16_to_utf8(units);
}

uint32_t cluster_share_dword(clus::HCLUSKEY key, const char16_t* name) {
  const std::string b = cluster_share_value(key, name);
  if (b.size() < 4) return 0;
  return static_cast<uint32_t>(static_cast<unsigned char>(b[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[3])) << 24;
}

}  // namespace

cluster_shared_folder_c::cluster_shared_folder_c(const char* group_ip) : _group_ip(group_ip ? group_ip : "") {}

cluster_shared_folder_c::~cluster_shared_folder_c() = default;

uint32_t cluster_shared_folder_c::local_kind(int32_t os_ver) {
  return (os_ver >= 12 && os_ver <= 16) || (os_ver >= 1000 && os_ver <= 1099) ? ms_cluster_utl_c::res_file_server
                                                                              : ms_cluster_utl_c::res_file_share;
}

void cluster_shared_folder_c::clear() {
  shared_folder_c::clear();
  common.clear();
  registry.clear();
  crypt.clear();
}

bool cluster_shared_folder_c::_load_dacl_bytes(const std::string& bytes) {
  sd.clear();
  sd_valid = !bytes.empty() && sd.set_values(bytes.data(), plat::DACL_SECURITY_INFORMATION) && sd.dacl;
  sd.control &= static_cast<uint16_t>(~0x8000u);  // as shared_folder_c keeps it
  if (!sd_valid) sd.clear();
  return sd_valid;
}

bool cluster_shared_folder_c::get_share_info(const char16_t* share_name) {
  ZKTR_ENTRY("cluster_shared_folder_c::get_share_info");
  if (!share_name) return false;
  ms_cluster_utl_c clu(_errors);
  const std::string wanted = plat::utf16_to_utf8(share_name);
  if (!cluster_share_host_2012()) {
    std::string group;
    if (!clu.get_group_name_by_ip(_group_ip.c_str(), &group)) {
      ZKTR_PRINT(TR_ERROR, "Failed to get group with ip %s", _group_ip.c_str());
      return false;
    }
    clus::HRESOURCE r = clu._find_resource(group.c_str(), ms_cluster_utl_c::res_file_share, wanted.c_str());
    if (!r) {
      ZKTR_PRINT(TR_ERROR, "Failed to find resource with name %s", wanted.c_str());
      return false;
    }
    const uint32_t kind = cluster_share_type;
    get_share_info_by_handle(r);
    cluster_share_type = kind;
    clus::CloseClusterResource(r);
    return true;
  }
  std::string server;
  clu.get_first_network_name_by_ip(_group_ip.c_str(), &server);
  plat::share_s s;
  last_result = plat::share_get(wanted, &s, server);
  if (last_result || s.name.empty() || s.path.empty()) return false;
  name = s.name;
  path = cluster_share_std_path(s.path);
  remark = s.remark;
  type = s.type;
  permissions = s.permissions;
  max_users = static_cast<uint32_t>(s.max_users);
  sd_valid = !s.descriptor.empty() && _load_dacl(s.descriptor);
  if (!s.descriptor.empty() && !sd_valid) ZKTR_PRINT(TR_ERROR, "Invalid security descriptor for %s share", name.c_str());
  return true;
}

bool cluster_shared_folder_c::get_share_info_by_handle(clus::HRESOURCE r) {
  ZKTR_ENTRY("cluster_shared_folder_c::get_share_info_by_handle");
  if (!r) {
    ZKTR_PRINT(TR_ERROR, "Invalid resource handle");
    return false;
  }
  cluster_share_type = ms_cluster_utl_c::res_file_share;
  ms_cluster_utl_c clu(_errors);
  std::string security;
  clu.get_share_private_properties(r, &res_name, &name, &path, &remark, &hide_sub_dir_shares, &flags, &max_users,
                                   &share_sub_dirs, &security);
  path = cluster_share_std_path(path);
  if (!security.empty()) _load_dacl_bytes(security);
  utl_stream_c c, g, k;
  clu.get_share_properties(r, "Common", c);
  clu.get_share_properties(r, "Registry", g);
  clu.get_share_properties(r, "Crypt", k);
  common = c.c_str() ? c.c_str() : "";
  registry = g.c_str() ? g.c_str() : "";
  crypt = k.c_str() ? k.c_str() : "";
  return true;
}

bool cluster_shared_folder_c::get_share_info_by_registry(clus::HRESOURCE r, uint32_t index, bool* more) {
  ZKTR_ENTRY("cluster_shared_folder_c::get_share_info_by_registry");
  bool ignored = true;
  bool& go_on = more ? *more : ignored;
  go_on = true;
  ms_cluster_utl_c clu(_errors);
  std::string n;
  if (ms_cluster_utl_c::resource_name(r, &n)) res_name = n;
  cluster_share_type = ms_cluster_utl_c::res_file_server;
  utl_stream_c c;
  clu.get_share_properties(r, "Common", c);
  common = c.c_str() ? c.c_str() : "";
  clus::HCLUSKEY key = clus::GetClusterResourceKey(r, plat::KEY_READ);
  if (!key) {
    ZKTR_PRINT(TR_ERROR, "Failed to get resource Key.Error:%d", plat::last_error());
    go_on = false;
    return false;
  }
  clus::HCLUSKEY params = nullptr, sub = nullptr;
  bool ok = false;
  uint32_t e = clus::ClusterRegOpenKey(key, u"Parameters", plat::KEY_READ, &params);
  if (e) {
    ZKTR_PRINT(TR_WARNING, "Failed to get parameters Key.Error:%d", e);
  } else {
    std::u16string sub_name(40, u'\0');
    uint32_t chars = 40;
    e = clus::ClusterRegEnumKey(params, index, sub_name.data(), &chars, nullptr);
    if (e == plat::ERROR_MORE_DATA && chars < 4096) {
      sub_name.assign(chars + 1, u'\0');
      chars += 1;
      e = clus::ClusterRegEnumKey(params, index, sub_name.data(), &chars, nullptr);
    }
    if (e == plat::ERROR_NO_MORE_ITEMS) {
      // The end of the shares.
    } else if (e) {
      ZKTR_PRINT(TR_ERROR, "Failed to get resource subKey(%d).Error:%d", static_cast<int>(index), e);
      go_on = false;
    } else if ((e = clus::ClusterRegOpenKey(params, sub_name.c_str(), plat::KEY_READ, &sub))) {
      ZKTR_PRINT(TR_ERROR, "Failed to get %s Key.Error:%d", plat::utf16_to_utf8(sub_name.c_str()).c_str(), e);
      go_on = false;
    } else {
      name = cluster_share_text(sub, u"ShareName");
      path = cluster_share_std_path(cluster_share_text(sub, u"Path"));
      remark = cluster_share_text(sub, u"Remark");
      max_users = cluster_share_dword(sub, u"MaxUsers");
      flags = cluster_share_dword(sub, u"ShareFlags");
      const std::string security = cluster_share_value(sub, u"Security Descriptor");
      if (!security.empty()) _load_dacl_bytes(security);
      ok = true;
    }
  }
  if (sub) clus::ClusterRegCloseKey(sub);
  if (params) clus::ClusterRegCloseKey(params);
  clus::ClusterRegCloseKey(key);
  return ok;
}

bool cluster_shared_folder_c::set_share_info() {
  ZKTR_ENTRY("cluster_shared_folder_c::set_share_info");
  ms_cluster_utl_c clu(_errors);
  std::string group;
  if (!clu.get_group_name_by_ip(_group_ip.c_str(), &group)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get group by ip %s", _group_ip.c_str());
    return false;
  }
  clus::HRESOURCE r = clu._find_resource(group.c_str(), ms_cluster_utl_c::res_file_share, name.c_str());
  if (!r) {
    ZKTR_PRINT(TR_ERROR, "Failed to find file share resource \"%s\"", name.c_str());
    return false;
  }
  const bool ok = _set_share_properties(r, false);
  clus::CloseClusterResource(r);
  return ok;
}

bool cluster_shared_folder_c::add_share() {
  ZKTR_ENTRY("cluster_shared_folder_c::add_share");
  ms_cluster_utl_c clu(_errors);
  std::string group;
  if (!clu.get_group_name_by_ip(_group_ip.c_str(), &group)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get group by ip %s", _group_ip.c_str());
    return false;
  }
  // Common properties of another resource type do not fit this one.
  if (type != cluster_share_type) common.clear();
  if (type == ms_cluster_utl_c::res_file_share && cluster_share_type == ms_cluster_utl_c::res_file_server) {
    res_name += "(" + path + ")";
    flags = 0;
  }
  if (res_name.empty() && name.size() > 1) res_name = name;
  clus::HRESOURCE r = clu.create_share_resource(group.c_str(), res_name.c_str(), static_cast<int>(type));
  if (!r) {
    ZKTR_PRINT(TR_ERROR, "Failed to create file share resource \"%s\"", name.c_str());
    return false;
  }
  const bool ok = _set_share_properties(r, true);
  clus::CloseClusterResource(r);
  return ok;
}

bool cluster_shared_folder_c::remove_share() {
  ms_cluster_utl_c clu(_errors);
  return clu.remove_resource(res_name.c_str());
}

bool cluster_shared_folder_c::_set_share_properties(clus::HRESOURCE r, bool new_resource) {
  ZKTR_ENTRY("cluster_shared_folder_c::_set_share_properties");
  ms_cluster_utl_c clu(_errors);
  for (const auto& [kind, text] : {std::pair{"Common", &common}, std::pair{"Registry", &registry},
                                   std::pair{"Crypt", &crypt}}) {
    if (text->empty() || clu.set_share_properties(r, kind, text->c_str())) continue;
    ZKTR_PRINT(TR_ERROR, "Failed to set %s file share properties", kind);
    return false;
  }
  uint32_t sd_length = 0;
  void* rel = sd_valid ? sd.get_relative(&sd_length) : nullptr;
  struct free_rel_s {
    void* p;
    ~free_rel_s() { std::free(p); }
  } freed{rel};
  cluster_share_type = type;
  const bool set =
      type == ms_cluster_utl_c::res_file_server
          ? clu.set_share_private_properties(r, name.c_str(), path.c_str(), remark.c_str(), max_users, flags, rel,
                                             sd_length)
          : clu.set_share_private_properties(r, name.c_str(), path.c_str(), remark.c_str(), hide_sub_dir_shares,
                                             flags, max_users, share_sub_dirs, rel, sd_length);
  if (!set) {
    ZKTR_PRINT(TR_ERROR, "Failed to set private file share properties");
    return false;
  }
  if (new_resource) {
    std::string group;
    if (!clu.get_group_name_by_ip(_group_ip.c_str(), &group)) {
      ZKTR_PRINT(TR_ERROR, "Failed to get group by ip %s", _group_ip.c_str());
      return false;
    }
    // The dependencies are traced only: they never fail the add.
    if (clus::HRESOURCE disk = clu._find_disk_resource(group.c_str(), path.empty() ? 0 : path[0])) {
      if (clus::AddClusterResourceDependency(r, disk))
        ZKTR_PRINT(TR_LOG, "Failed to add dependency to disk share resource %s",
                   std::string(1, path.empty() ? ' ' : path[0]).c_str());
      clus::CloseClusterResource(disk);
    }
    if (type == ms_cluster_utl_c::res_file_server) {
      clus::HCLUSTER c = clus::OpenCluster(nullptr);
      clus::HRESOURCE server =
          c && group.size() < ms_cluster_utl_c::name_limit
              ? clus::OpenClusterResource(c, plat::utf8_to_utf16(group).c_str())
              : nullptr;
      uint32_t e = server ? clus::AddClusterResourceDependency(r, server) : plat::ERROR_RESOURCE_NOT_FOUND;
      if (server) clus::CloseClusterResource(server);
      if (e) {
        ZKTR_PRINT(TR_ERROR,
                   "Failed to add file server dependency to share resource %s ,error 0x%08x, and try to look up "
                   "the dependency by another way.\n",
                   group.c_str(), e);
        clus::HRESOURCE other = clu.get_dependable_res(group.c_str(), _group_ip.c_str());
        ZKTR_PRINT(TR_DEBUG, "%s the share dependent resource.\n", other ? "found" : "no found");
        if (other) {
          e = clus::AddClusterResourceDependency(r, other);
          ZKTR_PRINT(TR_DEBUG, "add file server dependency to share ret 0x%08x.\n", e);
          clus::CloseClusterResource(other);
        }
      }
      if (c) clus::CloseCluster(c);
    }
  }
  if (cluster_share_host_2012()) {
    const bool was_online = ms_cluster_utl_c::is_resource_online(r);
    if (!was_online) clu._online_offline_resource(r, true, true);
    std::string server;
    clu.get_first_network_name_by_ip(_group_ip.c_str(), &server);
    ZKTR_PRINT(TR_DEBUG, "The cluster ip is %s,the network name is %s,the path is %s", _group_ip.c_str(),
               server.c_str(), path.c_str());
    std::string windows_path = path;
    for (char& ch : windows_path)
      if (ch == '/') ch = '\\';
    clu.set_share_private_properties_on_win2012(server.c_str(), name.c_str(), windows_path.c_str(), remark.c_str(),
                                                max_users, flags, rel, sd_length, new_resource);
    if (!was_online) clu._online_offline_resource(r, false, true);
  }
  return true;
}

bool cluster_shared_folder_c::differ(const share_base_c& other) const {
  if (shared_folder_c::differ(other)) return true;
  const auto* o = dynamic_cast<const cluster_shared_folder_c*>(&other);
  return o && (hide_sub_dir_shares != o->hide_sub_dir_shares || share_sub_dirs != o->share_sub_dirs);
}

bool cluster_shared_folder_c::to_xml(xml_item_c* item) const {
  if (!item || !shared_folder_c::to_xml(item)) return false;
  item->set_attribute("is_cluster", "True");
  item->set_attribute("share_type", 0u);
  item->set_attribute("IsDfsRoot", static_cast<unsigned int>(flags));
  item->set_attribute("ShareSubDirs", static_cast<unsigned int>(share_sub_dirs));
  item->set_attribute("HideSubDirShares", static_cast<unsigned int>(hide_sub_dir_shares));
  item->set_attribute("cluster_share_type", static_cast<unsigned int>(cluster_share_type));
  cluster_share_add_child(item, "Common", common);
  cluster_share_add_child(item, "Registry", registry);
  cluster_share_add_child(item, "Crypt", crypt);
  cluster_share_add_child(item, "res_name", res_name);
  return true;
}

bool cluster_shared_folder_c::from_xml(const xml_item_c* item) {
  shared_folder_c::from_xml(item);
  if (!item) return true;
  if (!item->attribute_text("is_cluster")) {
    hide_sub_dir_shares = 0;
    share_sub_dirs = 0;
    return true;
  }
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) {
    const char* tag = c->name() ? c->name() : "";
    const std::string text = c->text() ? c->text() : "";
    if (std::strcmp(tag, "Common") == 0) common = text;
    else if (std::strcmp(tag, "Registry") == 0) registry = text;
    else if (std::strcmp(tag, "Crypt") == 0) crypt = text;
    else if (std::strcmp(tag, "res_name") == 0) res_name = text;
  }
  // A number that is missing or not one reads as 0.
  share_sub_dirs = cluster_share_number(item, "ShareSubDirs");
  hide_sub_dir_shares = cluster_share_number(item, "HideSubDirShares");
  cluster_share_type = cluster_share_number(item, "cluster_share_type");
  return true;
}

// ===== the cluster look-up's list

bool cluster_share_list_c::_keep(std::unique_ptr<cluster_shared_folder_c> share, bool read) {
  if (!read) return false;
  share->type = cluster_shared_folder_c::local_kind(sys_info_n::os_ver());
  shares.push_back(std::move(share));
  return true;
}

bool cluster_share_list_c::add_by_registry(const char* address, plat::clus::HRESOURCE resource, uint32_t index,
                                           bool* more) {
  auto share = std::make_unique<cluster_shared_folder_c>(address);
  const bool read = share->get_share_info_by_registry(resource, index, more);
  return _keep(std::move(share), read);
}

bool cluster_share_list_c::add_by_handle(const char* address, plat::clus::HRESOURCE resource) {
  auto share = std::make_unique<cluster_shared_folder_c>(address);
  const bool read = share->get_share_info_by_handle(resource);
  return _keep(std::move(share), read);
}

bool cluster_share_list_c::add_by_name(const char* address, const char16_t* name) {
  auto share = std::make_unique<cluster_shared_folder_c>(address);
  const bool read = share->get_share_info(name);
  return _keep(std::move(share), read);
}
