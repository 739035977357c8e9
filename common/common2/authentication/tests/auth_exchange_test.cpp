#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "authentication/auth_client.h"
#include "authentication/auth_server.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/deploy_secret.h"
#include "platform/sspi.h"
#include "platform/utf.h"
#include "platform/wintoken.h"
#include "test_kdc.h"
#include "tlog/zktr_api.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

using namespace auth_values_n;

constexpr const char* not_member = "User is not a member of \"Keldrane TDX Users\" local group";
constexpr const char16_t* pw16 = u"Secret-Pass-Word-77";
constexpr const char* pw = "Secret-Pass-Word-77";

int64_t int_of(const xml_tree_c& t, const char* name, int64_t def = -999) {
  int64_t v = def;
  get_int64(&t, name, &v);
  return v;
}
std::string bytes_of(const xml_tree_c& t, const char* name) {
  std::string out(8192, '\0');
  size_t n = 0;
  if (!get_bytes(&t, name, out.data(), out.size(), &n)) return "<none>";
  out.resize(n);
  return out;
}

std::unique_ptr<xml_tree_c> gen_tree() { return std::make_unique<xml_tree_c>(new xml_item_c("Gen")); }

struct outcome_s {
  int32_t server_level = -1;
  int32_t client_level = -1;
  uint32_t last_ret = 0;
  std::string message;
  std::vector<uint32_t> rets;   // ret_code of every reply
  std::vector<size_t> tokens;   // data_len of every reply
  bool start_ok = false;
};

// A whole exchange between a client and a fresh server, as the transport carries it.
outcome_s run_exchange(authentication_client_c& client, const char* target) {
  outcome_s o;
  authentication_server_c server;
  if (!server.initialize()) return o;
  auto request = gen_tree();
  o.start_ok = client.authorize_start(request.get(), target);
  if (!o.start_ok) return o;
  for (int step = 0; step < 8; ++step) {
    auto reply = gen_tree();
    bool more = false;
    EXPECT_TRUE(server.authorize(&more, request.get(), reply.get()));
    authentication_server_c::response_s r;
    r.load_from_xml_tree(reply.get());
    o.rets.push_back(r.ret_code);
    o.tokens.push_back(r.data_len);
    o.last_ret = r.ret_code;
    char message[4096] = {};
    bool client_more = false;
    const bool ok = client.authorize_continue(&r, request.get(), &client_more, message);
    o.message = message;
    if (!more || !ok || !client_more) {
      EXPECT_EQ(more, client_more);
      break;
    }
  }
  o.server_level = server.permission_level();
  o.client_level = client.granted_level();
  return o;
}

// Accounts of the engine host: alice in the engine users group, bob not.
class auth_fixture : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::reset_process_token();
    plat::domain_config_s c;
    c.computer = "ENGINE";
    c.dns_host = "engine.test";
    ASSERT_TRUE(plat::set_domain_config(c));
    ASSERT_EQ(plat::net_user_add(nullptr, u"alice", pw16, plat::UF_NORMAL_ACCOUNT), 0u);
    ASSERT_EQ(plat::net_user_add(nullptr, u"bob", pw16, plat::UF_NORMAL_ACCOUNT), 0u);
    ASSERT_EQ(plat::net_local_group_add(nullptr, u"Keldrane TDX Users"), 0u);
    ASSERT_EQ(plat::net_local_group_add(nullptr, u"Operators"), 0u);
    ASSERT_EQ(plat::net_local_group_add_members(nullptr, u"Keldrane TDX Users", {u"alice"}), 0u);
    ASSERT_EQ(plat::net_local_group_add_members(nullptr, u"Operators", {u"bob"}), 0u);
  }
  void TearDown() override {
    plat::sspi_set_mechanism(nullptr);
    host_root_fixture::TearDown();
  }
  void use_test_mechanism() { plat::sspi_set_mechanism(plat::sspi_test_mechanism()); }
};

// ---- requests the server refuses ---------------------------------------------------

