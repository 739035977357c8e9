// The IIS configuration state of a host as an IIS scenario replicates it in
// "meta.xml": the document "IIS_Status" with the exported configuration
// ("ROOTNODE", from "localhost" at level "/LM") and two "IIS_Object_List"
// children, one "OBJECT_INFO" (ID, Checked) per site and per application
// pool of the host. The file, written without a declaration, comes from the
// master through the replica's tree: it is read with a size bound and a bound
// on its records.
//
//   iis_meta_stat_c state;
//   state.get_sites_status().push_back({"/LM/W3SVC/1", true});
//   state.save_to_file(path);
//   iis_meta_stat_c other;
//   if (other.load_from_file(path) && other.equal_to(state)) ...;
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "utl/xml_tree.h"

class utl_stream_c;

class iis_meta_stat_c {
 public:
  struct record_s {
    std::string id;
    bool checked = false;
  };
  static constexpr size_t max_file_bytes = 16u << 20;
  static constexpr size_t max_records = 100000;
  static constexpr size_t max_id_bytes = 1024;

  iis_meta_stat_c();
  iis_meta_stat_c(const iis_meta_stat_c&) = delete;
  iis_meta_stat_c& operator=(const iis_meta_stat_c&) = delete;

  // Whether both "ROOTNODE" subtrees have the same text; the lists are not compared.
  bool equal_to(const iis_meta_stat_c& other) const;
  bool equal_to(const iis_meta_stat_c* other) const { return other && equal_to(*other); }
  // The lists into the document, the document to the path (created or truncated).
  bool save_to_file(const char* path);
  // False (the state left empty) for a missing, oversized or malformed file.
  bool load_from_file(const char* path);
  bool load_from_text(const std::string& text);
  // The lists into the document, then the whole document (or, meta_only,
  // "ROOTNODE" alone) into out without a declaration; false, out empty, when
  // the document lacks its three children.
  bool save_to_stream(utl_stream_c& out, bool meta_only);
  std::string to_text();
  // A copy through the text form, owned by the caller; null when that fails.
  iis_meta_stat_c* clone();
  // The three children of "IIS_Status" in their order; false, all three
  // null, when one is missing.
  bool get_3_nodes(xml_item_c** meta, xml_item_c** sites, xml_item_c** pools) const;
  // Null when the document lacks its three children.
  xml_item_c* get_meta_node() const;
  std::vector<record_s>& get_sites_status() { return _sites; }
  std::vector<record_s>& get_app_pools_status() { return _pools; }

 private:
  void _reset();
  std::string _meta_text() const;
  bool _write_lists();

  std::unique_ptr<xml_tree_c> _doc;
  std::vector<record_s> _sites, _pools;
};

// The host's current sites and application pools, from its IIS.
class rep_iis_meta_mng_c {
 public:
  // False, with a trace of the IIS error, when IIS cannot be read.
  static bool get_cur_all_sites(std::vector<std::string>& sites, std::vector<std::string>& app_pools);
};
