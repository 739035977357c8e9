/*
 * Drives the account, SID, logon and domain configuration calls against files under the fixture's
 * root, and checks both the answers and the text left on disk. The state shared by the calls is
 * accounts/accounts.db, which is made on first use, and security/domain.conf, which decides the
 * computer name and whether a domain exists. The net and lsa calls return their error code, while
 * the others return false and leave the code in last_error, so it is read straight after the
 * failing call. Tests that need a second host point set_host_root at another directory and then
 * return to _root. The parser tests work on plain strings and need no host root.
 */
#include "platform/accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "env_scope.h"
#include "host_root_fixture.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"
#include "remove_tree.h"

namespace {

using namespace plat;

// Gives the binary form of a textual SID. It uses EXPECT because ASSERT returns without a value
// and so cannot stand in a function that returns a string; a bad text is reported and the test
// goes on.
std::string sid(const char* text) {
  std::string s;
  EXPECT_TRUE(sid_from_text(text, &s)) << text;
  return s;
}

// Paths given to these helpers are relative to the host root, so a test can plant or inspect the
// very files the account calls use.
class accounts : public host_root_fixture {
 protected:
  // The path must contain a slash: without one rfind gives npos, and the whole name would be made
  // as a directory.
  void write(const std::string& rel, const std::string& text) {
    make_dirs(_root + "/" + rel.substr(0, rel.rfind('/')));
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // next account call sees the complete text.
    std::ofstream(_root + "/" + rel, std::ios::binary) << text;
  }
  // A missing file reads as an empty string, so callers that need the file to exist must check for
  // that themselves.
  std::string read(const std::string& rel) {
    std::ifstream in(_root + "/" + rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Makes this host HOSTA in domain CORP, with the domain's accounts kept under the given path.
  // Two hosts that name the same path share one domain.
  void member_of(const std::string& shared) {
    write("security/domain.conf",
          "computer=HOSTA\ndomain=CORP\ndns_domain=corp.example\ndomain_accounts=" + shared + "\n");
  }
};

// An authority that fits in 32 bits is printed in decimal, so 0x000000000005 comes back as 5,
// while 0x000100000000, which is 2^32, stays in hex. A sub-authority may reach 4294967295 but not
// one more, and 15 sub-authorities are accepted where 16 are refused.
TEST(sid_text, round_trips_and_refusals) {
  struct case_s {
    const char* text;
    const char* back;  // null: refused
  } cases[] = {
      {"S-1-5-18", "S-1-5-18"},
      {"S-1-1-0", "S-1-1-0"},
      {"S-1-5-21-1-2-3-1000", "S-1-5-21-1-2-3-1000"},
      {"S-1-0x000100000000-7", "S-1-0x000100000000-7"},
      {"S-1-0x000000000005-18", "S-1-5-18"},
      {"S-1-5", "S-1-5"},
      {"S-1-5-4294967295", "S-1-5-4294967295"},
      {"S-1-5-4294967296", nullptr},
      {"S-2-5-18", nullptr},
      {"S-1-5--18", nullptr},
      {"S-1-5-18-", nullptr},
      {"S-1-x-18", nullptr},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::string s;
    const bool ok = sid_from_text(c.text, &s);
    EXPECT_EQ(ok, c.back != nullptr) << c.text;
    if (!ok) {
      EXPECT_EQ(last_error(), ERROR_INVALID_SID);
      // A refused text has no binary form to check, so the round trip below is for accepted cases.
      continue;
    }
    EXPECT_TRUE(sid_is_valid(s));
    EXPECT_EQ(sid_to_text(s), c.back);
  }
  // The binary layout: big-endian authority, little-endian sub-authorities.
  EXPECT_EQ(sid("S-1-5-32-544"), std::string("\x01\x02\x00\x00\x00\x00\x00\x05\x20\x00\x00\x00\x20\x02\x00\x00", 16));
  // The count byte promises two sub-authorities, which needs 8 + 2 * 4 = 16 bytes, but only 8 are
  // given.
  EXPECT_FALSE(sid_is_valid(std::string("\x01\x02\x00\x00\x00\x00\x00\x05", 8)));
}

TEST_F(accounts, machine_sid_is_made_once_private_and_distinct_per_host) {
  // A first call that fails still makes the database once.
  EXPECT_EQ(net_user_add(nullptr, u"bad\\name", u"pw", 0), ERROR_INVALID_NAME);
  const std::string first = read("accounts/accounts.db");
  // This also proves that the file exists, since read gives an empty string for a missing one.
  ASSERT_FALSE(first.empty());
  std::string a, again;
  ASSERT_TRUE(get_machine_sid(&a));
  // The SID returned must be the one stored, not one made afresh for the caller.
  EXPECT_NE(first.find("sid " + sid_to_text(a) + "\n"), std::string::npos);
  ASSERT_TRUE(get_machine_sid(&again));
  EXPECT_EQ(a, again);
  // A machine SID has the form S-1-5-21-x-y-z: authority 5 and four sub-authorities, of which the
  // first is 21. Accounts of the host add their own number as a fifth.
  const auto subs = sid_subs(a);
  ASSERT_EQ(subs.size(), 4u);
  EXPECT_EQ(sid_authority(a), 5u);
  EXPECT_EQ(subs[0], 21u);

  struct stat st {};
  ASSERT_EQ(::stat((_root + "/accounts").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. The directory needs the owner's
  // execute bit to be entered, hence 0700 here and 0600 for the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((_root + "/accounts/accounts.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string admin_a;
  ASSERT_TRUE(lookup_account_name(u"Administrator", &admin_a, nullptr, nullptr));
  // The built-in Administrator has the fixed number 500 under the machine SID, so it differs
  // between hosts just as the machine SID does.
  EXPECT_EQ(admin_a, sid_append(a, 500));

  // A second simulated host: same names, other SIDs.
  char tmpl[] = "/tmp/accounts_second_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // From here the account calls work on the second directory, where no database exists yet, so the
  // next call makes one with a new machine SID.
  set_host_root(tmpl);
  std::string b, admin_b;
  ASSERT_TRUE(get_machine_sid(&b));
  ASSERT_TRUE(lookup_account_name(u"Administrator", &admin_b, nullptr, nullptr));
  // The first host is put back before the second directory is removed, so the current root never
  // names a deleted tree.
  set_host_root(_root);
  EXPECT_NE(a, b);
  EXPECT_NE(admin_a, admin_b);
  EXPECT_TRUE(ha_test::remove_tree(tmpl));
}

TEST_F(accounts, password_hashes_are_salted_and_kept_private) {
  ASSERT_EQ(net_user_add(nullptr, u"alice", u"Secret-1", 0), 0u);
  ASSERT_EQ(net_user_add(nullptr, u"bob", u"Secret-1", 0), 0u);
  const std::string db = read("accounts/accounts.db");
  // The password must not appear in readable form anywhere in the database text.
  EXPECT_EQ(db.find("Secret-1"), std::string::npos);
  // Equal passwords, different salts, different hashes.
  auto field = [&](const std::string& name, int index) {
    const size_t at = db.rfind("\n", db.find(" " + name + "\n")) + 1;
    std::istringstream line(db.substr(at, db.find('\n', at) - at));
    std::string w;
    for (int i = 0; i <= index; ++i) line >> w;
    return w;
  };
  EXPECT_NE(field("alice", 4), field("bob", 4));
  EXPECT_NE(field("alice", 5), field("bob", 5));
  struct stat st {};
  ASSERT_EQ(::stat((_root + "/accounts/accounts.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// New hashes take 100,000 rounds unless "HA_PASSWORD_HASH_ITERATIONS" (1 to
// 10,000,000) says otherwise; a stored hash keeps its own count, so a password
// set at one cost still logs on after the cost changed.
TEST_F(accounts, the_rounds_of_a_new_hash_come_from_the_environment_and_stay_with_the_hash) {
  // Reads word 3 of the user's line, the round count. The database is read again at each call,
  // because a user is added between calls.
  auto rounds_of = [&](const std::string& name) {
    const std::string db = read("accounts/accounts.db");
    const size_t at = db.rfind("\n", db.find(" " + name + "\n")) + 1;
    std::istringstream line(db.substr(at, db.find('\n', at) - at));
    std::string w;
    for (int i = 0; i <= 3; ++i) line >> w;
    return w;
  };
  // 10000001 is one above the upper limit. It is not cut down to 10,000,000 but ignored, so the
  // default of 100,000 applies.
  struct {
    const char* value;  // null: unset
    const char16_t* user;
    const char* rounds;
  } cases[] = {
      // Every hash of the default cost takes seconds under the sanitizers: two here.
      {nullptr, u"unset", "100000"},
      {"1000", u"cheap", "1000"},
      {"10000001", u"huge", "100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    env_scope_c env("HA_PASSWORD_HASH_ITERATIONS", "");
    // The null case needs the variable to be absent, which is not the same as set to an empty
    // string. This comes after the scope object is built so that the case's own setting is the one
    // in force when the hash is made.
    if (c.value)
      ::setenv("HA_PASSWORD_HASH_ITERATIONS", c.value, 1);
    else
      ::unsetenv("HA_PASSWORD_HASH_ITERATIONS");
    ASSERT_EQ(net_user_add(nullptr, c.user, u"Secret-1", 0), 0u);
    // Copies each UTF-16 unit into one char, which keeps the name intact because these names are
    // plain ASCII.
    EXPECT_EQ(rounds_of(std::string(c.user, c.user + std::char_traits<char16_t>::length(c.user))), c.rounds);
  }
  // The environment now says 7 while the hash of "cheap" was made with 1000 rounds. The logon can
  // succeed only if the count stored beside the hash is used.
  env_scope_c env("HA_PASSWORD_HASH_ITERATIONS", "7");
  token_t t = nullptr;
  EXPECT_TRUE(logon_user(u"cheap", u".", u"Secret-1", LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &t));
  close_token(t);
  // The wrong password must still fail, or the success above would prove nothing about the hash.
  EXPECT_FALSE(logon_user(u"cheap", u".", u"Secret-2", LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &t));
}

// Takes each case from SID to name and back again, then checks that an unknown account and a
// malformed SID give different errors.
TEST_F(accounts, lookups_by_sid_and_name) {
  ASSERT_EQ(net_user_add(nullptr, u"alice", u"pw", 0), 0u);
  std::string machine;
  ASSERT_TRUE(get_machine_sid(&machine));
  domain_config_s c;
  ASSERT_TRUE(get_domain_config(&c));
  // The configuration holds the computer name as bytes and the look-ups give UTF-16. Widening byte
  // by byte is enough for a plain ASCII name.
  const std::u16string computer(c.computer.begin(), c.computer.end());

  // The cases cover well-known, built-in, machine and added accounts. The first user added to a
  // new host gets number 1000, above the fixed 500 and 501. A domain's own SID names the domain
  // both as name and as domain.
  struct case_s {
    std::string sid;
    std::u16string name, domain;
    sid_name_use_t use;
  } cases[] = {
      {sid("S-1-5-18"), u"SYSTEM", u"NT AUTHORITY", SidTypeWellKnownGroup},
      {sid("S-1-1-0"), u"Everyone", u"", SidTypeWellKnownGroup},
      {sid("S-1-5-32-544"), u"Administrators", u"BUILTIN", SidTypeAlias},
      {sid("S-1-5-32"), u"BUILTIN", u"BUILTIN", SidTypeDomain},
      {sid_append(machine, 500), u"Administrator", computer, SidTypeUser},
      {sid_append(machine, 501), u"Guest", computer, SidTypeUser},
      {sid_append(machine, 1000), u"alice", computer, SidTypeUser},
      {machine, computer, computer, SidTypeDomain},
  };
  for (const auto& k : cases) {
    std::u16string name, domain;
    sid_name_use_t use{};
    ASSERT_TRUE(lookup_account_sid(k.sid, &name, &domain, &use)) << sid_to_text(k.sid);
    EXPECT_EQ(name, k.name);
    EXPECT_EQ(domain, k.domain);
    EXPECT_EQ(use, k.use);
    std::string back;
    // Everyone has no domain, and a domain SID is looked up by its bare name, so neither gets a
    // prefix. The others become, for example, BUILTIN\Administrators.
    const std::u16string qualified = k.domain.empty() || k.use == SidTypeDomain ? k.name : k.domain + u"\\" + k.name;
    ASSERT_TRUE(lookup_account_name(qualified, &back, nullptr, nullptr));
    EXPECT_EQ(back, k.sid);
  }
  std::string s;
  // Names match without regard to case, so ALICE finds the account stored as alice.
  ASSERT_TRUE(lookup_account_name(u"ALICE", &s, nullptr, nullptr));
  EXPECT_EQ(s, sid_append(machine, 1000));
  ASSERT_TRUE(lookup_account_name(u".\\alice", &s, nullptr, nullptr));

  // Unmapped and malformed.
  EXPECT_FALSE(lookup_account_sid(sid("S-1-5-21-9-9-9-1000"), nullptr, nullptr, nullptr));
  EXPECT_EQ(last_error(), ERROR_NONE_MAPPED);
  EXPECT_FALSE(lookup_account_sid(sid_append(machine, 1234), nullptr, nullptr, nullptr));
  EXPECT_EQ(last_error(), ERROR_NONE_MAPPED);
  EXPECT_FALSE(lookup_account_name(u"nobody", nullptr, nullptr, nullptr));
  EXPECT_EQ(last_error(), ERROR_NONE_MAPPED);
  // The account alice exists, but under the computer's name. A qualified name must not fall back
  // to a match in another domain.
  EXPECT_FALSE(lookup_account_name(u"BUILTIN\\alice", nullptr, nullptr, nullptr));
  EXPECT_EQ(last_error(), ERROR_NONE_MAPPED);
  // The count byte says five sub-authorities, yet only three bytes are given. This is an invalid
  // SID, not an unmapped one.
  EXPECT_FALSE(lookup_account_sid(std::string("\x01\x05\x00", 3), nullptr, nullptr, nullptr));
  EXPECT_EQ(last_error(), ERROR_INVALID_SID);
}

// What the enumerations and a look-up of each name give, the slow road the one read must equal.
std::vector<named_sid_s> named_sids_one_by_one() {
  // Users come first and groups after, in the order of the two enumerations. The test compares by
  // position, so this order is part of what is expected of local_account_sids.
  std::vector<std::u16string> names, batch;
  uint32_t total = 0, resume = 0;
  EXPECT_EQ(net_user_enum(nullptr, FILTER_NORMAL_ACCOUNT, MAX_PREFERRED_LENGTH, &batch, &total, &resume), 0u);
  // The names are copied out because the next enumeration reuses batch for the groups.
  names = batch;
  EXPECT_EQ(net_local_group_enum(nullptr, MAX_PREFERRED_LENGTH, &batch, &total, &resume), 0u);
  names.insert(names.end(), batch.begin(), batch.end());
  std::vector<named_sid_s> out;
  for (const auto& n : names) {
    std::string s;
    // A name that cannot be looked up is left out, so the result can be shorter than the list of
    // names.
    if (lookup_account_name(n, &s, nullptr, nullptr)) out.push_back({n, s});
  }
  return out;
}

// The cases run on one host without a reset, so each set-up adds to what the earlier ones left.
// Moving or dropping a case changes the state the later ones and the checks after the loop rely
// on.
TEST_F(accounts, local_account_sids_are_each_enumerated_name_looked_up) {
  struct case_s {
    const char* what;
    // An ASSERT inside a set-up returns from that lambda alone, so the comparison after it still
    // runs and can report further failures.
    std::function<void()> set_up;
  } cases[] = {
      {"a new host's own accounts", [] {}},
      {"users and a group",
       [] {
         ASSERT_EQ(net_user_add(nullptr, u"alice", u"pw", 0), 0u);
         ASSERT_EQ(net_local_group_add(nullptr, u"Keldrane TDX Users"), 0u);
       }},
      // An earlier account of the name wins, as the look-up of the bare name has it.
      {"a user named as a well-known account", [] { ASSERT_EQ(net_user_add(nullptr, u"SYSTEM", u"pw", 0), 0u); }},
      {"a member host whose domain has a user of a local name",
       [this] {
         member_of(_root + "/corp");
         ASSERT_EQ(net_user_add(nullptr, u"bob", u"pw", 0), 0u);
         ASSERT_EQ(net_domain_user_add(u"CORP", u"bob", u"Bob-pw", 0), 0u);
         ASSERT_EQ(net_domain_user_add(u"CORP", u"dave", u"Dave-pw", 0), 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.set_up();
    std::vector<named_sid_s> got;
    ASSERT_TRUE(local_account_sids(&got));
    const std::vector<named_sid_s> want = named_sids_one_by_one();
    // The sizes must agree before the loop below indexes both lists with the same number.
    ASSERT_EQ(got.size(), want.size());
    // Without this, two empty lists would count as equal.
    ASSERT_FALSE(got.empty());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, want[i].name) << i;
      EXPECT_EQ(got[i].sid, want[i].sid) << i;
    }
  }
  std::vector<named_sid_s> got;
  ASSERT_TRUE(local_account_sids(&got));
  // After the last case there is a bob on this host and another in CORP. The list must carry the
  // local one, since that is what the bare name stands for.
  const auto bob = std::find_if(got.begin(), got.end(), [](const named_sid_s& a) { return a.name == u"bob"; });
  ASSERT_NE(bob, got.end());
  std::string local_bob, domain_bob;
  ASSERT_TRUE(lookup_account_name(u".\\bob", &local_bob, nullptr, nullptr));
  ASSERT_TRUE(lookup_account_name(u"CORP\\bob", &domain_bob, nullptr, nullptr));
  EXPECT_EQ(bob->sid, local_bob);
  EXPECT_NE(bob->sid, domain_bob);
  // A damaged database is an error, as for the look-ups.
  write("accounts/accounts.db", "sid S-1-5-21-1-2-3\nbogus line\n");
  EXPECT_FALSE(local_account_sids(&got));
  EXPECT_EQ(last_error(), ERROR_INVALID_DATA);
}

TEST_F(accounts, enumeration_gives_234_while_entries_remain) {
  // The names are six characters long on purpose, as the buffer size used below is worked out from
  // that length.
  for (const char16_t* n : {u"user01", u"user02", u"user03", u"user04"})
    ASSERT_EQ(net_user_add(nullptr, n, u"pw", 0), 0u);
  std::vector<std::u16string> all, batch;
  uint32_t resume = 0, total = 0, calls = 0, rc;
  // 30 bytes fit one entry of 6 characters (8 + 14) but not two.
  do {
    // An entry is given even when it alone exceeds the buffer: Administrator has 13 characters and
    // takes 8 + 28 = 36 of the 30 bytes, yet the first batch holds one name. Without that the
    // listing could not move on. The resume value carries the position from call to call and
    // starts at 0.
    rc = net_user_enum(nullptr, FILTER_NORMAL_ACCOUNT, 30, &batch, &total, &resume);
    ASSERT_TRUE(rc == ERROR_MORE_DATA || rc == ERROR_SUCCESS) << rc;
    ASSERT_EQ(batch.size(), 1u);
    all.insert(all.end(), batch.begin(), batch.end());
  } while (rc == ERROR_MORE_DATA && ++calls < 20);
  // The built-in accounts come first and the added ones follow in the order they were made, with
  // no name lost or repeated between batches.
  EXPECT_EQ(all, (std::vector<std::u16string>{u"Administrator", u"Guest", u"user01", u"user02", u"user03", u"user04"}));
  resume = 0;
  // A filter of 0 leaves no account out here: the two built-in users and the four added ones make
  // 6.
  EXPECT_EQ(net_user_enum(nullptr, 0, MAX_PREFERRED_LENGTH, &batch, &total, &resume), ERROR_SUCCESS);
  EXPECT_EQ(batch.size(), 6u);
  EXPECT_EQ(total, 6u);

  resume = 0;
  EXPECT_EQ(net_local_group_enum(nullptr, MAX_PREFERRED_LENGTH, &batch, &total, &resume), ERROR_SUCCESS);
  EXPECT_EQ(batch, (std::vector<std::u16string>{u"Administrators", u"Users", u"Guests", u"Backup Operators"}));
  // Only this host's accounts can be listed; another server's name is refused instead of being
  // answered with local data.
  EXPECT_EQ(net_local_group_enum(u"\\\\OTHERHOST", MAX_PREFERRED_LENGTH, &batch, &total, &resume), ERROR_BAD_NETPATH);
}

TEST_F(accounts, local_groups_and_members) {
  ASSERT_EQ(net_user_add(nullptr, u"alice", u"pw", 0), 0u);
  // Alice and alice are one name, because names are compared without regard to case.
  EXPECT_EQ(net_user_add(nullptr, u"Alice", u"pw", 0), NERR_UserExists);
  EXPECT_EQ(net_user_add(nullptr, u"carol", u"", 0), NERR_PasswordTooShort);
  EXPECT_EQ(net_user_add(nullptr, u"bad\\name", u"pw", 0), ERROR_INVALID_NAME);
  ASSERT_EQ(net_local_group_add(nullptr, u"Keldrane TDX Users"), 0u);
  // Users and groups share one set of names, so a group cannot take a user's name.
  EXPECT_EQ(net_local_group_add(nullptr, u"alice"), NERR_GroupExists);
  std::string gsid, machine;
  ASSERT_TRUE(get_machine_sid(&machine));
  ASSERT_TRUE(lookup_account_name(u"Keldrane TDX Users", &gsid, nullptr, nullptr));
  // Users and groups also share one counter: alice took 1000, so the group gets 1001. The refused
  // additions in between used up no number.
  EXPECT_EQ(gsid, sid_append(machine, 1001));

  domain_config_s c;
  ASSERT_TRUE(get_domain_config(&c));
  const std::u16string host(c.computer.begin(), c.computer.end());
  EXPECT_EQ(net_local_group_add_members(nullptr, u"Keldrane TDX Users", {host + u"\\alice", u"NT AUTHORITY\\SYSTEM"}),
            0u);
  // All or none: one unknown member adds nobody.
  EXPECT_EQ(net_local_group_add_members(nullptr, u"Keldrane TDX Users", {u"Administrator", u"ghost"}),
            ERROR_NO_SUCH_MEMBER);
  // The bare name leads to the same SID as the name with the host in front, so alice counts as a
  // member already.
  EXPECT_EQ(net_local_group_add_members(nullptr, u"Keldrane TDX Users", {u"alice"}), ERROR_MEMBER_IN_ALIAS);
  EXPECT_EQ(net_local_group_add_members(nullptr, u"No Such Group", {u"alice"}), NERR_GroupNotFound);

  std::vector<std::u16string> members, batch;
  uint32_t resume = 0, total = 0, rc;
  do {
    // Ten bytes are less than any member name needs, so this goes through the list in small steps,
    // with resume holding the place. The lower-case group name must find the same group.
    rc = net_local_group_get_members(nullptr, u"keldrane tdx users", 10, &batch, &total, &resume);
    members.insert(members.end(), batch.begin(), batch.end());
  } while (rc == ERROR_MORE_DATA);
  EXPECT_EQ(rc, 0u);
  // Administrator is absent, which shows that the refused addition with "ghost" left nothing
  // behind.
  EXPECT_EQ(members, (std::vector<std::u16string>{host + u"\\alice", u"NT AUTHORITY\\SYSTEM"}));

  EXPECT_EQ(net_local_group_del_members(nullptr, u"Keldrane TDX Users", {u"SYSTEM"}), 0u);
  EXPECT_EQ(net_local_group_del_members(nullptr, u"Keldrane TDX Users", {u"SYSTEM"}), ERROR_MEMBER_NOT_IN_ALIAS);
  // A removed user leaves its groups.
  EXPECT_EQ(net_user_del(nullptr, u"alice"), 0u);
  EXPECT_EQ(net_user_del(nullptr, u"alice"), NERR_UserNotFound);
  resume = 0;
  EXPECT_EQ(net_local_group_get_members(nullptr, u"Keldrane TDX Users", MAX_PREFERRED_LENGTH, &batch, &total, &resume),
            0u);
  // SYSTEM was taken out by hand and alice went with her account, so nobody is left. Had the
  // membership stayed, the group would still list a SID without an account.
  EXPECT_TRUE(batch.empty());
  // A built-in group cannot be deleted, while the added one on the next line can.
  EXPECT_EQ(net_local_group_del(nullptr, u"Administrators"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(net_local_group_del(nullptr, u"Keldrane TDX Users"), 0u);
}

TEST_F(accounts, network_logon_gives_an_impersonation_token_of_the_user) {
  ASSERT_EQ(net_user_add(nullptr, u"alice", u"Secret-1", 0), 0u);
  ASSERT_EQ(net_local_group_add_members(nullptr, u"Administrators", {u"alice"}), 0u);
  token_t t = nullptr;
  // The password is right, so the refusal comes from the domain name alone.
  ASSERT_TRUE(logon_user(u"alice", u"wrong-domain-is-refused", u"Secret-1", LOGON32_LOGON_NETWORK, 0, &t) == false);
  EXPECT_EQ(last_error(), ERROR_NO_SUCH_DOMAIN);
  ASSERT_TRUE(logon_user(u"alice", u".", u"Secret-1", LOGON32_LOGON_NETWORK, 0, &t));
  sid_and_attributes_s user;
  ASSERT_TRUE(get_token_user(t, &user));
  std::string alice;
  ASSERT_TRUE(lookup_account_name(u"alice", &alice, nullptr, nullptr));
  EXPECT_EQ(user.sid, alice);
  token_type_t type{};
  ASSERT_TRUE(get_token_type(t, &type));
  EXPECT_EQ(type, TokenImpersonation);
  bool member = false;
  ASSERT_TRUE(check_token_membership(t, sid(SID_ADMINISTRATORS), &member));
  EXPECT_TRUE(member);
  // Nobody added alice to Users. The membership comes with being a user of the host, and the
  // NETWORK one checked below comes from the kind of logon.
  ASSERT_TRUE(check_token_membership(t, sid(SID_USERS), &member));
  EXPECT_TRUE(member);
  ASSERT_TRUE(check_token_membership(t, sid(SID_NETWORK), &member));
  EXPECT_TRUE(member);
  std::vector<sid_and_attributes_s> groups;
  ASSERT_TRUE(get_token_groups(t, &groups));
  int logon_sids = 0;
  // Exactly one group of the token must be the logon SID, the one that marks this logon session.
  // Its flag has more than one bit, so the masked value is compared with the whole flag and not
  // just with zero.
  for (const auto& g : groups)
    if ((g.attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID) {
      ++logon_sids;
      // A search that may start only at position 0 is a test for a prefix; the part after it
      // differs from logon to logon.
      EXPECT_EQ(sid_to_text(g.sid).rfind("S-1-5-5-0-", 0), 0u);
    }
  EXPECT_EQ(logon_sids, 1);
  // Administrators' rights arrive as held, disabled privileges.
  std::vector<luid_and_attributes_s> privileges;
  ASSERT_TRUE(get_token_privileges(t, &privileges));
  luid_t backup = 0;
  // Privileges in a token are known by LUID, so the name is turned into one before the search.
  ASSERT_TRUE(lookup_privilege_value(nullptr, u"SeBackupPrivilege", &backup));
  bool found = false;
  // Attributes of 0 mean that the privilege is held but not enabled.
  for (const auto& p : privileges) found |= p.luid == backup && p.attributes == 0;
  EXPECT_TRUE(found);
  EXPECT_TRUE(close_token(t));

  // Cleared so that the last check of this test can show that no failed logon stored a token.
  t = nullptr;
  // Only the first letter's case differs, so passwords, unlike account names, are compared
  // exactly.
  EXPECT_FALSE(logon_user(u"alice", nullptr, u"secret-1", LOGON32_LOGON_NETWORK, 0, &t));
  EXPECT_EQ(last_error(), ERROR_LOGON_FAILURE);
  EXPECT_FALSE(logon_user(u"nobody", nullptr, u"x", LOGON32_LOGON_NETWORK, 0, &t));
  // An unknown user gives the same error as a wrong password, so a caller cannot learn from it
  // which accounts exist.
  EXPECT_EQ(last_error(), ERROR_LOGON_FAILURE);
  // Administrator has no password until one is set; Guest is disabled.
  EXPECT_FALSE(logon_user(u"Administrator", nullptr, u"", LOGON32_LOGON_NETWORK, 0, &t));
  EXPECT_EQ(last_error(), ERROR_LOGON_FAILURE);
  // Guest gets a password first, so that the logon below fails because the account is disabled and
  // not because the password is wrong.
  ASSERT_EQ(net_user_set_password(nullptr, u"Guest", u"guest-pw"), 0u);
  EXPECT_FALSE(logon_user(u"Guest", nullptr, u"guest-pw", LOGON32_LOGON_NETWORK, 0, &t));
  EXPECT_EQ(last_error(), ERROR_ACCOUNT_DISABLED);
  EXPECT_EQ(t, nullptr);
}

TEST_F(accounts, account_rights) {
  // Rights are kept by SID, and the SID need not belong to an account of this host.
  const std::string alice_sid = sid("S-1-5-21-1-2-3-1000");
  std::vector<std::u16string> rights;
  // A SID without rights is reported as an error, not as success with an empty list.
  EXPECT_EQ(lsa_enumerate_account_rights(alice_sid, &rights), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(lsa_add_account_rights(alice_sid, {u"SeServiceLogonRight", u"SeBackupPrivilege"}), 0u);
  // Adding a right that is already held succeeds and does not list it twice, as the check below
  // shows.
  EXPECT_EQ(lsa_add_account_rights(alice_sid, {u"SeBackupPrivilege"}), 0u);
  ASSERT_EQ(lsa_enumerate_account_rights(alice_sid, &rights), 0u);
  EXPECT_EQ(rights, (std::vector<std::u16string>{u"SeServiceLogonRight", u"SeBackupPrivilege"}));
  EXPECT_EQ(lsa_add_account_rights(alice_sid, {u"SeNoSuchPrivilege"}), ERROR_NO_SUCH_PRIVILEGE);
  EXPECT_EQ(lsa_add_account_rights("bad", {u"SeBackupPrivilege"}), ERROR_INVALID_SID);
  EXPECT_EQ(lsa_remove_account_rights(alice_sid, false, {u"SeBackupPrivilege"}), 0u);
  ASSERT_EQ(lsa_enumerate_account_rights(alice_sid, &rights), 0u);
  EXPECT_EQ(rights, (std::vector<std::u16string>{u"SeServiceLogonRight"}));
  // With true the whole set goes and the list of names may be empty. Doing it once more is an
  // error, because nothing is left to remove.
  EXPECT_EQ(lsa_remove_account_rights(alice_sid, true, {}), 0u);
  EXPECT_EQ(lsa_enumerate_account_rights(alice_sid, &rights), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(lsa_remove_account_rights(alice_sid, true, {}), ERROR_FILE_NOT_FOUND);
}

TEST_F(accounts, a_damaged_database_is_an_error_and_is_kept) {
  // The SID and the user line are well formed. One bad line makes the whole file unusable, so even
  // alice cannot be found.
  write("accounts/accounts.db", "sid S-1-5-21-1-2-3\nuser 1000 0x200 0 - - alice\nbogus line\n");
  const std::string before = read("accounts/accounts.db");
  EXPECT_FALSE(lookup_account_name(u"alice", nullptr, nullptr, nullptr));
  EXPECT_EQ(last_error(), ERROR_INVALID_DATA);
  EXPECT_EQ(net_user_add(nullptr, u"bob", u"pw", 0), ERROR_INVALID_DATA);
  // The refused change must not rewrite the file, or the entries that could still be read by hand
  // would be lost.
  EXPECT_EQ(read("accounts/accounts.db"), before);
}

TEST(account_db_text, reader_refuses_what_it_cannot_trust) {
  const std::string head = "sid S-1-5-21-1-2-3\n";
  // The SID line alone makes a complete database.
  EXPECT_TRUE(parse_account_db(head));
  // The name is the last field of its line, so it may hold spaces, as in Alice Smith. Lines
  // beginning with # are skipped.
  EXPECT_TRUE(parse_account_db(head +
                               "# note\nuser 1000 0x200 0 - - Alice Smith\nalias 544 Administrators\n"
                               "member S-1-5-32-544 S-1-5-21-1-2-3-1000\nright S-1-5-32-544 SeBackupPrivilege\n"));
  // Apart from the empty text, each case starts with the SID line that was accepted above, so what
  // follows it is the reason for the refusal.
  const char* bad[] = {
      "",                                                                        // no SID
      "sid S-1-5-21-1-2-3\nsid S-1-5-21-1-2-4\n",                                // two
      "sid S-1-5-21-1-2-3\nuser 1000 0x200 0 - - a\nuser 1000 0x200 0 - - b\n",  // same rid
      "sid S-1-5-21-1-2-3\nuser 1000 0x200 0 - - a\ngroup 1001 A\n",             // same name
      "sid S-1-5-21-1-2-3\nuser 1000 0x200 0 00 - a\n",                          // salt without hash
      "sid S-1-5-21-1-2-3\nuser 1000 0x200 1 0011 0011 a\n",                     // short hash
      "sid S-1-5-21-1-2-3\nmember S-1-5-32-544 S-1-1-0\n",                       // member of no group
      "sid S-1-5-21-1-2-3\nright S-1-1-0 SeNothing\n",                           // unknown right
      "sid S-1-5-21-1-2-3\nuser 1000 0x200 0 - - a\\b\n",                        // bad name
      "sid S-1-5-21-1-2-3\nnext_rid 12\n",                                       // rid below 1000
  };
  for (const char* t : bad) EXPECT_FALSE(parse_account_db(t)) << t;
}

TEST(domain_config_text, keys_defaults_and_refusals) {
  domain_config_s c;
  // An empty configuration is valid: the computer still gets a name and there is no domain.
  ASSERT_TRUE(parse_domain_config("", &c));
  EXPECT_FALSE(c.computer.empty());
  EXPECT_TRUE(c.domain.empty());
  // Blanks around keys and values are dropped, and comments and empty lines are skipped. The DNS
  // names are not given, so they come from the other names in lower case: HOSTA gives hosta and
  // CORP gives corp.
  ASSERT_TRUE(parse_domain_config(" computer = HOSTA \n# c\n\ndomain=CORP\ndomain_accounts=/srv/corp\n", &c));
  EXPECT_EQ(c.computer, "HOSTA");
  EXPECT_EQ(c.dns_host, "hosta");
  EXPECT_EQ(c.domain, "CORP");
  EXPECT_EQ(c.dns_domain, "corp");
  EXPECT_EQ(c.domain_accounts, "/srv/corp");
  // A computer name may have at most 15 characters, so the 16 letters A to P are one too many. The
  // last case shows that computer and domain are compared without regard to case.
  const char* bad[] = {
      "computer\n",                                        // no '='
      "colour=blue\n",                                     // unknown key
      "computer=A\ncomputer=B\n",                          // twice
      "computer=\n",                                       // empty
      "computer=ABCDEFGHIJKLMNOP\n",                       // 16 characters
      "computer=A\\B\n",                                   // separator
      "domain=CORP\n",                                     // no database
      "domain_accounts=/x\n",                              // database without domain
      "computer=CORP\ndomain=corp\ndomain_accounts=/x\n",  // same as the computer
  };
  for (const char* t : bad) {
    EXPECT_FALSE(parse_domain_config(t, &c)) << t;
    EXPECT_EQ(last_error(), ERROR_INVALID_DATA) << t;
  }
}

TEST(domain_config_text, controllers_join_state_and_host_roles) {
  domain_config_s c;
  // A dc line has seven fields: name, DNS domain, address, the LDAP, SSL and global catalog ports,
  // and the mode. The last two ports may be 0, the LDAP port may not.
  ASSERT_TRUE(parse_domain_config("domain=CORP\ndomain_accounts=/x\ndns_domain=corp.example\n"
                                  "dc=dc1 corp.example 10.0.0.5 389 636 3268 writable\n"
                                  "dc=dc2 corp.example fd00::5 1389 0 0 readonly\n"
                                  "site=West\ncluster_node=yes\ndns_server=no\n",
                                  &c));
  // Neither joined nor forest_root is given here: a host with a domain counts as joined, and the
  // forest root is taken from the DNS domain.
  EXPECT_TRUE(c.joined);
  EXPECT_EQ(c.forest_root, "corp.example");
  EXPECT_EQ(c.site, "West");
  EXPECT_TRUE(c.cluster_node);
  EXPECT_FALSE(c.dns_server);
  ASSERT_EQ(c.dcs.size(), 2u);
  EXPECT_EQ(c.dcs[0].address, "10.0.0.5");
  EXPECT_EQ(c.dcs[0].gc_port, 3268);
  EXPECT_TRUE(c.dcs[0].writable);
  EXPECT_EQ(c.dcs[1].ldap_port, 1389);
  EXPECT_FALSE(c.dcs[1].writable);
  ASSERT_TRUE(parse_domain_config("domain=CORP\ndomain_accounts=/x\njoined=no\nforest_root=root.example\n", &c));
  EXPECT_FALSE(c.joined);
  EXPECT_EQ(c.forest_root, "root.example");
  // The same object is parsed into again, so this also shows that nothing from the earlier text,
  // such as the list of controllers, survives.
  ASSERT_TRUE(parse_domain_config("", &c));
  EXPECT_FALSE(c.joined);
  EXPECT_TRUE(c.dcs.empty());
  const char* bad[] = {
      "dc=dc1 corp 10.0.0.5 389 636 3268\n",               // six fields
      "dc=dc1 corp 10.0.0.5 389 636 3268 writable x\n",    // eight
      "dc=dc1 corp 10.0.0.5 70000 636 0 writable\n",       // port too large
      "dc=dc1 corp 10.0.0.5 0 636 0 writable\n",           // no LDAP port
      "dc=dc1 corp 10.0.0.5 389 -1 0 writable\n",          // not a number
      "dc=dc1 corp 10.0.0.5 389 636 0 sometimes\n",        // neither writable nor readonly
      "dc=d\\c1 corp 10.0.0.5 389 636 0 writable\n",      // separator in a name
      "cluster_node=maybe\n",                              // not yes or no
      "joined=1\n",
  };
  for (const char* t : bad) {
    EXPECT_FALSE(parse_domain_config(t, &c)) << t;
    EXPECT_EQ(last_error(), ERROR_INVALID_DATA) << t;
  }
}

// Many values differ from what would be derived if their line were absent, such as joined set to
// no and a forest root unlike the DNS domain. A setting lost in writing would thus show up when
// read back.
TEST_F(accounts, extended_configuration_is_written_and_read_back) {
  domain_config_s c;
  c.computer = "NODE1";
  c.dns_host = "node1";
  c.domain = "CORP";
  c.dns_domain = "corp.example";
  c.domain_accounts = "domain";
  c.joined = false;
  c.forest_root = "root.example";
  c.site = "West";
  c.cluster_node = true;
  c.dns_server = true;
  domain_controller_s dc;
  dc.name = "dc1";
  dc.dns_domain = "corp.example";
  dc.address = "::1";
  dc.ldap_port = 1389;
  dc.gc_port = 3268;
  dc.writable = false;
  c.dcs.push_back(dc);
  ASSERT_TRUE(set_domain_config(c));
  domain_config_s back;
  ASSERT_TRUE(get_domain_config(&back));
  EXPECT_FALSE(back.joined);
  EXPECT_EQ(back.forest_root, "root.example");
  EXPECT_EQ(back.site, "West");
  EXPECT_TRUE(back.cluster_node);
  EXPECT_TRUE(back.dns_server);
  ASSERT_EQ(back.dcs.size(), 1u);
  EXPECT_EQ(back.dcs[0].address, "::1");
  EXPECT_EQ(back.dcs[0].ldap_port, 1389);
  // ssl_port was never set above, so 636 is the default of domain_controller_s, and it must
  // survive the trip as well.
  EXPECT_EQ(back.dcs[0].ssl_port, 636);
  EXPECT_FALSE(back.dcs[0].writable);
}

TEST_F(accounts, computer_names_come_from_the_domain_configuration) {
  member_of(_root + "/corp");
  std::string n;
  ASSERT_TRUE(get_computer_name_ex(ComputerNameNetBIOS, &n));
  EXPECT_EQ(n, "HOSTA");
  ASSERT_TRUE(get_computer_name_ex(ComputerNameDnsHostname, &n));
  EXPECT_EQ(n, "hosta");
  ASSERT_TRUE(get_computer_name_ex(ComputerNameDnsDomain, &n));
  EXPECT_EQ(n, "corp.example");
  ASSERT_TRUE(get_computer_name_ex(ComputerNameDnsFullyQualified, &n));
  // The full name is the host name and the DNS domain joined by a dot.
  EXPECT_EQ(n, "hosta.corp.example");
  // The cast makes a value that names no format, which must be refused as a bad parameter.
  EXPECT_FALSE(get_computer_name_ex(computer_name_format_t(9), &n));
  EXPECT_EQ(last_error(), ERROR_INVALID_PARAMETER);
  // The file is changed between two calls and the next call must notice, so the names cannot come
  // from a copy kept from the first reading.
  write("security/domain.conf", "computer=\n");
  EXPECT_FALSE(get_computer_name_ex(ComputerNameNetBIOS, &n));
  EXPECT_EQ(last_error(), ERROR_INVALID_DATA);
}

TEST_F(accounts, member_hosts_share_the_domain_and_keep_their_own_machine) {
  // An absolute path, so the second host reaches the same domain database although its own root is
  // elsewhere.
  const std::string shared = _root + "/corp";
  member_of(shared);
  ASSERT_EQ(net_domain_user_add(u"CORP", u"bob", u"Bob-pw", 0), 0u);
  // The domain may be given by its short or its DNS name; both lead to the same database.
  ASSERT_EQ(net_domain_group_add(u"corp.example", u"Engineers"), 0u);
  ASSERT_EQ(net_domain_group_add_member(u"CORP", u"Engineers", u"bob"), 0u);
  EXPECT_EQ(net_domain_user_add(u"OTHER", u"x", u"pw", 0), ERROR_NO_SUCH_DOMAIN);
  // The domain group goes into this host's own Administrators, and that link is stored here and
  // not with the domain.
  ASSERT_EQ(net_local_group_add_members(nullptr, u"Administrators", {u"CORP\\Engineers"}), 0u);
  std::string bob_a, machine_a, domain_a;
  ASSERT_TRUE(lookup_account_name(u"CORP\\bob", &bob_a, nullptr, nullptr));
  ASSERT_TRUE(get_machine_sid(&machine_a));
  ASSERT_TRUE(get_domain_sid(&domain_a));
  // The domain counts its accounts separately from the machine, so its first user gets 1000 under
  // the domain SID.
  EXPECT_EQ(bob_a, sid_append(domain_a, 1000));
  std::u16string name, dom;
  ASSERT_TRUE(lookup_account_sid(bob_a, &name, &dom, nullptr));
  EXPECT_EQ(name, u"bob");
  EXPECT_EQ(dom, u"CORP");

  token_t t = nullptr;
  // The password is checked against the domain's database, as bob has no account on the host
  // itself.
  ASSERT_TRUE(logon_user(u"bob", u"CORP", u"Bob-pw", LOGON32_LOGON_NETWORK, 0, &t));
  bool member = false;
  ASSERT_TRUE(check_token_membership(t, sid(SID_ADMINISTRATORS), &member));
  EXPECT_TRUE(member);  // through the domain group in the local alias
  close_token(t);

  // A second member host of the same domain.
  char tmpl[] = "/tmp/accounts_member_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  set_host_root(tmpl);
  make_dirs(std::string(tmpl) + "/security");
  // The same domain and path as on the first host, with another computer name. The directory was
  // made just above because an ofstream does not create one.
  std::ofstream(std::string(tmpl) + "/security/domain.conf")
      << "computer=HOSTB\ndomain=CORP\ndns_domain=corp.example\ndomain_accounts=" << shared << "\n";
  std::string bob_b, machine_b;
  ASSERT_TRUE(lookup_account_name(u"CORP\\bob", &bob_b, nullptr, nullptr));
  ASSERT_TRUE(get_machine_sid(&machine_b));
  ASSERT_TRUE(logon_user(u"bob", u"corp.example", u"Bob-pw", LOGON32_LOGON_NETWORK, 0, &t));
  ASSERT_TRUE(check_token_membership(t, sid(SID_ADMINISTRATORS), &member));
  EXPECT_FALSE(member);  // not in this host's alias
  close_token(t);
  set_host_root(_root);
  // Bob's SID comes from the shared database and is the same on both hosts, while each host made a
  // machine SID of its own.
  EXPECT_EQ(bob_a, bob_b);
  EXPECT_NE(machine_a, machine_b);
  EXPECT_TRUE(ha_test::remove_tree(tmpl));
}

// No domain.conf is written here, so the host stands alone: it has no domain SID, and a logon that
// names a domain fails on the domain before any user is considered.
TEST_F(accounts, workgroup_host_has_no_domain) {
  std::string s;
  EXPECT_FALSE(get_domain_sid(&s));
  EXPECT_EQ(last_error(), ERROR_NO_SUCH_DOMAIN);
  token_t t = nullptr;
  EXPECT_FALSE(logon_user(u"bob", u"CORP", u"pw", LOGON32_LOGON_NETWORK, 0, &t));
  EXPECT_EQ(last_error(), ERROR_NO_SUCH_DOMAIN);
}

}  // namespace
