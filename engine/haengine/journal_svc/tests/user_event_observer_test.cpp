/*
 * Drives user_event_observer_c with user events and checks what comes out: commands sent,
 * notifications raised and snapshots requested. The observer gets test doubles in place of its
 * scenario, notification sink and snapshot maker. The first two share one world_s, which a test
 * sets up before calling update_on_success and inspects afterwards. The scenario's configuration
 * is the fixture's own, so header and host flag changes made between calls reach the next event.
 */
#include <gtest/gtest.h>

#include "executor_fixture.h"
#include "journal/journal_event.h"
#include "journal_svc/user_event_observer.h"
#include "scenario_conf/vkf_rows.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/stream.h"

namespace journal_svc_test {
namespace {

using namespace executor_test;

constexpr uint32_t app_full_system = 11;

// Values copied out of a command during the hand-over, since the double only has a reference to
// it. has_auto tells a command without "Auto" from one carrying it as false.
struct sent_s {
  int32_t type;
  int32_t route;
  uint64_t recipient;
  unsigned int user_type = 0;
  std::string message;
  bool has_auto = false;
  bool auto_flag = false;
};

// Kept outside the doubles because the observer owns its scenario_d: results outlive a temporary
// observer, and a test can change the answers between events.
struct world_s {
  bool scenario_present = true;
  bool hand_over_ok = true;
  scenario_conf_c* conf = nullptr;
  std::vector<sent_s> sent;
  std::vector<notice_s> notices;
};

class scenario_d : public user_event_observer_c::scenario_i {
 public:
  explicit scenario_d(world_s* w) : _w(w) {}
  // Two kinds of absence: with scenario_present false, f is never run and the result is false;
  // with a null conf, f runs on a null pointer and the result is true.
  bool with_scenario(uint32_t, uint64_t, const std::function<void(scenario_conf_c*)>& f) override {
    if (!_w->scenario_present) return false;
    f(_w->conf);
    return true;
  }
  bool send_command_to_replicator(uint32_t, uint64_t, z_command_c& c) override {
    sent_s s{c.get_type(), c.route(), c.recipient_id(), 0, "", false, false};
    c.data()->get_generic_value("Type", s.user_type);
    utl_stream_c m;
    if (c.data()->get_generic_value("Message", m)) s.message = m.c_str();
    s.has_auto = c.data()->get_generic_value("Auto", s.auto_flag);
    // Recorded before the result is returned, so a refused hand-over still counts in sent.
    _w->sent.push_back(s);
    return _w->hand_over_ok;
  }
  bool receiver_peer(uint32_t, uint64_t, uint32_t* address, uint16_t* port) override {
    *address = 0x7F000001;
    *port = 25000;
    return true;
  }

 private:
  world_s* _w;
};

// The scenario's context as the observer reaches it: its notifications.
class notices_d : public notify_sink_i {
 public:
  explicit notices_d(world_s* w) : _w(w) {}
  void notify(const char* id, const std::vector<std::string>& params) override { _w->notices.push_back({id, params}); }

