// The pair of the rewind tests: the program with the capture daemon as the
// master and a replica that keeps undo journals with "DataRewind" on, running
// scenario 12, each with its own host root and port; and how a management
// peer asks the replica, through the master, for its rewind points. The
// master's host root may be an XFS file system with reflinks (a loop-mounted
// image), where a bookmark takes its shadow copy.
#pragma once
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "fltlib/fltlib.h"
#include "platform/capture_protocol.h"
#include "platform/host_root.h"
#include "scenario_file.h"
#include "xfs_image.h"

namespace engine_test {

// The attributes of each item of that name in an answer.
inline std::vector<std::map<std::string, std::string>> items_of(const std::string& answer, const std::string& name) {
  std::vector<std::map<std::string, std::string>> out;
  const std::regex item("<" + name + R"(\s([^>]*?)/?>)");
  const std::regex attr(R"(([A-Za-z_]+)="([^"]*)\")");
  for (auto it = std::sregex_iterator(answer.begin(), answer.end(), item); it != std::sregex_iterator(); ++it) {
    std::map<std::string, std::string> attrs;
    const std::string body = (*it)[1];
    for (auto a = std::sregex_iterator(body.begin(), body.end(), attr); a != std::sregex_iterator(); ++a)
      attrs[(*a)[1]] = (*a)[2];
    out.push_back(attrs);
  }
  return out;
}

class rewind_engines : public capture_engines {
 protected:
  void TearDown() override {
    for (engine_host_s* h : {&master, &replica})
      if (h->process.running()) h->process.kill();
    capture.stop();
    replica_capture.stop();
    if (!_xfs.empty()) ::umount2(_xfs.c_str(), MNT_DETACH);
    capture_engines::TearDown();
  }
  // An XFS file system with reflinks at dir, on a sparse image beside it.
  void mount_xfs(const std::string& dir) {
    std::filesystem::create_directories(dir);
    const std::string image = dir + ".img";
    // Beyond the 1 GiB of free space a spool wants.
    std::string why;
    ASSERT_TRUE(ha_test::mount_new_xfs(image, dir, 2ull << 30, &why)) << why;
    _xfs = dir;
  }
  // Both hosts seeded, capture on the master and the pair running; the
  // replica's properties in rewind_props go beside "DataRewind".
  void start_rewind_pair(const std::string& master_root, const std::string& rewind_props = "") {
    master.seed(master_root);
    replica.seed(_root + "/r");
    std::filesystem::create_directories(data());
    std::filesystem::create_directories(copy());
    ASSERT_NO_FATAL_FAILURE(start_capture(master.root));
    if (capture_replica) {
      // Its volume mounted before its engine starts, as on a host that is the
      // master of another scenario too: the capture is loaded there.
      ASSERT_NO_FATAL_FAILURE(replica_capture.start(VAZED_PATH, replica.root));
      const std::string own = plat::host_root();
      plat::set_host_root(replica.root);
      const plat::HRESULT loaded = plat::FilterLoad(plat::capture::filter_name16);
      plat::set_host_root(own);
      ASSERT_EQ(loaded, 0);
    }
    using namespace ha_test;
    const std::string undo_props = xml_data("FreeSpaceThreshold", "0", "Number");
    const std::string rewind_on = "<object label=\"SpecificReplicaProps\" id=\"150\">" +
                                  xml_data("DataRewind", "True", "Bool") + rewind_props + "</object>";
    engine_tree_c::write_scenario(
        master.root, master.port,
        local_node(1, master.port, "C:/data", "", local_node(2, replica.port, "C:/copy", undo_props, rewind_on)));
    auto ref = [](engine_host_s& h) { return ha_test::engine_ref_s{&h.process, h.root, h.port}; };
    run_engines(ref(master), {ref(replica)}, {}, std::chrono::seconds(90), runs_12);
  }
  std::string data() const { return master.drive() + "/data"; }
  std::string copy() const { return replica.drive() + "/copy"; }
  std::string traces() const { return "--- master\n" + master.trace() + "--- replica\n" + replica.trace(); }

  // A command of scenario 12 for the host `to`, through the master; its answer.
  std::string command(const std::string& name, std::vector<std::string> values, int to = 2) {
    std::vector<std::string> args = {"127.0.0.1", std::to_string(master.port), name, "prod=1", "cfg=12", "host=1",
                                     "to=" + std::to_string(to)};
    args.insert(args.end(), values.begin(), values.end());
    child_s c = spawn(Z_SENDER_PATH, args, master.root + "/log");
    EXPECT_EQ(exit_status(c.wait()), 0) << name << ": " << c.output();
    return c.output();
  }
  // "GetRewindList" 0: the replica's summary of its points, empty without one.
  std::map<std::string, std::string> summary() {
    const auto s = items_of(command("GetRewindList", {"rewind_cmd=0"}), "rewind_point_summary");
    return s.empty() ? std::map<std::string, std::string>{} : s[0];
  }

  engine_host_s master, replica;
  // A capture daemon over the replica's host root too: what the replica's
  // engine changes goes through that mount.
  bool capture_replica = false;
  ha_test::capture_daemon_s replica_capture;

 private:
  std::string _xfs;
};

}  // namespace engine_test
