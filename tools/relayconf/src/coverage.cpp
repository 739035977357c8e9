/*
 * Runs an external coverage tool beside a shell command and folds the XML reports it leaves into
 * one. start() spawns the tool with a config path and this process's id, wait() polls until the
 * tool reads from a named pipe, and end() sends a stop word through that pipe and waits for the
 * child to exit. Later, merge_coverage_reports() picks reports from the current directory by name
 * and modification time, merges them into the first one that loads and writes the result. The run
 * object holds the pipe descriptor and the child's pid between these calls, so start(), wait() and
 * end() belong in that order.
 */
#include "relayconf/coverage.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "mtk/mix.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "relayconf/ascii_sinks.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

constexpr const char* trigger = "codecoverage";
constexpr const char* report_mark = "CodeCoverageReport";
constexpr int64_t poll_ms = 20;
// The tool writes its reports once told to stop.
constexpr int64_t tool_end_ms = 30'000;

std::string exe_dir() {
  const char* d = mix_n::get_exe_dir();
  return d ? d : plat::host_root();
}

bool regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Accepts a document whose root is the element itself as well as one where it sits below another
// root. Gives null for an empty tree or when the element is absent.
xml_item_c* debugres_of(xml_tree_c& doc) {
  xml_item_c* root = doc.root();
  if (!root) return nullptr;
  if (root->name_equals("debugres")) return root;
  return doc.get_item_by_name(root, "debugres", true);
}

// Turns a null text into "", so callers can pass the result straight to strcmp. A missing
// attribute and an empty one then look alike, which is why child_with() asks find_attribute()
// first.
const char* attr(const xml_item_c* item, const char* name) {
  const char* t = item->attribute_text(name);
  return t ? t : "";
}

xml_item_c* child_with(xml_item_c* parent, const char* name, const char* value) {
  for (xml_item_c* c = parent->first_child_item(); c; c = c->next_sibling_item())
    if (c->find_attribute(name) && std::strcmp(attr(c, name), value) == 0) return c;
  return nullptr;
}

// Counts the hit children afresh instead of adding up the reports' totals, because the same child
// may be hit in several reports. Children marked true, false, true give executed = 2.
void set_executed(xml_item_c* debugres) {
  for (xml_item_c* e = debugres->first_child_item(); e; e = e->next_sibling_item()) {
    unsigned long long hits = 0;
    for (xml_item_c* c = e->first_child_item(); c; c = c->next_sibling_item())
      if (std::strcmp(attr(c, "hit"), "true") == 0) ++hits;
    e->set_attribute("executed", hits);
  }
}

bool write_text_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried. Any other error, or a write of nothing, ends the loop with
    // done short of the size, which the return value reports.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // close() comes first in the condition, so the descriptor is released even when the text was cut
  // short. Its own result counts too, since a delayed write error can surface there.
  return ::close(fd) == 0 && done == text.size();
}

// A report larger than this is no report of one command.
constexpr off_t largest_document = 64 << 20;

bool load_file(const std::string& path, xml_tree_c& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  std::string text;
  // Type and size are taken from the open descriptor, so the file that is checked is the file that
  // is read. A failed check leaves text empty, which the return turns into false.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= largest_document) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // If the file shrank after fstat, the unread tail is still zero bytes. It is cut off here, as
    // load_coverage_document() rejects text with a NUL in it.
    text.resize(done);
  }
  ::close(fd);
  return !text.empty() && load_coverage_document(text, out);
}

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The configured name of the merged report, or empty.
std::string configured_output() {
  xml_tree_c cfg;
  // A missing or unreadable config is no error: the empty name makes merge_coverage_reports()
  // write over the first report.
  if (!load_file(coverage_run_c::config_path(), cfg)) return {};
  xml_item_c* root = cfg.root();
  if (!root) return {};
  xml_item_c* item = root->name_equals("outputfilename") ? root : cfg.get_item_by_name(root, "outputfilename", true);
  return item ? attr(item, "value") : "";
}

}  // namespace

