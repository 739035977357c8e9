/*
 * Reads finished reports by position instead of parsing them whole. The metadata comment near the
 * end of the file gives the offset and size of the items, which cut the report into a head, the
 * items and a trailer with the summary. Each public function opens the file and reads that
 * metadata; all but read_metadata() also have read_located() check the range before they use it.
 * The summary copy joins head and trailer, while the split repeats both around each slice of
 * items.
 */
#include "reports/reports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "platform/unique_fd.h"
#include "tlog/zktr.h"
#include "utl/xml_document.h"

namespace {

// The part of a report the summary reader reads at most.
constexpr int64_t max_summary_bytes = 16 << 20;
constexpr size_t copy_piece = 1024;
// How far past a part's budget the end of an item is searched for. An item whose end lies further
// off makes the split fail.
constexpr int64_t item_search = 2048;

// The buffer is resized before the read, so after a failure its content means nothing.
bool read_at(int fd, int64_t offset, size_t length, std::string& out) {
  out.resize(length);
  return plat::read_all_at(plat::real_fs(), fd, out.data(), length, off_t(offset));
}

bool write_all(int fd, const char* data, size_t length) { return plat::write_all(plat::real_fs(), fd, data, length); }

// Gives -1 for anything but a regular file, since the readers need a fixed size to work out
// offsets from the end.
int64_t file_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
}

// The whole text must be a number: "12x" is refused, and value is then left alone, so a default
// set beforehand survives. Negative numbers pass; range checks are up to the caller.
bool parse_int64(const char* text, int64_t& value) {
  if (!text || !*text) return false;
  // strtoll reports an out-of-range number through errno and does not clear it on success, so an
  // old error must be wiped first.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (errno || *end) return false;
  value = v;
  return true;
}

// An open report with its checked metadata: data_offset and data_size lie
// within the file, so every read below stays inside it.
struct report_file_s {
  int64_t size = 0;
  reports_n::metadata_s meta;
  // First byte behind the items. The sum can be relied on only after read_located() has succeeded;
  // before that the fields are whatever the file said, or -1.
  int64_t trailer() const { return meta.data_offset + meta.data_size; }
};

bool read_metadata_fd(int fd, const char* path, report_file_s& report) {
  ZKTR_ENTRY("reports_n::_read_metadata");
  report.size = file_size(fd);
  if (report.size < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to read report file %s, %s\n", path, "not a regular file");
    return false;
  }
  // A file shorter than 1024 bytes is read whole: with 300 bytes the read starts at offset 0.
  const int64_t tail_length = report.size < 1024 ? report.size : 1024;
  std::string tail;
  if (!read_at(fd, report.size - tail_length, size_t(tail_length), tail)) {
    ZKTR_PRINT(TR_ERROR, "Unable to read report file %s, %s\n", path, std::strerror(errno));
    return false;
  }
  // Searched from the back, because the metadata is the last comment and others may come before
  // it. If no comment opens, npos is carried into close, so one test covers both missing marks.
  const size_t open = tail.rfind("<!-- ");
  const size_t close = open == std::string::npos ? open : tail.find(" -->", open + 5);
  if (close == std::string::npos) {
    ZKTR_PRINT(TR_ERROR, "Unable to locate report metadata %s\n", path);
    return false;
  }
  xml_document_c doc;
  // The text between the marks, without the five characters of the opening one: open 100 and close
  // 160 give 55 characters from 105.
  const std::string text = tail.substr(open + 5, close - open - 5);
  if (!doc.load_from_str(text.c_str(), xml_declared(text.c_str()), true) || !doc.root()) {
    ZKTR_PRINT(TR_ERROR, "No root in report metadata %s\n", path);
    return false;
  }
  xml_node_c* root = doc.root();
  const char* tag = root->name();
  if (!tag || std::strcmp(tag, "meta_data") != 0) {
    ZKTR_PRINT(TR_ERROR, "Tag in data is %s\n", tag ? tag : "");
    return false;
  }
  reports_n::metadata_s& m = report.meta;
  if (!parse_int64(root->get_attribute("data_offset"), m.data_offset)) {
    ZKTR_PRINT(TR_ERROR, "No offset in data %s\n", path);
    return false;
  }
  if (!parse_int64(root->get_attribute("data_size"), m.data_size)) {
    ZKTR_PRINT(TR_ERROR, "No size in data %s\n", path);
    return false;
  }
  // Unlike offset and size, these two are optional: when missing or unreadable they keep their
  // defaults, -1 and 0.
  parse_int64(root->get_attribute("tbc"), m.tbc);
  int64_t records = 0;
  if (parse_int64(root->get_attribute("rep_records"), records) && records >= 0 && records <= UINT32_MAX)
    m.rep_records = uint32_t(records);
  return true;
}

