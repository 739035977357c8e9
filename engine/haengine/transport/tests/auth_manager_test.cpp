/*
 * Drives the engine's logon manager through its static entry points: first with a client in the
 * same process, then behind receiver connections, and last in a separate peer process reached over
 * loopback with Kerberos tickets. A logon is an exchange: the client fills a request,
 * auth_manager_n::authorize answers it under an auth_id and a connection number, and the client
 * turns the reply into its next request until no more is due. The manager's state belongs to the
 * process, so the fixture resets it around each of its tests. On a receiver, the level left by the
 * last completed exchange decides which commands reach the handler.
 */
#include "transport/auth_manager.h"

#include <gtest/gtest.h>

#include "engine_process.h"
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "authentication/auth_client.h"
#include "authentication/auth_server.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "directory/directory.h"
#include "platform/wintoken.h"
#include "platform/sspi.h"
#include "slapd_fixture.h"
#include "test_kdc.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_message.h"
#include "transport/z_receiver.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "remove_tree.h"

extern char** environ;

namespace {

// The same password twice: accounts are created from UTF-16, while the client and the KDC take
// bytes. Change both together, or the logons expected to succeed will fail.
constexpr const char16_t* pw16 = u"Secret-Pass-Word-77";
constexpr const char* pw = "Secret-Pass-Word-77";

std::string value_text(z_data_c* d, const char* name) {
  utl_stream_c s;
  return d->get_generic_value(name, s) ? s.c_str() : "<none>";
}
long long int_of(z_data_c* d, const char* name) {
  // Starts at a number no test expects, so that a value left unset does not pass for a ret_code or
  // permissions of 0.
  long long v = -999;
  d->get_generic_value(name, v);
  return v;
}

// alice and bob share a password and differ only in group membership, so a refusal of bob with the
// right password comes from the group check. A failing ASSERT leaves this function only; the
// caller runs on.
void setup_engine_accounts() {
  plat::domain_config_s c;
  c.computer = "ENGINE";
  c.dns_host = "engine.test";
  ASSERT_TRUE(plat::set_domain_config(c));
  ASSERT_EQ(plat::net_user_add(nullptr, u"alice", pw16, plat::UF_NORMAL_ACCOUNT), 0u);
  ASSERT_EQ(plat::net_user_add(nullptr, u"bob", pw16, plat::UF_NORMAL_ACCOUNT), 0u);
  ASSERT_EQ(plat::net_local_group_add(nullptr, u"Keldrane TDX Users"), 0u);
  ASSERT_EQ(plat::net_local_group_add_members(nullptr, u"Keldrane TDX Users", {u"alice"}), 0u);
}

// The manager's expiry moves with the test; dates (tickets, tokens) stay the system's.
class expiry_clock_c : public plat::test_clock_c {
 public:
  int64_t wall_ms() override { return plat::real_clock().wall_ms(); }
};

class auth_manager_test : public host_root_fixture {
 protected:
  // The base comes first because the accounts are written below the host root it prepares. The
  // test clock goes in last, after the manager has been reset.
  void SetUp() override {
    host_root_fixture::SetUp();
    setup_engine_accounts();
    // The mechanism is a setting of the whole process; TearDown passes nullptr so that later tests
    // do not inherit this one.
    plat::sspi_set_mechanism(plat::sspi_test_mechanism());
    auth_manager_n::reset();
    installed = std::make_unique<plat::clock_scope_c>(clock);
  }
  void TearDown() override {
    // The scope ends while the clock it was given still exists; the rest of the clean-up no longer
    // runs on the test's clock.
    installed.reset();
    auth_manager_n::reset();
    plat::sspi_set_mechanism(nullptr);
    host_root_fixture::TearDown();
  }

  // One request of an exchange through the manager; the reply's values come back.
  std::unique_ptr<z_c> step(uint64_t auth_id, z_c& request, int* level, uintptr_t connection = 1) {
    auto reply = std::make_unique<z_c>();
    // The verdict of authorize is dropped here; a caller judges by the reply and by level.
    auth_manager_n::authorize(auth_id, level, request, *reply, connection);
    return reply;
  }

