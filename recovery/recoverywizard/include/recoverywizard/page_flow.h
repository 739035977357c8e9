// The wizard's pages and the flow behind its Back and Next buttons: the
// sequence of page ids, the pages created on first visit (owned, kept until
// released), and pages that ask to be skipped in either direction.
#pragma once
#include <memory>
#include <vector>

#include "recoverywizard/rich_text.h"
#include "wizard_ui/control_model.h"
#include "wizard_ui/message_queue.h"

namespace wizard {

inline constexpr int page_recovery_type = 1, page_restore = 5, page_reboot = 14;
inline constexpr int dialog_restore_page = 30042, dialog_reboot_page = 30009, dialog_recovery_type_page = 30041;

inline constexpr int ctl_frame_back = 20111, ctl_frame_next = 20112, ctl_frame_cancel = 20113;

// The page protocol the frame runs: may the page be left (CanGoNext,
// CanGoBack), it was entered or left (OnEnter, OnLeave, OnLeftBackward), its
// description for the frame's left panel, whether it is skipped either way,
// and the frame's buttons switched by the page. The frame is the parent the
// page was created under; without one the button operations do nothing.
class CWizardPage : public ui::presenter_i {
 public:
  explicit CWizardPage(int dialog) : _dialog(dialog) {}
  // The page's controls from its template in the current resources; false
  // when there are none or the template is missing. OnInitDialog follows.
  virtual bool Create(ui::presenter_i* parent);
  virtual void DestroyWindow() { _created = false; }
  virtual void OnInitDialog() {}
  int GetPageId() const { return _page_id; }
  void SetPageId(int id) { _page_id = id; }

  virtual int CanGoNext() { return 1; }
  virtual int OnLeftBackward() { return 1; }
  virtual int CanGoBack() { return 1; }
  virtual void OnEnter() {}
  virtual void OnLeave() {}
  void EnableNext(int enable) { _frame_enable(ctl_frame_next, enable != 0); }
  void EnableBack(int enable) { _frame_enable(ctl_frame_back, enable != 0); }
  void ShowBack(int show);
  void EnableCancel(int enable) { _frame_enable(ctl_frame_cancel, enable != 0); }
  virtual void GetDescription(std::vector<TextSection>& /*sections*/) {}
  // Non-zero: skip this page moving forward / back.
  virtual int SkipOnNext() { return 0; }
  virtual int SkipOnBack() { return 0; }
  // Non-zero: the page takes the frame's whole body, without the description.
  virtual int UsesWholeArea() { return 0; }
  // The user confirmed leaving the wizard with Cancel on this page.
  virtual void OnExit() {}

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
  void _frame_enable(int id, bool enable);
  int _dialog, _page_id = 0;
  bool _visible = false, _created = false;
  ui::presenter_i* _parent = nullptr;
};

class CWizardPageFlow {
 public:
  // The pages are children of the wizard's main dialog.
  // queue: the window thread's, for the pages with windows (the restore page).
  explicit CWizardPageFlow(ui::presenter_i* wizard = nullptr, ui::message_queue_c* queue = nullptr)
      : _wizard(wizard), _queue(queue) {}
  virtual ~CWizardPageFlow() { ReleasePageFlow(); }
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
  ui::message_queue_c* _queue;
  int _current = 0;
  std::vector<int> _sequence{page_restore, page_reboot};
  std::vector<std::unique_ptr<CWizardPage>> _pages;
};

}  // namespace wizard