// The metadata, which must locate the items within the file.
bool read_located(int fd, const char* path, report_file_s& report) {
  ZKTR_ENTRY("reports_n::_read_metadata");
  if (!read_metadata_fd(fd, path, report)) return false;
  const reports_n::metadata_s& m = report.meta;
  // Written with a subtraction because offset plus size could overflow on numbers taken from the
  // file. The offset is tested first, so the difference is not negative. In a file of 1000 bytes,
  // offset 400 allows a size of 600 but not 601.
  if (m.data_offset < 0 || m.data_size < 0 || m.data_offset > report.size ||
      m.data_size > report.size - m.data_offset) {
    ZKTR_PRINT(TR_ERROR, "Report metadata of %s runs past the file: offset %lld, size %lld, file %lld\n", path,
               (long long)m.data_offset, (long long)m.data_size, (long long)report.size);
    return false;
  }
  return true;
}

// The caller owns the descriptor; the callers here put it straight into a unique_fd.
int open_report(const char* path) {
  ZKTR_ENTRY("reports_n::_open_report");
  const int fd = path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) ZKTR_PRINT(TR_ERROR, "Unable to open report file %s for READ, error = %s\n", path ? path : "",
                         std::strerror(errno));
  return fd;
}

// Copies [from, to) of the report in pieces.
bool copy_range(int in, int out, int64_t from, int64_t to, const char* path, const char* target) {
  ZKTR_ENTRY("reports_n::_copy_range");
  std::string piece;
  while (from < to) {
    // A range of 2500 bytes goes out as 1024, 1024 and 452. An empty range copies nothing and
    // succeeds.
    const size_t n = size_t(to - from < int64_t(copy_piece) ? to - from : int64_t(copy_piece));
    if (!read_at(in, from, n, piece)) {
      ZKTR_PRINT(TR_ERROR, "Unable to read report file %s, %s", path, std::strerror(errno));
      return false;
    }
    if (!write_all(out, piece.data(), n)) {
      ZKTR_PRINT(TR_ERROR, "Unable to write to report summary file %s, %s", target, std::strerror(errno));
      return false;
    }
    from += int64_t(n);
  }
  return true;
}

}  // namespace