TEST_F(auth_fixture, RequestWithoutUsableTokenLengthIsRefusedBeforeAnyStep) {
  use_test_mechanism();
  struct row_s {
    const char* data_len;  // null: absent
  } rows[] = {{nullptr}, {"0"}, {"-4"}, {"12001"}, {"99999999999"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.data_len ? row.data_len : "(absent)");
    authentication_server_c server;
    ASSERT_TRUE(server.initialize());
    auto request = gen_tree();
    set_int(request.get(), "Type", 0);
    if (row.data_len) request->root()->set_attribute("data_len", row.data_len);
    request->root()->set_attribute("void_data", "VE0x");
    auto reply = gen_tree();
    bool more = true;
    EXPECT_TRUE(server.authorize(&more, request.get(), reply.get()));
    EXPECT_FALSE(more);
    EXPECT_EQ(int_of(*reply, "ret_code"), 87);
    EXPECT_EQ(int_of(*reply, "permissions"), 0);
    const std::string msg = "Unable to identify this user";
    EXPECT_EQ(int_of(*reply, "msg_len"), static_cast<int64_t>(msg.size() + 1));
    EXPECT_EQ(int_of(*reply, "data_len"), static_cast<int64_t>(msg.size() + 1));
    EXPECT_EQ(bytes_of(*reply, "void_data"), msg + std::string(1, '\0'));
    EXPECT_EQ(server.permission_level(), 0);
  }
}

TEST(auth_response, ReplyWithTokenAndNoMessageCarriesTheToken) {
  authentication_server_c::response_s r;
  unsigned char token[5] = {1, 0, 2, 0, 3};
  r.ret_code = 234;
  r.data = token;
  r.data_len = 5;
  xml_tree_c t(new xml_item_c("Gen"));
  ASSERT_TRUE(r.save_to_xml_tree(&t));
  r.data = nullptr;
  EXPECT_EQ(int_of(t, "msg_len"), 0);
  EXPECT_EQ(bytes_of(t, "void_data"), std::string(reinterpret_cast<char*>(token), 5));
  authentication_server_c::response_s back;
  ASSERT_TRUE(back.load_from_xml_tree(&t));
  EXPECT_EQ(back.ret_code, 234u);
  ASSERT_EQ(back.data_len, 5u);
  EXPECT_EQ(std::memcmp(back.data, token, 5), 0);
  EXPECT_STREQ(back.message, "");
}

// A package whose server step asks for a completion the table cannot give.
class completing_mechanism_c : public plat::sspi_mechanism_i {
  struct cred_c : plat::sspi_credential_i {};
  struct ctx_c : plat::sspi_context_i {
    int32_t status;
    explicit ctx_c(int32_t s) : status(s) {}
    int32_t step(const void*, size_t, plat::sec_buffer_s* out) override {
      out->data = std::malloc(4);
      out->length = 4;
      return status;
    }
    int32_t client_token(plat::token_t*) override { return plat::SEC_E_NO_IMPERSONATION; }
    std::string package_name() const override { return "Completing"; }
  };

 public:
  explicit completing_mechanism_c(int32_t s) : _status(s) {}
  uint32_t max_token() const override { return 100; }
  int32_t acquire(uint32_t, const plat::sec_auth_identity_s*, std::unique_ptr<plat::sspi_credential_i>* c) override {
    *c = std::make_unique<cred_c>();
    return plat::SEC_E_OK;
  }
  int32_t new_client_context(plat::sspi_credential_i*, const char16_t*,
                             std::unique_ptr<plat::sspi_context_i>* c) override {
    *c = std::make_unique<ctx_c>(_status);
    return plat::SEC_E_OK;
  }
  int32_t new_server_context(plat::sspi_credential_i*, std::unique_ptr<plat::sspi_context_i>* c) override {
    *c = std::make_unique<ctx_c>(_status);
    return plat::SEC_E_OK;
  }

 private:
  int32_t _status;
};

