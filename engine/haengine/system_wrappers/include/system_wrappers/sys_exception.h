// The exception for a failed Windows call, for callers that raise one: it
// takes the thread's last error when it is built.
#pragma once
#include <cstdint>
#include <exception>
#include <string>

namespace win32 {

class sys_exception : public std::exception {
 public:
  sys_exception(const char* file, int line);
  ~sys_exception() override = default;
  // "0x<code>(<message>) @ <file>:<line>", "<UNKNOWN>" for a code without a
  // message; built on the first call, the same pointer afterwards.
  const char* what() const noexcept override;
  uint32_t code() const { return _code; }

 private:
  uint32_t _code;
  std::string _file;
  int _line;
  mutable std::string _what;
};

}  // namespace win32
