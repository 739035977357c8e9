#include "application_services/iis_ha_info.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "application_services/app_services_list.h"
#include "application_services/db_service_mng.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/db_obj.h"
#include "sharepoint_iis/iis_support.h"
#include "tlog/zktr.h"
#include "utl/generic_tree.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

std::string iis_record_text(const xml_item_c* item, const char* name) {
  const char* v = item ? item->attribute_text(name) : nullptr;
  return v ? v : "";
}

xml_item_c* iis_record_child(xml_item_c* parent, const char* name) {
  auto* item = new xml_item_c(name);
  if (!xml_tree_attach(item, parent)) {
    delete item;
    return nullptr;
  }
  return item;
}

// The next item below root in document order, root itself excluded.
const xml_item_c* iis_record_next(const xml_item_c* n, const xml_item_c* root) {
  if (const xml_item_c* c = n->first_child_item()) return c;
  while (n && n != root && !n->next_sibling_item()) n = n->parent_item();
  return n && n != root ? n->next_sibling_item() : nullptr;
}

int32_t iis_record_bs(const xml_item_c* item) {
  const char* v = item->attribute_text("bs");
  if (!v) return -1;
  unsigned int bs = 0;
  if (std::sscanf(v, "%X", &bs) != 1) return 0;
  return static_cast<int32_t>(bs);
}

}  // namespace

iis_ha_info_c::iis_ha_info_c() : iis_info_c(true) {}

iis_ha_info_c::~iis_ha_info_c() { _initialised = false; }

void iis_ha_info_c::init(db_conf_c* conf) {
  ZKTR_ENTRY("iis_ha_info_c::init");
  // The sites are all gathered here; the scenario's selection drops the rest
  // only in remove_uncheck_items_by_db3.
  iis_info_c::init(nullptr);
  for (iis_site_info_c* site : _sites) site->init_network_info(nullptr);
  _gather_services(conf);
  if (_major >= 7) get_iis_components();
  _initialised = true;
  _gather_settings();
}

void iis_ha_info_c::_gather_services(db_conf_c* conf) {
  ZKTR_ENTRY("iis_ha_info_c::_gather_services");
  db_service_mng_c manager;
  ptr_string_list_c names;
  utl_stream_c err;
  manager._fill_service_list_iis(names, conf, err);
  if (err.length()) ZKTR_PRINT(TR_DEBUG, "IIS services: %s\n", err.c_str());
  _services.clear();
  for (const void* d = names.first(); d; d = names.next()) {
    const char* name = names.get_current_name();
    if (!name) continue;
    _services.emplace_back(name, static_cast<int32_t>(app_service_list_n::gather_word(manager, name)));
  }
}

void iis_ha_info_c::_gather_settings() {
  _settings.clear();
  iis_auto_config_c reader;
  if (!reader.init("localhost", nullptr)) return;
  xml_tree_c tree(new xml_item_c("ROOTNODE"));
  reader.all_to_xml(tree.root());
  reader.release();
  utl_stream_c text;
  tree.save_to_stream(text, false);
  if (text.c_str()) _settings.assign(text.c_str(), text.length());
}

bool iis_ha_info_c::save_to_xml(xml_item_c* parent) const {
  ZKTR_ENTRY("iis_ha_info_c::save_to_xml");
  if (!parent) return false;
  xml_item_c* info = iis_record_child(parent, "iis_information");
  if (!info) return false;
  if (xml_item_c* v = iis_record_child(info, "iis_version")) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u", _major & 0xFFFFu, _minor & 0xFFFFu);
    v->set_attribute("iis_version_str", text);
  }
  if (xml_item_c* list = iis_record_child(info, "iis_services_list")) {
    for (const auto& [name, word] : _services) {
      xml_item_c* s = iis_record_child(list, "iis_service");
      if (!s) continue;
      const app_service_s service{name, static_cast<uint32_t>(word)};
      s->set_attribute("name", name.c_str());
      s->set_attribute("iis_service_int", static_cast<unsigned int>(service.word));
      s->set_attribute("iis_service_status", app_service_list_n::status_text(service.running()));
      s->set_attribute("iis_service_startup_type", app_service_list_n::startup_type_text(service.start_type()));
    }
  }
  if (!_components.empty())
    if (xml_item_c* c = iis_record_child(info, "iis_components_list")) {
      std::string joined;
      for (const std::string& name : _components) joined += (joined.empty() ? "" : "|") + name;
      c->set_attribute("iis_component", joined.c_str());
    }
  if (xml_item_c* list = iis_record_child(info, "iis_site_list")) {
    for (const iis_site_info_c* site : _sites) {
      if (!site) continue;
      xml_item_c* s = iis_record_child(list, "iis_server");
      if (!s) continue;
      s->set_attribute("site_name", site->get_name());
      s->set_attribute("iis_site_id", site->md_path().c_str());
      s->set_attribute("site_link", site->is_link() ? site->get_link() : "");
      s->set_attribute("site_id", static_cast<int>(site->get_type()));
      // No bindings: the host's could not be read, or the document had none.
      if (site->bindings().empty()) {
        if (!site->error_text().empty()) ZKTR_PRINT(TR_ERROR, "%s\n", site->error_text().c_str());
      } else if (xml_item_c* nets = iis_record_child(s, "site_networks")) {
        for (const auto& binding : site->bindings())
          if (xml_item_c* n = iis_record_child(nets, "site_network")) n->set_attribute("site_binding", binding.first.c_str());
      }
      if (const tree_c* vds = site->get_vds_tree(); vds && vds->root()) _build_vds_xml_tree(vds->root(), s);
    }
  }
  if (xml_item_c* s = iis_record_child(info, "iis_setting")) s->set_attribute("iis_setting_str", _settings.c_str());
  return true;
}