TEST_F(auth_fixture, StepsThatNeedCompletionOrFailAreAnsweredWithTheirCode) {
  struct row_s {
    int32_t status;
    int64_t ret;
  } rows[] = {
      {plat::SEC_I_COMPLETE_NEEDED, 120},
      {plat::SEC_I_COMPLETE_AND_CONTINUE, 120},
      {plat::SEC_E_LOGON_DENIED, 1326},
      {plat::SEC_E_INVALID_TOKEN, 13},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    plat::sspi_set_mechanism(std::make_shared<completing_mechanism_c>(row.status));
    authentication_server_c server;
    ASSERT_TRUE(server.initialize());
    auto request = gen_tree();
    set_int(request.get(), "Type", 0);
    set_bytes(request.get(), "void_data", "tok", 3);
    auto reply = gen_tree();
    bool more = true;
    EXPECT_TRUE(server.authorize(&more, request.get(), reply.get()));
    EXPECT_FALSE(more);
    EXPECT_EQ(int_of(*reply, "ret_code"), row.ret);
    EXPECT_EQ(bytes_of(*reply, "void_data"), std::string("Unable to identify this user") + '\0');
  }
}

// ---- the test mechanism and the permission level ------------------------------------------

TEST_F(auth_fixture, TestMechanismTakesTwoLegsAndGrantsByGroupMembership) {
  use_test_mechanism();
  struct row_s {
    const char* user;
    const char* password;
    int32_t level;
    uint32_t ret;
    const char* message;
  } rows[] = {
      {"alice", pw, 3, 0, ""},
      {"bob", pw, 0, 1380, not_member},
      {"alice", "wrong", 0, 1326, "Unable to identify this user"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.user) + "/" + row.password);
    authentication_client_c client;
    ASSERT_TRUE(client.set_credentials(0, nullptr, row.user, row.password));
    outcome_s o = run_exchange(client, "any");
    ASSERT_TRUE(o.start_ok);
    ASSERT_EQ(o.rets.size(), 2u);
    EXPECT_EQ(o.rets[0], 234u);
    EXPECT_EQ(o.tokens[0], 19u);  // the challenge token
    EXPECT_EQ(o.last_ret, row.ret);
    EXPECT_EQ(o.server_level, row.level);
    EXPECT_EQ(o.client_level, row.level);
    EXPECT_EQ(o.message, row.message);
  }
}

TEST_F(auth_fixture, AnonymousAndGuestLogonsAreRefusedWith317) {
  use_test_mechanism();
  struct row_s {
    const char* user;
    const char* password;
  } rows[] = {{nullptr, nullptr}, {"Guest", ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.user ? row.user : "anonymous");
    authentication_client_c client;
    ASSERT_TRUE(client.set_credentials(0, nullptr, row.user, row.password));
    outcome_s o = run_exchange(client, nullptr);
    EXPECT_EQ(o.last_ret, 317u);
    EXPECT_EQ(o.server_level, 0);
    EXPECT_EQ(o.client_level, 0);
    EXPECT_EQ(o.message, not_member);
  }
}

TEST_F(auth_fixture, GroupNameFromConfigurationButFixedRefusalText) {
  use_test_mechanism();
  cfg_file_c cfg;
  struct row_s {
    const char* group;
    const char* user;
    int32_t level;
    uint32_t ret;
  } rows[] = {
      {"Operators", "bob", 3, 0},
      {"Operators", "alice", 0, 1380},
      {"No Such Group", "alice", 0, 1319},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.group) + "/" + row.user);
    cfg.clear();
    cfg.add_value("AclGroupName", row.group);
    authentication_client_c client;
    ASSERT_TRUE(client.set_credentials(0, nullptr, row.user, pw));
    outcome_s o = run_exchange(client, nullptr);
    EXPECT_EQ(o.last_ret, row.ret);
    EXPECT_EQ(o.server_level, row.level);
    EXPECT_EQ(o.message, row.level ? "" : not_member);
  }
}