bool is_coverage_line(const char* line) {
  if (!line) return false;
  const char* p = line;
  while (*p) {
    while (*p == ' ') ++p;
    const char* end = p;
    while (*end && *end != ' ') ++end;
    // The length test makes this a whole-word match: without it "code" would pass, as strncasecmp
    // compares just end - p characters. Case is ignored and the word may stand anywhere, but
    // "codecoverage2" has 13 characters against 12 and fails.
    if (static_cast<size_t>(end - p) == std::strlen(trigger) && strncasecmp(p, trigger, end - p) == 0) return true;
    p = end;
  }
  return false;
}

// ------------------------------------------------------------ coverage_run_c

coverage_run_c::~coverage_run_c() {
  if (_pipe >= 0) ::close(_pipe);
  // Reached with a live child when end() was not called, as after a wait() that timed out. The
  // waitpid after the kill keeps the child from staying behind as a zombie.
  if (_pid > 0) {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
  }
}

std::string coverage_run_c::tool_path() { return exe_dir() + "/codecoverage_tool"; }

// The process id keeps shells running side by side apart. start() passes the same id to the tool
// as its second argument.
std::string coverage_run_c::pipe_path() {
  return plat::host_root() + "/run/codecoverage." + std::to_string(::getpid());
}

std::string coverage_run_c::config_path() {
  const char* name = mix_n::get_exe_name();
  std::string stem = name ? name : "";
  // Cuts at the first dot, so "relay.bin.1" gives "relay_CodeCoverageConfig.xml". A name without a
  // dot is kept whole.
  stem = stem.substr(0, stem.find('.'));
  return exe_dir() + "/" + stem + "_CodeCoverageConfig.xml";
}

bool coverage_run_c::start() {
  const std::string tool = tool_path();
  if (!regular_file(tool)) return false;
  plat::make_dirs(plat::host_root() + "/run");
  const std::string config = config_path(), pid = std::to_string(::getpid());
  char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>(config.c_str()), const_cast<char*>(pid.c_str()),
                  nullptr};
  pid_t child = -1;
  if (::posix_spawn(&child, tool.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  _pid = child;
  return true;
}

bool coverage_run_c::_try_open() {
  if (_pipe >= 0) return true;
  // Succeeds only once the tool holds the pipe open for reading.
  const int fd = ::open(pipe_path().c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  // A regular file under this name would open for writing with no reader behind it, and wait()
  // would report an attached tool.
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    return false;
  }
  _pipe = fd;
  return true;
}

bool coverage_run_c::wait(multi_ascii_write_c& out) {
  // Without the program nothing will ever open the pipe: one attempt.
  const int tries = regular_file(tool_path()) ? attempts : 1;
  for (int i = 0; i < tries; ++i) {
    const int64_t deadline = plat::clock().mono_ms() + attempt_ms;
    for (;;) {
      // The open is tried before the deadline is looked at, so each round makes at least one
      // attempt.
      if (_try_open()) {
        out << "debugger attached.\n";
        return true;
      }
      if (plat::clock().mono_ms() >= deadline) break;
      plat::sleep_for_ms(poll_ms);
    }
    if (i + 1 < tries) plat::sleep_for_ms(pause_ms);
  }
  out << "debugger time out.\n";
  return false;
}

void coverage_run_c::end(multi_ascii_write_c& out) {
  if (_pipe >= 0) {
    static const char16_t stop[] = u"STOPDEBUG";
    // The terminator is left out: nine letters make 18 bytes. They are laid out low byte first
    // whatever the host's byte order, so 'S' goes out as 53 00.
    const size_t bytes = (sizeof stop) - sizeof(char16_t);
    unsigned char le[sizeof stop];
    for (size_t i = 0; i < bytes / 2; ++i) {
      le[2 * i] = static_cast<unsigned char>(stop[i] & 0xFF);
      le[2 * i + 1] = static_cast<unsigned char>(stop[i] >> 8);
    }
    (void)!::write(_pipe, le, bytes);
    ::close(_pipe);
    _pipe = -1;
  }
  // Comes after the stop word and the close, and holds the caller until the tool has exited or
  // been killed, so a later merge does not run while the tool is still writing.
  _reap(tool_end_ms);
  out << "debugger detached.";
}

void coverage_run_c::_reap(int64_t limit_ms) {
  if (_pid <= 0) return;
  const int64_t deadline = plat::clock().mono_ms() + limit_ms;
  // With WNOHANG, 0 means the child still runs. Its pid or an error both end the loop.
  while (::waitpid(_pid, nullptr, WNOHANG) == 0) {
    if (plat::clock().mono_ms() >= deadline) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
      break;
    }
    plat::sleep_for_ms(poll_ms);
  }
  _pid = -1;
}

