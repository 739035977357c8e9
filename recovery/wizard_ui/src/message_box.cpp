/*
 * Puts a question to the installed message box, or picks an answer itself when none is installed.
 * box_answers turns a style into button ids, which the fallback and the scripted box both rely on.
 */
#include "wizard_ui/message_box.h"

namespace ui {

namespace {
std::atomic<message_box_i*> g_boxes{nullptr};
}

std::vector<int> box_answers(uint32_t style) {
  // Only the low four bits choose the buttons: 0x24 leaves 4, MB_YESNO.
  switch (style & 0xF) {
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    default: return {IDOK};
  }
}

message_box_i* current_message_box() { return g_boxes.load(); }

message_box_scope_c::message_box_scope_c(message_box_i& b) : seam_scope_ct(g_boxes, b) {}

int show_box(const box_s& box) {
  if (message_box_i* b = current_message_box()) return b->show(box);
  const std::vector<int> a = box_answers(box.style);
  // A yes/no box can therefore return IDCANCEL too.
  return a.size() == 1 ? IDOK : IDCANCEL;
}

int scripted_message_box_c::show(const box_s& box) {
  std::lock_guard<std::mutex> l(_m);
  _shown.push_back(box);
  if (_answers.empty()) return box_answers(box.style).front();
  const int a = _answers.front();
  _answers.pop_front();
  return a;
}

}  // namespace ui