void iis_ha_info_c::_build_vds_xml_tree(const node_c* node, xml_item_c* parent) {
  // The tree is bounded when it is read (iis_site_info_c::max_depth), so the
  // recursion is too.
  const auto* vd = static_cast<const iis_vd_info_c*>(node->user_data());
  xml_item_c* item = iis_record_child(parent, "iis_virtual_dir");
  if (!item || !vd) return;
  // A site answers get_name with its server comment; its directory name is the base's.
  item->set_attribute("vd_name", vd->iis_vd_info_c::get_name());
  item->set_attribute("vd_link", vd->is_link() ? vd->get_link() : "");
  item->set_attribute("vd_local_path", vd->is_link() ? "" : vd->get_path());
  item->set_attribute("vd_full_name", vd->iis_vd_info_c::get_key_path());
  for (const node_c* c = tree_c::first_child(node); c; c = tree_c::next_sibling(c)) _build_vds_xml_tree(c, item);
}

bool iis_ha_info_c::read_from_xml(xml_item_c* start) {
  ZKTR_ENTRY("iis_ha_info_c::read_from_xml");
  for (iis_site_info_c* s : _sites) delete s;
  _sites.clear();
  for (auto* l : {&_all_sites, &_web_sites, &_ftp_sites, &_smtp_sites, &_nntp_sites, &_components}) l->clear();
  _services.clear();
  xml_item_c* info = start ? xml_tree_find(start, "iis_information", true) : nullptr;
  if (!info) return false;
  if (xml_item_c* v = xml_tree_find_child("iis_version", info); v && v != info)
    if (const char* text = v->attribute_text("iis_version_str")) {
      unsigned int major = 0, minor = 0;
      const int got = std::sscanf(text, "%u.%u", &major, &minor);
      if (got >= 1) _major = major;
      if (got == 2) _minor = minor;
    }
  xml_item_c* list = xml_tree_find(info, "iis_services_list", true);
  if (!list) return false;
  for (const xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item()) {
    unsigned int word = 0;
    const char* w = c->attribute_text("iis_service_int");
    if (!w || std::sscanf(w, "%u", &word) != 1) word = 0;
    _services.emplace_back(iis_record_text(c, "name"), static_cast<int32_t>(word));
  }
  if (xml_item_c* c = xml_tree_find(info, "iis_components_list", true))
    if (const char* joined = c->attribute_text("iis_component")) {
      const std::string all = joined;
      for (size_t at = 0; at <= all.size();) {
        const size_t bar = std::min(all.find('|', at), all.size());
        if (bar > at) _components.push_back(all.substr(at, bar - at));
        at = bar + 1;
      }
    }
  xml_item_c* top = info;
  while (top->parent_item()) top = top->parent_item();
  if (xml_item_c* sites = xml_tree_find(top, "iis_site_list", true)) {
    for (xml_item_c* c = sites->first_child_item(); c; c = c->next_sibling_item()) {
      if (_sites.size() >= max_sites) {
        ZKTR_PRINT(TR_ERROR, "More than %u sites: the rest is left out\n", static_cast<unsigned>(max_sites));
        break;
      }
      int site_id = -1;
      if (const char* id = c->attribute_text("site_id"); !id || std::sscanf(id, "%d", &site_id) != 1) site_id = -1;
      const std::string id_text = iis_record_text(c, "iis_site_id");
      auto* site = new iis_site_info_c(id_text, iis_record_text(c, "site_name"), site_id, nullptr);
      if (xml_item_c* nets = xml_tree_find(c, "site_networks", true); nets && nets->first_child_item()) {
        std::vector<std::string> bindings;
        for (const xml_item_c* n = nets->first_child_item(); n; n = n->next_sibling_item())
          bindings.push_back(iis_record_text(n, "site_binding"));
        if (!site->init_network_info(&bindings)) ZKTR_PRINT(TR_ERROR, "%s\n", site->error_text().c_str());
      }
      if (xml_item_c* vd = xml_tree_find(c, "iis_virtual_dir", true)) {
        tree_c* tree = site->get_vds_tree();
        if (tree && !tree->root()) {
          auto* root = new node_c(site, site->get_name());
          if (!tree->add_child(root, nullptr, 1)) delete root;
        }
        size_t count = 0;
        if (tree && tree->root()) _parse_vds_xml_tree(vd, site, nullptr, 0, &count);
      }
      _all_sites.push_back(id_text);
      _sites.push_back(site);
    }
  }
  xml_item_c* setting = xml_tree_find(info, "iis_setting", true);
  _settings = setting ? iis_record_text(setting, "iis_setting_str") : std::string();
  _initialised = true;
  return true;
}

