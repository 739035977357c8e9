// A host root with drives C and D and the VSS stand-in copying plainly, for
// the tests of the shadow copies a scheduled cycle or an out-of-band
// procedure takes.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "platform/volumes.h"
#include "storage_utilities/volume_snapshot_man.h"

class vss_stand_in_fixture : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\n";
    plat::make_dirs(_root + "/drives/D");
    plat::make_dirs(_root + "/vss");
    std::ofstream(_root + "/vss/settings.cfg") << "plain_copy = yes\n";
  }
  // The stand-in reports each copy on standard output.
  static bool quietly(const std::function<bool()>& f) {
    testing::internal::CaptureStdout();
    const bool r = f();
    testing::internal::GetCapturedStdout();
    return r;
  }
  std::string file_at(const std::string& engine_path) {
    std::string host_path;
    if (!plat::map_engine_path(engine_path, &host_path, false)) return "<unmapped>";
    std::ifstream in(host_path, std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The copies the stand-in holds, whoever made them.
  size_t copies() {
    volume_snapshot_man_c m(new vss_snapshot_c, 7, "S");
    std::vector<shadow_copy_summary_s> all;
    m.list_all_snapshots(&all);
    return all.size();
  }
};
