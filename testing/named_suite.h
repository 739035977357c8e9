// One named for a whole suite (a start costs more than the tests): the suite's
// SetUpTestSuite calls start_named with its zone's records, and the server
// goes after the suite's last test. Each suite has its own.
//
//   class my_suite : public named_suite_ct<my_suite, host_root_fixture> {
//     static void SetUpTestSuite() { named_server_c::options_s o; o.records = "..."; start_named(o); }
//   };
#pragma once
#include <gtest/gtest.h>

#include "named_fixture.h"

template <class Suite, class Base>
class named_suite_ct : public Base {
 protected:
  static void start_named(const named_server_c::options_s& options) {
    _dns = new named_server_c();
    ASSERT_TRUE(_dns->start(options)) << _dns->log();
  }
  static void TearDownTestSuite() {
    delete _dns;
    _dns = nullptr;
  }
  static inline named_server_c* _dns = nullptr;
};
