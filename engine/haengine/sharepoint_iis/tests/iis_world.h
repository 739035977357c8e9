// A host's IIS for the tests: the version in the registry, the metabase, the
// IIS 7 configuration file, scripted failures and the log of requests, and a
// clock on which the waits after a request pass at once.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "iis/metabase.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "reg_value_fixture.h"

// Sleeps move the clock on instead of waiting.
class iis_no_wait_clock_c : public plat::clock_c {
 public:
  int64_t wall_ms() override { return 1'800'000'000'000 + _ms.load(); }
  int64_t mono_ms() override { return _ms.load(); }
  void sleep_until(int64_t deadline_ms) override {
    int64_t now = _ms.load();
    while (deadline_ms > now && !_ms.compare_exchange_weak(now, deadline_ms)) {
    }
  }

 private:
  std::atomic<int64_t> _ms{1'000'000};
};

class iis_world : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(plat::host_path("iis"));
  }
  static void version(uint32_t major, uint32_t minor) {
    ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\InetStp", u"MajorVersion", plat::REG_DWORD, &major, 4));
    ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\InetStp", u"MinorVersion", plat::REG_DWORD, &minor, 4));
  }
  // A host without IIS's version.
  static void no_version() {
    plat::hkey_t key = nullptr;
    if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\InetStp", plat::KEY_ALL_ACCESS, &key) != 0)
      return;
    plat::reg_delete_value(key, u"MajorVersion");
    plat::reg_close_key(key);
  }
  static void metabase(const std::vector<iis::node_s>& nodes) {
    iis::metabase_c mb;
    for (const iis::node_s& n : nodes) ASSERT_TRUE(mb.put(n)) << n.path;
    ASSERT_TRUE(mb.save());
  }
  static iis::metabase_c loaded() {
    iis::metabase_c mb;
    EXPECT_TRUE(mb.load(nullptr));
    return mb;
  }
  static std::string key(const std::string& path, const std::string& name) {
    iis::metabase_c mb = loaded();
    const iis::node_s* n = mb.find(path);
    if (!n) return "<none>";
    auto it = n->keys.find(name);
    return it == n->keys.end() ? "<unset>" : it->second;
  }
  static void write(const std::string& rel, const std::string& text) {
    std::ofstream(plat::host_path(rel), std::ios::binary | std::ios::trunc) << text;
  }
  static std::string read(const std::string& rel) {
    std::ifstream in(plat::host_path(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The IIS 7 configuration with these site elements.
  static void apphost(const std::string& sites) {
    write("iis/applicationHost.config",
          "<?xml version=\"1.0\"?>\n<configuration><system.applicationHost><sites>" + sites +
              "</sites></system.applicationHost></configuration>\n");
  }
  static void faults(const std::string& lines) { write("iis/faults", lines); }
  // The requests from now on.
  static void log_calls() { write("iis/calls.log", ""); }
  static std::string calls() { return read("iis/calls.log"); }

  iis_no_wait_clock_c _clock;
  plat::clock_scope_c _installed{_clock};
};
