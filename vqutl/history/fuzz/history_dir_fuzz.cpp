// A history directory as a crash or a user can leave it: records of a u8 file
// kind, a u32 big-endian length and that many bytes, written as
// "journal_history.sta", the group files of group 0 and the history and
// message files of sequences 0 and 1. The repository opens it, the summary,
// the queries and the removal and rewind walks run over it, and appending
// goes on without writing over a record.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "../../journal/fuzz/fuzz_root.h"
#include "history/history_querist.h"
#include "history/history_repository.h"
#include "platform/byte_order.h"

namespace {

const char* const names[] = {"journal_history.sta", "bookmark_0.sta", "removed_0.sta", "0.his",
                             "0.pn",                "1.his",          "1.pn",          "bookmark_1.sta"};

void lay(const std::string& dir, const uint8_t* data, size_t size) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  plat::make_dirs(dir);
  while (size >= 5) {
    const uint8_t kind = data[0] % (sizeof names / sizeof names[0]);
    const size_t n = std::min<size_t>(be_n::get32(data + 1), size - 5);
    journal_fuzz_put(dir + "/" + names[kind], data + 5, n);
    data += 5 + n;
    size -= 5 + n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = journal_fuzz_root("hdirfuzz");
  const std::string host = root + "/drives/C/h";
  const char* dir = "C:/h";
  lay(host, data, size);
  {
    journal_history_repository_c repo(dir, journal_history_repository_c::query);
    history_summary_s summary;
    if (repo.get_summary(&summary) && summary.total > uint64_t(size) * 100000) std::abort();
    history_function_filter_c filter;
    for (bool bookmarks : {true, false}) {
      filter.bookmarks_only = bookmarks;
      history_querist_c q(&repo, &filter, false);
      if (q.query()) {
        std::vector<std::unique_ptr<journal_history_event_c>> page;
        q.get_records(0, 64, &page);
        if (page.size() > 64) std::abort();
      }
    }
    undo_filter_c u;
    u.file_pattern_mode = 2;
    u.add_filter("*.log");
    history_function_filter_c scan;
    scan.create(&u);
    scan.bookmarks_only = false;
    history_querist_c q(&repo, &scan, false);
    if (q.query()) q.stop();
    uint64_t t = 0;
    repo.get_eventtime_by_id(2, &t);
    repo.remove_up_until(4);
    repo.rewind_up_until(100);
  }
  lay(host, data, size);
  journal_history_repository_c repo(dir, journal_history_repository_c::appending);
  open_history_event_c r;
  r.type = 1;
  r.event_id = 7;
  r.name << "dir/next";
  uint64_t key = 0;
  if (repo.append_history_record(&r, &key)) {
    std::vector<std::unique_ptr<journal_history_event_c>> back;
    if (repo.get_history_records(&key, 1, &back) != 1 || back[0]->event_id != 7) std::abort();
  }
  return 0;
}
