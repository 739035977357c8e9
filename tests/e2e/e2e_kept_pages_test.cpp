// A replica whose volume the capture daemon serves too: a file read through
// that mount keeps the kernel's pages between opens, and what the replica's
// engine changes in it (a journal applied, a rewind, a synchronisation) is
// read afresh through the mount, each time with the pages read after it kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_rewind_engines.h"
#include "test_process.h"
#include "wait_for.h"
#include "page_cache.h"

// Engine processes and two capture daemons' mounts: a process of its own.
HA_TEST_OWN_PROCESS(e2e_kept_pages);

using namespace engine_test;

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool fuse_mount_at(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);)
    if (line.find(" " + dir + " ") != std::string::npos && line.find(" - fuse") != std::string::npos) return true;
  return false;
}

class e2e_kept_pages : public rewind_engines {
 protected:
  void SetUp() override {
    rewind_engines::SetUp();
    capture_replica = true;
    ASSERT_NO_FATAL_FAILURE(start_rewind_pair(_root + "/m"));
  }
  // The replica's file as a reader through its mount sees it, once it is
  // want; its pages kept for the next open.
  void reads(const std::string& want) {
    const std::string f = copy() + "/a.txt";
    EXPECT_TRUE(ha_test::wait_for([&] { return read_all(f) == want; })) << read_all(f) << traces();
    EXPECT_EQ(kept_pages(f), 1u) << "the next open dropped the pages read";
    EXPECT_EQ(read_all(f), want);
  }
  // The ids of the replica's rewind points on a.txt, oldest first; empty
  // while its query runs.
  std::vector<std::string> events_on_a() {
    command("GetRewindList",
            {"rewind_cmd=1", "xml=<undo_filter><flt mode=\"2\"><p flt_str_val=\"a.txt\"/></flt></undo_filter>"});
    const auto st = items_of(command("GetRewindList", {"rewind_cmd=3"}), "rewind_point_query_status");
    if (st.empty() || st[0].at("to_be_continued") != "False") return {};
    std::vector<std::string> ids;
    for (const auto& e : items_of(command("GetRewindList", {"rewind_cmd=2", "start_from=0", "request_count=1000"}),
                                  "event"))
      if (e.at("Type") != "9") ids.push_back(e.at("ID"));
    return ids;
  }
};

}  // namespace

TEST_F(e2e_kept_pages, WhatTheReplicasEngineChangesIsReadAfreshThroughTheMount) {
  ASSERT_TRUE(fuse_mount_at(replica.drive())) << "the replica's volume is not served by its capture daemon: "
                                              << replica_capture.process.output() << traces();
  const std::string a = data() + "/a.txt";
  write_file(a, "first");
  ASSERT_NO_FATAL_FAILURE(reads("first"));
  std::vector<std::string> before;
  ASSERT_TRUE(ha_test::wait_for([&] {
    before = events_on_a();
    return !before.empty();
  })) << traces();
  // Applied: the same size, so only the daemon's drops tell the old pages from the new.
  write_file(a, "secnd");
  ASSERT_NO_FATAL_FAILURE(reads("secnd"));

  // Rewound to the second write: its undo journal gives back the first.
  std::vector<std::string> second;
  ASSERT_TRUE(ha_test::wait_for([&] {
    second = events_on_a();
    return second.size() > before.size();
  })) << traces();
  const std::string from = second[before.size()];
  const std::string suspended = command("Suspend", {});
  ASSERT_NE(suspended.find("Result=\"True\""), std::string::npos) << suspended << traces();
  const std::string rewound = command("Rewind", {"ID=" + from});
  ASSERT_NE(rewound.find("Result=\"True\""), std::string::npos) << rewound << traces();
  ASSERT_NO_FATAL_FAILURE(reads("first"));

  // Resumed and synchronised: the master's file is put back in its place.
  const std::string resumed = command("Resume", {"SuspendMode=True"});
  ASSERT_NE(resumed.find("Result=\"True\""), std::string::npos) << resumed << traces();
  const std::string synced = command("Synchronize", {"Type=0", "IsSync=True", "MD5=True"}, 1);
  ASSERT_NE(synced.find("Result=\"True\""), std::string::npos) << synced << traces();
  ASSERT_NO_FATAL_FAILURE(reads("secnd"));
  for (engine_host_s* h : {&master, &replica}) EXPECT_EQ(h->process.stop(), 0) << h->process.output();
}
