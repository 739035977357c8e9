// The page flow with pages that keep every default of the page protocol,
// for tests of the frame's paging: the real restore page starts its worker,
// the injection server and the engine, and holds Next until a restore ends.
#pragma once
#include <memory>

#include "recoverywizard/page_flow.h"

namespace wizard_test {

struct plain_page_c final : wizard::CWizardPage {
  explicit plain_page_c(int dialog) : CWizardPage(dialog) {}
};

struct plain_pages_flow_c : wizard::CWizardPageFlow {
  using wizard::CWizardPageFlow::CWizardPageFlow;
  std::unique_ptr<wizard::CWizardPage> MakePage(int id) override {
    if (id == wizard::page_restore) return std::make_unique<plain_page_c>(wizard::dialog_restore_page);
    if (id == wizard::page_reboot) return std::make_unique<plain_page_c>(wizard::dialog_reboot_page);
    return wizard::CWizardPageFlow::MakePage(id);
  }
};

}  // namespace wizard_test
