// The plan of an Exchange migration: the source server's (master's) and the
// target server's (replica's) records, paired and marked, written and read
// as the document "migration_doc_root". Pairs travel as texts (a source
// group's partner prefix, a source store's partner DN) and are linked again
// on reading.
//
//   exch_migration_data_c plan;
//   ... fill plan.source and plan.target, pair them
//   xml_tree_c doc;
//   plan.save_to_xmldoc(doc);
//   exch_migration_data_c back;
//   if (back.read_from_xmldoc(doc)) ...  // pairs restored
//
// One thread at a time.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "application_services/ha_records.h"

class xml_item_c;
class xml_tree_c;

// A source path and the target's, both normalised.
struct exch_path_pair_s {
  std::string source;
  std::string target;
  bool directory = false;
};

class exch_migration_data_c {
 public:
  exch_migration_data_c() = default;
  virtual ~exch_migration_data_c() = default;
  exch_migration_data_c(const exch_migration_data_c&) = delete;
  exch_migration_data_c& operator=(const exch_migration_data_c&) = delete;

  virtual bool load(xml_tree_c& tree);
  virtual bool store(xml_item_c* parent);
  virtual bool is_valid() const { return true; }
  // "migration_data_root" under parent.
  virtual xml_item_c* save_to_xml(xml_item_c* parent);
  // From "migration_data_root" at or below node: true only when both halves
  // were read, after which the pairs are linked again.
  virtual bool read_from_xml(xml_item_c* node);
  virtual void save_to_xmldoc(xml_tree_c& tree);
  virtual bool read_from_xmldoc(xml_tree_c& tree);

  // Links the pairs the document names; references to nothing stay unpaired (traced).
  void restore_pairs();
  // Every pair undone; the target's records back to Keep.
  void reset_pairs();
  // Log and system directories of groups paired under the same prefix,
  // then the files of their paired stores.
  void make_path_map(std::vector<exch_path_pair_s>& out) const;
  bool all_source_dbs_paired() const;
  bool paths_differ() const;

  // Declared in this order: the target goes first.
  ex2k_ha_migration_c source;
  ex2k_ha_migration_c target;
  uint32_t additional_migr_type = 1;
  bool recovery = false;
  bool erroneous = false;
};
