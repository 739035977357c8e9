// The discoverer of an IIS scenario: the host's sites of the four services
// with their virtual directories, as "dbobj" elements under the instance
// "Microsoft IIS". On a cluster node a site not wholly on the cluster's
// disks, and every directory under it, is greyed (neither checked nor
// changeable). IIS that cannot be read answers the instance with one
// "db_obj" error child, still true.
//
//   msiis_discovery_c d;
//   utl_stream_c tree;
//   d.fetch_db_info(nullptr, nullptr, nullptr, nullptr, product, is_ar, false, tree);
#pragma once
#include <cstdint>

#include "application_discovery/apps_discovery.h"

class iis_info_c;
class xml_item_c;
class xml_tree_c;
class iis_vd_info_c;
class node_c;

class msiis_discovery_c : public apps_discovery_c {
 public:
  bool fetch_db_info(const char* user_name, const char* password, const char* database_name, const char* ip,
                     int32_t product, bool it_is_ar, bool reg_synchro, utl_stream_c& out_text) override;

  // An element of the answer with its attributes, under parent (the
  // document's root without one); site is the directory it stands for.
  static xml_item_c* _make_xml_node(xml_tree_c& doc, xml_item_c* parent, const char* name, const char* type,
                                    int32_t product, bool it_is_ar, bool greyed, const iis_vd_info_c* site);
  static void build_tree(const iis_info_c& info, xml_tree_c& doc, xml_item_c* instance, int32_t product,
                         bool it_is_ar);
  // The directories below a node of a site's tree.
  static void _build_sub_tree(xml_tree_c& doc, const node_c* directory, xml_item_c* element, int32_t product,
                              bool it_is_ar, bool greyed);
};
