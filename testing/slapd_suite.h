// One private directory server (CORP, corp.example) for a whole suite: a slapd
// takes long to start, so it starts before the suite's first test and stops after
// its last. Each test asserts s_started and loads its own tree with s_dir->reset().
//
//   class my_test : public slapd_suite<host_root_fixture> {
//     void SetUp() override {
//       slapd_suite::SetUp();
//       ASSERT_TRUE(s_started) << s_dir->log();
//       ASSERT_TRUE(s_dir->reset(ldif)) << s_dir->log();
//     }
//   };
#pragma once
#include <string>

#include "slapd_fixture.h"

template <class fixture_t>
class slapd_suite : public fixture_t {
 protected:
  static void SetUpTestSuite() { start_suite(""); }
  // A suite whose server refuses some writes calls this from its SetUpTestSuite.
  static void start_suite(const std::string& access) {
    s_dir = new slapd_server_c;
    s_dir->set_access(access);
    s_started = s_dir->start("corp.example", "");
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }

  static inline slapd_server_c* s_dir = nullptr;
  static inline bool s_started = false;
};
