// The Windows deployment kits of a building machine: the ADK (Windows 8 and
// 8.1) and the AIK (Windows 7) as folder trees on a drive of this host with
// their registry entries, and their tools (copype.cmd, dism.exe, oscdimg.exe,
// expand.exe) as one multi-call program (winpe_tool) under those names; the
// same program is Windows PE's own wpeutil.exe ("disablefirewall"; "SetMuiLanguage",
// "SetUserLocale" <locale> and "SetKeyboardLayout" <layout> into the current
// user's values of the host registry), wpeinit.exe
// (no argument or "-unattend=<file>") and net.exe ("start <service>": the
// service of that name or display name in the host's stand-in service manager,
// platform/scm.h; exit 2 when there is none, it runs, or the host's manager is
// a real one).
//
// The tools check their arguments, append each call to "<host root>/winpe/
// argv.log", each call that ran to its end its name to "winpe/ended.log", and
// take what they do from "<host root>/winpe/tools.cfg":
//   # <tool> <setting> = <value>
//   dism.exe exit = 5            exit code (default 0)
//   dism.exe sleep_ms = 2000     time the tool runs before it ends
//   dism.exe stdout = a line     a line of its standard output (repeatable)
//   dism.exe commit_loses_image = yes   /unmount-wim /commit ends as scripted
//                                but leaves no image file
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace winpe {

inline constexpr const char* tools_cfg_rel = "winpe/tools.cfg";
inline constexpr const char* argv_log_rel = "winpe/argv.log";
inline constexpr const char* ended_log_rel = "winpe/ended.log";

// The names the multi-call program answers to.
inline constexpr std::string_view tool_names[] = {"copype.cmd", "dism.exe", "oscdimg.exe", "expand.exe",
                                                   "wpeutil.exe", "wpeinit.exe", "net.exe"};
bool is_tool_name(std::string_view name);

// Bounds of tools.cfg: a larger file or one over them is refused whole.
inline constexpr size_t max_tools_cfg_bytes = 64 * 1024;
inline constexpr size_t max_output_lines = 1000;
inline constexpr uint32_t max_sleep_ms = 3600 * 1000;

struct tool_script_s {
  uint32_t exit_code = 0;
  uint32_t sleep_ms = 0;
  std::vector<std::string> stdout_lines;
  bool commit_loses_image = false;
};

// Tool names (lower case) to their scripts. False with the line number and
// why on a line that is not "<tool> <setting> = <value>" with a known tool
// and setting and a value in range.
bool parse_tools_cfg(std::string_view text, std::map<std::string, tool_script_s>* out, std::string* why);

// One call of a tool: its name and arguments.
typedef std::vector<std::string> tool_call_t;
// A call as its argv.log line ('\t' between the fields; '\\', '\t', '\r',
// '\n' escaped) and back; false for a line that is not one.
std::string argv_log_line(const tool_call_t& call);
bool parse_argv_log_line(std::string_view line, tool_call_t* call);
// Every call logged under the host root so far, in order.
std::vector<tool_call_t> read_argv_log();

// The tool's work: checks the arguments, logs the call, follows its script.
// Returns the exit code; usage faults go to err. program_file is the host
// path the tool was started by: copype lays out the AIK's working folder when
// it is the AIK's (an <arch>\winpe.wim beside it), else the ADK's.
int run_tool(std::string_view name, const std::vector<std::string>& args, std::string* out, std::string* err,
             const std::string& program_file = "");

// A kit installed on a drive of this host.
struct kit_fixture_s {
  enum kind_e { adk, aik } kind = adk;
  // ADK: the "Windows PE" product's version (8.0 is 8/0, 8.1 is 8/100).
  // AIK: the AIK product's version (2.0 for Windows 7).
  uint32_t major = 8, minor = 100;
  bool deployment_tools = true;   // ADK: the Deployment Tools feature
  bool lower_case_folders = false;  // AIK: its Installer folders in lower case
  // AIK: a program file copied as Tools\PETools\ssshim.dll (none when empty).
  std::string ssshim_dll;
  // The platforms whose files are there ("X86", "AMD64").
  std::vector<std::string> platforms = {"X86", "AMD64"};
  std::string drive = "C:";
};

// The kit root as the registry names it: "C:\Program Files (x86)\Windows
// Kits\8.1\" (ADK; "8.0" for minor 0, "10" for major 10) or "C:\Program
// Files\Windows AIK" (AIK).
std::string kit_root(const kit_fixture_s& kit);
// Makes the kit's tree, its registry entries and its tools (links to the
// multi-call program tool_program); false with why.
bool install_kit(const kit_fixture_s& kit, const std::string& tool_program, std::string* why);

}  // namespace winpe
