// Any bytes as a run of connector answers, each evaluated into the restore
// status and its code handed to the status panel, as the page's timer does:
// counts up to 255 with arbitrary sums, null or overlong names (up to 1,024
// characters, unterminated within the record's 260), unknown states and codes.
// The names stay terminated within 260 characters, the code stays one of the
// four, and the panel's pending steps never come back without a reset.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "recoverywizard/restore_panel.h"
#include "recoverywizard/tdx_handler.h"

namespace dx = DREXTERNAL;

namespace {

int64_t i64(const uint8_t*& at, const uint8_t* end) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | (at < end ? *at++ : 0);
  return int64_t(v);
}

bool terminated(const char16_t (&s)[dx::tdx_name_chars]) {
  for (char16_t c : s)
    if (c == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t *at = data, *end = data + size;
  dx::TDXRestoreStatus() = {};
  ui::control_model_c page;
  wizard::RestoreStatusPanel panel(&page, nullptr);
  panel.Reset();
  int pending = panel.pending();
  while (at < end) {
    const uint8_t kind = *at++;
    if (kind & 0x80) {  // a code for the panel alone
      const uint32_t code = at < end ? *at++ : 0;
      panel.ShowStatus(code);
    } else {
      dx::ScenarioStats s{};
      s.State = kind & 7;
      const size_t name_len = size_t(at < end ? *at++ : 0) * 4;
      std::u16string name(name_len, u'n'), master(name_len / 2, u'm');
      s.ScenarioName = (kind & 8) ? name.data() : nullptr;
      s.MasterHostName = (kind & 16) ? master.data() : nullptr;
      s.RootDirCount = at < end ? *at++ : 0;
      std::vector<dx::RootDirStats> roots(s.RootDirCount);
      for (auto& r : roots) {
        r.Name = nullptr;
        r.TotalBytes = i64(at, end);
        r.DoneBytes = i64(at, end);
      }
      s.RootDirs = (kind & 32) ? nullptr : roots.data();
      dx::apply_scenario_stats(&s, dx::TDXRestoreStatus());
      const auto& st = dx::TDXRestoreStatus();
      if (!terminated(st.ScenarioName) || !terminated(st.MasterHost)) std::abort();
      if (st.Code != 0 && st.Code != 4 && st.Code != 8 && st.Code != 16 && st.Code != 64) std::abort();
      panel.ShowStatus(st.Code);
    }
    // Steps once done stay done until a reset (code 64 sets all four again).
    const int now = panel.pending();
    if (now != 30 && (now & ~pending) != 0) std::abort();
    pending = now;
  }
  return 0;
}
