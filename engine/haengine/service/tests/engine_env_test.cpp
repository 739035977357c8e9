// The engine environment: one object whose installation gives the
// configuration and the transport their parts, nested installs put back what
// was there, and an absent unit is reported absent.
#include <gtest/gtest.h>

#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/vkf_index_tables.h"
#include "service/engine_env.h"
#include "ms_cluster/ms_cluster.h"
#include "service/scenario_subsystems.h"
#include "subsystem_doubles.h"
#include "transport/transport_env.h"

namespace {

class cluster_double_c : public ms_cluster_c {
 public:
  bool is_cluster() override { return true; }
};

}  // namespace

TEST(engine_env, InstallingGivesThePartsTheSameEnvironmentAndPutsBackThePrevious) {
  engine_env_c& before = engine_env();
  scenario_conf_env_s& conf_before = scenario_conf_env();
  transport_env_s& transport_before = transport_env();
  {
    engine_env_c outer;
    engine_env_scope_c outer_installed(outer);
    EXPECT_EQ(&engine_env(), &outer);
    EXPECT_EQ(&scenario_conf_env(), static_cast<scenario_conf_env_s*>(&outer));
    EXPECT_EQ(&transport_env(), static_cast<transport_env_s*>(&outer));
    // Absent until set: every unit, the tables, the NAT manager.
    EXPECT_EQ(engine_env().cluster.load(), nullptr);
    EXPECT_EQ(vkf_index_tables(), nullptr);
    EXPECT_EQ(fsmon_c::get_instance(), nullptr);
    EXPECT_EQ(transport_env().nat_manager.load(), nullptr);
    cluster_double_c cluster;
    outer.cluster = &cluster;
    outer.index_tables = &builtin_vkf_index_tables();
    EXPECT_EQ(vkf_index_tables(), &builtin_vkf_index_tables());
    {
      engine_env_c inner;
      engine_env_scope_c inner_installed(inner);
      EXPECT_EQ(engine_env().cluster.load(), nullptr);
      EXPECT_EQ(vkf_index_tables(), nullptr);
      subsystem_doubles_c doubles;  // a test's doubles land in the installed one
      EXPECT_EQ(inner.subsystems.load(), &doubles);
      EXPECT_NE(fsmon_c::get_instance(), nullptr);
      EXPECT_EQ(outer.subsystems.load(), nullptr);
    }
    EXPECT_EQ(engine_env().cluster.load(), &cluster);
    EXPECT_EQ(vkf_index_tables(), &builtin_vkf_index_tables());
    EXPECT_EQ(fsmon_c::get_instance(), nullptr);
  }
  EXPECT_EQ(&engine_env(), &before);
  EXPECT_EQ(&scenario_conf_env(), &conf_before);
  EXPECT_EQ(&transport_env(), &transport_before);
}
