// The helper program's loop: one request at a time from the command file, its
// answer in the error file or the file the request names, then the answer
// event. What a test scripts comes from "exstore/helper" (exstore/helper.h).
#include "exstore/helper.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "exstore/exstore.h"
#include "helper_info.h"
#include "named_event/named_event.h"
#include "named_event/named_mutex.h"
#include "platform/atomic_file.h"
#include "platform/host_root.h"
#include "platform/utf.h"

namespace exstore::helper {
namespace {

// Every file the helper writes starts with these (a UTF-8 byte-order mark);
// the engine reads past them.
constexpr const char* hlp_lead = "\xEF\xBB\xBF";
constexpr size_t hlp_max_script_bytes = 1 << 16;
constexpr uint32_t hlp_poll_ms = 100;
constexpr uint32_t hlp_take_over_ms = 10000;
// A scripted delay no longer than this: the helper hears no stop meanwhile.
constexpr unsigned long hlp_max_slow_ms = 600000;

enum class hlp_mode_e { answer, error, silent, slow };

struct hlp_reply_s {
  hlp_mode_e mode = hlp_mode_e::answer;
  std::string text;  // the answer's or the error's text ("\n" read as a line end)
  uint32_t ms = 0;
  bool scripted = false;  // a reply line applied
};

std::vector<std::string> hlp_script_lines() {
  std::vector<std::string> lines;
  std::ifstream in(plat::host_path("exstore/helper"), std::ios::binary);
  std::string line;
  size_t total = 0;
  while (std::getline(in, line) && (total += line.size() + 1) <= hlp_max_script_bytes)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string hlp_unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The first reply line that still counts, used up by one.
hlp_reply_s hlp_take_reply() {
  std::vector<std::string> lines = hlp_script_lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    std::string word, count, mode;
    if (!(in >> word >> count >> mode) || word != "reply") continue;
    std::string rest;
    std::getline(in, rest);
    const std::string raw_rest = rest;
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    hlp_reply_s r;
    if (mode == "answer") {
      r.mode = hlp_mode_e::answer;
    } else if (mode == "error") {
      r.mode = hlp_mode_e::error;
    } else if (mode == "silent") {
      r.mode = hlp_mode_e::silent;
    } else if (mode == "slow") {
      r.mode = hlp_mode_e::slow;
      char* after = nullptr;
      r.ms = static_cast<uint32_t>(std::min<unsigned long>(std::strtoul(rest.c_str(), &after, 10), hlp_max_slow_ms));
      rest = after && *after == ' ' ? after + 1 : "";
    } else {
      continue;
    }
    r.text = hlp_unescape(rest);
    r.scripted = r.mode == hlp_mode_e::answer || r.mode == hlp_mode_e::slow;
    if (count != "*") {
      char* end = nullptr;
      const unsigned long n = std::strtoul(count.c_str(), &end, 10);
      if (*end || n == 0) continue;
      if (n == 1)
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      else
        lines[i] = "reply " + std::to_string(n - 1) + " " + mode + raw_rest;
      std::string text;
      for (const std::string& l : lines) text += l + "\n";
      plat::write_file_atomic(plat::host_path("exstore/helper"), text, 0600);
    }
    return r;
  }
  return {};
}

std::string hlp_setting(const char* key) {
  for (const std::string& line : hlp_script_lines()) {
    std::istringstream in(line);
    std::string word, value;
    if (in >> word >> value && word == key) return value;
  }
  return {};
}

void hlp_log(const std::string& line) {
  const std::string path = plat::host_path("exstore/helper.log");
  std::ifstream present(path);
  if (!present) return;  // the tests ask for the log by creating it
  std::ofstream(path, std::ios::app | std::ios::binary) << line << "\n";
}

class hlp_server_c {
 public:
  explicit hlp_server_c(std::string tmp_dir) : _tmp(std::move(tmp_dir)) {
    while (_tmp.size() > 1 && _tmp.back() == '/') _tmp.pop_back();
  }

