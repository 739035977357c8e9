#include "recoverywizard/page_flow.h"

#include <algorithm>

#include "recoverywizard/context.h"
#include "recoverywizard/page_bmr_type.h"
#include "recoverywizard/page_reboot.h"
#include "recoverywizard/page_tdx_rest.h"
#include "wizard_ui/resources.h"

namespace wizard {

namespace {
constexpr int state_initialised = 3;
}

bool CWizardPage::Create(ui::presenter_i* parent) {
  const ui::resources_c* r = ui::current_resources();
  if (!r || !r->dialog(_dialog)) return false;
  _model = r->dialog_model(_dialog);
  _parent = parent;
  _created = true;
  OnInitDialog();
  return true;
}

void CWizardPage::_frame_enable(int id, bool enable) {
  if (_parent) _parent->model().enable(id, enable);
}

void CWizardPage::ShowBack(int show) {
  if (_parent) _parent->model().show(ctl_frame_back, show != 0);
}

CWizardPage* CWizardPageFlow::GetCurrentPage() const {
  for (const auto& p : _pages)
    if (p->GetPageId() == _current) return p.get();
  return nullptr;
}

std::unique_ptr<CWizardPage> CWizardPageFlow::MakePage(int id) {
  if (id == page_recovery_type) return std::make_unique<CPageBMRType>();
  if (id == page_restore) return std::make_unique<CPageTDXRest>(_queue);
  if (id == page_reboot) return std::make_unique<CPageReboot>(_queue);
  return nullptr;
}

CWizardPage* CWizardPageFlow::CreatePage(int id) {
  std::unique_ptr<CWizardPage> page = MakePage(id);
  if (!page || !page->Create(_wizard)) return nullptr;
  page->SetPageId(id);
  _pages.push_back(std::move(page));
  return _pages.back().get();
}

CWizardPage* CWizardPageFlow::_page_at(size_t position) {
  const int id = _sequence[position];
  CWizardPage* page = nullptr;
  for (const auto& p : _pages)
    if (p->GetPageId() == id) page = p.get();
  if (!page) page = CreatePage(id);
  if (!page) return nullptr;
  page->SetPageId(id);
  _current = id;
  return page;
}

CWizardPage* CWizardPageFlow::NextPage() {
  // Each round moves current one page on, so it ends at the sequence's end.
  for (;;) {
    if (_sequence.empty() || _sequence.back() == _current) return nullptr;
    const auto it = std::find(_sequence.begin(), _sequence.end(), _current);
    size_t next = 0;
    if (it != _sequence.end()) {
      next = static_cast<size_t>(it - _sequence.begin()) + 1;
      if (_current == page_restore && GetDRContext().GetState() == state_initialised) next = _sequence.size() - 1;
    }
    CWizardPage* page = _page_at(next);
    if (!page) return nullptr;
    if (!page->SkipOnNext()) {
      page->ShowWindow(true);
      return page;
    }
    page->ShowWindow(false);
  }
}

CWizardPage* CWizardPageFlow::PreviousPage() {
  for (;;) {
    if (_sequence.empty() || _sequence.front() == _current) return nullptr;
    const auto it = std::find(_sequence.begin(), _sequence.end(), _current);
    const size_t previous = it == _sequence.end() ? 0 : static_cast<size_t>(it - _sequence.begin()) - 1;
    CWizardPage* page = _page_at(previous);
    if (!page) return nullptr;
    if (!page->SkipOnBack()) return page;  // the main dialog shows it
    page->ShowWindow(false);
  }
}

void CWizardPageFlow::DestroyPages() {
  for (const auto& p : _pages) p->DestroyWindow();
  _pages.clear();
}

}  // namespace wizard
