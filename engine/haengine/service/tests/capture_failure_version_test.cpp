// Why change capture cannot start, when the capture daemon is of another
// build: both builds are named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fltlib/fltlib.h"
#include "platform/capture_protocol.h"
#include "platform/engine_version.h"
#include "service/capture_failure.h"
#include "vazed_fixture.h"

namespace {

using capture_failure_version = vazed_fixture;

TEST_F(capture_failure_version, a_daemon_of_another_build_is_named_with_this_engines) {
  stop_daemon(SIGTERM);
  start_daemon({"--test-claim-version", "9.9.9.9"});
  ASSERT_EQ(plat::FilterLoad(plat::capture::filter_name16), 0);
  const capture_failure_s why = capture_failure_n::cause({"C:/data"}, "C:/spool");
  EXPECT_EQ(why.id, "CR00092");
  EXPECT_EQ(why.params, (std::vector<std::string>{"9.9.9.9", plat::builtin_engine_version}));
}

}  // namespace