// ---------------------------------------------------------------- merging

bool load_coverage_document(const std::string& text, xml_tree_c& out) {
  size_t at = 0;
  for (;;) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (text.compare(at, 2, "<?") != 0) break;
    const size_t end = text.find("?>", at + 2);
    if (end == std::string::npos) return false;
    at = end + 2;
  }
  // The parser below receives a C string, so a NUL would silently cut the document short.
  if (text.find('\0', at) != std::string::npos) return false;
  return out.load_from_str(text.c_str() + at, false, false);
}

bool merge_coverage_report(xml_tree_c& base, xml_tree_c& report, const std::string& name) {
  xml_item_c* into = debugres_of(base);
  xml_item_c* from = debugres_of(report);
  if (!into || !from) return false;
  for (xml_item_c* entry = from->first_child_item(); entry; entry = entry->next_sibling_item()) {
    xml_item_c* same = entry->find_attribute("name") ? child_with(into, "name", attr(entry, "name")) : nullptr;
    if (!same) {
      auto* copy = new xml_item_c(*entry, true);
      copy->set_attribute("xmlfile", name.c_str());
      base.add_child(copy, into, true);
      continue;
    }
    for (xml_item_c* mine = same->first_child_item(); mine; mine = mine->next_sibling_item()) {
      if (!mine->find_attribute("num")) continue;
      xml_item_c* theirs = child_with(entry, "num", attr(mine, "num"));
      // With the values true and false, a difference means one side was hit, so this acts as a
      // logical or. Equal values need no change.
      if (theirs && std::strcmp(attr(mine, "hit"), attr(theirs, "hit")) != 0) mine->set_attribute("hit", "true");
    }
  }
  set_executed(into);
  return true;
}

std::string coverage_report_text(xml_tree_c& doc) {
  std::string text = "<?xml version=\"1.0\"?><?xml-stylesheet type=\"text/xsl\" href=\"debugres.xslt\"?>";
  xml_item_c* debugres = debugres_of(doc);
  if (!debugres) return text;
  // The element alone, wherever it stands in the document: a whole document.
  xml_tree_c alone(new xml_item_c(*debugres, true));
  utl_stream_c body;
  alone.save_to_stream(body, false);
  const std::string all(body.c_str(), body.length());
  const size_t at = all.find("<debugres");
  return text + (at == std::string::npos ? std::string() : all.substr(at));
}

void merge_coverage_reports(int64_t wall_ms) {
  std::vector<std::string> reports;
  if (DIR* d = ::opendir(".")) {
    while (dirent* e = ::readdir(d)) {
      if (!std::strstr(e->d_name, report_mark)) continue;
      struct stat st{};
      // lstat does not follow links, so a symbolic link fails the regular-file test and is
      // skipped.
      if (::lstat(e->d_name, &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const int64_t written = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
      if (written >= wall_ms) reports.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  // By name: the same directory always merges into the same report.
  std::sort(reports.begin(), reports.end());
  if (reports.empty()) return;
  xml_tree_c base;
  size_t first = 0;
  while (first < reports.size() && !load_file(reports[first], base)) ++first;
  if (first == reports.size()) return;
  const std::string first_path = reports[first], name = base_name(first_path);
  for (size_t i = first + 1; i < reports.size(); ++i) {
    xml_tree_c report;
    // A report that fails to load or merge stays on disk. Just those whose data is now in base are
    // removed.
    if (!load_file(reports[i], report) || !merge_coverage_report(base, report, name)) continue;
    ::unlink(reports[i].c_str());
  }
  // With a configured name the first report is removed before the write, since its data lives on
  // in the output. Otherwise the result replaces it in place.
  std::string output = configured_output();
  if (!output.empty())
    ::unlink(first_path.c_str());
  else
    output = first_path;
  if (xml_item_c* into = debugres_of(base))
    for (xml_item_c* e = into->first_child_item(); e; e = e->next_sibling_item())
      e->set_attribute("xmlfile", output.c_str());
  write_text_file(output, coverage_report_text(base));
}
