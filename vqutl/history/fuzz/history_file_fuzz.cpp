// A history file and its message file as a crash or a user can leave them:
// a u32 big-endian length, that many bytes of the history file, the rest the
// message file. Opened, searched and scanned; then appending resumes and the
// new record lands on a whole record's place.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../../journal/fuzz/fuzz_root.h"
#include "history/history_file.h"
#include "history/journal_mess.h"
#include "platform/byte_order.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = journal_fuzz_root("hfilefuzz");
  if (size < 4) return 0;
  const size_t his = std::min<size_t>(be_n::get32(data), size - 4);
  plat::make_dirs(root + "/drives/C/h");
  journal_fuzz_put(root + "/drives/C/h/0.his", data + 4, his);
  journal_fuzz_put(root + "/drives/C/h/0.pn", data + 4 + his, size - 4 - his);
  message_manager_c names("C:/h");
  journal_history_file_c file(0, "C:/h", &names);
  if (!file._open(true) || !names.open(0)) std::abort();
  const uint32_t n = file.count();
  if (uint64_t(n) * 45 > his) std::abort();
  if (n > 0) {
    uint32_t index = 0;
    uint64_t found = 0;
    uint64_t t = 0;
    if (file.get_record_timestamp(n / 2, &t)) {
      if (file.binsearch_timestamp(0, n - 1, t, true, &index, &found) && index >= n) std::abort();
      if (file.binsearch_eventid(0, n - 1, t, false, &index, &found) && index >= n) std::abort();
    }
    std::vector<uint64_t> keys;
    for (uint32_t i = 0; i < n && i < 64; ++i) keys.push_back(history_key(0, i));
    std::vector<std::unique_ptr<journal_history_event_c>> out;
    if (file.get_records(keys.data(), keys.size(), &out) > keys.size()) std::abort();
  }
  undo_filter_c u;
  u.file_pattern_mode = 3;
  u.add_filter("*.tmp");
  u.exclude_root_dir(1);
  history_function_filter_c filters;
  if (!filters.create(&u)) std::abort();
  history_query_progress_s progress;
  progress.reset();
  history_query_result_c result;
  (void)file.filter_records(0, n ? n - 1 : 0, &filters, &progress, &result);
  if (result.count() > n) std::abort();

  if (!names.resume_appending(0) || !file.resume_appending()) std::abort();
  if (file.count() != n) std::abort();
  open_history_event_c r;
  r.type = 1;
  r.event_id = 7;
  r.name << "dir/next";
  if (file.count() < journal_history_file_c::max_records && !file.append(&r)) std::abort();
  names.suspend_appending();
  if (!file._open(true) || !names.open(0)) std::abort();
  if (file.count() > n) {
    std::unique_ptr<journal_history_event_c> back(file._get_history_event(n));
    if (!back || back->event_id != 7) std::abort();
  }
  file._close();
  return 0;
}
