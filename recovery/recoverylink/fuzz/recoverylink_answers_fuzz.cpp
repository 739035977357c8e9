// Any bytes as the engine's answer to 79 and to 120: the version outputs stay
// in their buffer and terminated, and a progress record holds no more entries
// than the answer had bytes, every text terminated.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "recoverylink/link_answers.h"
#include "transport/z_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  z_data_c answer;
  if (!answer.load_from_str(text.c_str(), false, false)) return 0;
  int32_t v[4] = {0, 0, 0, 0};
  char16_t full[recoverylink_n::full_version_chars + 2];
  full[recoverylink_n::full_version_chars + 1] = u'#';
  if (recoverylink_n::read_version_answer(answer, &v[0], &v[1], &v[2], &v[3], full)) {
    size_t n = 0;
    while (n <= recoverylink_n::full_version_chars && full[n]) ++n;
    if (n > recoverylink_n::full_version_chars) std::abort();
  }
  if (full[recoverylink_n::full_version_chars + 1] != u'#') std::abort();
  bmr_scenario_stats_s* r = recoverylink_n::read_progress_answer(answer, size);
  if (r) {
    if (r->status < 1 || r->status > 3) std::abort();
    if (r->root_dir_count > size || (r->root_dir_count != 0) != (r->root_dirs != nullptr)) std::abort();
    for (uint32_t i = 0; i < r->root_dir_count; ++i) {
      const char16_t* name = r->root_dirs[i].name;
      if (!name) std::abort();
      size_t n = 0;
      while (name[n]) ++n;
      if (n > size) std::abort();
    }
    recoverylink_n::free_stats(r);
  }
  return 0;
}
