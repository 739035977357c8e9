// The wizard's shared routines: texts from the current language catalogue,
// message boxes in the context's language, logged commands (argument
// vectors, never a shell) and disk bus-type names.
#pragma once
#include <string>
#include <vector>

#include "devinject/dr_log.h"
#include "wizard_ui/message_queue.h"

namespace wizard {

// The text of a number cut at 1023 characters; empty without a catalogue or
// the number (the catalogue logs the missing number).
std::u16string LoadResString(int id);
// The text of a number as a printf format; empty for an empty text or a
// format its arguments do not fit.
template <class... A>
std::u16string FormatResString(int id, const A&... a) {
  const devinject::log_arg_s args[] = {devinject::make_log_arg(a)..., devinject::log_arg_s{}};
  std::u16string out;
  const std::u16string f = LoadResString(id);
  if (f.empty() || !devinject::format_log_text(f, args, sizeof...(A), 1023, &out)) return {};
  return out;
}
std::u16string GetSystemErrorText(uint32_t code);

int MessageBoxById(ui::window_t owner, int text, uint32_t style);
int MessageBoxText(ui::window_t owner, const std::u16string& text, uint32_t style);
int MessageBoxIds(ui::window_t owner, int caption, int text, uint32_t style);
int ErrorBox(ui::window_t owner, const std::u16string& text);

// Runs the program of argv[0] with its arguments, waits for it and logs its
// output lines; true when it started (its exit code is not looked at).
bool RunAndLogCommand(const std::vector<std::u16string>& argv, devinject::CDRLog& log);

const char16_t* GetBusTypeName(int bus);
void SplitOnBlanks(std::u16string_view text, std::vector<std::u16string>& out);
bool FolderExists(const std::u16string& folder);
// Appends the full path of each entry of the folder that is no folder, not
// hidden (a name beginning with '.') and no system file (not a regular file).
void ListFilesInFolder(const std::u16string& folder, std::vector<std::u16string>& out);
// The date and time of a wall-clock instant (ms since 1970, local time) in
// the default locale's short forms ("1/3/2027", "10:15:39 AM").
std::u16string FormatDate(int64_t wall_ms);
std::u16string FormatTime(int64_t wall_ms);
// 0 with both numbers; the open's or read's error, or -1 for an empty value.
long GetWinPEVersion(int* major, int* minor);

}  // namespace wizard
