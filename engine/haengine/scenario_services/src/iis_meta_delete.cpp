#include "scenario_services/iis_meta_delete.h"

#include <strings.h>

#include <algorithm>
#include <memory>

#include "application_discovery/iis_meta_stat.h"
#include "iis/metabase.h"
#include "platform/utf.h"
#include "tlog/zktr.h"

namespace iis_meta_n {

namespace {

constexpr const char* pools_prefix = "/LM/W3SVC/AppPools/";
constexpr size_t name_chars = 1024;

bool listed(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

void dropped(std::vector<iis_meta_stat_c::record_s>& old_records, std::vector<iis_meta_stat_c::record_s>& new_records,
             const std::vector<std::string>& skip, std::vector<std::string>& out) {
  for (const auto& r : old_records) {
    if (!r.checked || listed(skip, r.id)) continue;
    const bool present = std::any_of(new_records.begin(), new_records.end(),
                                     [&](const iis_meta_stat_c::record_s& n) { return n.id == r.id; });
    if (!present) out.push_back(r.id);
  }
}

}  // namespace

char16_t* multibyte_to_wide_cp(const char* text, char16_t* buffer, size_t capacity) {
  if (!text || !buffer) return nullptr;
  const std::u16string wide = plat::utf8_to_utf16(text);
  if (wide.size() + 1 > capacity) return nullptr;
  std::copy(wide.begin(), wide.end(), buffer);
  buffer[wide.size()] = u'\0';
  return buffer;
}

bool get_objects_to_be_deleted(iis_meta_stat_c& old_state, iis_meta_stat_c& new_state,
                               std::vector<std::string>& sites, std::vector<std::string>& pools,
                               const std::vector<std::string>& skip) {
  sites.clear();
  pools.clear();
  dropped(old_state.get_sites_status(), new_state.get_sites_status(), skip, sites);
  dropped(old_state.get_app_pools_status(), new_state.get_app_pools_status(), skip, pools);
  return true;
}

bool site_deletion_parts(const std::string& id, std::string* service, std::string* cls, std::string* name) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= id.size();) {
    size_t end = id.find('/', start);
    if (end == std::string::npos) end = id.size();
    if (end > start) parts.push_back(id.substr(start, end - start));
    start = end + 1;
  }
  if (parts.size() != 3 || parts[0] != "LM" || parts[2].find_first_not_of("0123456789") != std::string::npos)
    return false;
  static const struct {
    const char* service;
    const char* cls;
  } classes[] = {{"W3SVC", "IIsWebServer"}, {"MSFTPSVC", "IIsFtpServer"}, {"SMTPSVC", "IIsSmtpServer"},
                 {"NNTPSVC", "IIsNntpServer"}};
  for (const auto& c : classes)
    if (strcasecmp(parts[1].c_str(), c.service) == 0) {
      *service = parts[1];
      *cls = c.cls;
      *name = parts[2];
      return true;
    }
  return false;
}

bool pool_deletion_name(const std::string& id, std::string* name) {
  const size_t n = std::char_traits<char>::length(pools_prefix);
  if (id.size() <= n || strncasecmp(id.c_str(), pools_prefix, n) != 0) return false;
  *name = id.substr(n);
  return name->find('/') == std::string::npos && *name != "." && *name != "..";
}

bool delete_sites(const std::vector<std::string>& sites) {
  ZKTR_ENTRY("iis_meta_n::delete_sites");
  char16_t path[name_chars], cls[name_chars], child[name_chars];
  for (const std::string& id : sites) {
    std::string service, class_name, name;
    if (!site_deletion_parts(id, &service, &class_name, &name)) {
      ZKTR_PRINT(TR_ERROR, "Site id %s is not a site's: the remaining sites are not deleted\n", id.c_str());
      return false;
    }
    std::unique_ptr<iis::ads_container_c> container;
    int32_t hr = iis::e_ads_bad_pathname;
    if (multibyte_to_wide_cp(("IIS://LocalHost/" + service).c_str(), path, name_chars) &&
        multibyte_to_wide_cp(class_name.c_str(), cls, name_chars) &&
        multibyte_to_wide_cp(name.c_str(), child, name_chars)) {
      hr = iis::ADsGetObject(path, &container);
      if (hr == iis::s_ok) hr = container->Delete(cls, child);
    }
    if (hr != iis::s_ok) {
      ZKTR_PRINT(TR_ERROR, "Cannot delete site %s (0x%08x)\n", id.c_str(), static_cast<unsigned>(hr));
      return false;
    }
  }
  return true;
}

bool delete_pools(const std::vector<std::string>& pools) {
  ZKTR_ENTRY("iis_meta_n::delete_pools");
  char16_t path[name_chars], cls[name_chars], child[name_chars];
  std::unique_ptr<iis::ads_container_c> container;
  if (!multibyte_to_wide_cp("IIS://LocalHost/W3SVC/AppPools", path, name_chars) ||
      iis::ADsGetObject(path, &container) != iis::s_ok || !multibyte_to_wide_cp("IIsApplicationPool", cls, name_chars))
    return false;
  for (const std::string& id : pools) {
    std::string name;
    if (!pool_deletion_name(id, &name) || !multibyte_to_wide_cp(name.c_str(), child, name_chars)) {
      ZKTR_PRINT(TR_ERROR, "Pool id %s is not a pool's\n", id.c_str());
      continue;
    }
    const int32_t hr = container->Delete(cls, child);
    if (hr != iis::s_ok) ZKTR_PRINT(TR_ERROR, "Cannot delete pool %s (0x%08x)\n", id.c_str(), static_cast<unsigned>(hr));
  }
  return true;
}

}  // namespace iis_meta_n
