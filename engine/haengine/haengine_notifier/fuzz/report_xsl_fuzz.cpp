// A received report through the program's own style sheet: hostile XML
// (entities, external references, deep nesting) must neither crash the
// transform nor make it read, write or fetch anything.
#include <cstdint>
#include <string>

#include "haengine_notifier/report_xsl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string style = [] {
    const std::string here = __FILE__;
    return here.substr(0, here.find_last_of('/')) + "/../xml/report.xsl";
  }();
  std::string out, why;
  report_xsl_n::transform_text(std::string(reinterpret_cast<const char*>(data), size), style, &out, &why);
  return 0;
}
