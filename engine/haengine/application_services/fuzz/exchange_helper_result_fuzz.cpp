// The Exchange helper's result file: whatever it holds, it is read only up
// to its bound, never left behind, and a plan it carries reads, writes and
// reads back to the same plan.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "application_services/exchange_migration_data.h"
#include "application_services/exchange_support.h"
#include "fuzz_host_root.h"
#include "platform/host_root.h"
#include "utl/stream.h"
#include "utl/xml_tree.h"

namespace {

std::string exchange_helper_result_fuzz_text(exch_migration_data_c& plan) {
  xml_tree_c tree;
  plan.save_to_xmldoc(tree);
  utl_stream_c out;
  tree.save_to_stream(out, false);
  return std::string(out.c_str() ? out.c_str() : "", out.length());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("exchange_helper_result_fuzz");
  static const bool made = (plat::make_dirs(root + "/tmp"), true);
  (void)made;
  const std::string file = root + "/tmp/vq_ex2k7ex_config.xml";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
  xml_tree_c document;
  const bool loaded = exchange_helper_result(file, document);
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) std::abort();  // left behind
  if (!loaded) return 0;
  exch_migration_data_c plan;
  if (!plan.read_from_xmldoc(document)) return 0;
  const std::string written = exchange_helper_result_fuzz_text(plan);
  xml_tree_c again;
  if (!again.load_from_str(written.c_str(), false, true)) std::abort();
  exch_migration_data_c back;
  if (!back.read_from_xmldoc(again) || exchange_helper_result_fuzz_text(back) != written) std::abort();
  return 0;
}