namespace reports_n {

// Hands out offset and size as the file states them, without the range check of read_located(). On
// failure meta is left unchanged.
bool read_metadata(const char* path, metadata_s& meta) {
  plat::unique_fd fd(open_report(path));
  if (fd.get() < 0) return false;
  report_file_s report;
  if (!read_metadata_fd(fd.get(), path, report)) return false;
  meta = report.meta;
  return true;
}

bool get_report_changed_message(const char* path, bool& changed) {
  ZKTR_ENTRY("reports_n::get_report_changed_message");
  plat::unique_fd fd(open_report(path));
  if (fd.get() < 0) return false;
  report_file_s report;
  if (!read_located(fd.get(), path, report)) return false;
  const int64_t length = report.size - report.trailer();
  std::string rest;
  // The cap bounds the memory taken by a report whose metadata leaves a very long trailer.
  if (length > max_summary_bytes || !read_at(fd.get(), report.trailer(), size_t(length), rest)) {
    ZKTR_PRINT(TR_ERROR, "Unable to read report file %s, %s\n", path, "summary past the data cannot be read");
    return false;
  }
  // Only the trailer is searched, so text inside the items cannot be mistaken for the summary.
  const size_t begin = rest.find("<summary");
  const size_t end = begin == std::string::npos ? begin : rest.find("</summary>", begin);
  if (end == std::string::npos) {
    ZKTR_PRINT(TR_ERROR, "Unable to locate report summary %s\n", path);
    return false;
  }
  // The 10 is the length of "</summary>", which has to be kept for the fragment to parse as a
  // document of its own.
  const std::string text = "<?xml version=\"1.0\"?>" + rest.substr(begin, end + 10 - begin);
  xml_document_c doc;
  if (!doc.load_from_str(text.c_str(), xml_declared(text.c_str()), true) || !doc.root()) {
    ZKTR_PRINT(TR_ERROR, "No root in report summary %s\n", path);
    return false;
  }
  const char* tag = doc.root()->name();
  // The search above matches a prefix and would also stop at a longer tag name, so the parsed name
  // is compared in full.
  if (!tag || std::strcmp(tag, "summary") != 0) {
    ZKTR_PRINT(TR_ERROR, "Tag in summary is %s\n", tag ? tag : "");
    return false;
  }
  const char* was = doc.root()->get_attribute("was_changed");
  // Only the exact words count. The summary of an assessment report is written without this
  // attribute and so ends here with false.
  if (!was || (std::strcmp(was, "true") != 0 && std::strcmp(was, "false") != 0)) {
    ZKTR_PRINT(TR_ERROR, "No was_changed in summary %s\n", path);
    return false;
  }
  changed = std::strcmp(was, "true") == 0;
  return true;
}

bool create_report_summary(const char* path, const char* summary_path) {
  ZKTR_ENTRY("reports_n::create_report_summary");
  plat::unique_fd in(open_report(path));
  if (in.get() < 0) return false;
  report_file_s report;
  if (!read_located(in.get(), path, report)) return false;
  // Opened only after the report has proved readable, because O_TRUNC empties an existing summary
  // file.
  plat::unique_fd out(summary_path ? ::open(summary_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1);
  if (out.get() < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to open report summary file %s, for WRITE, error = %s\n",
               summary_path ? summary_path : "", std::strerror(errno));
    return false;
  }
  // Closing belongs to the test, since a write error may show up only there; a partial copy is
  // then removed.
  const bool ok = copy_range(in.get(), out.get(), 0, report.meta.data_offset, path, summary_path) &&
                  copy_range(in.get(), out.get(), report.trailer(), report.size, path, summary_path) && out.close();
  if (!ok) ::unlink(summary_path);
  return ok;
}

bool split_report(const char* path, uint64_t largest, uint32_t* parts) {
  ZKTR_ENTRY("reports_n::split_report");
  // Set before anything can fail, so a failed split leaves a count of 0.
  if (parts) *parts = 0;
  plat::unique_fd in(open_report(path));
  if (in.get() < 0) return false;
  report_file_s report;
  if (!read_located(in.get(), path, report)) return false;
  ZKTR_PRINT(TR_DEBUG, "Report split Start!\n");
  const int64_t items_end = report.trailer();
  std::string head, tail;
  if (!read_at(in.get(), 0, size_t(report.meta.data_offset), head)) {
    ZKTR_PRINT(TR_ERROR, "Cannot read header of report %s\n", path);
    return false;
  }
  if (!read_at(in.get(), items_end, size_t(report.size - items_end), tail)) {
    ZKTR_PRINT(TR_ERROR, "Cannot read end of report %s\n", path);
    return false;
  }
  const int64_t frame = int64_t(head.size() + tail.size());
  // Room for items in one part once head and trailer are paid for: largest 10000 and a frame of
  // 3000 leave 7000. If the frame alone uses up the limit, the budget of 1 still moves the loop
  // on, with about one item per part.
  const int64_t budget = largest > uint64_t(frame) ? int64_t(largest - uint64_t(frame)) : 1;
  std::vector<std::string> written;
  bool ok = true;
  int64_t at = report.meta.data_offset;
  // A report without items skips the loop and succeeds with no parts written.
  while (ok && at < items_end) {
    int64_t take = items_end - at;
    // A rest that exceeds the budget by less than the search window goes into one last part. With
    // a budget of 7000, 9047 bytes stay together and 9048 are split.
    if (take - budget >= item_search) {
      std::string window;
      const int64_t look = items_end - (at + budget) < item_search ? items_end - (at + budget) : item_search;
      if (!read_at(in.get(), at + budget, size_t(look), window)) {
        ZKTR_PRINT(TR_ERROR, "Cannot read end of report %s\n", path);
        ok = false;
        break;
      }
      // The search starts at the budget's end, so a part runs over its budget to finish an item,
      // by 2048 bytes at most. With a budget of 7000 and the tag found at 100, take is 7107.
      const size_t end = window.find("</item>");
      if (end == std::string::npos) {
        ZKTR_PRINT(TR_ERROR, "Unable to find </item> label during split file %s", path);
        ok = false;
        break;
      }
      // Up to and including the "</item>": its line end opens the next part.
      take = budget + int64_t(end + 7);
    }
    const std::string name = std::string(path) + "." + std::to_string(written.size() + 1) + ".xml";
    plat::unique_fd out(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.get() < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to open report split file %s, for WRITE, error = %s\n", name.c_str(),
                 std::strerror(errno));
      ok = false;
      break;
    }
    // Noted as soon as the file exists, so the cleanup below also removes a part that was only
    // half written.
    written.push_back(name);
    std::string items;
    if (!read_at(in.get(), at, size_t(take), items)) {
      ZKTR_PRINT(TR_ERROR, "Unable to read report file %s, %s", path, std::strerror(errno));
      ok = false;
      break;
    }
    if (!write_all(out.get(), head.data(), head.size()) || !write_all(out.get(), items.data(), items.size()) ||
        !write_all(out.get(), tail.data(), tail.size()) || !out.close()) {
      ZKTR_PRINT(TR_ERROR, "Unable to write to report split file %s, %s", name.c_str(), std::strerror(errno));
      ok = false;
      break;
    }
    // Moves on only after the part is written and closed, so the slices follow each other without
    // gap or overlap.
    at += take;
  }
  // All or nothing: one failed part removes those already finished, and a reader is not left with
  // an incomplete set.
  if (!ok) {
    for (const std::string& name : written) ::unlink(name.c_str());
    ZKTR_PRINT(TR_ERROR, "Failed to split report %s\n", path);
    return false;
  }
  if (parts) *parts = uint32_t(written.size());
  ZKTR_PRINT(TR_DEBUG, "Report split End!\n");
  return true;
}

}  // namespace reports_n
