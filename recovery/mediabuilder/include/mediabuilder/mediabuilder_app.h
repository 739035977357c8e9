// The builder program's start-up and its three modes: the wizard (no
// arguments), one ISO built from the command line, or the help alone. One
// instance runs per host: the second one ends at once with its line.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "mediabuilder/build_state.h"
#include "mediabuilder/cmd_line.h"
#include "mediabuilder/install_info.h"
#include "mediabuilder/utils.h"
#include "wizard_ui/resources.h"
#include "wizard_ui/terminal.h"

namespace mediabuilder {

inline constexpr const char* instance_lock_rel = "run/mediabuilder.lock";
inline constexpr const char* second_instance_line = "mediabuilder: another instance is running, this one ends.";
inline constexpr size_t max_resource_bytes = 64u << 20;

// The language library's resources other than strings and dialogs, as files
// beside its catalogue: "mediabuilderRes.ENU.BootF.2002" for type "BootF", 2002.
class catalogue_library_c final : public ResourceLibrary {
 public:
  explicit catalogue_library_c(std::string catalogue_host_file);
  bool Find(const std::u16string& type, uint32_t number, std::string* bytes) const override;

 private:
  std::string _stem;  // the catalogue's path without ".res"
};

// Fatal signals write a short text dump "<folder>/<program>_NN.dmp" (00 to
// 98, the first free one; 98 again when all are taken), then end the process
// as the signal would. type 1 to 3 is written into the dump.
void InstallCrashHandler(int type, const std::string& host_folder, const std::string& program_file);
// The dump's file for number n, as the handler names it.
std::string crash_dump_file(const std::string& host_folder, const std::string& program_file, int n);

struct app_options_s {
  ui::terminal_options_s terminal;
  bool plain = false;
};

class CMediaBuilderApp {
 public:
  explicit CMediaBuilderApp(app_options_s o) : m_o(o) {}
  ~CMediaBuilderApp();
  // The whole run with the arguments after the program's name; the exit code:
  // 0, or a command-line build's result (255 for one past 255).
  int InitInstance(const std::vector<std::u16string>& args);
  int GenWinPEImageFromCmdLine();
  int LoadResourceLibrary();

  CMBLDCmdLine m_cmdLine;
  ProductInfo m_productInfo;

 private:
  bool HoldInstanceLock();
  void ShowHelp();
  void ErrorBox(const std::u16string& text);
  app_options_s m_o;
  CInstallInfo m_install;
  BuildState m_state;
  ui::resources_c m_resources;
  std::unique_ptr<catalogue_library_c> m_library;
  std::unique_ptr<ui::resources_scope_c> m_resources_scope;
  std::string m_program_dir;
  int m_lock_fd = -1;
};

}  // namespace mediabuilder
