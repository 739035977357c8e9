/*
 * Exercises process and thread tokens, whose identity is read from security/process_token.conf
 * under the host root or falls back to a default. Tests write that file, open handles with chosen
 * rights, and then change privileges or ask about membership and file access; results come back
 * through out parameters and the reasons for failure through last_error(). Access checks need an
 * impersonation token, which self() supplies, and a security descriptor, which descriptor() builds
 * byte by byte. The process token and the thread's impersonation outlast a single call, so the
 * fixture resets both around each test.
 */
#include "platform/wintoken.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host_root_fixture.h"
#include "platform/last_error.h"
#include "platform/win_error.h"

namespace {

using namespace plat;

// Turns the text form into the binary SID that descriptors and membership checks take.
std::string sid(const char* text) {
  std::string s;
  EXPECT_TRUE(sid_from_text(text, &s)) << text;
  return s;
}

// Appends the value with its low byte first, the order used in security descriptors; put32 does
// the same for four bytes.
void put16(std::string& s, uint16_t v) {
  s += char(v & 0xff);
  s += char(v >> 8);
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff);
}

// One access entry in readable form. In the tables below type 0 allows, type 1 denies, and the SID
// is given as text to be converted by descriptor().
struct ace_s {
  uint8_t type;
  uint8_t flags;
  uint32_t mask;
  const char* sid;
};

// A self-relative descriptor with only a DACL; dacl_present false leaves it out.
std::string descriptor(const std::vector<ace_s>& aces, bool dacl_present = true) {
  std::string acl;
  for (const auto& a : aces) {
    const std::string s = sid(a.sid);
    acl += char(a.type);
    acl += char(a.flags);
    // An entry's size covers 8 bytes of type, flags, size and mask plus the SID. S-1-1-0 takes 12
    // bytes in binary form, so its entry is 20 bytes long.
    put16(acl, uint16_t(8 + s.size()));
    put32(acl, a.mask);
    acl += s;
  }
  std::string d;
  d += char(1);
  d += char(0);
  // The present flag separates two cases with opposite meaning: without a DACL everything is
  // granted, while a DACL with no entries grants nothing.
  put16(d, uint16_t(SE_SELF_RELATIVE | (dacl_present ? SE_DACL_PRESENT : 0)));
  // The owner, group and system list offsets are zero, meaning that these parts are absent.
  put32(d, 0);
  put32(d, 0);
  put32(d, 0);
  // The header is 4 bytes plus four offsets of 4 bytes, so the list begins at byte 20.
  put32(d, dacl_present ? 20 : 0);
  if (dacl_present) {
    d += char(2);
    d += char(0);
    // The list's size includes its own 8-byte header.
    put16(d, uint16_t(8 + acl.size()));
    put16(d, uint16_t(aces.size()));
    put16(d, 0);
    d += acl;
  }
  return d;
}

// Keeps identity state from leaking between tests, in either direction: the reset is done before
// and after each one.
class wintoken : public host_root_fixture {
 protected:
  void SetUp() override {
    // The base comes first because it sets up the host root under which the token file is looked
    // for. TearDown goes the other way round.
    host_root_fixture::SetUp();
    reset_process_token();
    revert_to_self();
  }
  void TearDown() override {
    revert_to_self();
    reset_process_token();
    host_root_fixture::TearDown();
  }
  void token_file(const std::string& text) {
    make_dirs(_root + "/security");
    std::ofstream(_root + "/security/process_token.conf") << text;
    // Without the reset, a process token already loaded would stay in use and the new file would
    // have no effect.
    reset_process_token();
  }
  // An impersonation token of the process identity.
  token_t self() {
    EXPECT_TRUE(impersonate_self(SecurityImpersonation));
    token_t t = nullptr;
    // The handle is opened while the thread impersonates and stays valid after the revert. The
    // caller has to close it.
    EXPECT_TRUE(open_thread_token(TOKEN_QUERY, true, &t));
    revert_to_self();
    return t;
  }
};