  // Declared before the scope that uses it: members are destroyed in reverse order, so the clock
  // outlives the scope even if TearDown did not end it.
  expiry_clock_c clock;
  std::unique_ptr<plat::clock_scope_c> installed;
};

TEST_F(auth_manager_test, TargetQueryOnAWorkgroupHost) {
  auth_manager_n::init(8088);
  z_c request, reply;
  request.data()->add_generic_value("Type", 2);
  int level = -1;
  EXPECT_TRUE(auth_manager_n::authorize(1, &level, request, reply));
  // A target query grants nothing, yet it does write the level: -1 becomes 0. Without a domain
  // there is no SPN to name, and domain_name carries the computer's name instead.
  EXPECT_EQ(level, 0);
  EXPECT_NE(value_text(reply.data(), "ID"), "<none>");
  EXPECT_EQ(int_of(reply.data(), "permissions"), 0);
  EXPECT_EQ(value_text(reply.data(), "spn_string"), "");
  EXPECT_EQ(value_text(reply.data(), "domain_name"), "ENGINE");
}

// The directory of a domain member, as the start-up registration sees it.
class dc_double_c : public dc_services_c {
 public:
  // Both errors default to 0, success. The two strings record what the manager asked for, and stay
  // empty when it did not get that far.
  uint32_t bind_error = 0, write_error = 0;
  std::string written, synced;
  bool is_comp_joined_to_domain() override { return true; }
  uint32_t bind_dc(std::string* dc) override {
    *dc = "\\\\dc1.corp.test";
    return bind_error;
  }
  bool make_account_dn(std::string* dn) override {
    *dn = "CN=ENGINE,CN=Computers,DC=corp,DC=test";
    return true;
  }
  uint32_t write_account_spn(const char* account_dn, const char* spn) override {
    EXPECT_STREQ(account_dn, "CN=ENGINE,CN=Computers,DC=corp,DC=test");
    // Recorded on success only, so a row with a write error expects "" here just as a row whose
    // bind failed does.
    if (!write_error) written = spn;
    return write_error;
  }
  void unbind() override {}
  void async_sync_dc_context(const char* dc, uint32_t) override { synced = dc; }
};

TEST_F(auth_manager_test, DomainMemberRegistersItsSpnAndNamesItInTheTargetQuery) {
  // An error at either stage leaves the engine without an SPN: with bind_error 1355 nothing is
  // written, with write_error 5 the write is refused. Neither row may ask for a synchronisation.
  struct row_s {
    uint32_t bind_error, write_error;
    const char* spn;
  } rows[] = {
      {0, 0, "QVKeldraneTDXEngine/engine.test:8088"},
      {1355, 0, ""},
      {0, 5, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.spn);
    auth_manager_n::reset();
    auto dc = std::make_shared<dc_double_c>();
    dc->bind_error = row.bind_error;
    dc->write_error = row.write_error;
    // Has to come after the reset and before init, because init is what binds, writes the SPN and
    // asks for the synchronisation.
    auth_manager_n::set_dc_services(dc);
    auth_manager_n::init(8088);
    EXPECT_EQ(dc->written, row.spn);
    // bind_dc gave the name with two leading backslashes; the synchronisation is asked for without
    // them.
    EXPECT_EQ(dc->synced, *row.spn ? "dc1.corp.test" : "");
    z_c request, reply;
    request.data()->add_generic_value("Type", 2);
    int level = -1;
    EXPECT_TRUE(auth_manager_n::authorize(1, &level, request, reply));
    // The query names the SPN that was really registered: after a failed bind or write it is
    // empty, though the query itself still succeeds. A domain member leaves domain_name empty,
    // unlike the workgroup host.
    EXPECT_EQ(value_text(reply.data(), "spn_string"), row.spn);
    EXPECT_EQ(value_text(reply.data(), "domain_name"), "");
  }
  // The manager shares ownership of the double; letting go of it here keeps the last row's double
  // out of later tests.
  auth_manager_n::set_dc_services(nullptr);
}

// A member of CORP (corp.example) whose directory is a private LDAP server:
// the computer object ENGINE$ (already holding a HOST SPN) and the user bob.
class auth_manager_directory_test : public auth_manager_test {
 protected:
  // The set-up is circular, so it joins twice: bob's entry needs the domain's SID, which exists
  // only after a join, and the controller's ports are known only once the directory runs on that
  // entry.
  void SetUp() override {
    auth_manager_test::SetUp();
    join("ENGINE");  // the domain's SID comes with the domain; the controller's ports follow
    ASSERT_TRUE(plat::get_domain_sid(&_domain_sid));
    const std::string users = "CN=Users,DC=corp,DC=example";
    std::string ldif = "dn: CN=ENGINE," + users + "\nobjectClass: computer\ncn: ENGINE\n" +
                       slapd_server_c::ldif_binary("objectGUID", std::string(16, '\x21')) +
                       "sAMAccountName: ENGINE$\nservicePrincipalName: HOST/engine.corp.example\n\n";
    // 1105 is appended to the domain's SID here and again where a test runs as bob; the two must
    // match, or the process's account would not be found in the directory.
    ldif += "dn: CN=bob," + users + "\nobjectClass: user\ncn: bob\n" +
            slapd_server_c::ldif_binary("objectGUID", std::string(16, '\x22')) + "sAMAccountName: bob\n" +
            slapd_server_c::ldif_binary("objectSid", plat::sid_append(_domain_sid, 1105)) + "\n";
    ASSERT_TRUE(_dir.start("corp.example", ldif)) << _dir.log();
    ASSERT_TRUE(plat::ads::set_host_identity(_dir.root_dn(), _dir.password()));
    join("ENGINE");
    // Leaves the list empty, so that a test counts only the requests it causes itself.
    plat::ads::test::clear_sync_requests();
  }
  void TearDown() override {
    auth_manager_n::set_dc_services(nullptr);
    plat::reset_process_token();
    _dir.stop();
    auth_manager_test::TearDown();
  }
  // Makes this host a member of CORP under the given computer name. Without a running directory
  // (port 0) the configuration names no controller; otherwise it points dc1 at the private server
  // on loopback.
  void join(const std::string& computer) {
    plat::domain_config_s c;
    c.computer = computer;
    c.dns_host = "engine.corp.example";
    c.domain = "CORP";
    c.dns_domain = "corp.example";
    c.domain_accounts = "domain";
    c.joined = true;
    if (_dir.port() == 0) {
      ASSERT_TRUE(plat::set_domain_config(c));
      return;
    }
    plat::domain_controller_s dc;
    dc.name = "dc1";
    dc.dns_domain = "corp.example";
    dc.address = "127.0.0.1";
    dc.ldap_port = static_cast<uint16_t>(_dir.port());
    dc.gc_port = static_cast<uint16_t>(_dir.gc_port());
    c.dcs = {dc};
    ASSERT_TRUE(plat::set_domain_config(c));
  }
  void run_as(const std::string& sid) {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the process token is reset on the next line.
    std::ofstream(_root + "/security/process_token.conf") << "user " << sid << "\n";
    plat::reset_process_token();
  }
  // All SPN values of one object. A failure to open it is recorded and gives an empty list, as
  // ASSERT cannot be used in a function that returns a value.
  plat::ads::values_t spns(const std::string& dn) {
    plat::ads::object_t o;
    plat::ads::values_t v;
    EXPECT_EQ(plat::ads::open_object("LDAP://dc1/" + dn, nullptr, nullptr, 0, &o), 0);
    if (o) o->get("servicePrincipalName", &v);
    return v;
  }
  slapd_server_c _dir;
  std::string _domain_sid;
};

// The SPN must land on exactly one object, the account the engine runs as: the computer object for
// LocalSystem, otherwise the user's own. With computer GHOST there is no object to write on, and
// the engine must still start and answer queries.
TEST_F(auth_manager_directory_test, SpnGoesOnTheAccountTheEngineRunsAs) {
  const std::string computer_dn = "CN=ENGINE,CN=Users,DC=corp,DC=example";
  const std::string bob_dn = "CN=bob,CN=Users,DC=corp,DC=example";
  // Each row has its own port. The directory is kept between rows, so with a shared port an SPN
  // written by an earlier row could satisfy a later one.
  struct row_s {
    const char* name;
    int port;
    bool local_system;
    const char* computer;
    const char* account;  // "": no account found, nothing written
  } rows[] = {
      {"LocalSystem writes on the computer object", 8088, true, "ENGINE", "CN=ENGINE,CN=Users,DC=corp,DC=example"},
      {"a service user writes on its own account", 8089, false, "ENGINE", "CN=bob,CN=Users,DC=corp,DC=example"},
      {"no computer object", 8090, true, "GHOST", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auth_manager_n::reset();
    join(row.computer);
    run_as(row.local_system ? plat::sid_to_text(plat::well_known_sid(plat::SID_LOCAL_SYSTEM))
                            : plat::sid_to_text(plat::sid_append(_domain_sid, 1105)));
    EXPECT_EQ(auth_manager_n::_is_iam_local_system(), row.local_system);
    std::string dn;
    // Compares the result with whether the expected DN has a first character: true for the two
    // accounts, false for "".
    EXPECT_EQ(auth_manager_n::_make_account_spn(&dn), *row.account != 0);
    EXPECT_STRCASEEQ(dn.c_str(), row.account);  // the server spells attribute types its own way
    // Only what init asks for is to be counted below.
    plat::ads::test::clear_sync_requests();
    auth_manager_n::init(row.port);
    const bool written = *row.account != 0;
    const std::string spn = "QVKeldraneTDXEngine/engine.corp.example:" + std::to_string(row.port);
    EXPECT_EQ(auth_manager_n::spn_text(), written ? spn : "");
    auto holds = [&](const std::string& account) {
      const auto v = spns(account);
      // Counts instead of searching, so that a value written twice would show as 2.
      return std::count(v.begin(), v.end(), spn);
    };
    // The account is compared with a std::string, so by its text. For port 8089 bob's DN matches:
    // 0 is expected on the computer object and 1 on bob.
    EXPECT_EQ(holds(computer_dn), written && row.account == computer_dn ? 1 : 0);
    EXPECT_EQ(holds(bob_dn), written && row.account == bob_dn ? 1 : 0);
    // What was there stays.
    EXPECT_EQ(spns(computer_dn).front(), "HOST/engine.corp.example");
    const auto synced = plat::ads::test::sync_requests();
    // An ASSERT, because the first element is read right after.
    ASSERT_EQ(synced.size(), written ? 1u : 0u);
    if (written) {
      // rfind from position 0 is a prefix test: controller and naming context are fixed, the text
      // after the last bar is left open.
      EXPECT_EQ(synced[0].rfind("\\\\dc1.corp.example|DC=corp,DC=example|", 0), 0u) << synced[0];
    }
    z_c request, reply;
    request.data()->add_generic_value("Type", 2);
    int level = -1;
    EXPECT_TRUE(auth_manager_n::authorize(1, &level, request, reply));
    EXPECT_EQ(value_text(reply.data(), "spn_string"), written ? spn : "");
    EXPECT_EQ(value_text(reply.data(), "domain_name"), "");
  }
}

// The reset makes the manager forget its registration while the directory keeps the value, as
// after a restart. The second init must end with the SPN there once, next to the HOST value; a
// synchronisation is still asked for at each start, hence 2.
TEST_F(auth_manager_directory_test, SecondStartAddsNoDuplicate) {
  run_as(plat::sid_to_text(plat::well_known_sid(plat::SID_LOCAL_SYSTEM)));
  auth_manager_n::init(8088);
  auth_manager_n::reset();
  auth_manager_n::init(8088);
  EXPECT_STREQ(auth_manager_n::spn_text(), "QVKeldraneTDXEngine/engine.corp.example:8088");
  EXPECT_EQ(spns("CN=ENGINE,CN=Users,DC=corp,DC=example"),
            (plat::ads::values_t{"HOST/engine.corp.example", "QVKeldraneTDXEngine/engine.corp.example:8088"}));
  EXPECT_EQ(plat::ads::test::sync_requests().size(), 2u);
}

TEST_F(auth_manager_test, RequestsWithoutAnExchangeAreAnsweredWithErrors) {
  // Type 1 continues an exchange, and none was begun under 77; type 5 is refused without any text.
  // Both give ret_code 31 and no rights.
  struct row_s {
    int type;
    const char* message;  // null: none
  } rows[] = {{1, "Unable to find authentication server\n"}, {5, nullptr}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    z_c request;
    request.data()->add_generic_value("Type", row.type);
    int level = -1;
    auto reply = std::make_unique<z_c>();
    EXPECT_FALSE(auth_manager_n::authorize(77, &level, request, *reply));
    EXPECT_EQ(level, 0);
    EXPECT_EQ(int_of(reply->data(), "ret_code"), 31);
    EXPECT_EQ(int_of(reply->data(), "permissions"), 0);
    if (row.message) {
      // msg_len counts the terminating zero: the text has 37 characters with its newline, so 38 is
      // expected. A reply without a message has 0, not 1.
      EXPECT_EQ(int_of(reply->data(), "msg_len"), static_cast<long long>(std::strlen(row.message) + 1));
      authentication_server_c::response_s r;
      r.load_from_xml_tree(reply->data());
      EXPECT_STREQ(r.message, row.message);
    } else {
      EXPECT_EQ(int_of(reply->data(), "msg_len"), 0);
    }
  }
}

// Runs an exchange of the client through the manager under auth_id; the
// requests of its second leg may go over another connection.
int auth_exchange(authentication_client_c& client, uint64_t auth_id, uintptr_t first, uintptr_t second,
             std::string* last_message) {
  // One request object serves the whole exchange: authorize_continue writes the next leg into the
  // same data that authorize_start filled.
  z_c request;
  EXPECT_TRUE(client.authorize_start(request.data(), nullptr));
  int level = -1;
  uintptr_t connection = first;
  // Four rounds at most, so that an exchange that does not finish ends the loop instead of hanging
  // the test.
  for (int i = 0; i < 4; ++i) {
    z_c reply;
    auth_manager_n::authorize(auth_id, &level, request, reply, connection);
    authentication_server_c::response_s r;
    r.load_from_xml_tree(reply.data());
    *last_message = r.message;
    bool more = false;
    if (!client.authorize_continue(&r, request.data(), &more, nullptr) || !more) break;
    connection = second;
  }
  // The level written by the last call of authorize, so a refused continuation shows as 0 even if
  // the first leg went through.
  return level;
}

TEST_F(auth_manager_test, CompletedExchangeIsGoneAndBelongsToItsConnection) {
  std::string message;
  {
    authentication_client_c client;
    ASSERT_TRUE(client.set_credentials(0, nullptr, "alice", pw));
    // Level 3 is what a member of the users group gets. Nothing may stay pending after it, or
    // finished logons would use up the bounded table.
    EXPECT_EQ(auth_exchange(client, 5, 1, 1, &message), 3);
    EXPECT_EQ(auth_manager_n::pending_count(), 0u);
    // A further continuation of the same number finds nothing.
    z_c request, reply;
    request.data()->add_generic_value("Type", 1);
    int level = -1;
    EXPECT_FALSE(auth_manager_n::authorize(5, &level, request, reply, 1));
    authentication_server_c::response_s r;
    r.load_from_xml_tree(reply.data());
    EXPECT_STREQ(r.message, "Unable to find authentication server\n");
  }
  {
    // Another connection cannot continue the exchange.
    authentication_client_c client;
    ASSERT_TRUE(client.set_credentials(0, nullptr, "alice", pw));
    // The credentials are as good as above; only the connection changes, from 1 to 2 after the
    // first leg. The second leg finds no exchange under 6 and grants nothing.
    EXPECT_EQ(auth_exchange(client, 6, 1, 2, &message), 0);
    EXPECT_EQ(message, "Unable to find authentication server\n");
  }
}

TEST_F(auth_manager_test, UnfinishedExchangesExpireAndAreBounded) {
  z_c start;
  authentication_client_c client;
  ASSERT_TRUE(client.set_credentials(0, nullptr, "alice", pw));
  ASSERT_TRUE(client.authorize_start(start.data(), nullptr));
  int level = -1;
  // The same opening request under different numbers opens an exchange each time; 234 is the
  // answer of one that waits for its next step.
  for (uint64_t id = 0; id < auth_manager_n::max_pending; ++id) {
    z_c reply;
    auth_manager_n::authorize(id, &level, start, reply, 1);
    ASSERT_EQ(int_of(reply.data(), "ret_code"), 234);
  }
  EXPECT_EQ(auth_manager_n::pending_count(), auth_manager_n::max_pending);
  {
    z_c reply;
    // With the table full a newcomer is turned away with 31; no waiting exchange is thrown out to
    // make room for it.
    EXPECT_FALSE(auth_manager_n::authorize(9999, &level, start, reply, 1));
    EXPECT_EQ(int_of(reply.data(), "ret_code"), 31);
  }
  // 120 s after their last step the waiting exchanges are gone.
  clock.advance(119999);
  {
    z_c reply;
    EXPECT_FALSE(auth_manager_n::authorize(9999, &level, start, reply, 1));
  }
  // Brings the wait to 119999 + 1 = 120000 ms. The limit itself already counts as expired, so the
  // same request that was refused one millisecond ago now succeeds.
  clock.advance(1);
  {
    z_c reply;
    EXPECT_TRUE(auth_manager_n::authorize(9999, &level, start, reply, 1));
    EXPECT_EQ(int_of(reply.data(), "ret_code"), 234);
  }
  // The whole old set has gone at once, and the one left is the exchange just opened.
  EXPECT_EQ(auth_manager_n::pending_count(), 1u);
}

// ---- the gate of management connections ---------------------------------------------

// Answers authentication through the manager as the management command
// executor does, and any other command with "Done".
class gated_receiver_c : public z_receiver_c {
 public:
  explicit gated_receiver_c(int32_t kind) : z_receiver_c(4, kind, 0, false) {}
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
    z_command_c* a = command.create_answer(command.from_id());
    if (command.get_type() == 28) {
      unsigned long long auth_id = 0;
      command.data()->get_generic_value("auth_id", auth_id);
      int level = 0;
      // The receiver's address serves as the connection number, unique while the receiver lives.
      // The local level is not passed on: the connection takes its own level from the answer's
      // permissions.
      auth_manager_n::authorize(auth_id, &level, command, *a, reinterpret_cast<uintptr_t>(this));
    } else {
      // Counts the commands that got past the gate; a refused one is answered before this handler
      // is called.
      ++handled;
      a->data()->add_generic_value("Done", 1);
    }
    *answer = a;
    return true;
  }
  int handled = 0;
};

// Sends the command into the receiver's connection as it would arrive; the answer comes back.
std::unique_ptr<z_command_c> deliver(z_receiver_c& receiver, z_command_c& command) {
  base_serial_data_c in, out;
  command.set_from_id(9);
  command._serialize(in);
  receiver.duplex()->_receive_command(static_cast<uint32_t>(command.get_type()), in, &out);
  auto answer = std::make_unique<z_command_c>();
  // Writing left the position at the end; reading has to start from the front.
  out.rewind();
  if (!answer->_unserialize(out)) return nullptr;
  return answer;
}

// Runs a whole logon over the receiver and returns the level the connection holds afterwards, not
// what the client believes; -1 means an answer was missing. The number 11 can be used again and
// again, since a finished exchange is gone.
int logon(z_receiver_c& receiver, const char* user, const char* password) {
  authentication_client_c client;
  EXPECT_TRUE(client.set_credentials(0, nullptr, user, password));
  z_command_c request(28, 'R', 4);
  request.data()->add_generic_value("auth_id", 11ull);
  EXPECT_TRUE(client.authorize_start(request.data(), nullptr));
  for (int i = 0; i < 4; ++i) {
    auto answer = deliver(receiver, request);
    if (!answer) return -1;
    authentication_server_c::response_s r;
    r.load_from_xml_tree(answer->data());
    bool more = false;
    if (!client.authorize_continue(&r, request.data(), &more, nullptr) || !more) break;
  }
  return receiver.permission_level();
}

TEST_F(auth_manager_test, ManagementConnectionsRefuseCommandsBelowSuperUser) {
  for (int32_t kind : {z_connect_data_c::prod_management, z_connect_data_c::prod_loose_management}) {
    SCOPED_TRACE(kind);
    gated_receiver_c receiver(kind);
    z_command_c stop(2, 'R', 4);
    auto answer = deliver(receiver, stop);
    ASSERT_TRUE(answer);
    // Code 5 together with permissions 0 is the gate's refusal, and handled stays 0 because the
    // command did not reach the receiver's own code.
    EXPECT_EQ(int_of(answer->data(), "ret_code"), 5);
    EXPECT_EQ(int_of(answer->data(), "permissions"), 0);
    EXPECT_EQ(receiver.handled, 0);
    // What engines send each other passes.
    for (int32_t type : {103, 104, 120}) {
      z_command_c c(type, 'R', 4);
      answer = deliver(receiver, c);
      ASSERT_TRUE(answer);
      EXPECT_EQ(int_of(answer->data(), "Done"), 1);
    }
    // The three engine commands; the refused stop before them is not counted.
    EXPECT_EQ(receiver.handled, 3);

    // A refused logon leaves the level 0; a permitted one opens the gate.
    EXPECT_EQ(logon(receiver, "bob", pw), 0);
    answer = deliver(receiver, stop);
    EXPECT_EQ(int_of(answer->data(), "ret_code"), 5);
    // The same connection that just refused bob can still be opened by alice: a failed logon does
    // not lock it.
    EXPECT_EQ(logon(receiver, "alice", pw), 3);
    answer = deliver(receiver, stop);
    EXPECT_EQ(int_of(answer->data(), "Done"), 1);
    // The last completed exchange counts: a later refused one closes it again.
    EXPECT_EQ(logon(receiver, "alice", "wrong"), 0);
    answer = deliver(receiver, stop);
    EXPECT_EQ(int_of(answer->data(), "ret_code"), 5);
  }
}

// The recovery tools ask the engine they started in Windows PE for its version
// without a logon (there are no accounts there); anywhere else 79 waits for one.
TEST_F(auth_manager_test, TheEngineInformationPassesTheGateOnlyInWindowsPe) {
  gated_receiver_c receiver(z_connect_data_c::prod_management);
  z_command_c info(79, 'R', 4);
  auto answer = deliver(receiver, info);
  ASSERT_TRUE(answer);
  EXPECT_EQ(int_of(answer->data(), "ret_code"), 5);
  EXPECT_EQ(receiver.handled, 0);
  // Written while the connection stands: the same receiver answers differently from the next
  // command on, so the host facts are not fixed when it is made. The temporary stream closes the
  // file before that command is sent.
  std::ofstream(plat::host_path(plat::host_facts_file_name)) << "winpe_version = 4.0\n";
  answer = deliver(receiver, info);
  ASSERT_TRUE(answer);
  EXPECT_EQ(int_of(answer->data(), "Done"), 1);
  // Only 79: the rest of the management commands still need the logon.
  z_command_c stop(2, 'R', 4);
  answer = deliver(receiver, stop);
  EXPECT_EQ(int_of(answer->data(), "ret_code"), 5);
  // One command in all got through: the second 79. The first and the stop were refused.
  EXPECT_EQ(receiver.handled, 1);
}

TEST_F(auth_manager_test, AnUnfinishedExchangeEndsWithItsConnection) {
  authentication_client_c client;
  ASSERT_TRUE(client.set_credentials(0, nullptr, "alice", pw));
  z_command_c start(28, 'R', 4);
  // Both connections use number 11 on purpose: two exchanges are pending below, so the number
  // alone does not identify one.
  start.data()->add_generic_value("auth_id", 11ull);
  ASSERT_TRUE(client.authorize_start(start.data(), nullptr));
  gated_receiver_c staying(z_connect_data_c::prod_management);
  uintptr_t ended = 0;
  {
    gated_receiver_c receiver(z_connect_data_c::prod_management);
    // Kept as a plain number, since it is used after the receiver has been destroyed.
    ended = reinterpret_cast<uintptr_t>(&receiver);
    for (z_receiver_c* r : {static_cast<z_receiver_c*>(&staying), static_cast<z_receiver_c*>(&receiver)}) {
      auto answer = deliver(*r, start);
      ASSERT_TRUE(answer);
      EXPECT_EQ(int_of(answer->data(), "ret_code"), 234);
    }
    EXPECT_EQ(auth_manager_n::pending_count(), 2u);
  }
  // A receiver that later has the same address continues nothing.
  EXPECT_EQ(auth_manager_n::pending_count(), 1u);
  z_c next;
  next.data()->add_generic_value("Type", 1);
  int level = -1;
  // Replays the number and the address of the ended connection. The exchange of the other receiver
  // is still pending under 11, and must not be found from here.
  auto reply = step(11, next, &level, ended);
  authentication_server_c::response_s r;
  r.load_from_xml_tree(reply->data());
  EXPECT_STREQ(r.message, "Unable to find authentication server\n");
}

// A replication connection passes the stop with no logon, the very command the management kinds
// refuse with 5.
TEST_F(auth_manager_test, OtherConnectionKindsAreNotGatedHere) {
  gated_receiver_c receiver(z_connect_data_c::prod_replication);
  z_command_c stop(2, 'R', 4);
  auto answer = deliver(receiver, stop);
  ASSERT_TRUE(answer);
  EXPECT_EQ(int_of(answer->data(), "Done"), 1);
}

// ---- two processes over loopback with Kerberos ------------------------------------------

class engine_process_c {
 public:
  explicit engine_process_c(const std::string& root, const std::string& ccache) {
    std::vector<std::string> env_text;
    // Copies this process's environment without the two variables set below; with both an old and
    // a new entry the child could pick up the old one. 13 and 11 are the lengths of the prefixes
    // with their equals sign.
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "HA_HOST_ROOT=", 13) != 0 && strncmp(*e, "KRB5CCNAME=", 11) != 0) env_text.push_back(*e);
    // The peer belongs to the test's deployment.
    ha_test::share_deployment_secret(root);
    ha_test::share_default_cert(root);
    env_text.push_back("HA_HOST_ROOT=" + root);
    env_text.push_back("KRB5CCNAME=" + ccache);
    std::vector<char*> env;
    // The pointers lead into env_text, so no string may be added or changed from here until the
    // child has been started.
    for (std::string& t : env_text) env.push_back(t.data());
    env.push_back(nullptr);
    int out[2];
    // Both members stay -1 then, and the destructor has nothing to end or close.
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = AUTH_PEER_PATH;
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv, env.data()) != 0) _pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // This process must give up its copy of the write end; while it is open, read_port would not
    // see the end of the output if the child died.
    close(out[1]);
    _out = out[0];
  }
  ~engine_process_c() {
    // Guards the call as well: kill with -1 would signal every process this user may signal.
    if (_pid > 0) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
    if (_out >= 0) close(_out);
  }
  // Waits for the child's first line, which a pipe may deliver in pieces: "PORT 8088" gives 8088.
  // A time-out, the end of the output or another text gives 0. The 60 s apply to each wait, not to
  // the whole line.
  uint16_t read_port() {
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd pf{_out, POLLIN, 0};
      if (poll(&pf, 1, 60000) <= 0) return 0;
      char buf[64];
      ssize_t n = read(_out, buf, sizeof buf);
      if (n <= 0) return 0;
      line.append(buf, static_cast<size_t>(n));
    }
    unsigned port = 0;
    return sscanf(line.c_str(), "PORT %u", &port) == 1 ? static_cast<uint16_t>(port) : 0;
  }

 private:
  pid_t _pid = -1;
  int _out = -1;
};