TEST_F(auth_fixture, DenyOnlyMembershipGrantsNothingAndCallersTokenStaysOpen) {
  use_test_mechanism();
  std::string alice, group;
  ASSERT_TRUE(plat::lookup_account_name(u"alice", &alice, nullptr, nullptr));
  ASSERT_TRUE(plat::lookup_account_name(u"Keldrane TDX Users", &group, nullptr, nullptr));
  for (uint32_t attributes : {0x7u, 0x10u}) {
    SCOPED_TRACE(attributes);
    plat::make_dirs(_root + "/security");
    std::ofstream(_root + "/security/process_token.conf")
        << "user " << plat::sid_to_text(alice) << "\ngroup " << plat::sid_to_text(group) << " " << attributes << "\n";
    plat::reset_process_token();
    plat::token_t primary = nullptr, token = nullptr;
    ASSERT_TRUE(plat::open_process_token(plat::TOKEN_ALL_ACCESS, &primary));
    ASSERT_TRUE(plat::duplicate_token(primary, plat::TOKEN_ALL_ACCESS, plat::SecurityImpersonation,
                                      plat::TokenImpersonation, &token));
    authentication_server_c server;
    ASSERT_TRUE(server.initialize());
    authentication_server_c::response_s r;
    EXPECT_EQ(server._check_perm_after_auth(token, &r), attributes == 0x7u ? 3 : 0);
    EXPECT_EQ(r.ret_code, attributes == 0x7u ? 31u : 1380u);
    plat::sid_and_attributes_s u;
    EXPECT_TRUE(plat::get_token_user(token, &u));  // still open
    plat::close_token(token);
    plat::close_token(primary);
  }
}

TEST_F(auth_fixture, DomainGroupCountsWithUseDomainForAcl) {
  use_test_mechanism();
  plat::domain_config_s c;
  c.computer = "ENGINE";
  c.dns_host = "engine.test";
  c.domain = "CORP";
  c.dns_domain = "corp.test";
  c.domain_accounts = "domain";
  ASSERT_TRUE(plat::set_domain_config(c));
  ASSERT_EQ(plat::net_domain_user_add(u"CORP", u"carol", pw16, plat::UF_NORMAL_ACCOUNT), 0u);
  ASSERT_EQ(plat::net_domain_group_add(u"CORP", u"Keldrane TDX Users"), 0u);
  ASSERT_EQ(plat::net_domain_group_add_member(u"CORP", u"Keldrane TDX Users", u"carol"), 0u);
  cfg_file_c cfg;
  for (bool use_domain : {false, true}) {
    SCOPED_TRACE(use_domain);
    cfg.clear();
    cfg.add_value("UseDomainForACL", use_domain ? "True" : "False");
    authentication_client_c client;
    ASSERT_TRUE(client.set_credentials(0, "CORP", "carol", pw));
    outcome_s o = run_exchange(client, nullptr);
    EXPECT_EQ(o.server_level, use_domain ? 3 : 0);
  }
}

// ---- the client -----------------------------------------------------------------------

TEST_F(auth_fixture, ClientCredentialsAndRefusal) {
  use_test_mechanism();
  authentication_client_c client;
  EXPECT_FALSE(client.set_credentials(1, "d", "u", nullptr));
  EXPECT_EQ(client.user_name(), nullptr);
  EXPECT_EQ(client.domain(), nullptr);
  EXPECT_FALSE(client.has_sspi_client());

  // A domain without a user is dropped.
  ASSERT_TRUE(client.set_credentials(0, "d", nullptr, nullptr));
  EXPECT_EQ(client.domain(), nullptr);

  ASSERT_TRUE(client.set_credentials(0, nullptr, "bob", pw));
  auto request = gen_tree();
  ASSERT_TRUE(client.authorize_start(request.get(), nullptr));
  EXPECT_EQ(int_of(*request, "auth_type"), -1);
  authentication_server_c::response_s refusal;
  refusal.ret_code = 0;
  refusal.permissions = 0;
  refusal.set_message("go away");
  bool more = true;
  char message[4096] = {};
  EXPECT_TRUE(client.authorize_continue(&refusal, request.get(), &more, message));
  EXPECT_FALSE(more);
  EXPECT_EQ(client.granted_level(), 0);
  EXPECT_STREQ(message, "go away");
}

