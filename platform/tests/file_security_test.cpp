/*
 * Checks how Windows security descriptors are kept on host files, in an extended attribute or in a
 * sidecar, and read back by path or by open file. The helpers build SIDs and ACLs byte by byte, so
 * the library's results are held against bytes made apart from it. Each fixture test starts with
 * the default process token, the security privilege on and a file without a descriptor; reads and
 * writes then name their parts by info bits: 1 owner, 2 group, 4 DACL, 8 SACL. The two layout
 * tests work on bytes alone, without files or a token.
 */
#include "platform/file_security.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"

namespace {

using bytes_t = std::vector<uint8_t>;

bytes_t sid(uint8_t authority, std::vector<uint32_t> subs) {
  // Revision 1, the count of sub-authorities, six authority bytes with the highest first, then
  // four bytes for each sub-authority, lowest first: 8 + 4n in all. S-1-5-32-544 takes 16 bytes,
  // and its 544 (0x220) is stored as 20 02 00 00.
  bytes_t s = {1, uint8_t(subs.size()), 0, 0, 0, 0, 0, authority};
  for (const uint32_t v : subs)
    for (int i = 0; i < 4; ++i) s.push_back(uint8_t(v >> (8 * i)));
  return s;
}

// An ACL of allow entries (type 0) with the given flags and masks.
bytes_t acl(const std::vector<std::pair<bytes_t, uint32_t>>& entries, uint8_t flags = 0) {
  bytes_t a(8, 0);
  a[0] = 2;
  for (const auto& [s, mask] : entries) {
    // Type, flags and a two-byte size, then the mask, make 8 bytes before the SID. One entry for
    // user_sid is 8 + 28 = 36 bytes and its list, with the 8-byte header, 44.
    const size_t size = 8 + s.size();
    a.insert(a.end(), {0, flags, uint8_t(size), uint8_t(size >> 8)});
    for (int i = 0; i < 4; ++i) a.push_back(uint8_t(mask >> (8 * i)));
    a.insert(a.end(), s.begin(), s.end());
  }
  a[2] = uint8_t(a.size());
  a[3] = uint8_t(a.size() >> 8);
  a[4] = uint8_t(entries.size());
  return a;
}

const bytes_t system_sid = sid(5, {18});
const bytes_t admins_sid = sid(5, {32, 544});
const bytes_t user_sid = sid(5, {21, 1, 2, 3, 1001});

// Enables or disables the security privilege of the process token.
void security_privilege(bool on) {
  plat::token_t token = nullptr;
  ASSERT_TRUE(plat::open_process_token(plat::TOKEN_ADJUST_PRIVILEGES | plat::TOKEN_QUERY, &token));
  plat::luid_t luid = 0;
  ASSERT_TRUE(plat::lookup_privilege_value(nullptr, u"SeSecurityPrivilege", &luid));
  // Attributes of 0 switch the privilege off but keep it in the token, so a later call can switch
  // it on again.
  EXPECT_TRUE(plat::adjust_token_privileges(token, false, {{luid, on ? plat::SE_PRIVILEGE_ENABLED : 0u}}));
  plat::close_token(token);
}

class file_security_test : public host_root_fixture {
 protected:
  void SetUp() override {
    // The base comes first, since put needs its root. The token is reset before the privilege is
    // switched on, or the change would be lost with the old token.
    host_root_fixture::SetUp();
    plat::reset_process_token();  // this host's (default) process token
    security_privilege(true);
    put("f.txt", "data");
    plat::force_security_sidecar(false);
  }
  void TearDown() override {
    plat::force_security_sidecar(false);
    host_root_fixture::TearDown();
  }
  static plat::sd_parts_s read(const std::string& path, uint32_t info) {
    bytes_t sd;
    EXPECT_TRUE(plat::get_file_security(path, info, &sd)) << plat::last_error();
    plat::sd_parts_s parts;
    EXPECT_TRUE(plat::parse_self_relative_sd(sd.data(), sd.size(), &parts));
    return parts;
  }
  static plat::sd_parts_s custom() {
    plat::sd_parts_s p;
    // Only the protected bit is given; make_self_relative_sd adds the present bit from
    // dacl_present, as parser_checks_every_part shows.
    p.control = plat::SE_DACL_PROTECTED;
    p.owner = user_sid;
    p.group = admins_sid;
    p.dacl_present = true;
    p.dacl = acl({{user_sid, 0x120089}});
    return p;
  }
};

TEST_F(file_security_test, absent_descriptor_is_made_up) {
  const auto p = read("C:/f.txt", 0xF);
  EXPECT_EQ(p.owner, system_sid);  // the engine's account
  EXPECT_EQ(p.group, system_sid);
  EXPECT_TRUE(p.dacl_present);
  // Engine account and SYSTEM are one SID here: two entries, full access.
  EXPECT_EQ(p.dacl, acl({{system_sid, 0x1F01FF}, {admins_sid, 0x1F01FF}}));
  EXPECT_FALSE(p.sacl_present);
  // A directory's made-up entries are inherited by what is made in it.
  plat::make_dirs(_root + "/drives/C/d");
  EXPECT_EQ(read("C:/d", 4).dacl, acl({{system_sid, 0x1F01FF}, {admins_sid, 0x1F01FF}}, 0x03));
}

TEST_F(file_security_test, written_parts_read_back_from_both_stores) {
  for (const bool sidecar : {false, true}) {
    SCOPED_TRACE(sidecar ? "sidecar" : "xattr");
    plat::force_security_sidecar(sidecar);
    // The second pass takes another file, because f.txt has the attribute from the first and would
    // still show it.
    const std::string name = sidecar ? "g.txt" : "f.txt";
    put(name, "x");
    const bytes_t sd = plat::make_self_relative_sd(custom());
    ASSERT_TRUE(plat::set_file_security("C:/" + name, 0xF, sd.data(), sd.size())) << plat::last_error();
    const auto all = read("C:/" + name, 0xF);
    EXPECT_EQ(all.owner, user_sid);
    EXPECT_EQ(all.group, admins_sid);
    EXPECT_EQ(all.dacl, custom().dacl);
    EXPECT_EQ(all.control, plat::SE_DACL_PRESENT | plat::SE_DACL_PROTECTED);
    // Only what was asked for comes back.
    const auto owner_only = read("C:/" + name, 1);
    EXPECT_EQ(owner_only.owner, user_sid);
    EXPECT_TRUE(owner_only.group.empty());
    EXPECT_FALSE(owner_only.dacl_present);
    EXPECT_EQ(owner_only.control, 0);
    const bool has_xattr = ::getxattr(host(name).c_str(), plat::file_security_xattr, nullptr, 0) > 0;
    EXPECT_EQ(has_xattr, !sidecar);
    // In the first pass this holds only while no sidecar has been written under this root, so the
    // attribute must go first.
    EXPECT_EQ(exists(_root + "/file_security"), sidecar);
  }
}

TEST_F(file_security_test, parts_not_named_are_kept) {
  const bytes_t sd = plat::make_self_relative_sd(custom());
  ASSERT_TRUE(plat::set_file_security("C:/f.txt", 0xF, sd.data(), sd.size()));
  plat::sd_parts_s other;
  other.owner = admins_sid;
  other.dacl_present = true;  // a present null DACL, not written: info names only the owner
  const bytes_t sd2 = plat::make_self_relative_sd(other);
  ASSERT_TRUE(plat::set_file_security("C:/f.txt", 1, sd2.data(), sd2.size()));
  const auto p = read("C:/f.txt", 0xF);
  EXPECT_EQ(p.owner, admins_sid);
  EXPECT_EQ(p.group, admins_sid);
  EXPECT_EQ(p.dacl, custom().dacl);
  // Now the null DACL itself: present and null.
  ASSERT_TRUE(plat::set_file_security("C:/f.txt", 4, sd2.data(), sd2.size()));
  const auto q = read("C:/f.txt", 4);
  // A present DACL with no bytes is the null DACL, which differs from an absent one, where
  // dacl_present is false.
  EXPECT_TRUE(q.dacl_present);
  EXPECT_TRUE(q.dacl.empty());
}

TEST_F(file_security_test, sidecar_follows_renames_and_ignores_a_removed_file) {
  plat::force_security_sidecar(true);
  const bytes_t sd = plat::make_self_relative_sd(custom());
  ASSERT_TRUE(plat::set_file_security("C:/f.txt", 0xF, sd.data(), sd.size()));
  // Renamed by the host call, unknown to the library, so the sidecar must be found by the file
  // itself and not by its path.
  ASSERT_EQ(::rename(host("f.txt").c_str(), host("h.txt").c_str()), 0);
  EXPECT_EQ(read("C:/h.txt", 1).owner, user_sid);
  // A file made after the old one went is not given the old one's descriptor,
  // even where its inode comes back.
  ASSERT_EQ(::unlink(host("h.txt").c_str()), 0);
  for (int i = 0; i < 8; ++i) {
    put("n" + std::to_string(i), "");
    EXPECT_EQ(read("C:/n" + std::to_string(i), 1).owner, system_sid);
  }
}

TEST_F(file_security_test, open_files_use_the_same_descriptor) {
  const int fd = ::open(host("f.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const bytes_t sd = plat::make_self_relative_sd(custom());
  ASSERT_TRUE(plat::set_fd_security(fd, 0xF, sd.data(), sd.size()));
  EXPECT_EQ(read("C:/f.txt", 1).owner, user_sid);
  uint32_t needed = 0;
  // A null buffer of size 0 serves as the size query: it fails, but leaves in needed the size that
  // the second call then uses.
  EXPECT_FALSE(plat::get_fd_security(fd, 0xF, nullptr, 0, &needed));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, sd.size());
  bytes_t back(needed);
  ASSERT_TRUE(plat::get_fd_security(fd, 0xF, back.data(), needed, &needed));
  EXPECT_EQ(back, sd);
  ::close(fd);
  EXPECT_FALSE(plat::get_fd_security(-1, 1, back.data(), needed, &needed));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_HANDLE);
}

TEST_F(file_security_test, refusals) {
  // Starts at 7 so that the 0 checked at the end must have been stored by the failing call.
  uint32_t needed = 7;
  bytes_t buf(512);
  struct case_s {
    const char* what;
    std::string path;
    uint32_t info;
    bytes_t sd;
    uint32_t error;
  };
  plat::sd_parts_s no_owner = custom();
  no_owner.owner.clear();
  const bytes_t good = plat::make_self_relative_sd(custom());
  bytes_t bad = good;
  // Byte 4 is the low byte of the owner offset, now 240. The case asks for the DACL alone and is
  // still refused: a broken part counts even when info does not name it.
  bad[4] = 0xF0;  // owner offset past the end
  const case_s cases[] = {
      {"missing file", "C:/none", 1, good, plat::ERROR_FILE_NOT_FOUND},
      {"unmapped drive", "Q:/f.txt", 1, good, plat::ERROR_PATH_NOT_FOUND},
      {"owner asked, none given", "C:/f.txt", 1, plat::make_self_relative_sd(no_owner), plat::ERROR_INVALID_OWNER},
      {"bad descriptor", "C:/f.txt", 4, bad, plat::ERROR_INVALID_SECURITY_DESCR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(plat::set_file_security(c.path, c.info, c.sd.data(), c.sd.size()));
    EXPECT_EQ(plat::last_error(), c.error);
  }
  EXPECT_FALSE(plat::get_file_security("C:/none", 1, buf.data(), uint32_t(buf.size()), &needed));
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(needed, 0u);
}

TEST_F(file_security_test, the_sacl_needs_the_security_privilege) {
  plat::sd_parts_s p = custom();
  p.sacl_present = true;
  p.sacl = acl({{admins_sid, 0x10000}});
  const bytes_t sd = plat::make_self_relative_sd(p);
  security_privilege(false);
  bytes_t out;
  EXPECT_FALSE(plat::set_file_security("C:/f.txt", 0xF, sd.data(), sd.size()));
  EXPECT_EQ(plat::last_error(), plat::ERROR_PRIVILEGE_NOT_HELD);
  // The same bytes, SACL included, are taken without the privilege once info leaves bit 8 out:
  // what is asked for counts, not what the descriptor holds.
  ASSERT_TRUE(plat::set_file_security("C:/f.txt", 0x7, sd.data(), sd.size()));
  EXPECT_FALSE(plat::get_file_security("C:/f.txt", 0xF, &out));
  EXPECT_EQ(plat::last_error(), plat::ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_FALSE(read("C:/f.txt", 0x7).sacl_present);
  security_privilege(true);
  ASSERT_TRUE(plat::set_file_security("C:/f.txt", 0x8, sd.data(), sd.size()));
  EXPECT_EQ(read("C:/f.txt", 0xF).sacl, p.sacl);
  // A thread that impersonates takes its own token's privilege.
  ASSERT_TRUE(plat::impersonate_self(plat::SecurityImpersonation));
  plat::token_t thread = nullptr;
  ASSERT_TRUE(plat::open_thread_token(plat::TOKEN_ADJUST_PRIVILEGES | plat::TOKEN_QUERY, true, &thread));
  plat::luid_t luid = 0;
  ASSERT_TRUE(plat::lookup_privilege_value(nullptr, u"SeSecurityPrivilege", &luid));
  // Switched off in the thread's token only. The process token still has it on, so the refusal
  // shows that the thread token decides, and the read after revert_to_self works again.
  EXPECT_TRUE(plat::adjust_token_privileges(thread, false, {{luid, 0u}}));
  plat::close_token(thread);
  EXPECT_FALSE(plat::get_file_security("C:/f.txt", 0x8, &out));
  EXPECT_EQ(plat::last_error(), plat::ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_TRUE(plat::revert_to_self());
  EXPECT_TRUE(plat::get_file_security("C:/f.txt", 0x8, &out));
}

TEST_F(file_security_test, made_up_owner_is_the_process_account) {
  plat::make_dirs(_root + "/security");
  // Info 0xF includes the SACL, so this token needs the privilege on, which the attribute value 2
  // does.
  std::ofstream(_root + "/security/process_token.conf") << "user S-1-5-21-1-2-3-1001\nprivilege SeSecurityPrivilege 2\n";
  plat::reset_process_token();
  const auto p = read("C:/f.txt", 0xF);
  EXPECT_EQ(p.owner, user_sid);
  EXPECT_EQ(p.dacl, acl({{user_sid, 0x1F01FF}, {admins_sid, 0x1F01FF}, {system_sid, 0x1F01FF}}));
  plat::reset_process_token();
}

TEST_F(file_security_test, damaged_stored_bytes_are_an_error_until_replaced_whole) {
  const std::string junk = "not a descriptor";
  ASSERT_EQ(::setxattr(host("f.txt").c_str(), plat::file_security_xattr, junk.data(), junk.size(), 0), 0);
  bytes_t sd;
  EXPECT_FALSE(plat::get_file_security("C:/f.txt", 1, &sd));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_SECURITY_DESCR);
  const bytes_t good = plat::make_self_relative_sd(custom());
  // Writing one part means merging it with the stored ones, which cannot be read. With 0xF every
  // part is replaced, so nothing old is needed.
  EXPECT_FALSE(plat::set_file_security("C:/f.txt", 1, good.data(), good.size()));
  ASSERT_TRUE(plat::set_file_security("C:/f.txt", 0xF, good.data(), good.size()));
  EXPECT_EQ(read("C:/f.txt", 1).owner, user_sid);
}

TEST(file_security_layout, parser_checks_every_part) {
  plat::sd_parts_s p;
  p.owner = system_sid;
  p.dacl_present = true;
  p.dacl = acl({{admins_sid, 0x1F01FF}});
  p.sacl_present = true;  // null SACL
  const bytes_t sd = plat::make_self_relative_sd(p);
  // Header, then the DACL, then the owner (the system's order).
  EXPECT_EQ(sd[0], 1);
  // 0x8000 marks the self-relative form, 0x10 a SACL present and 0x04 a DACL present; p.control
  // was left alone, so the writer adds all three.
  EXPECT_EQ(sd[2] | sd[3] << 8, 0x8014);
  EXPECT_EQ(sd[16], 20);  // DACL right after the header
  // The list is 8 + 8 + 16 = 32 bytes, which puts the owner at 52.
  EXPECT_EQ(sd[4], 20 + p.dacl.size());
  EXPECT_EQ(sd[12], 0);  // null SACL: no offset
  plat::sd_parts_s back;
  ASSERT_TRUE(plat::parse_self_relative_sd(sd.data(), sd.size(), &back));
  EXPECT_EQ(back.owner, p.owner);
  EXPECT_EQ(back.dacl, p.dacl);
  EXPECT_TRUE(back.sacl_present);
  EXPECT_TRUE(back.sacl.empty());
  // Every cut is refused.
  for (size_t n = 0; n < sd.size(); ++n)
    EXPECT_FALSE(plat::parse_self_relative_sd(sd.data(), n, &back)) << n;
  bytes_t not_relative = sd;
  not_relative[3] = 0;
  EXPECT_FALSE(plat::parse_self_relative_sd(not_relative.data(), not_relative.size(), &back));
  bytes_t long_sid = sid(5, {1});
  // A SID has at most 15 sub-authorities. 16 would take 8 + 64 = 72 bytes, and the 200 given as
  // room leaves the count as the reason for the refusal.
  long_sid[1] = 16;
  EXPECT_EQ(plat::valid_sid_length(long_sid.data(), 200), 0u);
  bytes_t entry_overrun = acl({{admins_sid, 1}});
  // After the 8-byte list header, byte 10 is the low byte of the first entry's size: 24 becomes 64
  // in a list of 32.
  entry_overrun[10] = 0x40;  // entry size beyond the list
  EXPECT_FALSE(plat::is_valid_acl(entry_overrun.data(), entry_overrun.size()));
}

TEST(file_security_layout, sidecar_content_is_checked) {
  const bytes_t sd = plat::make_self_relative_sd(plat::sd_parts_s{});
  const bytes_t side = plat::make_security_sidecar(42, sd.data(), sd.size());
  uint64_t birth = 0;
  const uint8_t* p = nullptr;
  size_t n = 0;
  ASSERT_TRUE(plat::parse_security_sidecar(side.data(), side.size(), &birth, &p, &n));
  EXPECT_EQ(birth, 42u);
  EXPECT_EQ(bytes_t(p, p + n), sd);
  // Each shorter length is refused, down to none at all, so a sidecar cut off partway is not taken
  // for a whole one.
  for (size_t cut = 0; cut < side.size(); ++cut)
    EXPECT_FALSE(plat::parse_security_sidecar(side.data(), cut, nullptr, nullptr, nullptr));
}

}  // namespace