// With no token file in the fresh root, the built-in identity is used. The names are compared in
// order, and an attribute value of 0 means held but not enabled.
TEST_F(wintoken, default_process_token_is_local_system_with_nine_disabled_privileges) {
  token_t t = nullptr;
  ASSERT_TRUE(open_process_token(TOKEN_QUERY, &t));
  sid_and_attributes_s user;
  ASSERT_TRUE(get_token_user(t, &user));
  EXPECT_EQ(sid_to_text(user.sid), "S-1-5-18");
  std::vector<luid_and_attributes_s> privileges;
  ASSERT_TRUE(get_token_privileges(t, &privileges));
  std::vector<std::u16string> names;
  for (const auto& p : privileges) {
    std::u16string n;
    ASSERT_TRUE(lookup_privilege_name(nullptr, p.luid, &n));
    names.push_back(n);
    EXPECT_EQ(p.attributes, 0u);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"SeTakeOwnershipPrivilege", u"SeBackupPrivilege",
                                                u"SeRestorePrivilege", u"SeSecurityPrivilege", u"SeShutdownPrivilege",
                                                u"SeCreateSymbolicLinkPrivilege", u"SeIncreaseQuotaPrivilege",
                                                u"SeAssignPrimaryTokenPrivilege", u"SeLoadDriverPrivilege"}));
  token_type_t type{};
  ASSERT_TRUE(get_token_type(t, &type));
  EXPECT_EQ(type, TokenPrimary);
  EXPECT_TRUE(close_token(t));
  // Closing a handle twice is reported as an invalid handle.
  EXPECT_FALSE(close_token(t));
  EXPECT_EQ(last_error(), ERROR_INVALID_HANDLE);
}

TEST_F(wintoken, process_token_file_and_its_errors) {
  token_file(
      "# the engine's service account\nuser S-1-5-21-1-2-3-1001\ngroup S-1-5-32-544 0x10\n"
      "privilege SeBackupPrivilege 3\n");
  token_t t = nullptr;
  ASSERT_TRUE(open_process_token(TOKEN_QUERY, &t));
  sid_and_attributes_s user;
  ASSERT_TRUE(get_token_user(t, &user));
  EXPECT_EQ(sid_to_text(user.sid), "S-1-5-21-1-2-3-1001");
  std::vector<sid_and_attributes_s> groups;
  ASSERT_TRUE(get_token_groups(t, &groups));
  ASSERT_EQ(groups.size(), 1u);
  // The 0x10 in the file is the deny-only attribute: such a group can match a deny entry but does
  // not grant anything.
  EXPECT_EQ(groups[0].attributes, SE_GROUP_USE_FOR_DENY_ONLY);
  close_token(t);

  token_file("group S-1-5-32-544 7\n");  // no user
  // token_file() does not fail on a bad file; the error appears when the token is next opened.
  EXPECT_FALSE(open_process_token(TOKEN_QUERY, &t));
  EXPECT_EQ(last_error(), ERROR_INVALID_DATA);

  sid_and_attributes_s u;
  std::vector<sid_and_attributes_s> g;
  std::vector<luid_and_attributes_s> p;
  // In turn: two users, an unknown privilege, a repeated privilege, a group without attributes,
  // attributes that need 33 bits, a surplus word and an unknown keyword.
  const char* bad[] = {
      "user S-1-5-18\nuser S-1-5-18\n",
      "user S-1-5-18\nprivilege SeNoSuchPrivilege 0\n",
      "user S-1-5-18\nprivilege SeBackupPrivilege 0\nprivilege SeBackupPrivilege 2\n",
      "user S-1-5-18\ngroup S-1-5-32-544\n",
      "user S-1-5-18\ngroup S-1-5-32-544 0x1FFFFFFFF\n",
      "user S-1-5-18 extra\n",
      "owner S-1-5-18\n",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_process_token(text, &u, &g, &p)) << text;
  // Lines holding only a form feed or a vertical tab count as blank, and a carriage return before
  // the line end is ignored.
  EXPECT_TRUE(parse_process_token("\f\nuser S-1-5-18\r\n\v\n", &u, &g, &p));
}

