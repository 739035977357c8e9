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
    ASSERT_EQ(std::system(("truncate -s 2G '" + image + "' && mkfs.xfs -q -m reflink=1 '" + image + "'").c_str()), 0);
    ASSERT_EQ(std::system(("mount -o loop '" + image + "' '" + _xfs + "'").c_str()), 0);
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
