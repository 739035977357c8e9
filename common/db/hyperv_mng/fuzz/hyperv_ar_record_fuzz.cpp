// The assured-recovery record as the replica task hands it back for the
// clean-up: any text; what is read back writes the same record again, and
// every backup copy it names lies in the scenario's own folder.
// Input: the record text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_host_root.h"
#include "hyperv_mng/hyperv_ar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("hyperv_ar_record_fuzz");
  (void)root;
  const std::string text(reinterpret_cast<const char*>(data), size);
  hyperv_ar_info_s info;
  if (!hyperv_ar_info_s::from_record(text, 7, info)) return 0;
  const std::string folder = hyperv_mng_n::ar_backup_folder(7);
  for (const auto& [file, copy] : info.backup_files)
    if (copy.compare(0, folder.size(), folder) != 0 || copy.find('\\', folder.size()) != std::string::npos) std::abort();
  std::string again, twice;
  if (!info.to_record(again)) std::abort();
  hyperv_ar_info_s back;
  if (!hyperv_ar_info_s::from_record(again, 7, back) || !back.to_record(twice) || twice != again) std::abort();
  return 0;
}
