// A host root of its own with the engine's configuration file the test
// writes, and the debug trace of one source file switched on.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "host_root_fixture.h"
#include "tlog/zktr_api.h"
#include "utl/config.h"

class traced_config_fixture : public host_root_fixture {
 protected:
  explicit traced_config_fixture(const char* traced_file) : _traced(traced_file) {}
  void SetUp() override {
    host_root_fixture::SetUp();
    char buf[512];
    size_t size = sizeof buf;
    const std::string rule = "File " + _traced + " +debug";
    ASSERT_TRUE(zktr_parse_buffer(buf, size, rule.c_str())) << buf;
  }
  void TearDown() override {
    _cfg.reset();
    host_root_fixture::TearDown();
  }
  // "haengine.cfg" with these lines, read as the engine's configuration until the next call.
  void engine_cfg(const std::string& lines) {
    const std::string path = _root + "/haengine.cfg";
    std::ofstream(path) << lines;
    _cfg = std::make_unique<cfg_file_c>();
    ASSERT_TRUE(_cfg->read_this(path.c_str(), nullptr, true));
  }
  // No configuration loaded.
  void no_engine_cfg() { _cfg.reset(); }

 private:
  std::string _traced;
  std::unique_ptr<cfg_file_c> _cfg;
};
