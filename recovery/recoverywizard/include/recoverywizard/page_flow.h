// The wizard's pages and the flow behind its Back and Next buttons: the
// sequence of page ids, the pages created on first visit (owned, kept until
// released), and pages that ask to be skipped in either direction.
#pragma once
#include <memory>
#include <vector>

#include "wizard_ui/control_model.h"

namespace wizard {

inline constexpr int page_recovery_type = 1, page_restore = 5, page_reboot = 14;
inline constexpr int dialog_restore_page = 30042, dialog_reboot_page = 30009;

class CWizardPage : public ui::presenter_i {
 public:
  explicit CWizardPage(int dialog) : _dialog(dialog) {}
  // The page's controls from its template in the current resources; false
  // when there are none or the template is missing.
  virtual bool Create(ui::presenter_i* parent);
  virtual void DestroyWindow() { _created = false; }
  int GetPageId() const { return _page_id; }
  void SetPageId(int id) { _page_id = id; }
  // Non-zero: skip this page moving forward / back.
  virtual int SkipNext() { return 0; }
  virtual int SkipBack() { return 0; }
  void ShowWindow(bool show) { _visible = show; }
  bool visible() const { return _visible; }
  bool created() const { return _created; }
  ui::presenter_i* parent() const { return _parent; }

  ui::control_model_c& model() override { return _model; }
  void on_command(int) override {}
  bool ended() const override { return false; }

 protected:
  ui::control_model_c _model;

 private:
  int _dialog, _page_id = 0;
  bool _visible = false, _created = false;
  ui::presenter_i* _parent = nullptr;
};

// The restore page: skipped both ways until the initialisation has finished.
class CPageTDXRest : public CWizardPage {
 public:
  CPageTDXRest() : CWizardPage(dialog_restore_page) {}
  int SkipNext() override;
  int SkipBack() override;
};

class CPageReboot : public CWizardPage {
 public:
  CPageReboot() : CWizardPage(dialog_reboot_page) {}
};

class CWizardPageFlow {
 public:
  // The pages are children of the wizard's main dialog.
  explicit CWizardPageFlow(ui::presenter_i* wizard = nullptr) : _wizard(wizard) {}
  ~CWizardPageFlow() { ReleasePageFlow(); }
  CWizardPageFlow(const CWizardPageFlow&) = delete;
  CWizardPageFlow& operator=(const CWizardPageFlow&) = delete;

  CWizardPage* GetCurrentPage() const;
  CWizardPage* NextPage();
  CWizardPage* PreviousPage();
  // The page of the id, its window created; null for an id without a page
  // or when the window cannot be created.
  virtual CWizardPage* CreatePage(int id);
  void DestroyPages();
  void ReleasePageFlow() { DestroyPages(); }

  int current() const { return _current; }
  const std::vector<int>& sequence() const { return _sequence; }
  size_t page_count() const { return _pages.size(); }

 protected:
  // The page object of an id before its window exists (null for none).
  virtual std::unique_ptr<CWizardPage> MakePage(int id);

 private:
  CWizardPage* _page_at(size_t position);
  ui::presenter_i* _wizard;
  int _current = 0;
  std::vector<int> _sequence{page_restore, page_reboot};
  std::vector<std::unique_ptr<CWizardPage>> _pages;
};

}  // namespace wizard
