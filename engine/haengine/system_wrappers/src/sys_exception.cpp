#include "system_wrappers/sys_exception.h"

#include <cstdio>

#include "platform/last_error.h"
#include "platform/win_error.h"

namespace win32 {

sys_exception::sys_exception(const char* file, int line)
    : _code(plat::last_error()), _file(file ? file : ""), _line(line) {}

const char* sys_exception::what() const noexcept {
  if (!_what.empty()) return _what.c_str();
  std::string message = plat::win_error_has_text(_code) ? plat::win_error_text(_code) : std::string();
  // The message's line end goes (other trailing white space stays).
  size_t end = message.size();
  while (end > 0 && (message[end - 1] == ' ' || message[end - 1] == '\t' || message[end - 1] == '\r' ||
                     message[end - 1] == '\n')) {
    if (message[end - 1] == '\r' || message[end - 1] == '\n') message.resize(end - 1);
    --end;
  }
  char code[16];
  snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(_code));
  _what = std::string(code) + "(" + (message.empty() ? "<UNKNOWN>" : message) + ") @ " + _file + ":" +
          std::to_string(_line);
  return _what.c_str();
}

}  // namespace win32
