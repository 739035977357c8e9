// A host with drives C: and G: (both providers), D: (none, FAT32), N: (none, NTFS)
// and E: (the default provider only), the shadow-copy stand-in's call log on,
// and a configuration file a test fills.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host_root.h"
#include "platform/volumes.h"
#include "platform/vss.h"
#include "storage_utilities/vss_requestor.h"
#include "utl/config.h"
#include "utl/message_store.h"
#include "utl/sys_info.h"

// The contexts the tests take their sets in: with writers, and without.
inline constexpr uint32_t with_writers = 0x20009;
inline constexpr uint32_t no_writers = 0x20019;

class vss_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    _root = plat::host_root();
    sys_info_n::set_os_ver(1001);
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    std::ofstream(_root + "/" + plat::volumes_file_name)
        << "C: = drives/C\nD: = drives/D\nE: = drives/E\nG: = drives/G\nN: = drives/N\n";
    std::ofstream(_root + "/volume_facts.cfg")
        << "C: vss=software\nD: vss=none fs=FAT32\nN: vss=none\nE: vss=default\nG: vss=software\n";
    plat::make_dirs(_root + "/drives/C");
    plat::make_dirs(_root + "/vss");
    std::ofstream(_root + "/vss/calls.log");
  }
  void TearDown() override { _cfg.reset(); }

  // Loads these configuration lines for the rest of the test.
  void configure(const std::string& lines) {
    _cfg.reset();
    const std::string path = _root + "/haengine_vss.cfg";
    std::ofstream(path) << lines;
    _cfg = std::make_unique<cfg_file_c>();
    ASSERT_TRUE(_cfg->read_this(path.c_str(), nullptr, true));
  }
  void script(const std::string& lines) { std::ofstream(_root + "/vss/script.cfg") << lines; }
  void writers(const std::string& lines) { std::ofstream(_root + "/vss/writers.cfg") << lines; }
  // The calls since the last look.
  std::vector<std::string> calls() {
    std::ifstream in(_root + "/vss/calls.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    std::ofstream(_root + "/vss/calls.log", std::ios::trunc);
    return out;
  }
  static size_t count_of(const std::vector<std::string>& calls, const std::string& prefix) {
    size_t n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  static void fill(string_list_c& l, std::initializer_list<const char*> names) {
    for (const char* n : names) l.add_string(n);
  }

  std::string _root;
  std::unique_ptr<cfg_file_c> _cfg;
};
