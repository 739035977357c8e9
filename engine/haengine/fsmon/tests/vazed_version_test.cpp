// The engine meets the capture daemon of its own build only: a daemon that
// names another build is refused at the connection, before any request of
// the engine's could be read its way, and within a bound. A driver that
// answers the build query with nothing is taken.
#include <chrono>
#include <string>

#include "fltlib/fltlib.h"
#include "fsmon/fs_drv_connection.h"
#include "platform/capture_protocol.h"
#include "platform/engine_version.h"
#include "vazed_fixture.h"

namespace {

using vazed_version_test = vazed_fixture;

TEST_F(vazed_version_test, a_daemon_of_another_build_is_refused_at_the_connection) {
  struct case_s {
    const char* claimed;  // empty: the daemon's own build
    bool silent;          // the query answered with nothing, as a driver without one
    bool connects;
  } cases[] = {{"", false, true}, {"9.9.9.9", false, false}, {"", true, true}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::string(c.claimed) + (c.silent ? " silent" : ""));
    conn.disconnect();
    stop_daemon(SIGTERM);
    std::vector<std::string> extra;
    if (*c.claimed) extra = {"--test-claim-version", c.claimed};
    if (c.silent) extra = {"--test-no-version"};
    start_daemon(extra);
    ASSERT_EQ(plat::FilterLoad(plat::capture::filter_name16), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(conn.connect(), c.connects) << log_text();
    EXPECT_EQ(conn.is_connected(), c.connects);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(fs_drv_connection::version_wait_ms));
    if (!c.connects)
      EXPECT_NE(log_text().find(std::string("an engine of build ") + plat::builtin_engine_version +
                                " connected to this daemon of build " + c.claimed),
                std::string::npos)
          << log_text();
  }
}

}  // namespace
