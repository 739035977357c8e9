// A peer's or the Exchange helper's "Exchange_server_information": any text
// reads into the record without harm, and what it read writes a document
// that a fresh record reads back to the same one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "application_services/exchange_ha_info.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

std::string exchange_record_fuzz_text(ex2k_ha_info_c& record) {
  xml_tree_c tree;
  tree.add_child(new xml_item_c("System_information_data"), nullptr, true);
  record.save_to_xml(tree.root());
  utl_stream_c out;
  tree.save_to_stream(out, false);
  return std::string(out.c_str() ? out.c_str() : "", out.length());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str(), false, true) || !tree.root()) return 0;
  ex2k_ha_info_c first;
  first.read_from_xml(tree.root());
  (void)first.status_text();
  const std::string written = exchange_record_fuzz_text(first);
  xml_tree_c again;
  if (!again.load_from_str(written.c_str(), false, true)) std::abort();
  ex2k_ha_info_c back;
  if (!back.read_from_xml(again.root())) std::abort();
  if (exchange_record_fuzz_text(back) != written) std::abort();
  return 0;
}