  // One request read and answered; false when it gets no answer.
  bool handle(plat::named_mutex_c& call) {
    if (call.wait(0) != plat::WAIT_TIMEOUT) {
      hlp_log("unguarded");
      call.release();
    }
    std::string line;
    if (!read_plain_file(_file(command_file_name), max_command_bytes, &line)) {
      return _fail("Unable to read the command file");
    }
    hlp_log("request " + line);
    const hlp_reply_s reply = hlp_take_reply();
    switch (reply.mode) {
      case hlp_mode_e::silent:
        hlp_log("silent");
        return false;
      case hlp_mode_e::error:
        return _fail(reply.text);
      case hlp_mode_e::slow:
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.ms));
        break;
      case hlp_mode_e::answer:
        break;
    }
    command_s cmd;
    std::string why;
    if (!parse_command(line, &cmd, &why)) return _fail("Invalid command: " + why);
    if (!cmd.file.empty() && !_own_file(cmd.file)) return _fail("Invalid path " + cmd.file);
    const bool question = cmd.verb == verb_e::mount_status || cmd.verb == verb_e::is_switch_dns;
    std::string answer = reply.text;
    if (!reply.scripted && !_act(cmd, &answer, &why)) return _fail(why);
    if (question && !answer.empty() && !write_own_file(cmd.file, hlp_lead + answer + "\n"))
      return _fail("Unable to write " + cmd.file);
    hlp_log(std::string("done ") + verb_text(cmd.verb));
    return true;
  }

 private:
  std::string _file(const char* name) const { return _tmp + "/" + name; }

  // A file the request may name: a plain name directly in the temporary directory.
  bool _own_file(const std::string& path) const {
    if (path.size() <= _tmp.size() + 1 || path.compare(0, _tmp.size(), _tmp) != 0 || path[_tmp.size()] != '/')
      return false;
    const std::string name = path.substr(_tmp.size() + 1);
    return name != "." && name != ".." && name.find('/') == std::string::npos;
  }

  bool _fail(const std::string& text) {
    hlp_log("error " + text);
    write_own_file(_file(error_file_name), hlp_lead + text + "\n");
    return true;
  }

  bool _act(const command_s& cmd, std::string* answer, std::string* why) {
    switch (cmd.verb) {
      case verb_e::save_info: {
        std::string xml;
        if (!info_xml(cmd.source, cmd.exclude_public, &xml, why)) return false;
        if (!write_own_file(cmd.file, xml)) {
          *why = "Unable to write " + cmd.file;
          return false;
        }
        return true;
      }
      case verb_e::autoconfig:
        return apply_config(cmd.source, cmd.file, why);
      case verb_e::mount:
      case verb_e::mount_status: {
        std::vector<store_state_s> stores;
        if (!server_stores(cmd.target, cmd.has_group ? &cmd.group : nullptr, cmd.exclude_public, &stores, why))
          return false;
        if (cmd.verb == verb_e::mount) return mount_stores(stores, cmd.mount, why);
        *answer = "OK";
        for (const store_state_s& s : stores)
          if (s.status != 0) {
            *answer = "FAILED\n" + s.name + " dismounted";
            break;
          }
        return true;
      }
      case verb_e::adjust_db:
        return adjust_db(cmd.source, cmd.source_name, cmd.target, cmd.target_name, cmd.public_store, why);
      case verb_e::is_switch_dns:
        *answer = strcasecmp(hlp_setting("switch_dns").c_str(), "YES") == 0 ? "YES"
                                                                              : "NO\nNo client access server to switch";
        return true;
      case verb_e::fix_pf: {
        const std::string root = hlp_setting("public_folders");
        std::vector<std::string> fixed;
        if (root.empty()) return true;  // no public folders to repair
        const bool ok = repair_pf(root, cmd.source, cmd.target, &fixed, why);
        for (const std::string& url : fixed) hlp_log("pf " + url);
        return ok;
      }
      case verb_e::redirect_url:
        return true;
    }
    return true;
  }

  std::string _tmp;
};

}  // namespace

// A regular file of at most limit bytes, not through a link.
bool read_plain_file(const std::string& path, size_t limit, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= limit;
  out->clear();
  char buf[8192];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > limit) ok = false;
  }
  ::close(fd);
  return ok;
}

// A new owner-only file beside path, renamed over it.
bool write_own_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".helper";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

bool serve(const std::string& tmp_dir, const std::atomic<bool>& stop, const std::function<void()>& ready) {
  plat::named_mutex_c running, call;
  plat::named_event_c request, answered;
  // A helper still ending hands the mutex over; one that was killed abandoned it.
  if (!running.open(running_mutex_name)) return false;
  const uint32_t owned = running.wait(hlp_take_over_ms);
  if ((owned != plat::WAIT_OBJECT_0 && owned != plat::WAIT_ABANDONED) || !call.open(call_mutex_name) ||
      !request.open(request_event_name, plat::event_reset_e::manual) ||
      !answered.open(answer_event_name, plat::event_reset_e::automatic))
    return false;
  hlp_server_c server(tmp_dir);
  if (ready) ready();
  while (!stop.load()) {
    if (request.wait(hlp_poll_ms) != plat::WAIT_OBJECT_0) continue;
    request.reset();
    if (server.handle(call)) answered.set();
  }
  running.release();
  return true;
}

}  // namespace exstore::helper
