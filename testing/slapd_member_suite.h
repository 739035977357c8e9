// A suite of tests run on a member host of the suite's directory (CORP,
// corp.example): the message texts loaded once for the suite, and before each
// test this host's identity in the directory and its domain, as a joined host
// has them.
//
//   class my_test : public slapd_member_suite<host_root_fixture> {
//    protected:
//     my_test() : slapd_member_suite("EXCH1") {}   // none: slapd_domain_member's name
//     void SetUp() override {
//       slapd_member_suite::SetUp();
//       ASSERT_TRUE(s_dir->reset(ldif)) << s_dir->log();
//     }
//   };
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "directory/directory.h"
#include "platform/accounts.h"
#include "slapd_domain_member.h"
#include "slapd_suite.h"
#include "utl/message_store.h"

template <class fixture_t>
class slapd_member_suite : public slapd_suite<fixture_t> {
 protected:
  using base_t = slapd_suite<fixture_t>;
  slapd_member_suite() = default;
  explicit slapd_member_suite(std::string member) : _member(std::move(member)) {}

  static void SetUpTestSuite() {
    base_t::SetUpTestSuite();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  }
  void SetUp() override {
    fixture_t::SetUp();
    ASSERT_TRUE(base_t::s_started) << base_t::s_dir->log();
    ASSERT_TRUE(plat::ads::set_host_identity(base_t::s_dir->root_dn(), base_t::s_dir->password()));
    ASSERT_TRUE(plat::set_domain_config(_member.empty() ? slapd_domain_member(*base_t::s_dir)
                                                        : slapd_domain_member(*base_t::s_dir, _member)));
  }

 private:
  std::string _member;
};