TEST_F(wintoken, token_access_rights_are_checked) {
  token_t t = nullptr;
  // The right to adjust does not include the right to query. The second half of the test shows the
  // reverse with a query handle.
  ASSERT_TRUE(open_process_token(TOKEN_ADJUST_PRIVILEGES, &t));
  sid_and_attributes_s user;
  EXPECT_FALSE(get_token_user(t, &user));
  EXPECT_EQ(last_error(), ERROR_ACCESS_DENIED);
  close_token(t);
  ASSERT_TRUE(open_process_token(TOKEN_QUERY, &t));
  luid_t backup = 0;
  // The name is given in lower case, so the lookup must ignore case.
  ASSERT_TRUE(lookup_privilege_value(nullptr, u"sebackupprivilege", &backup));
  EXPECT_FALSE(adjust_token_privileges(t, false, {{backup, SE_PRIVILEGE_ENABLED}}));
  EXPECT_EQ(last_error(), ERROR_ACCESS_DENIED);
  close_token(t);
  EXPECT_FALSE(lookup_privilege_value(nullptr, u"SeNoSuchPrivilege", &backup));
  EXPECT_EQ(last_error(), ERROR_NO_SUCH_PRIVILEGE);
}

TEST_F(wintoken, adjusting_privileges_shows_in_every_handle_of_the_token) {
  token_file("user S-1-5-18\nprivilege SeBackupPrivilege 0\n");
  token_t a = nullptr, b = nullptr;
  ASSERT_TRUE(open_process_token(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &a));
  ASSERT_TRUE(open_process_token(TOKEN_QUERY, &b));
  luid_t backup = 0, shutdown = 0;
  ASSERT_TRUE(lookup_privilege_value(nullptr, u"SeBackupPrivilege", &backup));
  ASSERT_TRUE(lookup_privilege_value(nullptr, u"SeShutdownPrivilege", &shutdown));
  // The counter may already have moved in earlier tests, so only the difference from here is
  // checked.
  const uint64_t calls = token_adjust_calls();
  ASSERT_TRUE(adjust_token_privileges(a, false, {{backup, SE_PRIVILEGE_ENABLED}}));
  EXPECT_EQ(last_error(), 0u);
  bool on = false;
  // The change was made through a and is read through b, so the two handles must share one token
  // and not hold copies.
  ASSERT_TRUE(privilege_check(b, {backup}, PRIVILEGE_SET_ALL_NECESSARY, &on));
  EXPECT_TRUE(on);
  // Not held: success with ERROR_NOT_ALL_ASSIGNED.
  ASSERT_TRUE(adjust_token_privileges(a, false, {{shutdown, SE_PRIVILEGE_ENABLED}}));
  EXPECT_EQ(last_error(), ERROR_NOT_ALL_ASSIGNED);
  ASSERT_TRUE(privilege_check(b, {backup, shutdown}, PRIVILEGE_SET_ALL_NECESSARY, &on));
  EXPECT_FALSE(on);
  // Without the all-necessary flag one enabled privilege is enough, so backup alone makes this
  // true although shutdown is not held.
  ASSERT_TRUE(privilege_check(b, {backup, shutdown}, 0, &on));
  EXPECT_TRUE(on);
  fail_next_token_adjust(ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(adjust_token_privileges(a, false, {{backup, 0}}));
  EXPECT_EQ(last_error(), ERROR_NOT_ENOUGH_MEMORY);
  // With the disable-all argument set, the empty list does not matter and every privilege is
  // switched off.
  ASSERT_TRUE(adjust_token_privileges(a, true, {}));
  ASSERT_TRUE(privilege_check(b, {backup}, PRIVILEGE_SET_ALL_NECESSARY, &on));
  EXPECT_FALSE(on);
  // The four calls are enabling backup, trying shutdown, the forced failure and the disable-all,
  // so failed attempts are counted too.
  EXPECT_EQ(token_adjust_calls() - calls, 4u);
  close_token(a);
  close_token(b);
}

TEST_F(wintoken, impersonation_is_per_thread) {
  token_t t = nullptr;
  EXPECT_FALSE(open_thread_token(TOKEN_QUERY, true, &t));
  EXPECT_EQ(last_error(), ERROR_NO_TOKEN);
  ASSERT_TRUE(impersonate_self(SecurityImpersonation));
  ASSERT_TRUE(open_thread_token(TOKEN_QUERY, true, &t));
  token_type_t type{};
  ASSERT_TRUE(get_token_type(t, &type));
  EXPECT_EQ(type, TokenImpersonation);
  uint32_t other_error = 0;
  // The new thread starts without a token even though its creator is impersonating. The error is
  // read inside that thread, straight after the failing call.
  std::thread([&] {
    token_t o = nullptr;
    if (!open_thread_token(TOKEN_QUERY, true, &o)) other_error = last_error();
  }).join();
  EXPECT_EQ(other_error, ERROR_NO_TOKEN);
  ASSERT_TRUE(revert_to_self());
  token_t again = nullptr;
  EXPECT_FALSE(open_thread_token(TOKEN_QUERY, true, &again));
  EXPECT_EQ(last_error(), ERROR_NO_TOKEN);
  // The handle outlives the impersonation.
  sid_and_attributes_s user;
  EXPECT_TRUE(get_token_user(t, &user));
  close_token(t);
}

TEST_F(wintoken, duplicates_and_impersonated_primary_tokens_are_copies) {
  token_file("user S-1-5-18\ngroup S-1-1-0 7\nprivilege SeBackupPrivilege 0\n");
  token_t primary = nullptr, dup = nullptr;
  ASSERT_TRUE(open_process_token(TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ADJUST_PRIVILEGES, &primary));
  // Access 0 asks for the same rights as the source handle, which is why dup can be queried and
  // adjusted below.
  ASSERT_TRUE(duplicate_token(primary, 0, SecurityImpersonation, TokenImpersonation, &dup));
  bool member = false;
  ASSERT_TRUE(check_token_membership(dup, sid("S-1-1-0"), &member));
  EXPECT_TRUE(member);
  luid_t backup = 0;
  ASSERT_TRUE(lookup_privilege_value(nullptr, u"SeBackupPrivilege", &backup));
  ASSERT_TRUE(adjust_token_privileges(dup, false, {{backup, SE_PRIVILEGE_ENABLED}}));
  // Starts as true, so the false expected below must come from the check itself.
  bool on = true;
  ASSERT_TRUE(privilege_check(primary, {backup}, PRIVILEGE_SET_ALL_NECESSARY, &on));
  EXPECT_FALSE(on);  // the copy changed, not the process token
  // Impersonating a primary token gives the thread a copy as an impersonation token.
  ASSERT_TRUE(impersonate_logged_on_user(primary));
  token_t thread = nullptr;
  ASSERT_TRUE(open_thread_token(TOKEN_QUERY, true, &thread));
  token_type_t type{};
  ASSERT_TRUE(get_token_type(thread, &type));
  EXPECT_EQ(type, TokenImpersonation);
  revert_to_self();
  token_t no_dup = nullptr;
  token_t query_only = nullptr;
  ASSERT_TRUE(open_process_token(TOKEN_QUERY, &query_only));
  // Rights are checked on the handle: the same process token can be duplicated through primary but
  // not through one opened for query only.
  EXPECT_FALSE(duplicate_token(query_only, 0, SecurityImpersonation, TokenImpersonation, &no_dup));
  EXPECT_EQ(last_error(), ERROR_ACCESS_DENIED);
  for (token_t t : {primary, dup, thread, query_only}) EXPECT_TRUE(close_token(t));
}

TEST_F(wintoken, membership_counts_enabled_groups_only) {
  // The groups are deny-only, enabled and disabled in that order, and only the enabled one may
  // count as membership.
  token_file("user S-1-5-18\ngroup S-1-5-32-544 0x10\ngroup S-1-1-0 7\ngroup S-1-5-32-545 0\n");
  token_t primary = nullptr;
  ASSERT_TRUE(open_process_token(TOKEN_QUERY, &primary));
  bool member = true;
  // A primary token is refused outright; the call fails instead of answering no.
  EXPECT_FALSE(check_token_membership(primary, sid("S-1-1-0"), &member));
  EXPECT_EQ(last_error(), ERROR_NO_IMPERSONATION_TOKEN);
  close_token(primary);
  token_t t = self();
  struct case_s {
    const char* sid;
    // The token's user counts as a member of itself, and S-1-5-11 is not in the token at all.
    bool member;
  } cases[] = {
      {"S-1-5-18", true}, {"S-1-1-0", true}, {"S-1-5-32-544", false}, {"S-1-5-32-545", false}, {"S-1-5-11", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(check_token_membership(t, sid(c.sid), &member));
    EXPECT_EQ(member, c.member) << c.sid;
    // A null token: the process identity when not impersonating.
    ASSERT_TRUE(check_token_membership(nullptr, sid(c.sid), &member));
    EXPECT_EQ(member, c.member) << c.sid;
  }
  close_token(t);
}

TEST_F(wintoken, access_check_follows_the_ordered_dacl) {
  token_file(
      "user S-1-5-21-1-2-3-1001\ngroup S-1-1-0 7\ngroup S-1-5-32-544 0x10\ngroup S-1-5-32-545 7\n"
      "privilege SeSecurityPrivilege 0\n");
  token_t t = self();
  constexpr uint32_t R = FILE_GENERIC_READ, W = FILE_GENERIC_WRITE, A = FILE_ALL_ACCESS;
  // These are the write bits that a read request does not contain. W shares some bits with R, so
  // denying W also refuses a read, while denying D leaves it alone.
  constexpr uint32_t D = FILE_WRITE_DATA | FILE_APPEND_DATA;
  const char* me = "S-1-5-21-1-2-3-1001";
  // Entries are taken in order and the answer is all or nothing: a refused request is granted 0,
  // not the part that was allowed. For the maximum, denying FILE_WRITE_DATA before allowing A
  // leaves A without that bit, and asking for that bit as well refuses the whole request.
  struct case_s {
    const char* what;
    std::string sd;
    uint32_t desired;
    bool status;
    uint32_t granted;
  } cases[] = {
      {"allow", descriptor({{0, 0, R, me}}), R, true, R},
      {"allow, ask more", descriptor({{0, 0, R, me}}), R | W, false, 0},
      {"deny before allow", descriptor({{1, 0, D, "S-1-1-0"}, {0, 0, A, me}}), W, false, 0},
      {"deny before allow, other bits", descriptor({{1, 0, D, "S-1-1-0"}, {0, 0, A, me}}), R, true, R},
      {"deny shares bits with the ask", descriptor({{1, 0, W, "S-1-1-0"}, {0, 0, A, me}}), R, false, 0},
      {"allow before deny", descriptor({{0, 0, A, me}, {1, 0, W, "S-1-1-0"}}), W, true, W},
      {"deny-only group matches a deny", descriptor({{1, 0, W, "S-1-5-32-544"}, {0, 0, A, me}}), W, false, 0},
      {"deny-only group matches no allow", descriptor({{0, 0, A, "S-1-5-32-544"}}), R, false, 0},
      {"disabled group absent", descriptor({{0, 0, A, "S-1-5-11"}}), R, false, 0},
      {"inherit-only skipped", descriptor({{1, INHERIT_ONLY_ACE, A, me}, {0, 0, R, me}}), R, true, R},
      {"inherit-only allow skipped", descriptor({{0, INHERIT_ONLY_ACE | 0x3, A, me}}), R, false, 0},
      {"null DACL grants all", descriptor({}, false), A, true, A},
      {"null DACL maximum", descriptor({}, false), MAXIMUM_ALLOWED, true, A},
      {"empty DACL grants none", descriptor({}), R, false, 0},
      {"empty DACL maximum", descriptor({}), MAXIMUM_ALLOWED, false, 0},
      {"generic read mapped", descriptor({{0, 0, R, "S-1-5-32-545"}}), GENERIC_READ, true, R},
      {"generic all mapped", descriptor({{0, 0, R, "S-1-5-32-545"}}), GENERIC_ALL, false, 0},
      {"maximum", descriptor({{1, 0, FILE_WRITE_DATA, me}, {0, 0, A, "S-1-1-0"}}), MAXIMUM_ALLOWED, true,
       A & ~FILE_WRITE_DATA},
      {"maximum and a bit refused", descriptor({{1, 0, FILE_WRITE_DATA, me}, {0, 0, A, "S-1-1-0"}}),
       MAXIMUM_ALLOWED | FILE_WRITE_DATA, false, 0},
      {"unknown entry type ignored", descriptor({{9, 0, A, me}, {0, 0, R, me}}), MAXIMUM_ALLOWED, true, R},
      {"system security needs the privilege", descriptor({}, false), ACCESS_SYSTEM_SECURITY, false, 0},
  };
  for (const auto& c : cases) {
    // Both outputs start with wrong values, so the call has to write them even when access is
    // refused.
    uint32_t granted = 0xdead;
    bool status = !c.status;
    // The return value tells only whether the check could be made. A refusal still returns true,
    // with status false and the reason in last_error().
    ASSERT_TRUE(access_check(c.sd, t, c.desired, file_generic_mapping, &granted, &status)) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(granted, c.granted) << c.what;
    if (!status) {
      EXPECT_EQ(last_error(),
                c.desired == ACCESS_SYSTEM_SECURITY ? ERROR_PRIVILEGE_NOT_HELD : ERROR_ACCESS_DENIED)
          << c.what;
    }
  }
  close_token(t);

  // With the security privilege enabled the audit right comes from it.
  token_t adj = nullptr;
  ASSERT_TRUE(open_process_token(TOKEN_ADJUST_PRIVILEGES, &adj));
  luid_t security = 0;
  ASSERT_TRUE(lookup_privilege_value(nullptr, u"SeSecurityPrivilege", &security));
  ASSERT_TRUE(adjust_token_privileges(adj, false, {{security, SE_PRIVILEGE_ENABLED}}));
  close_token(adj);
  // A new token is taken because the impersonation token is a copy: the one closed above was made
  // while the privilege was still disabled.
  t = self();
  uint32_t granted = 0;
  bool status = false;
  // The empty DACL grants nothing, so the right can only have come from the privilege.
  ASSERT_TRUE(access_check(descriptor({}), t, ACCESS_SYSTEM_SECURITY, file_generic_mapping, &granted, &status));
  EXPECT_TRUE(status);
  EXPECT_EQ(granted, ACCESS_SYSTEM_SECURITY);
  close_token(t);
}

TEST_F(wintoken, access_check_refuses_bad_input) {
  token_t t = self();
  uint32_t granted = 0;
  bool status = false;
  // With one entry for a 12-byte SID this is 48 bytes: header from 0, list header from 20, entry
  // from 28 and SID from 36. The edits below aim at single fields by these offsets.
  std::string sd = descriptor({{0, 0, FILE_ALL_ACCESS, "S-1-5-18"}});
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"empty", ""},
      {"short", sd.substr(0, 19)},
      {"cut list", sd.substr(0, sd.size() - 1)},
      {"absolute",
       [&] {
         std::string s = sd;
         // Byte 3 is the high half of the control word, so this clears SE_SELF_RELATIVE and leaves
         // the DACL present flag in byte 2 alone.
         s[3] = 0;
         return s;
       }()},
      {"list past the end",
       [&] {
         std::string s = sd;
         // Moves the list's offset from 20 to 240, beyond the 48 bytes of the descriptor.
         s[16] = char(0xF0);
         return s;
       }()},
      {"entry size zero",
       [&] {
         std::string s = sd;
         // Bytes 30 and 31 are the entry's size; stepping to the next entry by a size of zero
         // would make no progress.
         s[30] = 0;
         s[31] = 0;
         return s;
       }()},
      {"sid count too big",
       [&] {
         std::string s = sd;
         // Byte 37 counts the SID's 4-byte parts. Twenty of them need 8 + 80 = 88 bytes, far more
         // than the entry holds.
         s[37] = 20;
         return s;
       }()},
  };
  for (const auto& [what, d] : bad) {
    EXPECT_FALSE(access_check(d, t, FILE_GENERIC_READ, file_generic_mapping, &granted, &status)) << what;
    EXPECT_EQ(last_error(), ERROR_INVALID_SECURITY_DESCR) << what;
  }
  close_token(t);
  token_t primary = nullptr;
  ASSERT_TRUE(open_process_token(TOKEN_QUERY, &primary));
  // The descriptor is the unaltered one, so this failure is due to the primary token alone and
  // carries its own error.
  EXPECT_FALSE(access_check(sd, primary, FILE_GENERIC_READ, file_generic_mapping, &granted, &status));
  EXPECT_EQ(last_error(), ERROR_NO_IMPERSONATION_TOKEN);
  close_token(primary);
}