void iis_ha_info_c::_parse_vds_xml_tree(const xml_item_c* element, iis_site_info_c* site, node_c* parent,
                                        size_t depth, size_t* count) {
  ZKTR_ENTRY("iis_ha_info_c::_parse_vds_xml_tree");
  // A peer's document: its tree is held to the bounds of one read from the metabase.
  if (depth > iis_site_info_c::max_depth || *count >= iis_site_info_c::max_directories) {
    ZKTR_PRINT(TR_ERROR, "The directories of site %s go past the bounds: the rest is left out\n", site->get_name());
    return;
  }
  tree_c* tree = site->get_vds_tree();
  node_c* node = parent;
  if (const char* name = element->attribute_text("vd_name")) {
    iis_vd_info_c* vd = parent ? new iis_vd_info_c : site;
    vd->set_name(name);
    vd->set_path(iis_record_text(element, "vd_local_path"));
    vd->set_link(iis_record_text(element, "vd_link"));
    vd->set_key_path(iis_record_text(element, "vd_full_name"));
    if (parent) {
      node = new node_c(vd, name);
      if (!tree->add_child(node, parent, 1)) {
        delete node;
        delete vd;
        return;
      }
      ++*count;
    } else {
      node = tree->root();
      node->set_name(name);
    }
  }
  for (const xml_item_c* c = element->first_child_item(); c; c = c->next_sibling_item())
    _parse_vds_xml_tree(c, site, node, depth + 1, count);
}

void iis_ha_info_c::save_to_xmldoc(xml_tree_c& tree) const {
  tree.clear();
  auto* root = new xml_item_c("iis_ha_migration_doc_root");
  if (!tree.add_child(root, nullptr, true)) {
    delete root;
    return;
  }
  save_to_xml(root);
}

void iis_ha_info_c::read_from_xmldoc(xml_tree_c& tree) {
  if (!tree.root()) return;
  if (xml_item_c* root = xml_tree_find(tree.root(), "iis_ha_migration_doc_root", true)) read_from_xml(root);
}

void iis_ha_info_c::remove_uncheck_items_by_db3(db_conf_c* conf) {
  ZKTR_ENTRY("iis_ha_info_c::remove_uncheck_items_by_db3");
  if (!conf) return;
  std::vector<const xml_item_c*> checked;
  const xml_item_c* root = conf->tree().root();
  for (const xml_item_c* n = root ? root->first_child_item() : nullptr; n; n = iis_record_next(n, root)) {
    const char* type = n->attribute_text("type");
    if (type && std::strcmp(type, "database") == 0 && db_obj_is_checked(n)) checked.push_back(n);
  }
  auto protected_site = [&checked](const iis_site_info_c* site) {
    for (const xml_item_c* item : checked) {
      const char* id = item->attribute_text("iis_site_id");
      const char* name = item->attribute_text("name");
      if (id && name && site->md_path() == id && std::strcmp(site->get_name(), name) == 0 &&
          iis_record_bs(item) == site->get_type())
        return true;
    }
    return false;
  };
  for (size_t i = 0; i < _sites.size();) {
    if (protected_site(_sites[i])) {
      ++i;
      continue;
    }
    ZKTR_PRINT(TR_DEBUG, "Site %s is not protected: left out\n", _sites[i]->md_path().c_str());
    delete _sites[i];
    _sites.erase(_sites.begin() + static_cast<std::ptrdiff_t>(i));
    i = 0;
  }
}

void iis_ha_info_c::print(utl_stream_c& out) const {
  out << "IIS Server status : \n";
  out << "\tSites: \n";
  for (const iis_site_info_c* site : _sites)
    if (site) site->print(out);
}

std::string iis_ha_info_c::status_text() const {
  utl_stream_c out;
  print(out);
  return out.c_str() ? std::string(out.c_str(), out.length()) : std::string();
}

uint32_t iis_ha_info_c::get_service_state(const char* name) const {
  for (const auto& [n, word] : _services)
    if (name && n == name) return word == 0 ? service_state_unknown : static_cast<uint32_t>(word) & 0xFFFFu;
  return service_state_unknown;
}

bool iis_ha_info_c::is_service_run(const char* name) const {
  for (const auto& [n, word] : _services)
    if (name && n == name) return static_cast<uint32_t>(word) >= 0x10000u;
  return false;
}
