// Message boxes of the recovery tools' windows: the program's asks the user
// through its front end (wizard_ui/terminal.h); a test installs a scripted
// one that answers from a list and keeps what was shown.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/seam_scope.h"
#include "wizard_ui/message_queue.h"

namespace ui {

inline constexpr uint32_t MB_OK = 0x0;
inline constexpr uint32_t MB_OKCANCEL = 0x1;
inline constexpr uint32_t MB_YESNOCANCEL = 0x3;
inline constexpr uint32_t MB_YESNO = 0x4;
inline constexpr uint32_t MB_RETRYCANCEL = 0x5;
inline constexpr uint32_t MB_ICONERROR = 0x10;
inline constexpr uint32_t MB_ICONQUESTION = 0x20;
inline constexpr uint32_t MB_ICONWARNING = 0x30;
inline constexpr uint32_t MB_ICONINFORMATION = 0x40;
inline constexpr int IDOK = 1, IDCANCEL = 2, IDRETRY = 4, IDYES = 6, IDNO = 7;

struct box_s {
  window_t owner = 0;
  std::u16string caption, text;
  uint32_t style = 0;
  uint32_t language = 1033;
};

// The buttons a style offers, as their answers (OK alone for an unknown one).
std::vector<int> box_answers(uint32_t style);

class message_box_i {
 public:
  virtual ~message_box_i() = default;
  // Blocks until answered; the button's answer.
  virtual int show(const box_s& box) = 0;
};

// The installed boxes; null when none (a box then answers IDCANCEL, or IDOK
// when OK is its only button).
message_box_i* current_message_box();
class message_box_scope_c : public plat::seam_scope_ct<message_box_i> {
 public:
  explicit message_box_scope_c(message_box_i& b);
};
int show_box(const box_s& box);

class scripted_message_box_c final : public message_box_i {
 public:
  // Answers in order; past them, the style's first button.
  void answer(int button) {
    std::lock_guard<std::mutex> l(_m);
    _answers.push_back(button);
  }
  int show(const box_s& box) override;
  std::vector<box_s> shown() const {
    std::lock_guard<std::mutex> l(_m);
    return _shown;
  }

 private:
  mutable std::mutex _m;
  std::deque<int> _answers;
  std::vector<box_s> _shown;
};

}  // namespace ui
