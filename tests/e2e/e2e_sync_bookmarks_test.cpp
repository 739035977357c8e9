// Synchronisation with change capture across real engine processes: a master
// (the program, with the capture daemon over its host) and two replicas under
// it. The end of each replica's synchronisation travels as a bookmark in the
// master's journal stream; the last one says so, and once it has come back
// through capture the master ends the bookmarks' watch ("AllReplDuringSyncFinish").
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "host_root_fixture.h"
#include "scenario_file.h"
#include "test_process.h"
#include "wait_for.h"

// Engine processes and the capture daemon's mount: a process of its own.
HA_TEST_OWN_PROCESS(e2e_sync_bookmarks);

using namespace engine_test;
using ha_test::count_of;
using ha_test::files_of;

namespace {

// The lines of text that hold what.
std::vector<std::string> lines_with(const std::string& text, const std::string& what) {
  std::vector<std::string> out;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    const size_t begin = text.rfind('\n', at) + 1, end = text.find('\n', at);
    out.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
  }
  return out;
}

class e2e_sync_bookmarks : public capture_engines {
 protected:
  void SetUp() override {
    capture_engines::SetUp();
    for (int h = 1; h <= 3; ++h) {
      roots[h] = _root + "/h" + std::to_string(h);
      ports[h] = free_port();
      seed(roots[h], ports[h]);
      std::filesystem::create_directories(roots[h] + (h == 1 ? "/drives/C/data" : "/drives/C/copy"));
    }
    start_capture(roots[1]);
  }
  void TearDown() override {
    for (child_s* e : {&engines[1], &engines[2], &engines[3]})
      if (e->running()) e->kill();
    capture_engines::TearDown();
  }
  // Scenario 12: C:/data on the master, C:/copy on hosts 2 and 3 under it.
  void write_scenario() {
    using ha_test::local_node;
    engine_tree_c::write_scenario(
        roots[1], ports[1],
        local_node(1, ports[1], "C:/data", "", local_node(2, ports[2], "C:/copy") + local_node(3, ports[3], "C:/copy")));
  }
  std::string send(const char* command, const std::vector<std::string>& values = {}) {
    return engine_tree_c::send(roots[1], ports[1], command, values);
  }
  std::string trace(int h) const { return engine_tree_c::trace(roots[h]); }
  ha_test::engine_ref_s engine(int h) { return {&engines[h], roots[h], ports[h]}; }
  std::string traces() const {
    std::string s;
    for (int h = 1; h <= 3; ++h) s += "\n----- host " + std::to_string(h) + "\n" + trace(h);
    return s;
  }
  std::string state_of(int h) const { return scenario_state(engine_config_dir(roots[h], ports[h]), 12); }

  std::string roots[4];
  uint16_t ports[4] = {};
  child_s engines[4];
};

}  // namespace

TEST_F(e2e_sync_bookmarks, TwoReplicasEndWithTwoBookmarksTheSecondOneLast) {
  write_scenario();
  ASSERT_NO_FATAL_FAILURE(start_engines(engine(1), {engine(3), engine(2)}));
  const std::string data = roots[1] + "/drives/C/data";
  for (int i = 0; i < 4; ++i) write_file(data + "/f" + std::to_string(i) + ".txt", std::string(100 + i * 997, 'a' + i));
  std::string answer = send("Run");
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
  for (int h : {2, 3})
    ASSERT_TRUE(ha_test::wait_for([&] { return state_of(h) == "Running"; })) << traces();

  answer = send("Synchronize", {"Type=0", "IsSync=True", "MD5=False"});
  ASSERT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << traces();
  ASSERT_TRUE(ha_test::wait_for([&] { return count_of(trace(1), "SR00193") >= 1; }))
      << traces();
  ASSERT_TRUE(ha_test::wait_for([&] { return count_of(trace(1), "Executing command AllReplDuringSyncFinish") >= 1; }))
      << traces();

  const std::string text = trace(1);
  const std::vector<std::string> bookmarks = lines_with(text, "Add bookmark event data: <bookmark ");
  ASSERT_EQ(bookmarks.size(), 2u) << text;
  EXPECT_EQ(bookmarks[0].find("last="), std::string::npos) << bookmarks[0];
  EXPECT_NE(bookmarks[1].find("last=\"True\""), std::string::npos) << bookmarks[1];
  // One bookmark for each replica.
  const bool two_then_three = bookmarks[0].find("kidId=\"2\"") != std::string::npos &&
                              bookmarks[1].find("kidId=\"3\"") != std::string::npos;
  const bool three_then_two = bookmarks[0].find("kidId=\"3\"") != std::string::npos &&
                              bookmarks[1].find("kidId=\"2\"") != std::string::npos;
  EXPECT_TRUE(two_then_three || three_then_two) << bookmarks[0] << "\n" << bookmarks[1];
  // The watch ends after the last bookmark came back through capture.
  EXPECT_LT(text.find(bookmarks[1]), text.find("Executing command AllReplDuringSyncFinish"));
  EXPECT_EQ(count_of(text, "Executing command AllReplDuringSyncFinish"), 1u);
  // Each replica applied its bookmark, ended its synchronisation and told the master.
  EXPECT_EQ(count_of(text, "Executing command WholeHostsSyncFinish ID "), 2u) << text;
  for (int h : {2, 3}) {
    EXPECT_EQ(count_of(trace(h), "SR00202"), 1u) << "host " << h;
    EXPECT_EQ(files_of(roots[h] + "/drives/C/copy"), files_of(data)) << "host " << h;
    EXPECT_EQ(state_of(h), "Running");
  }

  for (int h : {1, 2, 3}) EXPECT_EQ(engines[h].stop(), 0) << engines[h].output();
}
