#include "application_discovery/iis_meta_stat.h"

#include <cstring>
#include <fstream>

#include "platform/atomic_file.h"
#include "platform/last_error.h"
#include "sharepoint_iis/iis_support.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/xml_item.h"

namespace {

// The three children of "IIS_Status" in their order, or false.
bool parts(xml_item_c* root, xml_item_c** meta, xml_item_c** sites, xml_item_c** pools) {
  if (!root || !root->name_equals("IIS_Status")) return false;
  *meta = root->first_child_item();
  *sites = *meta ? (*meta)->next_sibling_item() : nullptr;
  *pools = *sites ? (*sites)->next_sibling_item() : nullptr;
  return *meta && (*meta)->name_equals("ROOTNODE") && *sites && (*sites)->name_equals("IIS_Object_List") && *pools &&
         (*pools)->name_equals("IIS_Object_List");
}

// Every child of a list is an entry, whatever its name; one without "ID" has
// an empty id.
bool read_list(xml_item_c* list, std::vector<iis_meta_stat_c::record_s>& out, size_t* total) {
  for (xml_item_c* i = list->first_child_item(); i; i = i->next_sibling_item()) {
    const char* id = i->attribute_text("ID");
    if (!id) id = "";
    if (std::strlen(id) > iis_meta_stat_c::max_id_bytes || ++*total > iis_meta_stat_c::max_records) return false;
    const char* checked = i->attribute_text("Checked");
    out.push_back({id, checked && std::strcmp(checked, "True") == 0});
  }
  return true;
}

void write_list(xml_item_c* list, const std::vector<iis_meta_stat_c::record_s>& records) {
  xml_tree_remove_children(list);
  for (const auto& r : records) {
    auto* item = new xml_item_c("OBJECT_INFO");
    item->set_attribute("ID", r.id.c_str());
    item->set_attribute("Checked", r.checked ? "True" : "False");
    xml_tree_attach(item, list);
  }
}

}  // namespace

iis_meta_stat_c::iis_meta_stat_c() { _reset(); }

void iis_meta_stat_c::_reset() {
  _sites.clear();
  _pools.clear();
  auto* root = new xml_item_c("IIS_Status");
  auto* meta = new xml_item_c("ROOTNODE");
  meta->set_attribute("from", "localhost");
  meta->set_attribute("level", "/LM");
  xml_tree_attach(meta, root);
  xml_tree_attach(new xml_item_c("IIS_Object_List"), root);
  xml_tree_attach(new xml_item_c("IIS_Object_List"), root);
  _doc = std::make_unique<xml_tree_c>(root);
  _doc->set_version("1.0");
}

bool iis_meta_stat_c::get_3_nodes(xml_item_c** meta, xml_item_c** sites, xml_item_c** pools) const {
  if (parts(_doc ? _doc->root() : nullptr, meta, sites, pools)) return true;
  *meta = *sites = *pools = nullptr;
  return false;
}

xml_item_c* iis_meta_stat_c::get_meta_node() const {
  xml_item_c *meta, *sites, *pools;
  return get_3_nodes(&meta, &sites, &pools) ? meta : nullptr;
}

std::string iis_meta_stat_c::_meta_text() const {
  xml_item_c* meta = get_meta_node();
  if (!meta) return std::string();
  xml_tree_c view(meta, false);
  utl_stream_c s;
  view.save_to_stream(s, false);
  return s.c_str() ? s.c_str() : "";
}

bool iis_meta_stat_c::equal_to(const iis_meta_stat_c& other) const {
  return get_meta_node() && other.get_meta_node() && _meta_text() == other._meta_text();
}

bool iis_meta_stat_c::_write_lists() {
  xml_item_c *meta, *sites, *pools;
  if (!get_3_nodes(&meta, &sites, &pools)) return false;
  write_list(sites, _sites);
  write_list(pools, _pools);
  return true;
}

bool iis_meta_stat_c::save_to_stream(utl_stream_c& out, bool meta_only) {
  out.truncate(0);
  if (!_write_lists()) return false;
  if (!meta_only) {
    _doc->save_to_stream(out, false);
    return true;
  }
  xml_tree_c view(get_meta_node(), false);
  view.save_to_stream(out, false);
  return true;
}

std::string iis_meta_stat_c::to_text() {
  utl_stream_c s;
  if (!save_to_stream(s, false)) return std::string();
  return s.c_str() ? s.c_str() : "";
}

bool iis_meta_stat_c::save_to_file(const char* path) {
  ZKTR_ENTRY("iis_meta_stat_c::save_to_file");
  if (!path || !get_meta_node()) return false;
  // The state compared on the next pass: a cut file would read as a change.
  if (plat::write_file_atomic(path, to_text(), 0600)) return true;
  ZKTR_PRINT(TR_ERROR, "Cannot write %s, error = %u\n", path, plat::last_error());
  return false;
}

bool iis_meta_stat_c::load_from_text(const std::string& text) {
  _reset();
  if (text.size() > max_file_bytes || text.find('\0') != std::string::npos) return false;
  auto doc = std::make_unique<xml_tree_c>();
  xml_item_c *meta, *sites, *pools;
  size_t total = 0;
  std::vector<record_s> site_records, pool_records;
  // The file has no declaration; older files with one read as well.
  const bool declared = text.compare(0, 5, "<?xml") == 0;
  if (!doc->load_from_str(text.c_str(), declared, true) || !parts(doc->root(), &meta, &sites, &pools) ||
      !read_list(sites, site_records, &total) || !read_list(pools, pool_records, &total))
    return false;
  _doc = std::move(doc);
  _sites = std::move(site_records);
  _pools = std::move(pool_records);
  return true;
}

bool iis_meta_stat_c::load_from_file(const char* path) {
  ZKTR_ENTRY("iis_meta_stat_c::load_from_file");
  _reset();
  std::ifstream in(path ? path : "", std::ios::binary);
  if (!in) return false;
  std::string text(max_file_bytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > max_file_bytes) {
    ZKTR_PRINT(TR_ERROR, "%s is larger than %u bytes\n", path, static_cast<unsigned>(max_file_bytes));
    return false;
  }
  return load_from_text(text);
}

iis_meta_stat_c* iis_meta_stat_c::clone() {
  utl_stream_c text;
  if (!save_to_stream(text, false)) return nullptr;
  auto copy = std::make_unique<iis_meta_stat_c>();
  return copy->load_from_text(text.c_str() ? text.c_str() : "") ? copy.release() : nullptr;
}

bool rep_iis_meta_mng_c::get_cur_all_sites(std::vector<std::string>& sites, std::vector<std::string>& app_pools) {
  ZKTR_ENTRY("rep_iis_meta_mng_c::get_cur_all_sites");
  sites.clear();
  app_pools.clear();
  iis_info_c info(false);
  if (!info.init_ids()) {
    ZKTR_PRINT(TR_ERROR, "%s\n", info.error_text().c_str());
    return false;
  }
  sites = info.sites();
  app_pools = info.app_pools();
  return true;
}