TEST(auth_two_processes, KerberosPeerReachesSuperUserOnlyWhenInTheEngineUsersGroup) {
  // An array, not a literal, because mkdtemp writes the final name into it.
  char tmpl[] = "/tmp/auth_e2e_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, engine_root = dir + "/engine", peer_root = dir + "/peer";
  ASSERT_TRUE(plat::make_dirs(engine_root));
  ASSERT_TRUE(plat::make_dirs(peer_root));
  test_kdc_c kdc;
  ASSERT_TRUE(kdc.start("HA.TEST"));
  ASSERT_TRUE(kdc.add_user("alice", pw));
  ASSERT_TRUE(kdc.add_user("bob", pw));

  // The engine's host: accounts and, once its port is known, its key.
  plat::set_host_root(engine_root);
  setup_engine_accounts();
  plat::set_host_root(peer_root);

  engine_process_c engine(engine_root, "FILE:" + dir + "/engine.ccache");
  const uint16_t port = engine.read_port();
  ASSERT_NE(port, 0);
  plat::set_host_root(engine_root);
  // The SPN contains the port, so the service key can be made only after the engine has reported
  // it. The key table's path follows the host root, hence the switch just before.
  const std::string spn = plat::engine_spn(port);
  ASSERT_TRUE(kdc.add_service(spn, plat::engine_key_table_path()));
  plat::set_host_root(peer_root);

  struct row_s {
    const char* user;
    int level;
  } rows[] = {{"alice", 3}, {"bob", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.user);
    const std::string ccache = "FILE:" + dir + "/" + row.user + ".ccache";
    ASSERT_TRUE(kdc.kinit(row.user, pw, ccache));
    // Points the Kerberos library in this process at the row's own cache, so that bob does not log
    // on with alice's ticket.
    setenv("KRB5CCNAME", ccache.c_str(), 1);

    z_sender_c sender(9, z_connect_data_c::prod_management, 0);
    z_connect_data_c cd;
    cd.prod = z_connect_data_c::prod_management;
    // 0x7F000001 is 127.0.0.1.
    ASSERT_EQ(sender.connect(0x7F000001, port, cd, nullptr, nullptr, true, false), zknet_ok);

    // Before any logon the engine refuses an ordinary command.
    z_command_c before(2, 'R', 1);
    z_command_c answer;
    ASSERT_EQ(sender.send_command_sync(before, &answer), zknet_ok);
    EXPECT_EQ(int_of(answer.data(), "ret_code"), 5);

    authentication_client_c client;
    ASSERT_TRUE(client.set_credentials(0, nullptr, nullptr, nullptr));  // the ticket in the cache
    z_command_c request(28, 'R', 1);
    request.data()->add_generic_value("auth_id", 1ull);
    // Here the client names the service it wants a ticket for; the exchanges inside one process
    // pass null.
    ASSERT_TRUE(client.authorize_start(request.data(), spn.c_str()));
    std::string message;
    for (int i = 0; i < 4; ++i) {
      z_command_c reply;
      ASSERT_EQ(sender.send_command_sync(request, &reply), zknet_ok);
      authentication_server_c::response_s r;
      r.load_from_xml_tree(reply.data());
      message = r.message;
      bool more = false;
      char text[4096] = {};
      if (!client.authorize_continue(&r, request.data(), &more, text) || !more) break;
    }
    // What the client was told; the command after it checks that the engine's side of the
    // connection agrees.
    EXPECT_EQ(client.granted_level(), row.level);

    z_command_c after(2, 'R', 1);
    ASSERT_EQ(sender.send_command_sync(after, &answer), zknet_ok);
    if (row.level == 3) {
      EXPECT_EQ(int_of(answer.data(), "Done"), 1);
    } else {
      // bob's ticket is valid and his exchange runs to the group check, so he is known but has no
      // rights, and the gate stays closed.
      EXPECT_EQ(message, "User is not a member of \"Keldrane TDX Users\" local group");
      EXPECT_EQ(int_of(answer.data(), "ret_code"), 5);
      EXPECT_EQ(int_of(answer.data(), "permissions"), 0);
    }
    // The level belongs to the connection, so the next user starts on a new one.
    sender.duplex()->disconnect();
  }
  plat::set_host_root("");
  kdc.stop();
  ha_test::remove_tree(dir);
}

}  // namespace

