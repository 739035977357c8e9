#include "platform/reboot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"

namespace plat {

namespace {

// One write of a line: O_APPEND keeps lines of concurrent callers whole.
bool append_line(const std::string& file, const std::string& line) {
  if (!make_dirs(host_path("reboot"))) {
    set_last_error_from_errno();
    return false;
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    set_last_error_from_errno();
    return false;
  }
  const std::string text = line + "\n";
  const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
  if (!ok) set_last_error_from_errno();
  ::close(fd);
  return ok;
}

}  // namespace

std::string pending_deletes_file() { return host_path("reboot/pending_deletes"); }

bool schedule_delete(const std::string& path) {
  std::string host;
  if (path.empty() || path.find_first_of("\n\r") != std::string::npos || path.find('\0') != std::string::npos) {
    set_last_error(ERROR_INVALID_NAME);
    return false;
  }
  if (!map_engine_path(path, &host, false)) return false;
  return append_line(pending_deletes_file(), host);
}

std::string pending_moves_file() { return host_path("reboot/pending_moves"); }

bool schedule_move(const std::string& from, const std::string& to) {
  std::string a, b;
  for (const std::string* p : {&from, &to})
    if (p->empty() || p->find_first_of("\n\r\t") != std::string::npos || p->find('\0') != std::string::npos) {
      set_last_error(ERROR_INVALID_NAME);
      return false;
    }
  if (!map_engine_path(from, &a, false) || !map_engine_path(to, &b, false)) return false;
  return append_line(pending_moves_file(), a + "\t" + b);
}

size_t run_scheduled_deletes() {
  const std::string list = pending_deletes_file();
  std::ifstream in(list);
  if (!in) return 0;
  size_t removed = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    struct stat st{};
    if (::lstat(line.c_str(), &st) != 0) {
      if (errno == ENOENT) ++removed;
      continue;
    }
    if ((S_ISDIR(st.st_mode) ? ::rmdir(line.c_str()) : ::unlink(line.c_str())) == 0) ++removed;
  }
  in.close();
  ::unlink(list.c_str());
  return removed;
}

namespace {

// The script's first answer, removed from it; 0 when none is left.
uint32_t next_answer() {
  std::ifstream in(shutdown_script_file());
  if (!in) return 0;
  std::string line, rest;
  uint32_t answer = 0;
  bool taken = false;
  while (std::getline(in, line)) {
    if (!taken) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      char* end = nullptr;
      const unsigned long v = std::strtoul(line.c_str(), &end, 0);
      answer = (end == line.c_str() || v > 0xFFFFFFFFul) ? ERROR_INVALID_DATA : uint32_t(v);
      taken = true;
      continue;
    }
    rest += line + "\n";
  }
  in.close();
  if (taken) write_file_atomic(shutdown_script_file(), rest, 0600);
  return answer;
}

bool shutdown_privilege_enabled() {
  token_t token = nullptr;
  luid_t luid = 0;
  bool enabled = false;
  if (!lookup_privilege_value(nullptr, u"SeShutdownPrivilege", &luid) || !open_process_token(TOKEN_QUERY, &token))
    return false;
  const bool ok = privilege_check(token, {luid}, PRIVILEGE_SET_ALL_NECESSARY, &enabled);
  close_token(token);
  return ok && enabled;
}

// A request's text on one line: control characters become blanks.
std::string one_line(const char16_t* text) {
  std::string s = text ? utf16_to_utf8(text) : std::string();
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return s;
}

bool answer(const std::string& request) {
  if (!append_line(shutdown_requests_file(), request)) return false;
  const uint32_t error = next_answer();
  set_last_error(error);
  return error == 0;
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

bool shutdown_request(const char* kind, const char16_t* machine, const char16_t* message, uint32_t timeout,
                      bool force, bool reboot, const std::string& reason) {
  if (!shutdown_privilege_enabled()) {
    set_last_error(ERROR_PRIVILEGE_NOT_HELD);
    return false;
  }
  const std::string m = one_line(machine);
  std::string line = std::string(kind) + " machine=" + (m.empty() ? "." : m) + " timeout=" + std::to_string(timeout) +
                     " force=" + (force ? "1" : "0") + " reboot=" + (reboot ? "1" : "0");
  if (!reason.empty()) line += " reason=" + reason;
  return answer(line + " message=" + one_line(message));
}

}  // namespace

std::string shutdown_requests_file() { return host_path("reboot/shutdown_requests"); }
std::string shutdown_script_file() { return host_path("reboot/shutdown_script"); }

bool initiate_system_shutdown(const char16_t* machine, const char16_t* message, uint32_t timeout, bool force,
                              bool reboot) {
  return shutdown_request("InitiateSystemShutdown", machine, message, timeout, force, reboot, "");
}

bool initiate_system_shutdown_ex(const char16_t* machine, const char16_t* message, uint32_t timeout, bool force,
                                 bool reboot, uint32_t reason) {
  return shutdown_request("InitiateSystemShutdownEx", machine, message, timeout, force, reboot, hex(reason));
}

bool set_process_shutdown_parameters(uint32_t level, uint32_t flags) {
  return answer("SetProcessShutdownParameters level=" + hex(level) + " flags=" + hex(flags));
}

}  // namespace plat
