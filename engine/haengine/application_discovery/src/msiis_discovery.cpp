#include "application_discovery/msiis_discovery.h"

#include <string>

#include "application_discovery/discovery_tree.h"
#include "platform/cluster.h"
#include "sharepoint_iis/iis_support.h"
#include "utl/generic_tree.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// Outside texts (comments, paths, names) are bounded before they become
// attributes of the answer.
constexpr size_t msiis_max_text = 1024;

std::string msiis_bounded(const std::string& text) {
  return text.size() > msiis_max_text ? text.substr(0, msiis_max_text) : text;
}

const char* msiis_flag(bool on) { return on ? "True" : "False"; }

}  // namespace

xml_item_c* msiis_discovery_c::_make_xml_node(xml_tree_c& doc, xml_item_c* parent, const char* name, const char* type,
                                              int32_t product, bool it_is_ar, bool greyed, const iis_vd_info_c* site) {
  auto* item = new xml_item_c("dbobj");
  item->set_attribute("name", msiis_bounded(name ? name : "").c_str());
  item->set_attribute("type", type);
  const bool whole = std::string(type) == "database" || std::string(type) == "dbinstance";
  item->set_attribute("checked", "True");
  item->set_attribute("change_state", msiis_flag(whole || disc_tree_n::change_state_allowed(product, it_is_ar)));
  if (greyed) {
    item->set_attribute("checked", "False");
    item->set_attribute("change_state", "False");
  }
  if (site) {
    if (site->is_link()) {
      item->set_attribute("link", msiis_bounded(site->get_link()).c_str());
    } else {
      item->set_attribute("path", msiis_bounded(site->get_path()).c_str());
      item->set_attribute("path_type", "dir");
    }
  }
  if (parent)
    xml_tree_attach(item, parent);
  else
    doc.add_child(item, nullptr, true);
  return item;
}

void msiis_discovery_c::_build_sub_tree(xml_tree_c& doc, const node_c* directory, xml_item_c* element,
                                        int32_t product, bool it_is_ar, bool greyed) {
  for (const node_c* child = tree_c::first_child(directory); child; child = tree_c::next_sibling(child)) {
    const auto* vd = static_cast<const iis_vd_info_c*>(child->user_data());
    xml_item_c* node = _make_xml_node(doc, element, vd->get_name(), "node", product, it_is_ar, greyed, vd);
    _build_sub_tree(doc, child, node, product, it_is_ar, greyed);
  }
}

void msiis_discovery_c::build_tree(const iis_info_c& info, xml_tree_c& doc, xml_item_c* instance, int32_t product,
                                   bool it_is_ar) {
  const size_t count = info.get_sites_count();
  for (size_t i = 0; i < count; ++i) {
    const iis_site_info_c* site = info.site_at(i);
    if (!site) continue;
    const bool greyed = site->greyed();
    xml_item_c* element =
        _make_xml_node(doc, instance, site->comment().c_str(), "database", product, it_is_ar, greyed, site);
    element->set_attribute("iis_site_id", msiis_bounded(site->md_path()).c_str());
    element->set_attribute("bs", std::to_string(site->get_type()).c_str());
    if (const tree_c* tree = site->get_vds_tree()) _build_sub_tree(doc, tree->root(), element, product, it_is_ar, greyed);
  }
}

bool msiis_discovery_c::fetch_db_info(const char*, const char*, const char*, const char*, int32_t product,
                                      bool it_is_ar, bool, utl_stream_c& out_text) {
  ZKTR_ENTRY("msiis_discovery_c::fetch_db_info");
  ZKTR_PRINT(TR_LOG, "IIS discovery starts {it_is_ar[%s]}\n", msiis_flag(it_is_ar));
  xml_tree_c doc;
  doc.set_version("1.0");
  xml_item_c* instance = _make_xml_node(doc, nullptr, "Microsoft IIS", "dbinstance", product, it_is_ar, false, nullptr);
  iis_info_c info(false);
  if (info.init(nullptr)) {
    ZKTR_PRINT(TR_LOG, "IIS sites: web %u, FTP %u, SMTP %u, NNTP %u\n", info.count_of(iis_site_info_c::web),
               info.count_of(iis_site_info_c::ftp), info.count_of(iis_site_info_c::smtp),
               info.count_of(iis_site_info_c::nntp));
    build_tree(info, doc, instance, product, it_is_ar);
  } else {
    ZKTR_PRINT(TR_ERROR, "Unable to connect to IIS\n");
    auto* error = new xml_item_c("db_obj");
    error->set_attribute("type", "error_msg");
    error->set_attribute("name", msiis_bounded(info.error_text()).c_str());
    error->set_attribute("checked", "True");
    error->set_attribute("change_state", "False");
    xml_tree_attach(error, instance);
  }
  out_text.truncate(0);
  if (doc.root()) doc.save_to_stream(out_text, true);
  ZKTR_PRINT(TR_LOG, "IIS discovery ends\n");
  return true;
}
