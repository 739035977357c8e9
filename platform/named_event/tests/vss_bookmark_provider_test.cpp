/*
 * Drives the bookmark provider through a whole snapshot set, with a second thread playing the
 * requestor that waits for the bookmark event and may answer with the done event. The commit runs
 * inside DoSnapshotSet on the main thread, so the two sides meet only through named events and two
 * atomics. A second test checks which provider id the settings file yields.
 */
#include "named_event/vss_bookmark_provider.h"

#include <atomic>
#include <fstream>
#include <thread>

#include "host_root_fixture.h"
#include "named_event/named_event.h"
#include "platform/volumes.h"

namespace vss = plat::vss;

class vss_bookmark_provider_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    std::ofstream(_root + "/" + plat::volumes_file_name) << "C: = drives/C\n";
    plat::make_dirs(_root + "/drives/C");
    plat::make_dirs(_root + "/vss");
  }
};

// The provider plays its part only for a set added while the requestor event
// existed, and its wait for the done event is bounded.
TEST_F(vss_bookmark_provider_test, signals_only_sets_added_under_the_requestor_event) {
  struct case_s {
    const char* what;
    bool requestor_event_at_add;
    bool answer_done;
    bool expect_signal;
  };
  for (const case_s& c : {case_s{"bookmark set, answered", true, true, true},
                          case_s{"bookmark set, never answered: goes on", true, false, true},
                          case_s{"requestor event made after the adds", false, true, false}}) {
    SCOPED_TRACE(c.what);
    // With an answer coming, the long limit lets the done event end the wait; with none, 50 ms
    // keeps the commit short.
    plat::register_vss_bookmark_provider(c.answer_done ? 60000 : 50);
    std::unique_ptr<vss::backup_components_c> comp;
    ASSERT_EQ(vss::CreateVssBackupComponents(&comp), vss::VSS_OK);
    ASSERT_EQ(comp->InitializeForBackup(), vss::VSS_OK);
    ASSERT_EQ(comp->SetContext(0), vss::VSS_OK);
    vss::id_s set, snap;
    ASSERT_EQ(comp->StartSnapshotSet(&set), vss::VSS_OK);
    plat::named_event_c requestor, bookmark, done;
    if (c.requestor_event_at_add) {
      ASSERT_TRUE(requestor.open(plat::bookmark_requestor_event));
    }
    ASSERT_EQ(comp->AddToSnapshotSet("C:\\", vss::bookmark_provider_id(), &snap), vss::VSS_OK);
    if (!c.requestor_event_at_add) {
      ASSERT_TRUE(requestor.open(plat::bookmark_requestor_event));
    }
    // The provider looks for this event only while volumes are added, so the commit must work from
    // the set it remembered then.
    requestor.close();
    const std::string name = "Global\\" + set.text();
    // Both events have to be open before DoSnapshotSet, since the provider only opens existing
    // ones and skips the set when either is missing.
    ASSERT_TRUE(bookmark.open(name, plat::event_reset_e::automatic));
    ASSERT_TRUE(done.open(name + "_DONE", plat::event_reset_e::automatic));
    std::atomic<bool> signalled{false}, answered{false};
    std::thread taker([&] {
      // Where no signal is expected, the thread gives up after 200 ms and signalled stays false.
      if (bookmark.wait(c.expect_signal ? 30000 : 200) != plat::WAIT_OBJECT_0) return;
      signalled = true;
      if (!c.answer_done) return;
      answered = true;  // before the done event: the commit must not have ended yet
      done.set();
    });
    std::unique_ptr<vss::async_c> async;
    ASSERT_EQ(comp->DoSnapshotSet(&async), vss::VSS_OK);
    // Read before the join: afterwards an answer that came too late for the commit would count as
    // well.
    const bool answered_before_commit_ended = answered;
    taker.join();
    vss::HRESULT status = 0;
    ASSERT_EQ(async->QueryStatus(&status), vss::VSS_OK);
    EXPECT_EQ(status, vss::VSS_S_ASYNC_FINISHED);
    EXPECT_EQ(signalled.load(), c.expect_signal);
    if (c.expect_signal && c.answer_done) {
      EXPECT_TRUE(answered_before_commit_ended);
    }
    vss::snapshot_prop_s p;
    EXPECT_EQ(comp->GetSnapshotProperties(snap, &p), vss::VSS_OK);
    EXPECT_EQ(p.provider, vss::bookmark_provider_id());
    plat::unregister_vss_bookmark_provider();
  }
}

TEST_F(vss_bookmark_provider_test, registers_under_the_id_of_the_setting) {
  const vss::id_s configured{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  EXPECT_EQ(vss::bookmark_provider_id(), vss::default_bookmark_provider);
  std::ofstream(_root + "/vss/settings.cfg") << "bookmark_provider = " << configured.text() << "\n";
  EXPECT_EQ(vss::bookmark_provider_id(), configured);
  // Opening the stream truncates the file, so this line replaces the valid id, and an id that does
  // not parse falls back to the default.
  std::ofstream(_root + "/vss/settings.cfg") << "bookmark_provider = {not-a-guid}\n";
  EXPECT_EQ(vss::bookmark_provider_id(), vss::default_bookmark_provider);
}
