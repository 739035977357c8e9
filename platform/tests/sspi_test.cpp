/*
 * Checks the status translation of the SSPI layer, the function table it hands out and its refusal
 * of inbound credentials. Credentials are asked for through that table, after the domain config is
 * set, first with no key table and then with one that others can read.
 */
#include "platform/sspi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "host_root_fixture.h"
#include "platform/accounts.h"

namespace {

// Success and "continue needed" both count as no error; the last row, a status without a name
// here, gives 317.
TEST(sspi, StatusesMapToWindowsErrors) {
  struct row_s {
    int32_t status;
    uint32_t win;
  } rows[] = {
      {plat::SEC_E_OK, 0},
      {plat::SEC_I_CONTINUE_NEEDED, 0},
      {plat::SEC_E_LOGON_DENIED, 1326},
      {plat::SEC_E_NO_CREDENTIALS, 1312},
      {plat::SEC_E_INVALID_TOKEN, 13},
      {plat::SEC_E_SECPKG_NOT_FOUND, 1364},
      {plat::SEC_E_TARGET_UNKNOWN, 1396},
      {plat::SEC_E_NO_IMPERSONATION, 1309},
      {plat::SEC_E_INTERNAL_ERROR, 1359},
      {static_cast<int32_t>(0x80091234u), 317},
  };
  for (const auto& row : rows) EXPECT_EQ(plat::lsa_nt_status_to_win_error(row.status), row.win) << row.status;
}

TEST(sspi, OnlyNegotiateIsOffered) {
  const plat::security_function_table_s* t = plat::init_security_interface();
  ASSERT_NE(t, nullptr);
  uint32_t max = 0;
  EXPECT_EQ(t->query_security_package_info(u"Negotiate", &max), plat::SEC_E_OK);
  EXPECT_EQ(max, 48256u);
  EXPECT_EQ(t->query_security_package_info(u"NTLM", &max), plat::SEC_E_SECPKG_NOT_FOUND);
  // This entry is null, so a caller has to test it before calling through it.
  EXPECT_EQ(t->complete_auth_token, nullptr);
}

class sspi_host : public host_root_fixture {
 protected:
  // The chmod sets the exact mode, since the umask affects the one a new file gets.
  void put_key_table(mode_t mode) {
    const std::string path = plat::engine_key_table_path();
    std::ofstream(path) << "not a key table";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
};

TEST_F(sspi_host, EngineKeyTableThatOthersCanReadIsRefused) {
  plat::domain_config_s c;
  c.computer = "ENGINE";
  c.dns_host = "engine.test";
  ASSERT_TRUE(plat::set_domain_config(c));
  // The name is built from dns_host and the port; computer does not appear in it.
  EXPECT_EQ(plat::engine_spn(4000), "QVKeldraneTDXEngine/engine.test:4000");
  const plat::security_function_table_s* t = plat::init_security_interface();
  plat::sspi_cred_t cred = nullptr;
  // No key table at all.
  EXPECT_EQ(t->acquire_credentials_handle(u"Negotiate", plat::SECPKG_CRED_INBOUND, nullptr, &cred),
            plat::SEC_E_NO_CREDENTIALS);
  // An ofstream makes a file but not its directory.
  plat::make_dirs(_root + "/security");
  put_key_table(0644);
  EXPECT_EQ(t->acquire_credentials_handle(u"Negotiate", plat::SECPKG_CRED_INBOUND, nullptr, &cred),
            plat::SEC_E_NO_CREDENTIALS);
  // A refusal leaves no handle behind.
  EXPECT_EQ(cred, nullptr);
}

}  // namespace
