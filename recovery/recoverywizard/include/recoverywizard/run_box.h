// The hidden maintenance console: one command line. "!Patch", "!Trace" and
// "!DiskInfo" post their context events, "!About" shows the platform and the
// versions of the wizard's modules and catalogues, "!Export" and "!Import"
// copy a range of a raw disk into a file and back; any other line starts a
// program (an argument vector, never a shell).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wizard_ui/control_model.h"

namespace wizard {

inline constexpr int dialog_run_box = 30028;
inline constexpr int ctl_run_command = 20170, ctl_run_icon = 20160, ctl_run_browse = 20186, icon_run_box = 346;
inline constexpr uint32_t disk_copy_buffer = 2u << 20;

class CDRRunDlg : public ui::presenter_i {
 public:
  void OnInitDialog();
  // Ends the dialog with OK, then runs the line.
  void OnRun();
  void OnBrowse();
  // The catalogues the start-up loaded (host files), for "!About".
  void SetCatalogues(std::vector<std::string> files) { _catalogues = std::move(files); }
  // What the browse button opens (empty: nothing); true with a file.
  std::function<bool(std::u16string*)> choose_file;

  ui::control_model_c& model() override { return _model; }
  std::u16string caption() override { return _caption; }
  void on_command(int id) override;
  bool ended() const override { return _result != 0; }
  int result() const { return _result; }
  // The program the last line started (its process id), 0 for none.
  int started_pid() const { return _started; }

  // The console's commands, each showing its own boxes.
  void ShowAbout();
  void RunConsoleCommand(const std::u16string& text);
  void ShowCommandList();
  void ExportDiskRange(int disk, uint64_t offset, uint64_t size, const std::u16string& file);
  void ImportDiskFile(int disk, uint64_t offset, const std::u16string& file);

 private:
  void _start_program(const std::u16string& line);
  ui::control_model_c _model;
  std::u16string _caption;
  std::vector<std::string> _catalogues;
  int _result = 0, _started = 0;
};

// A command line's hexadecimal number ("0x200", "200"): false when it is
// not one or does not fit 64 bits.
bool parse_hex64(std::u16string_view text, uint64_t* out);
bool parse_disk_number(std::u16string_view text, int* out);

}  // namespace wizard
