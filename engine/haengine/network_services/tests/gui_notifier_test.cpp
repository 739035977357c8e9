#include "network_services/gui_notifier.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Counts what reaches it; a call after its destruction is a sanitizer report.
class recording_c : public notif_destination_interface_c {
 public:
  explicit recording_c(std::atomic<int>* calls) : _calls(calls) {}
  ~recording_c() override { _alive = false; }
  bool send_notify_msg_directly(int64_t scenario_id, uint64_t, const char* host_name, const char* message_id,
                                const std::vector<std::string>& params) override {
    record(std::to_string(scenario_id) + " " + host_name + " " + message_id + " " + params.at(0));
    return count();
  }
  bool notify(int64_t scenario_id, uint64_t host_index, const char* message_id,
              const std::vector<std::string>& params) override {
    record(std::to_string(scenario_id) + " " + std::to_string(host_index) + " " + message_id + " " + params.at(0));
    return count();
  }
  std::string last() {
    std::lock_guard<std::mutex> l(_lock);
    return _last;
  }

 private:
  void record(std::string text) {
    std::lock_guard<std::mutex> l(_lock);
    _last = std::move(text);
  }
  bool count() {
    EXPECT_TRUE(_alive.load());
    ++*_calls;
    return true;
  }
  std::atomic<int>* _calls;
  std::atomic<bool> _alive{true};
  std::mutex _lock;
  std::string _last;
};

class GuiNotifier : public ::testing::Test {
 protected:
  void TearDown() override { gui_notifier_holder().set(nullptr); }
};

}  // namespace

TEST_F(GuiNotifier, ReachesTheInstalledDestinationOnlyAndNeverForScenarioZero) {
  std::atomic<int> calls{0};
  EXPECT_FALSE(notify_gui(12, 2, "SR00401", {"before"}));
  EXPECT_FALSE(notify_gui_message(12, 2, "h2", "SR00401", {"before"}));
  auto destination = std::make_shared<recording_c>(&calls);
  EXPECT_EQ(gui_notifier_holder().set(destination), nullptr);
  EXPECT_TRUE(notify_gui(12, 2, "SR00401", {"on"}));
  EXPECT_EQ(destination->last(), "12 2 SR00401 on");
  EXPECT_TRUE(notify_gui_message(12, 2, "h2", "SR00402", {"direct"}));
  EXPECT_EQ(destination->last(), "12 h2 SR00402 direct");
  EXPECT_FALSE(notify_gui(0, 2, "SR00401", {"zero"}));
  EXPECT_FALSE(notify_gui_message(0, 2, "h2", "SR00401", {"zero"}));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(gui_notifier_holder().set(nullptr), destination);
  EXPECT_FALSE(notify_gui(12, 2, "SR00401", {"after"}));
  EXPECT_FALSE(notify_gui_message(12, 2, "h2", "SR00401", {"after"}));
  EXPECT_EQ(calls.load(), 2);
}

// Destinations installed and removed while four threads notify: a removed
// destination is freed only once no call is under way in it. The threads make
// a fixed number of calls each (spinning until told to stop starved the
// installing thread on a busy machine for seconds of CPU).
TEST_F(GuiNotifier, InstallAndRemovalRaceWithNotifyingThreads) {
  std::atomic<int> calls{0};
  std::atomic<int> running{4};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        notify_gui(t + 1, 1, "SR00401", {"race"});
        notify_gui_message(t + 1, 1, "h", "SR00402", {"race"});
        if (i % 16 == 0) std::this_thread::yield();
      }
      --running;
    });
  int swaps = 0;
  while (running.load() > 0 || swaps < 100) {
    gui_notifier_holder().set(std::make_shared<recording_c>(&calls));
    std::this_thread::yield();
    gui_notifier_holder().set(nullptr);
    ++swaps;
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(notify_gui(1, 1, "SR00401", {"after"}));
}
