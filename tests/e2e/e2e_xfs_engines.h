// Engines beside the capture daemon whose master's host root is an XFS file
// system with reflinks (a loop-mounted image the test makes), so the master's
// shadow-copy provider supports its volume.
//
//   class my_test : public xfs_capture_engines {
//     std::vector<engine_host_s*> engines() override { return {&master, &replica}; }
//   };
//   master.seed(_xfs);
#pragma once
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_engines.h"
#include "xfs_image.h"

namespace engine_test {

class xfs_capture_engines : public capture_engines {
 protected:
  // The test's engines, killed before the image goes.
  virtual std::vector<engine_host_s*> engines() = 0;
  void SetUp() override {
    capture_engines::SetUp();
    _xfs = _root + "/m";
    std::filesystem::create_directories(_xfs);
    const std::string image = _root + "/xfs.img";
    // Sparse; beyond the 1 GiB of free space a spool wants.
    std::string why;
    ASSERT_TRUE(ha_test::mount_new_xfs(image, _xfs, 2ull << 30, &why)) << why;
    _mounted = true;
  }
  void TearDown() override {
    for (engine_host_s* e : engines())
      if (e->process.running()) e->process.kill();
    capture.stop();
    if (_mounted) ::umount2(_xfs.c_str(), MNT_DETACH);
    capture_engines::TearDown();
  }

  std::string _xfs;
  bool _mounted = false;
};

}  // namespace engine_test