TEST_F(auth_fixture, CurrentUserNameIsLookedUpOnce) {
  authentication_client_c client;
  utl_stream_c first, second;
  const uint64_t before = authentication_client_c::owner_lookups();
  client.get_current_user_name(first);
  client.get_current_user_name(second);
  EXPECT_EQ(authentication_client_c::owner_lookups(), before + 1);
  EXPECT_STREQ(first.c_str(), second.c_str());
  EXPECT_STREQ(first.c_str(), "NT AUTHORITY\\SYSTEM");
}

// ---- the password kind ------------------------------------------------------------------

// A credential request sealed directly under the second key, without "uuid_key".
std::unique_ptr<xml_tree_c> raw_credential_request(const std::string& user, const std::string& password,
                                                   const std::string& domain) {
  base_serial_data_c record;
  record.append_string(user.c_str());
  record.append_string(password.c_str());
  record.append_string(domain.c_str());
  unsigned char key[32];
  EXPECT_TRUE(plat::protected_value_second_key(key));
  std::vector<unsigned char> sealed(aes_padded_size(record.get_size()));
  EXPECT_TRUE(aes_cbc_encrypt(record.get_size(), record.get_data(), sealed.size(), sealed.data(), key));
  auto request = gen_tree();
  set_int(request.get(), "Type", 1);
  set_int(request.get(), "auth_type", 1);
  set_int(request.get(), "ret_code", 0);
  set_bytes(request.get(), "void_data", sealed.data(), sealed.size());
  return request;
}

TEST_F(auth_fixture, PasswordKindChallengeThenCredentials) {
  use_test_mechanism();
  authentication_client_c client;
  ASSERT_TRUE(client.set_credentials(1, nullptr, "alice", pw));
  auto request = gen_tree();
  ASSERT_TRUE(client.authorize_start(request.get(), nullptr));
  EXPECT_EQ(int_of(*request, "auth_type"), 1);
  EXPECT_EQ(int_of(*request, "ret_code"), 1);

  authentication_server_c server;
  auto reply = gen_tree();
  bool more = false;
  ASSERT_TRUE(server._authorize_with_pswd(&more, request.get(), reply.get()));
  EXPECT_TRUE(more);
  EXPECT_EQ(int_of(*reply, "ret_code"), 234);
  EXPECT_EQ(int_of(*reply, "data_len"), 16);
  EXPECT_EQ(bytes_of(*reply, "void_data").size(), 16u);

  authentication_server_c::response_s r;
  r.load_from_xml_tree(reply.get());
  bool client_more = false;
  ASSERT_TRUE(client.authorize_continue(&r, request.get(), &client_more, nullptr));
  EXPECT_TRUE(client_more);
  EXPECT_EQ(int_of(*request, "data_len") % 16, 0);
  EXPECT_EQ(bytes_of(*request, "uuid_key").size(), 32u);
  auto final_reply = gen_tree();
  ASSERT_TRUE(server._authorize_with_pswd(&more, request.get(), final_reply.get()));
  EXPECT_FALSE(more);
  EXPECT_EQ(int_of(*final_reply, "ret_code"), 0);
  EXPECT_EQ(int_of(*final_reply, "permissions"), 3);
  EXPECT_EQ(int_of(*final_reply, "msg_len"), 0);
  EXPECT_EQ(server.permission_level(), 3);
}

