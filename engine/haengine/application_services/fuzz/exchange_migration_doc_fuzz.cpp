// A migration plan from a peer ("migration_doc_root"): any text reads into
// the plan without harm and links only what it names, and what it read
// writes a plan that reads back to the same one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "application_services/exchange_migration_data.h"
#include "utl/stream.h"
#include "utl/xml_tree.h"

namespace {

std::string exchange_migration_doc_fuzz_text(exch_migration_data_c& plan) {
  xml_tree_c tree;
  plan.save_to_xmldoc(tree);
  utl_stream_c out;
  tree.save_to_stream(out, false);
  return std::string(out.c_str() ? out.c_str() : "", out.length());
}

// Every link of the source is mirrored by its partner in the target.
void exchange_migration_doc_fuzz_links(const exch_migration_data_c& plan) {
  for (const ex2k_migration_sg_info_c* group : plan.source.migration_groups()) {
    if (group->get_pair() && group->get_pair()->get_pair() != group) std::abort();
    for (const ex2k_migration_mdb_info_c* db : group->dbs())
      if (db->get_pair() && db->get_pair()->get_pair() != db) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str(), false, true)) return 0;
  exch_migration_data_c first;
  if (!first.read_from_xmldoc(tree)) return 0;
  exchange_migration_doc_fuzz_links(first);
  std::string errors;
  first.target.check_target_layout(errors);
  const std::string written = exchange_migration_doc_fuzz_text(first);
  xml_tree_c again;
  if (!again.load_from_str(written.c_str(), false, true)) std::abort();
  exch_migration_data_c back;
  if (!back.read_from_xmldoc(again)) std::abort();
  exchange_migration_doc_fuzz_links(back);
  if (exchange_migration_doc_fuzz_text(back) != written) std::abort();
  return 0;
}
