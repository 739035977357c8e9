// A host root of its own for each test that touches files: engine paths "C:/..." land in
// <root>/drives/C.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/host_root.h"
#include "remove_tree.h"

class host_root_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's pid in the name (base 36: no longer than the name was
    // without it, for socket paths below the root): what a killed test left
    // attached is found and cleaned by a later one (testing/orphaned_attachments.h).
    std::string pid;
    for (unsigned long n = static_cast<unsigned long>(::getpid()); n; n /= 36)
      pid.insert(pid.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    std::string tmpl = "/tmp/hrtest_" + pid + "_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    _root = tmpl;
    plat::set_host_root(_root);
  }
  void TearDown() override {
    plat::set_host_root("");
    ASSERT_TRUE(ha_test::remove_tree(_root));
  }
  // The host file of an engine path below "C:/".
  std::string host(const std::string& rel) const { return _root + "/drives/C/" + rel; }
  void put(const std::string& rel, const std::string& content) {
    plat::make_dirs(_root + "/drives/C");
    std::ofstream(host(rel), std::ios::binary) << content;
  }
  std::string content(const std::string& rel) const {
    std::ifstream in(host(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& p) const {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
  }
  std::string _root;
};
