// A log whose lines a test reads back.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "devinject/dr_log.h"

namespace ui_test {

// Lets a test pass a log to the code it checks and then search what was written: each output call
// becomes one entry in a vector that captured_log_s owns.
struct logged_s {
  int level;
  std::u16string text;
};

class capture_output_c final : public devinject::ILogOutput {
 public:
  explicit capture_output_c(std::vector<logged_s>* lines) : _lines(lines) {}
  void Release() override { delete this; }
  void OutputA(int level, devinject::DWORD, const char* text) override {
    // Widens char by char without decoding UTF-8, so only ASCII text compares as expected.
    _lines->push_back({level, std::u16string(text, text + std::char_traits<char>::length(text))});
  }
  void OutputW(int level, devinject::DWORD, const char16_t* text) override { _lines->push_back({level, text}); }

 private:
  std::vector<logged_s>* _lines;
};

struct captured_log_s {
  std::vector<logged_s> lines;
  // Stays declared after lines: the output holds that vector's address, and members are destroyed
  // in reverse order.
  devinject::CDRLog log{new capture_output_c(&lines)};
  bool has(int level, std::u16string_view part) const {
    for (const auto& l : lines)
      if (l.level == level && l.text.find(part) != std::u16string::npos) return true;
    return false;
  }
};

}  // namespace ui_test