TEST_F(auth_fixture, PasswordKindRecordForms) {
  use_test_mechanism();
  plat::domain_config_s c;
  c.computer = "ENGINE";
  c.dns_host = "engine.test";
  c.domain = "CORP";
  c.dns_domain = "corp.test";
  c.domain_accounts = "domain";
  ASSERT_TRUE(plat::set_domain_config(c));
  ASSERT_EQ(plat::net_domain_user_add(u"CORP", u"bob", pw16, plat::UF_NORMAL_ACCOUNT), 0u);
  ASSERT_EQ(plat::net_local_group_add_members(nullptr, u"Keldrane TDX Users", {u"CORP\\bob"}), 0u);
  const std::string long_name(272, 'x');
  struct row_s {
    const char* name;
    std::string user, password, domain;
    int64_t ret, permissions;
  } rows[] = {
      {"without uuid_key", "alice", pw, "", 0, 3},
      {"domain and user", "bob", pw, "corp", 0, 3},
      {"wrong password", "alice", "nope", "", 1326, 0},
      {"user over 271", long_name, pw, "", 1316, 0},
      {"logon name over 271", std::string(200, 'u'), pw, std::string(80, 'd'), 1316, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    authentication_server_c server;
    auto request = raw_credential_request(row.user, row.password, row.domain);
    auto reply = gen_tree();
    bool more = true;
    server._authorize_with_pswd(&more, request.get(), reply.get());
    EXPECT_FALSE(more);
    EXPECT_EQ(int_of(*reply, "ret_code"), row.ret);
    EXPECT_EQ(int_of(*reply, "permissions"), row.permissions);
    EXPECT_EQ(server.permission_level(), row.permissions);
  }
}

TEST_F(auth_fixture, BackslashAndAtFormsLogOnAlike) {
  use_test_mechanism();
  plat::domain_config_s c;
  c.computer = "ENGINE";
  c.dns_host = "engine.test";
  c.domain = "CORP";
  c.dns_domain = "corp.test";
  c.domain_accounts = "domain";
  ASSERT_TRUE(plat::set_domain_config(c));
  ASSERT_EQ(plat::net_domain_user_add(u"CORP", u"bob", pw16, plat::UF_NORMAL_ACCOUNT), 0u);
  ASSERT_EQ(plat::net_local_group_add_members(nullptr, u"Keldrane TDX Users", {u"CORP\\bob"}), 0u);
  for (const char* name : {"corp\\bob", "bob@corp"}) {
    SCOPED_TRACE(name);
    authentication_client_c client;
    xml_tree_c reply(new xml_item_c("Gen"));
    EXPECT_TRUE(authentication_server_c::authorize_with_passsword(name, pw, &reply, nullptr, &client));
    EXPECT_STREQ(client.user_name(), "bob");
    EXPECT_STREQ(client.domain(), "corp");
    EXPECT_EQ(int_of(reply, "ret_code"), 0);
    EXPECT_EQ(int_of(reply, "permissions"), 3);
  }
}

TEST_F(auth_fixture, PasswordKindRefusesBadRecordLengths) {
  use_test_mechanism();
  struct row_s {
    const char* data_len;
  } rows[] = {{"0"}, {"17"}, {"4112"}, {"-16"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.data_len);
    auto request = raw_credential_request("alice", pw, "");
    request->root()->set_attribute("data_len", row.data_len);
    authentication_server_c server;
    auto reply = gen_tree();
    bool more = true;
    EXPECT_FALSE(server._authorize_with_pswd(&more, request.get(), reply.get()));
    EXPECT_FALSE(more);
    EXPECT_EQ(int_of(*reply, "ret_code"), 31);
    EXPECT_EQ(int_of(*reply, "permissions"), 0);
  }
}

// ---- Kerberos against a private KDC ------------------------------------------------------

class kerberos_fixture : public auth_fixture {
 protected:
  void SetUp() override {
    auth_fixture::SetUp();
    ASSERT_TRUE(_kdc.start("HA.TEST"));
    _spn = plat::engine_spn(8088);
    ASSERT_EQ(_spn, "QVKeldraneTDXEngine/engine.test:8088");
    ASSERT_TRUE(_kdc.add_service(_spn, plat::engine_key_table_path()));
    ASSERT_TRUE(_kdc.add_user("alice", pw));
    ASSERT_TRUE(_kdc.add_user("bob", pw));
    ASSERT_TRUE(_kdc.add_user("mallory", pw));  // no account on the engine host
  }
  void TearDown() override {
    _kdc.stop();
    auth_fixture::TearDown();
  }
  test_kdc_c _kdc;
  std::string _spn;
};

TEST_F(kerberos_fixture, LogonCompletesOnTheFirstRequest) {
  cfg_file_c cfg;
  cfg.add_value("AclGroupName", "Operators");  // the refusal text stays the fixed one
  struct row_s {
    const char* user;
    const char* password;
    int32_t level;
    uint32_t ret;
    const char* message;
  } rows[] = {
      {"bob", pw, 3, 0, ""},
      {"alice", pw, 0, 1380, not_member},
      {"mallory", pw, 0, 0, not_member},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.user);
    authentication_client_c client;
    ASSERT_TRUE(client.set_credentials(0, nullptr, row.user, row.password));
    outcome_s o = run_exchange(client, _spn.c_str());
    ASSERT_TRUE(o.start_ok);
    ASSERT_EQ(o.rets.size(), 1u);
    EXPECT_EQ(o.last_ret, row.ret);
    EXPECT_EQ(o.server_level, row.level);
    EXPECT_EQ(o.client_level, row.level);
    EXPECT_EQ(o.message, row.message);
  }
}

