// The stand-in service manager's enumeration and the texts it keeps per service.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "platform/scm.h"

namespace scm = plat::scm;

class scm_standin : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
  }
};

TEST_F(scm_standin, EnumerationListsEveryServiceInNameOrderWithItsTexts) {
  std::vector<scm::service_entry_info_s> none;
  ASSERT_TRUE(scm::enum_services(&none));
  EXPECT_TRUE(none.empty());
  struct row_s {
    const char* name;
    uint32_t start;
    const char* description;  // as given
    const char* account;
    const char* kept;  // the description read back
  } rows[] = {
      {"Zed", scm::SERVICE_DISABLED, "Last one", "", "Last one"},
      {"Alpha", scm::SERVICE_AUTO_START, "First\nstate 4", ".\\alice", "First"},  // one line only
      {"Mid", scm::SERVICE_DEMAND_START, "", "NT AUTHORITY\\LocalService", ""},
  };
  for (const row_s& r : rows) {
    scm::service_config_s c;
    c.name = r.name;
    c.display_name = std::string(r.name) + " service";
    c.command_line = "\"/opt/x\"";
    c.start_type = r.start;
    c.description = r.description;
    c.account = r.account;
    ASSERT_TRUE(scm::create_service(c)) << r.name;
  }
  std::ofstream(_root + "/services/not a service.svc") << "name x\n";
  std::vector<scm::service_entry_info_s> listed;
  ASSERT_TRUE(scm::enum_services(&listed));
  ASSERT_EQ(listed.size(), 3u);
  const row_s* in_order[] = {&rows[1], &rows[2], &rows[0]};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(in_order[i]->name);
    EXPECT_EQ(listed[i].config.name, in_order[i]->name);
    EXPECT_EQ(listed[i].config.start_type, in_order[i]->start);
    EXPECT_EQ(listed[i].config.description, in_order[i]->kept);
    EXPECT_EQ(listed[i].config.account, in_order[i]->account);
    EXPECT_EQ(listed[i].current_state, scm::SERVICE_STOPPED);
  }
  // The description's second line did not become the state.
  scm::service_config_s alpha;
  ASSERT_TRUE(scm::query_service_config("Alpha", &alpha));
  EXPECT_EQ(alpha.description, "First");
}