 private:
  world_s* _w;
};

class snapshots_d : public user_event_observer_c::snapshot_maker_i {
 public:
  bool can_work() override { return true; }
  bool set_shadow_storage(const user_event_observer_c::snapshot_request_s&) override { return true; }
  // Descriptions accumulate in made, while volumes holds just the latest request's list.
  bool create_snapshot(const user_event_observer_c::snapshot_request_s& r) override {
    made.push_back(r.description);
    volumes = r.volumes;
    return true;
  }
  std::vector<std::string> made;
  std::vector<std::string> volumes;
};

class user_event_test : public executor_fixture_c {
 protected:
  void SetUp() override {
    executor_fixture_c::SetUp();
    world.conf = conf.get();
  }
  // The observer points into this fixture and must not outlive it. Leaving snaps null gives a host
  // without a snapshot maker.
  std::unique_ptr<user_event_observer_c> observer(uint64_t host, snapshots_d* snaps = nullptr) {
    return std::make_unique<user_event_observer_c>(7, host, std::make_unique<scenario_d>(&world), notices, snaps);
  }
  static std::unique_ptr<usr_event_c> event(uint32_t type, const char* text) {
    auto e = std::make_unique<usr_event_c>();
    e->clear();
    e->type = 9;
    e->user_type = type;
    e->set_name(text);
    return e;
  }
  // Changes the shared configuration in place, keeping its mode and product, so it also affects
  // observers that already exist.
  void full_system() { conf->set_header(conf->config_mode(), conf->product(), app_full_system, false); }
  world_s world;
  notices_d notices{&world};
};

TEST_F(user_event_test, TypeThreeIsForwardedToTheMaster) {
  auto o = observer(replica);
  auto e = event(3, "hello");
  o->update_on_success(e.get(), 0);
  ASSERT_EQ(world.sent.size(), 1u);
  EXPECT_EQ(world.sent[0].type, z_cmd::replica_on_user_event);
  EXPECT_EQ(world.sent[0].type, 58);
  EXPECT_EQ(world.sent[0].route, 'R');
  EXPECT_EQ(world.sent[0].recipient, 1u);
  EXPECT_EQ(world.sent[0].user_type, 3u);
  EXPECT_EQ(world.sent[0].message, "hello");
  EXPECT_TRUE(world.notices.empty());
  // Forwarded without a scenario object too; a failed hand-over is notified.
  world.scenario_present = false;
  world.hand_over_ok = false;
  o->update_on_success(e.get(), 0);
  ASSERT_EQ(world.notices.size(), 1u);
  EXPECT_EQ(world.notices[0].id, "ER00325");
  // The address is expected in decimal: 0x7F000001 is 2130706433.
  EXPECT_EQ(world.notices[0].params, (std::vector<std::string>{"ReplicaOnUserEvent", "2130706433", "25000"}));
  // Other events and other types on a file-server scenario go nowhere.
  world.scenario_present = true;
  auto other = event(5, "x");
  o->update_on_success(other.get(), 0);
  write_event_c w;
  w.clear();
  w.type = 2;
  o->update_on_success(&w, 0);
  // Still two: the accepted command and the refused one, both recorded by the double.
  EXPECT_EQ(world.sent.size(), 2u);
}

TEST_F(user_event_test, SnapshotRequests) {
  snapshots_d snaps;
  auto o = observer(replica, &snaps);
  struct case_s {
    const char* name;
    uint32_t type;
    const char* text;
    bool data_rewind;
    std::vector<std::string> made;
  };
  // The fixed label gives a fixed description, whereas an XML request gives its own name and needs
  // DataRewind on.
  const case_s cases[] = {
      {"the label", 0, "Create Snapshot", false, {"Triggered by bookmark"}},
      {"type 4 with the label", 4, "Create Snapshot", false, {"Triggered by bookmark"}},
      {"asked by XML with DataRewind", 0, "<b><name>nightly</name><makevs>True</makevs></b>", true, {"nightly"}},
      {"asked by XML without DataRewind", 0, "<b><name>nightly</name><makevs>True</makevs></b>", false, {}},
      {"another name", 0, "weekly", false, {}},
      {"type 3", 3, "Create Snapshot", false, {}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    snaps.made.clear();
    // Set for every row, so that no row inherits the flag from the one before.
    set_host_flag(host_row::data_rewind, c.data_rewind);
    auto e = event(c.type, c.text);
    o->update_on_success(e.get(), 0);
    EXPECT_EQ(snaps.made, c.made);
  }
  // volumes is not cleared between rows, so this is the list from the third row, the last one to
  // make a snapshot.
  EXPECT_EQ(snaps.volumes, (std::vector<std::string>{"C:", "D:"}));
}

// No snapshot implementation on this host: the request fails, nothing else happens.
TEST_F(user_event_test, WithoutVssTheSnapshotFailsAndTheJournalGoesOn) {
  auto o = observer(replica);
  auto e = event(0, "Create Snapshot");
  // Called directly because update_on_success shows no difference between a failed request and an
  // event that asks for no snapshot.
  EXPECT_EQ(o->_make_vss_snapshot(conf.get(), e.get()), user_event_observer_c::snapshot_failed);
  o->update_on_success(e.get(), 0);
  EXPECT_TRUE(world.sent.empty());
  EXPECT_TRUE(world.notices.empty());
  auto plain = event(0, "weekly");
  EXPECT_EQ(o->_make_vss_snapshot(conf.get(), plain.get()), user_event_observer_c::snapshot_none);
}

TEST_F(user_event_test, FullSystemScenarios) {
  full_system();
  // Type 6 for this host: Auto from the last part.
  auto six = event(6, "2\\done\\True");
  observer(replica)->update_on_success(six.get(), 0);
  ASSERT_EQ(world.sent.size(), 1u);
  EXPECT_EQ(world.sent[0].recipient, replica);
  // The text splits at the backslashes: "2\done\True" gives message "2" and Auto true.
  EXPECT_EQ(world.sent[0].message, "2");
  EXPECT_TRUE(world.sent[0].has_auto);
  EXPECT_TRUE(world.sent[0].auto_flag);
  // The same event seen by host 3: nothing.
  observer(3)->update_on_success(six.get(), 0);
  EXPECT_EQ(world.sent.size(), 1u);
  // Type 0 with the recipient's DataRewind off: nothing; on: forwarded.
  auto zero = event(0, "bookmark");
  set_host_flag(host_row::data_rewind, false);
  observer(replica)->update_on_success(zero.get(), 0);
  EXPECT_EQ(world.sent.size(), 1u);
  set_host_flag(host_row::data_rewind, true);
  observer(replica)->update_on_success(zero.get(), 0);
  ASSERT_EQ(world.sent.size(), 2u);
  EXPECT_EQ(world.sent[1].message, "bookmark");
  // A scenario object without configuration: nothing at all.
  world.conf = nullptr;
  auto three = event(3, "x");
  // Type 3 is forwarded when there is no scenario object, so it is the null configuration that
  // stops it here.
  observer(replica)->update_on_success(three.get(), 0);
  EXPECT_EQ(world.sent.size(), 2u);
}

}  // namespace
}  // namespace journal_svc_test
