// Two coverage reports as the outside tool may leave them in the current
// directory (the texts split at the first "\n--\n"): the second merged into
// the first, the result written out and read back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "relayconf/coverage.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find("\n--\n");
  const std::string first = all.substr(0, cut), second = cut == std::string::npos ? "" : all.substr(cut + 4);
  xml_tree_c base, report;
  if (!load_coverage_document(first, base) || !load_coverage_document(second, report)) return 0;
  if (!merge_coverage_report(base, report, "CodeCoverageReport_a.xml")) return 0;
  const std::string text = coverage_report_text(base);
  xml_tree_c again;
  if (!load_coverage_document(text, again)) std::abort();
  return 0;
}
