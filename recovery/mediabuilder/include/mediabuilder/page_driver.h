// The builder's driver page: the INF files and the local critical devices'
// drivers that go into the image besides the kit's own, a five-column list
// (class, manufacturer, version, platform, INF path) that refuses an INF
// listed already and hands its paths to the settings' driver list on Next.
// A presenter over the window model (wizard_ui); the frame hands it what it
// needs through page_driver_env_s.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "mediabuilder/recovery_files.h"
#include "mediabuilder/settings.h"
#include "wizard_ui/control_model.h"
#include "wizard_ui/resources.h"

namespace mediabuilder {

struct page_driver_env_s {
  WizardSettings* settings = nullptr;
  const ui::resources_c* res = nullptr;
  // The builder's own folder (host path): the collector library is loaded from there only.
  std::string library_folder;
  // The file-open dialog for ".inf" files; false when cancelled.
  std::function<bool(std::u16string*)> open_inf;
};

class CPageDriver : public ui::presenter_i {
 public:
  static constexpr int IDD = 2007, caption_id = 200, title_id = 206;
  static constexpr int IDC_LIST = 2015, IDC_ADD = 2017, IDC_REMOVE = 2018, IDC_LOCAL = 2019, IDC_NOTE = 2014;
  static constexpr int page_language = 2010, page_aik_cd = 2009, page_working = 2008;

  explicit CPageDriver(page_driver_env_s env);

  int OnInitDialog();
  int OnSetActive();
  int OnWizardBack();
  int OnWizardNext();
  void OnAddInf();
  void OnRemove();
  void LoadLocalDevice();
  // The tooltip text of a control: string 1213 for 2019; false for any other.
  bool OnTooltip(int control, std::u16string* text);
  // True when a row has the summary's class, manufacturer and version (without
  // case) and its path (with case: the host's files differ by case).
  bool FilterDriver(const DriverInfSummary& s);
  // A path from the collector: INF files only, duplicates passed over.
  void AddOneFile(const std::u16string& path);

  struct row_s {
    std::u16string cols[5];
  };
  const std::vector<row_s>& rows() const { return m_rows; }
  std::u16string next_button_text() const { return m_nextText; }

  ui::control_model_c& model() override { return m_model; }
  std::u16string caption() override;
  void on_command(int id) override;
  bool ended() const override { return false; }

 private:
  void AddRow(const DriverInfSummary& s, const std::u16string& path);
  void Refresh();
  std::u16string Str(int id) const;
  int Box(int text_id_or_0, const std::u16string& text, int caption_id, uint32_t style);

  page_driver_env_s m_env;
  ui::control_model_c m_model;
  std::vector<row_s> m_rows;
  std::u16string m_nextText, m_tooltip;
};

}  // namespace mediabuilder