namespace {

// Answers every logon step as complete with full rights, as another engine
// at the end of a relay may; marks the answer relayed when told.
class relaying_receiver_c : public z_receiver_c {
 public:
  // A management connection, so its level starts at 0 and the gate applies; relayed only decides
  // whether the answer is marked.
  explicit relaying_receiver_c(bool relayed) : z_receiver_c(4, z_connect_data_c::prod_management, 0, false), _relayed(relayed) {}
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
    z_command_c* a = command.create_answer(command.from_id());
    a->data()->add_generic_value("ret_code", 0);
    a->data()->add_generic_value("permissions", 3);
    // The mark tells the connection that the permissions in this answer were granted by another
    // engine and are not its own.
    if (_relayed) set_answer_relayed();
    *answer = a;
    return true;
  }

 private:
  bool _relayed;
};

}  // namespace

TEST_F(auth_manager_test, ALogonAnsweredByAnotherEngineLeavesThisConnectionsLevel) {
  for (bool relayed : {true, false}) {
    SCOPED_TRACE(relayed);
    relaying_receiver_c receiver(relayed);
    z_command_c step(28, 'R', 4);
    step.data()->add_generic_value("Type", 0);
    auto answer = deliver(receiver, step);
    ASSERT_TRUE(answer);
    EXPECT_EQ(int_of(answer->data(), "permissions"), 3);  // passed back unchanged
    // The answer is the same in both rounds, with permissions 3. Unmarked, it raises the
    // connection to 3; marked, the connection stays at 0, or a logon at one engine would open the
    // gate of another.
    EXPECT_EQ(receiver.permission_level(), relayed ? 0 : 3);
  }
}
