// A fault-injecting file-system seam that also keeps each step it saw
// ("sync <path>", "sync_dir <path>", ...) and may run a test's own code first
// (to hold a step until the test lets it go, or to note the state then).
//
//   fs_probe_c probe;
//   plat::fs_scope_c installed(probe);
//   ... EXPECT_EQ(probe.durable(), (std::vector<std::string>{"sync /r/a", "sync_dir /r"}));
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fault_fs.h"

class fs_probe_c : public plat::fault_fs_c {
 public:
  // Runs before each step (no lock held); set before the seam is installed.
  std::function<void(plat::fs_step_e, const std::string&)> before;

  // The durable steps seen so far, in order.
  std::vector<std::string> durable() const {
    std::lock_guard<std::mutex> l(_seen_m);
    return _seen;
  }
  void forget() {
    std::lock_guard<std::mutex> l(_seen_m);
    _seen.clear();
  }

 protected:
  void on_step(plat::fs_step_e step, const std::string& path) override {
    if (before) before(step, path);
    if (!plat::fs_step_durable(step)) return;
    std::lock_guard<std::mutex> l(_seen_m);
    _seen.push_back(std::string(plat::fs_step_name(step)) + " " + path);
  }

 private:
  mutable std::mutex _seen_m;
  std::vector<std::string> _seen;
};
