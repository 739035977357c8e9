#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "fsmon/fs_manager.h"
#include "fsmon/fs_serial_data.h"
#include "platform/volumes.h"
#include "utl/config.h"
#include "utl/message.h"
#include "vazed_fixture.h"
#include "wait_for.h"

namespace {

// Keeps the journals and errors the manager's threads hand over.
class collecting_manager_c : public fs_manager_c {
 public:
  // The threads call the overrides: they stop before this part goes.
  ~collecting_manager_c() override { _stop_threads(); }
  std::vector<std::string> journals() {
    std::lock_guard<std::mutex> g(_mu);
    return _journals;
  }
  std::vector<std::pair<std::string, uint16_t>> errors() {
    std::lock_guard<std::mutex> g(_mu);
    return _errors;
  }
  int backs() {
    std::lock_guard<std::mutex> g(_mu);
    return _backs;
  }

 protected:
  void _on_new_journal(const char* path, uint16_t) override {
    std::lock_guard<std::mutex> g(_mu);
    _journals.push_back(path);
  }
  void _on_error(const message_c& message, uint16_t observer_id) override {
    std::lock_guard<std::mutex> g(_mu);
    _errors.emplace_back(message.id(), observer_id);
  }
  void _on_driver_back() override {
    std::lock_guard<std::mutex> g(_mu);
    ++_backs;
  }

 private:
  std::mutex _mu;
  std::vector<std::string> _journals;
  std::vector<std::pair<std::string, uint16_t>> _errors;
  int _backs = 0;
};

}  // namespace

class vazed_manager_test : public vazed_fixture {
 protected:
  // The names of the records of the journals announced so far.
  std::vector<std::string> captured(collecting_manager_c& m) {
    std::vector<std::string> names;
    for (const auto& path : m.journals()) {
      standard_journal_reader_c r(path.c_str());
      while (journal_event_c* e = r.read_event_header_and_data()) {
        names.push_back(e->get_name());
        r.mark_curr_event_as_executed();
      }
      EXPECT_NE(r.state(), journal_reader_c::st_failed) << path;
    }
    return names;
  }
  bool holds(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  // The manager's observer journals into C:/spool/VAZE/collector1/ and
  // captures C:/data for scenario 40 on volume *vid.
  void capture_data(collecting_manager_c& m, uint16_t* vid) {
    plat::make_dirs(file("spool/VAZE/collector1"));
    const uint16_t obs = m.create_observer();
    ASSERT_TRUE(m.set_collector_dir(obs, "C:/spool/VAZE/collector1/"));
    *vid = m.add_volume_to_observer(obs, "C:/");
    ASSERT_NE(*vid, 0);
    root_dir_c data("C:/data");
    ASSERT_TRUE(m.add_root_dirs({{*vid, &data, nullptr}}, 0, 40, 1)) << log_text();
  }
  void lose_instances() {
    fs_serial_data_c m;
    m.put_u32(plat::capture::class_test);
    m.put_u32(plat::capture::test_lose_instances);
    ASSERT_TRUE(conn.connect());
    ASSERT_EQ(conn.send_request("test", m.get_data(), uint32_t(m.get_size()), nullptr, 0), 0);
  }
};

TEST_F(vazed_manager_test, the_manager_captures_a_root_until_the_driver_loses_its_instances) {
  cfg_file_c cfg;
  cfg.add_value("VazeRotateJournalTimeout", "1");
  collecting_manager_c m;
  uint16_t vid = 0;
  ASSERT_NO_FATAL_FAILURE(capture_data(m, &vid));
  EXPECT_TRUE(mounted());

  // The rotation thread closes the journal; the general-event thread hands it over.
  write_file("data/f", "hello");
  ASSERT_TRUE(ha_test::wait_for([&] { return holds(captured(m), "/data/f"); }))
      << log_text();
  for (const auto& path : m.journals()) EXPECT_EQ(path.rfind("C:/spool/VAZE/collector1/", 0), 0u) << path;

  // A descriptor of the file as the driver opens it.
  uint64_t handle = 0;
  ASSERT_TRUE(m.get_file_handle("C:/data/f", &handle));
  char buf[16] = {};
  EXPECT_EQ(::pread(static_cast<int>(handle), buf, sizeof(buf), 0), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_TRUE(m.del_file_handle(handle, static_cast<uint32_t>(::getpid())));

  // Detached: reported once, to every group.
  lose_instances();
  ASSERT_TRUE(ha_test::wait_for([&] { return !m.errors().empty(); }));
  m._check_driver_resident();
  EXPECT_EQ(m.errors(), (std::vector<std::pair<std::string, uint16_t>>{{"ER03003", 0}}));

  // The next registration loads the driver again and capture goes on.
  root_dir_c other("C:/other");
  ASSERT_TRUE(m.add_root_dirs({{vid, &other, nullptr}}, 0, 41, 1)) << log_text();
  uint32_t instances = 0;
  ASSERT_EQ(plat::FilterGetInstanceCount(plat::capture::filter_name16, &instances), 0);
  EXPECT_GE(instances, 1u);
  write_file("other/g", "again");
  ASSERT_TRUE(ha_test::wait_for([&] { return holds(captured(m), "/other/g"); }))
      << log_text();
  EXPECT_TRUE(m.remove_scenario(41));
}

// The daemon killed and started again while a root is captured: the loss is
// reported, and once the daemon answers the rotation thread loads it again,
// makes the group and its root directories again and says so; capture goes on.
TEST_F(vazed_manager_test, the_manager_takes_the_driver_back_after_its_daemon_ended) {
  cfg_file_c cfg;
  cfg.add_value("VazeRotateJournalTimeout", "1");
  collecting_manager_c m;
  uint16_t vid = 0;
  ASSERT_NO_FATAL_FAILURE(capture_data(m, &vid));
  write_file("data/before", "1");
  ASSERT_TRUE(ha_test::wait_for([&] { return holds(captured(m), "/data/before"); }))
      << log_text();

  conn.disconnect();
  stop_daemon(SIGKILL, false);
  start_daemon();
  ASSERT_TRUE(ha_test::wait_for([&] { return m.backs() == 1; })) << log_text();
  EXPECT_EQ(m.errors(), (std::vector<std::pair<std::string, uint16_t>>{{"ER03003", 0}}));
  EXPECT_FALSE(m.driver_lost());
  EXPECT_TRUE(mounted());
  write_file("data/after", "2");
  ASSERT_TRUE(ha_test::wait_for([&] { return holds(captured(m), "/data/after"); }))
      << log_text();
  EXPECT_TRUE(m.remove_scenario(40));
}
