// A replica whose file-level synchronisation did not make a root equal to the
// parent's says so as a change it could not apply (its scenario then counts it
// out of step and has it synchronised again), and the run still ends: a step
// its disk refuses (through the file seam) is such a change wherever it comes.
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "file_sync_bus.h"
#include "remove_tree.h"

namespace {

class file_sync_out_of_step : public file_sync_test {};

TEST_F(file_sync_out_of_step, AReplicaLeftUnequalByItsSynchronisationIsOutOfStep) {
  struct case_s {
    const char* name;
    std::function<void(bus_c&)> arrange;
    std::vector<plat::fs_fault_s> faults;  // a pattern "r/..." lies below the replica's root
    const char* reason;  // of the replica's out-of-step word, or null: in step
    bool complete;       // "SR00120"
  } cases[] = {
      {"a clean run", [](bus_c&) {}, {}, nullptr, true},
      {"an update whose data arrive cut",
       [](bus_c& bus) {
         bus.hold_data = true;
         bus.idle = [&bus] { bus.deliver_held_cut(8); };
       },
       {}, "", true},
      {"the root cannot be flushed", [](bus_c&) {}, {{plat::fs_step_e::sync_dir, "*", EIO, 1, 0}}, std::strerror(EIO),
       false},
      {"a folder the replica cannot make", [this](bus_c&) { write(m("made/b.txt"), "beta"); },
       {{plat::fs_step_e::change, "r/made", EROFS, 1, 0}}, "", true},
      {"a file the replica cannot put in place", [](bus_c&) {}, {{plat::fs_step_e::change, "r/a.txt", EROFS, 1, 0}},
       "", true},
      {"a file's mode the replica cannot set", [this](bus_c&) { ::chmod(m("a.txt").c_str(), 0600); },
       {{plat::fs_step_e::change, "r/*", EROFS, 1, 0}}, "", true},
      {"the replica's disk full", [](bus_c&) {}, {{plat::fs_step_e::write, "r/*", ENOSPC, 1, 0}}, "", true},
      {"a short write on the replica", [](bus_c&) {}, {{plat::fs_step_e::write, "r/*", plat::fs_short_write, 1, 1}},
       nullptr, true},
      {"the replica cannot build its snapshot", [](bus_c& bus) { bus.hosts[2]->builder->fail = true; }, {},
       "its snapshot could not be built here", true},
      {"the master cannot build its snapshot", [](bus_c& bus) { bus.hosts[1]->builder->fail = true; }, {},
       "the parent could not compare it", true},
      // The root's only job, so its last: nothing else could end the root.
      {"a job that cannot be read at all",
       [](bus_c& bus) {
         bus.on_job = [](const std::string& path) { std::ofstream(path, std::ios::trunc) << "not a job"; };
       },
       {}, "a synchronisation job could not be read", false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ha_test::remove_tree(host("m")));
    ASSERT_TRUE(ha_test::remove_tree(host("r")));
    write(m("a.txt"), "alpha");
    bus_c bus;
    bus.build();
    c.arrange(bus);
    plat::fault_fs_c faults;
    const std::string replica_root = std::filesystem::weakly_canonical(host("r")).string();
    for (plat::fs_fault_s f : c.faults) {
      if (f.pattern.rfind("r/", 0) == 0) f.pattern = replica_root + f.pattern.substr(1);
      faults.add(f);
    }
    {
      std::optional<plat::fs_scope_c> scope;
      if (!c.faults.empty()) scope.emplace(faults);
      ASSERT_TRUE(bus.synchronize(false));
    }
    if (!c.faults.empty()) {
      EXPECT_GE(faults.failures(), 1u);
    }
    std::vector<std::string> replica;
    {
      std::lock_guard<std::mutex> hold(bus.lock);
      for (const std::string& n : bus.not_applied)
        if (n.rfind("2 ", 0) == 0) replica.push_back(n);
    }
    std::string all;
    for (const std::string& n : replica) all += n + "\n";
    EXPECT_EQ(replica.empty(), c.reason == nullptr) << all;
    if (c.reason) {
      EXPECT_NE(all.find(c.reason), std::string::npos) << all;
    }
    EXPECT_EQ(bus.notes_of(2, "IR00119"), c.reason ? 0 : 1);
    EXPECT_EQ(bus.notes_of(2, "SR00120"), c.complete ? 1 : 0);
  }
}

}  // namespace
