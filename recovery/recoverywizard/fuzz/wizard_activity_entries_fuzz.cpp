// Any bytes as activity entries (severity byte, text, 0x1F, detail; entries
// split at 0x1E): the window keeps and lists each, and each saves as one
// line, or two with a detail, whatever its texts hold.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/utf.h"
#include "recoverywizard/activity_log.h"

namespace {
size_t line_ends(const std::u16string& s) {
  size_t n = 0;
  for (size_t at = s.find(u"\r\n"); at != std::u16string::npos; at = s.find(u"\r\n", at + 2)) ++n;
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  ui::message_queue_c q;
  wizard::CDRContextImp ctx(&q, nullptr);
  wizard::CDlgActivityLog dlg(q, 1024, 768);
  ctx.RegisterWindow(wizard::evt_activity_log, dlg.window());
  size_t posted = 0;
  for (size_t at = 0; at < in.size() && posted < 64;) {
    size_t end = in.find('\x1E', at);
    if (end == std::string::npos) end = in.size();
    const std::string one = in.substr(at, end - at);
    at = end + 1;
    if (one.empty()) continue;
    const size_t split = one.find('\x1F', 1);
    wizard::activity_entry_s e;
    e.severity = static_cast<int8_t>(one[0]);
    e.text = plat::utf8_to_utf16(one.substr(1, split == std::string::npos ? std::string::npos : split - 1));
    if (split != std::string::npos) e.detail = plat::utf8_to_utf16(one.substr(split + 1));
    e.time_ms = static_cast<int64_t>(static_cast<uint8_t>(one[0])) * 86400000;
    const std::u16string saved = wizard::saved_entry_text(e);
    if (line_ends(saved) != (e.detail.empty() ? 1u : 2u) || saved.rfind(u"\r\n") != saved.size() - 2) std::abort();
    ctx.PostEvent(new wizard::CEvtActLog(std::move(e)));
    ++posted;
  }
  q.pump();
  if (dlg.entry_count() != posted || dlg.rows().size() != posted) std::abort();
  for (int f = wizard::cmd_filter_all; f <= wizard::cmd_filter_information; ++f) dlg.on_command(f);
  return 0;
}
