// The errors a planned system's validation reports come from Hyper-V's
// job as CIM-XML texts: whatever they hold, reading one ends with a result,
// and what it takes is no longer than the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hyperv_mng/hyperv_vm_reg_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string source;
  std::vector<std::string> messages;
  if (!hyperv_vm_reg_util::read_validation_error(text, &source, &messages)) return 0;
  size_t taken = source.size();
  for (const std::string& m : messages) taken += m.size();
  if (taken > text.size()) std::abort();
  hyperv_vm_reg_util::classify_error_source(source);
  return 0;
}
