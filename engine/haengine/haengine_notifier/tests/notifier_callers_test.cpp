// The callers' form over the process-wide notifier: a message id with its
// parameters, the face the parts below the notifier post through, and the
// destination cell the full-system controller sends through.
#include <gtest/gtest.h>

#include "notif_fixture.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "trace_capture_scope.h"
#include "transport/z_message.h"
#include "tlog/zktr_api.h"
#include "utl/message.h"

namespace {

using notif_test::host_s;

class notifier_callers_test : public notif_test::fixture {
 protected:
  void SetUp() override {
    notif_test::fixture::SetUp();
    // No policy: what is filed stays listed until the test reads it.
    notifier_c::init(true, false, nullptr);
    conf = notif_test::conf(host_s{.index = 1, .events = false, .kids = {host_s{.index = 2, .events = false}}});
    ASSERT_TRUE(notifier_c::_inst().add_scenario(*conf, 2));
  }
  // Its workers end, and a pass in progress with them: nothing runs on.
  void TearDown() override {
    notifier_c::done();
    notif_test::fixture::TearDown();
  }
  // The texts filed for an entry, oldest first.
  static std::vector<std::string> texts(int32_t entry) {
    std::vector<std::unique_ptr<z_data_c>> list;
    int64_t oldest = -1;
    notifier_c::_inst().message_list(entry, 0, &oldest, list);
    std::vector<std::string> out;
    for (auto& d : list) {
      utl_stream_c id, text;
      d->get_generic_value("ID", id);
      d->get_generic_value("Message", text);
      out.push_back(std::string(id.c_str() ? id.c_str() : "") + " " + (text.c_str() ? text.c_str() : ""));
    }
    return out;
  }
  std::unique_ptr<scenario_conf_c> conf;
};

TEST_F(notifier_callers_test, AnIdWithItsParametersIsFiledWithTheTextOfTheMessageStore) {
  const std::string text = (message_c("ER00350") << "volume").text();
  EXPECT_TRUE(notifier_c::notify(12, 2, "ER00350", {"volume"}));
  // Nothing to file: no id, or a scenario id no entry can have.
  EXPECT_FALSE(notifier_c::notify(12, 2, "", {}));
  EXPECT_FALSE(notifier_c::notify(12, 2, nullptr, {}));
  EXPECT_FALSE(notifier_c::notify(0x100000000ll + 12, 2, "ER00350", {"volume"}));
  EXPECT_FALSE(notifier_c::notify(-2, 2, "ER00350", {"volume"}));
  EXPECT_EQ(texts(12), (std::vector<std::string>{"ER00350 " + text}));

  // -1 is the system-wide scenario, whatever host the caller names.
  EXPECT_TRUE(notifier_c::notify(-1, 0, "ES00122", {}));
  const std::vector<std::string> system_wide = texts(-1);
  ASSERT_EQ(system_wide.size(), 1u);
  EXPECT_EQ(system_wide[0].rfind("ES00122 ", 0), 0u) << system_wide[0];
  EXPECT_NE(system_wide[0].find(message_c("ES00122").text()), std::string::npos) << system_wide[0];
}

// What change capture, the system-state worker and the replica tasks post: a
// built message is filed as it stands, never put again through its template;
// by id it is built from the message store; an id no entry can have files nothing.
TEST_F(notifier_callers_test, TheProcessNotifierFilesABuiltMessageAsItStands) {
  notifier_i& n = process_notifier();
  const message_c built = message_c("ER00350") << "volume";
  n.post(12, 2, built);
  n.post(12, 2, "ER00350", {"by id"});
  n.post(0x100000000ll + 12, 2, built);
  n.post(-2, 2, "ER00350", {"out of range"});
  EXPECT_EQ(texts(12), (std::vector<std::string>{"ER00350 " + std::string(built.text()),
                                                 "ER00350 " + std::string((message_c("ER00350") << "by id").text())}));
  EXPECT_EQ(&process_notifier(), &n);
}

TEST_F(notifier_callers_test, TheDestinationCellSendsOnlyWhileSetAndNeverForScenarioZero) {
  EXPECT_FALSE(notify_gui(12, 2, "ER00350", {"before"}));
  auto gui = std::make_shared<notifier_GUI_c>();
  gui_notifier_holder().set(gui);
  EXPECT_EQ(gui_notifier_holder().get(), gui);
  EXPECT_FALSE(notify_gui(0, 2, "ER00350", {"zero"}));
  EXPECT_TRUE(notify_gui(12, 2, "ER00350", {"set"}));
  EXPECT_EQ(gui_notifier_holder().set(nullptr), gui);
  EXPECT_FALSE(notify_gui(12, 2, "ER00350", {"after"}));
  EXPECT_EQ(gui_notifier_holder().get(), nullptr);
  EXPECT_EQ(texts(12), (std::vector<std::string>{"ER00350 " + std::string((message_c("ER00350") << "set").text())}));

  // Straight to the control service: without its file nothing is sent, and the
  // caller is told so.
  EXPECT_FALSE(gui->send_notify_msg_directly(12, 2, "h2", "ER00350", {"direct"}));
}

TEST_F(notifier_callers_test, AfterDoneTheNextUseMakesAFreshNotifier) {
  EXPECT_TRUE(notifier_c::notify(12, 2, "ER00350", {"before"}));
  notifier_c::done();
  EXPECT_EQ(notifier_c::_inst().find_entry(12, 2), nullptr);
  // The system-wide entry comes with it.
  EXPECT_NE(notifier_c::_inst().find_entry(notifier_c::system_wide_id, 1), nullptr);
}

TEST_F(notifier_callers_test, TheFilingTraceReadsBackAsWhatWasFiled) {
  char buf[512];
  size_t size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File notifier.cpp +debug")) << buf;
  std::string trace;
  {
    trace_capture_c capture;
    EXPECT_TRUE(notifier_c::notify(12, 2, "ER00350", {"a, b; c"}));
    EXPECT_TRUE(notifier_c::notify(99, 2, "ER00350", {"never added"}));
    EXPECT_TRUE(notifier_c::notify(12, 2, "SR00096", {"S12", "User"}));
    trace = capture.text();
  }
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File notifier.cpp -debug")) << buf;
  const std::vector<ha_test::filed_notification_s> filed = ha_test::filed_notifications(trace);
  ASSERT_EQ(filed.size(), 2u) << trace;
  EXPECT_EQ(filed[0].scenario_id, 12u);
  EXPECT_EQ(filed[0].host_index, 2u);
  EXPECT_EQ(filed[0].id, "ER00350");
  EXPECT_EQ(filed[0].text, (message_c("ER00350") << "a, b; c").text());
  EXPECT_EQ(filed[1].id, "SR00096");
  EXPECT_EQ(ha_test::count_filed(trace, "ER00350"), 1u);
}

}  // namespace
