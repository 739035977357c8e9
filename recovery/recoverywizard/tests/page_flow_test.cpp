// The page flow over the English catalogue's page templates, with the
// context's state deciding whether the restore page is skipped.
#include "recoverywizard/page_flow.h"

#include <gtest/gtest.h>

#include "recoverywizard/context.h"
#include "wizard_fixture.h"

namespace {

struct PageFlow : ::testing::Test {
  wizard_test::english_s en;
  wizard::CDRContextImp ctx{nullptr, nullptr};
  wizard::context_scope_c scope{ctx};
  wizard::CWizardPageFlow flow;
};

TEST_F(PageFlow, UnfinishedInitialisationSkipsTheRestorePage) {
  ASSERT_NE(ctx.GetState(), 3);
  wizard::CWizardPage* p = flow.NextPage();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetPageId(), wizard::page_reboot);
  EXPECT_TRUE(p->visible());
  ASSERT_EQ(flow.page_count(), 2u);  // the restore page was made, then hidden
  EXPECT_EQ(flow.NextPage(), nullptr);
  EXPECT_EQ(flow.GetCurrentPage(), p);
}

TEST_F(PageFlow, FinishedInitialisationWalksBothPagesAndBack) {
  ctx.SetRecoveryType(3);
  wizard::CWizardPage* restore = flow.NextPage();
  ASSERT_NE(restore, nullptr);
  EXPECT_EQ(restore->GetPageId(), wizard::page_restore);
  EXPECT_TRUE(restore->created());
  EXPECT_FALSE(restore->model().controls().empty());  // the template's controls
  EXPECT_EQ(flow.PreviousPage(), nullptr);            // the first page: nothing changes
  EXPECT_EQ(flow.current(), wizard::page_restore);

  wizard::CWizardPage* reboot = flow.NextPage();
  ASSERT_NE(reboot, nullptr);
  EXPECT_EQ(reboot->GetPageId(), wizard::page_reboot);
  EXPECT_EQ(flow.NextPage(), nullptr);
  EXPECT_EQ(flow.current(), wizard::page_reboot);

  EXPECT_EQ(flow.PreviousPage(), restore);  // the same object, created once
  EXPECT_EQ(flow.NextPage(), reboot);
  EXPECT_EQ(flow.page_count(), 2u);
  flow.ReleasePageFlow();
  EXPECT_EQ(flow.page_count(), 0u);
  EXPECT_EQ(flow.GetCurrentPage(), nullptr);
}

TEST_F(PageFlow, PagesThatCannotBeMade) {
  struct {
    int id;
  } ids[] = {{0}, {99}};
  for (auto c : ids) EXPECT_EQ(flow.CreatePage(c.id), nullptr) << c.id;
  ui::resources_c none;  // no page templates: no window
  ui::resources_scope_c bare(none);
  EXPECT_EQ(flow.CreatePage(wizard::page_restore), nullptr);
  EXPECT_EQ(flow.NextPage(), nullptr);
  EXPECT_EQ(flow.page_count(), 0u);
}

}  // namespace