TEST_F(kerberos_fixture, TicketCacheOfTheProcessAndBadCredentials) {
  ASSERT_TRUE(_kdc.kinit("bob", pw, std::getenv("KRB5CCNAME")));
  cfg_file_c cfg;
  cfg.add_value("AclGroupName", "Operators");
  {
    authentication_client_c client;
    ASSERT_TRUE(client.set_credentials(0, nullptr, nullptr, nullptr));
    outcome_s o = run_exchange(client, _spn.c_str());
    EXPECT_EQ(o.server_level, 3);
  }
  {
    // A wrong password never yields a first request.
    xml_tree_c reply(new xml_item_c("Gen"));
    EXPECT_FALSE(authentication_server_c::authorize_with_passsword("bob", "wrong", &reply, _spn.c_str(), nullptr));
    EXPECT_EQ(int_of(reply, "ret_code"), 1316);
    EXPECT_EQ(int_of(reply, "permissions"), 0);
  }
  {
    // A server without its key cannot start.
    ASSERT_EQ(::chmod(plat::engine_key_table_path().c_str(), 0644), 0);
    authentication_server_c server;
    EXPECT_FALSE(server.initialize());
  }
}

// ---- traces -------------------------------------------------------------------------------

TEST_F(auth_fixture, PasswordsNeverReachTheTrace) {
  use_test_mechanism();
  const std::string config = _root + "/t.tlog";
  auto load = [&](const std::string& text) {
    FILE* file = fopen(config.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs(text.c_str(), file);
    fclose(file);
    char out[4096];
    size_t size = sizeof out;
    zktr_reparse_file(out, size, config.c_str());
  };
  load("LogDirectoryName " + _root + "/log\nDefaultLoggingRank all\n");
  zktr_set_verbose(1);
  testing::internal::CaptureStdout();
  xml_tree_c reply(new xml_item_c("Gen"));
  authentication_server_c::authorize_with_passsword("alice", pw, &reply, nullptr, nullptr);
  authentication_server_c::authorize_with_passsword("alice", "Other-Secret-99", &reply, nullptr, nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  zktr_reset();
  EXPECT_NE(out.find("Start authorize \"Negotiate\""), std::string::npos) << out;
  EXPECT_EQ(out.find(pw), std::string::npos);
  EXPECT_EQ(out.find("Other-Secret-99"), std::string::npos);
}

}  // namespace