TEST_F(wintoken, open_file_access_follows_the_open_mode) {
  const std::string path = _root + "/f.txt";
  std::ofstream(path) << "x";
  // An open mode and the access it stands for. Append mode loses FILE_WRITE_DATA but keeps the
  // append right, since such writes can only add at the end.
  struct case_s {
    int flags;
    uint32_t granted;
  } cases[] = {
      {O_RDONLY, FILE_GENERIC_READ},
      {O_WRONLY, FILE_GENERIC_WRITE},
      {O_RDWR, FILE_GENERIC_READ | FILE_GENERIC_WRITE},
      {O_WRONLY | O_APPEND, FILE_GENERIC_WRITE & ~FILE_WRITE_DATA},
  };
  for (const auto& c : cases) {
    const int fd = ::open(path.c_str(), c.flags);
    ASSERT_GE(fd, 0);
    uint32_t granted = 0;
    ASSERT_TRUE(query_file_access(fd, &granted));
    EXPECT_EQ(granted, c.granted) << c.flags;
    ::close(fd);
    // The number was closed just above and nothing has been opened since, so it must be reported
    // as invalid.
    EXPECT_FALSE(query_file_access(fd, &granted));
    EXPECT_EQ(last_error(), ERROR_INVALID_HANDLE);
  }
}

TEST(generic_mapping, maps_each_generic_bit) {
  // DELETE_ACCESS is not a generic bit and has to pass through unchanged beside the two that are
  // replaced.
  uint32_t m = GENERIC_READ | GENERIC_EXECUTE | DELETE_ACCESS;
  map_generic_mask(&m, file_generic_mapping);
  EXPECT_EQ(m, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE | DELETE_ACCESS);
  m = GENERIC_ALL;
  // An empty mapping turns GENERIC_ALL into nothing, so generic bits are removed even when no
  // specific ones take their place.
  map_generic_mask(&m, generic_mapping_s{});
  EXPECT_EQ(m, 0u);
}

}  // namespace
