// Hive files mounted in the registry stand-in: real REGF files made by the
// test (filled with hivexregedit), read back with hivexget and hivexsh.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_root_fixture.h"
#include "process_token_fixture.h"
#include "platform/accounts.h"
#include "platform/fault_fs.h"
#include "platform/file_security.h"
#include "platform/named_security.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"
#include "regf_fixture.h"

namespace {

using ha_test::hivexget;

class RegistryHive : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    hive_ = _root + "/SYSTEM";
    ASSERT_TRUE(ha_test::write_empty_regf(hive_));
  }
  std::u16string file() const { return plat::utf8_to_utf16(hive_); }
  uint32_t load(const char16_t* name = u"Mnt") {
    return plat::reg_load_key(plat::HKEY_LOCAL_MACHINE, name, file().c_str());
  }
  std::string hive_;
};

uint32_t set_text(plat::hkey_t k, const char16_t* name, const std::u16string& text) {
  return plat::reg_set_value(k, name, plat::REG_SZ, text.c_str(), uint32_t((text.size() + 1) * 2));
}

TEST_F(RegistryHive, LoadedKeysAreReachableAndWrittenAtFlushAndUnload) {
  ASSERT_TRUE(ha_test::hivex_merge(hive_, "HKEY_LOCAL_MACHINE\\SYSTEM",
                                   "[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n\"Current\"=dword:00000002\n\n"
                                   "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002]\n\n"
                                   "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Control]\n"
                                   "\"SystemBootDevice\"=\"multi(0)disk(0)rdisk(1)partition(2)\"\n"));
  ASSERT_EQ(load(), 0u);
  plat::hkey_t sel = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"mnt\\SELECT", plat::KEY_ALL_ACCESS, &sel), 0u);
  uint32_t current = 0, size = 4, type = 0;
  ASSERT_EQ(plat::reg_query_value(sel, u"Current", &type, &current, &size), 0u);
  EXPECT_EQ(type, plat::REG_DWORD);
  EXPECT_EQ(current, 2u);

  // A change is in the stand-in at once and in the file after the flush.
  const uint32_t three = 3;
  ASSERT_EQ(plat::reg_set_value(sel, u"Current", plat::REG_DWORD, &three, 4), 0u);
  plat::hkey_t made = nullptr;
  ASSERT_EQ(plat::reg_create_key(sel, u"New\\Deeper", plat::KEY_ALL_ACCESS, &made, nullptr), 0u);
  ASSERT_EQ(set_text(made, u"Text", u"h\u00e9llo"), 0u);
  const std::string bytes("\x01\x00\xff", 3);
  ASSERT_EQ(plat::reg_set_value(made, nullptr, plat::REG_BINARY, bytes.data(), 3), 0u);
  std::string out;
  ASSERT_TRUE(hivexget(hive_, "\\Select", "Current", &out));
  EXPECT_EQ(out, "2");
  ASSERT_EQ(plat::reg_flush_key(plat::HKEY_LOCAL_MACHINE), 0u);
  ASSERT_TRUE(hivexget(hive_, "\\Select", "Current", &out));
  EXPECT_EQ(out, "3");
  ASSERT_TRUE(hivexget(hive_, "\\Select\\New\\Deeper", "Text", &out));
  EXPECT_EQ(out, "h\u00e9llo");
  ASSERT_TRUE(hivexget(hive_, "\\ControlSet002\\Control", "SystemBootDevice", &out));
  EXPECT_EQ(out, "multi(0)disk(0)rdisk(1)partition(2)");

  // Listed among HKLM's keys while it is mounted.
  std::vector<std::string> listed;
  char16_t name[300];
  for (uint32_t i = 0;; ++i) {
    uint32_t len = 300;
    if (plat::reg_enum_key(plat::HKEY_LOCAL_MACHINE, i, name, &len) != 0) break;
    listed.push_back(plat::utf16_to_utf8(name));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"Mnt", "SOFTWARE", "SYSTEM"}));
  uint32_t subkeys = 0;
  ASSERT_EQ(plat::reg_query_info_key(plat::HKEY_LOCAL_MACHINE, &subkeys, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(subkeys, 3u);

  // Not while a key of it is open; its keys are gone after the unload.
  EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Mnt"), uint32_t(plat::ERROR_ACCESS_DENIED));
  ASSERT_EQ(plat::reg_delete_value(made, u"Text"), 0u);
  plat::reg_close_key(made);
  plat::reg_close_key(sel);
  ASSERT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Mnt"), 0u);
  EXPECT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"Mnt", plat::KEY_READ, &sel), 2u);
  EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Mnt"), 2u);
  EXPECT_FALSE(hivexget(hive_, "\\Select\\New\\Deeper", "Text", &out));
  ASSERT_TRUE(ha_test::run_tool("printf 'cd \\\\Select\\\\New\\\\Deeper\\nlsval\\n' | hivexsh '" + hive_ + "'", &out));
  EXPECT_NE(out.find("\"@\"=hex(3):01,00,ff"), std::string::npos) << out;

  // Loaded again, under another name, with what was committed.
  ASSERT_EQ(load(u"Again"), 0u);
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"Again\\Select\\New\\Deeper", plat::KEY_READ, &made), 0u);
  size = 0;
  EXPECT_EQ(plat::reg_query_value(made, u"Text", nullptr, nullptr, &size), 2u);
  size = 3;
  char got[3] = {};
  ASSERT_EQ(plat::reg_query_value(made, nullptr, &type, got, &size), 0u);
  EXPECT_EQ(std::string(got, 3), bytes);
  plat::reg_close_key(made);
  EXPECT_EQ(plat::reg_delete_key(plat::HKEY_LOCAL_MACHINE, u"Again", 0), uint32_t(plat::ERROR_ACCESS_DENIED));
  EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Again"), 0u);
}

TEST_F(RegistryHive, RefusedFilesAndNames) {
  auto patched = [&](size_t at, uint32_t v, bool fix_sum) {
    std::vector<unsigned char> b = ha_test::empty_regf();
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
    if (fix_sum) {
      const uint32_t sum = ha_test::regf_checksum(b);
      for (int i = 0; i < 4; ++i) b[508 + i] = static_cast<unsigned char>(sum >> (8 * i));
    }
    return b;
  };
  std::vector<unsigned char> short_file = ha_test::empty_regf();
  short_file.resize(300);
  std::vector<unsigned char> no_bins = ha_test::empty_regf();
  no_bins.resize(4096);
  const struct {
    const char* what;
    std::vector<unsigned char> bytes;
    uint32_t want;
  } files[] = {
      {"sequence numbers differ", patched(8, 5, true), plat::ERROR_BADDB},
      {"checksum wrong", patched(508, 0x1234, false), plat::ERROR_BADDB},
      {"not a hive", patched(0, 0x66676572 ^ 0x20, true), plat::ERROR_BADDB},
      {"shorter than its header", short_file, plat::ERROR_BADDB},
      {"header without bins", no_bins, plat::ERROR_BADDB},
      {"bins larger than the file", patched(0x28, 0xFB002000, true), plat::ERROR_BADDB},
      {"bins not whole pages", patched(0x28, 0x1001, true), plat::ERROR_BADDB},
      {"sound", ha_test::empty_regf(), 0},
  };
  for (const auto& f : files) {
    ASSERT_TRUE(ha_test::write_bytes(hive_, f.bytes));
    EXPECT_EQ(load(), f.want) << f.what;
    if (f.want == 0) {
      EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Mnt"), 0u);
    }
  }
  // A value name longer than Windows allows (no enumerator could hold it).
  for (const auto& [units, want] : {std::pair<size_t, uint32_t>{16383, 0}, {16384, plat::ERROR_BADDB}}) {
    ASSERT_TRUE(ha_test::write_empty_regf(hive_));
    ASSERT_TRUE(ha_test::hivex_merge(hive_, "HKEY_LOCAL_MACHINE\\SYSTEM",
                                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\K]\n\"" + std::string(units, 'n') +
                                         "\"=dword:00000001\n"));
    EXPECT_EQ(load(), want) << units;
    if (want == 0) {
      EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Mnt"), 0u);
    }
  }
  ASSERT_TRUE(ha_test::write_empty_regf(hive_));
  EXPECT_EQ(plat::reg_load_key(plat::HKEY_LOCAL_MACHINE, u"Mnt", (file() + u".missing").c_str()), 2u);
  EXPECT_EQ(plat::reg_load_key(plat::HKEY_LOCAL_MACHINE, u"Mnt", plat::utf8_to_utf16(_root).c_str()),
            uint32_t(plat::ERROR_ACCESS_DENIED));
  EXPECT_EQ(plat::reg_load_key(plat::HKEY_CURRENT_USER, u"Mnt", file().c_str()), uint32_t(plat::ERROR_INVALID_PARAMETER));
  EXPECT_EQ(load(u"A\\B"), uint32_t(plat::ERROR_INVALID_PARAMETER));
  EXPECT_EQ(load(u"software"), uint32_t(plat::ERROR_ALREADY_EXISTS));
  ASSERT_EQ(load(), 0u);
  EXPECT_EQ(load(), uint32_t(plat::ERROR_ALREADY_EXISTS));
  EXPECT_EQ(load(u"Twice"), uint32_t(plat::ERROR_SHARING_VIOLATION));
  EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE"), uint32_t(plat::ERROR_INVALID_PARAMETER));
  EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Mnt"), 0u);
}

// The file is read again when the mount is written back: one spoiled on disk
// since the load (bins claimed beyond its end) is left as it is.
TEST_F(RegistryHive, AFileSpoiledAfterTheLoadIsNotWrittenBack) {
  ASSERT_EQ(load(), 0u);
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"Mnt", plat::KEY_ALL_ACCESS, &k), 0u);
  const uint32_t one = 1;
  ASSERT_EQ(plat::reg_set_value(k, u"v", plat::REG_DWORD, &one, 4), 0u);
  std::vector<unsigned char> spoiled = ha_test::empty_regf();
  for (int i = 0; i < 4; ++i) spoiled[0x28 + i] = static_cast<unsigned char>(0xFB002000u >> (8 * i));
  const uint32_t sum = ha_test::regf_checksum(spoiled);
  for (int i = 0; i < 4; ++i) spoiled[508 + i] = static_cast<unsigned char>(sum >> (8 * i));
  ASSERT_TRUE(ha_test::write_bytes(hive_, spoiled));
  EXPECT_EQ(plat::reg_flush_key(k), uint32_t(plat::ERROR_REGISTRY_IO_FAILED));
  struct stat st{};
  ASSERT_EQ(::stat(hive_.c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), spoiled.size());
  plat::reg_close_key(k);
  // A sound file again: the mount goes.
  ASSERT_TRUE(ha_test::write_bytes(hive_, ha_test::empty_regf()));
  EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Mnt"), 0u);
}

// The hive's write-back reaches the disk through the file-system seam: a
// step the disk refuses fails the flush, the hive keeps its old content and
// no temporary stays beside it; the next flush writes the change.
TEST_F(RegistryHive, AWriteBackTheDiskRefusesIsReportedAndKeepsTheOldHive) {
  ASSERT_EQ(load(), 0u);
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"Mnt", plat::KEY_ALL_ACCESS, &k), 0u);
  ASSERT_EQ(set_text(k, u"Kept", u"new"), 0u);
  const struct {
    const char* what;
    plat::fs_fault_s fault;
  } cases[] = {
      {"the copy's sync fails", {plat::fs_step_e::sync, "*/SYSTEM.*", EIO, 1, 0}},
      {"the rename fails", {plat::fs_step_e::rename, "*/SYSTEM", EIO, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plat::fault_fs_c faults;
    faults.add(c.fault);
    {
      plat::fs_scope_c installed(faults);
      EXPECT_EQ(plat::reg_flush_key(k), uint32_t(plat::ERROR_REGISTRY_IO_FAILED));
    }
    EXPECT_EQ(faults.failures(), 1u);
    std::string out;
    EXPECT_FALSE(hivexget(hive_, "\\", "Kept", &out) && out == "new");
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(_root))
      entries += e.path().filename().string().rfind("SYSTEM", 0) == 0;
    EXPECT_EQ(entries, 1u);
  }
  ASSERT_EQ(plat::reg_flush_key(k), 0u);
  std::string out;
  ASSERT_TRUE(hivexget(hive_, "\\", "Kept", &out));
  EXPECT_EQ(out, "new");
  plat::reg_close_key(k);
  EXPECT_EQ(plat::reg_unload_key(plat::HKEY_LOCAL_MACHINE, u"Mnt"), 0u);
}

// A child that rewrites a large hive again and again is killed at its
// flush: the file is then the old hive or a new one, never torn.
TEST_F(RegistryHive, KilledWhileCommittingLeavesTheOldOrTheNewHive) {
  std::string reg;
  for (int i = 0; i < 400; ++i) {
    reg += "[HKEY_LOCAL_MACHINE\\SYSTEM\\K" + std::to_string(i) + "]\n";
    for (int j = 0; j < 8; ++j) reg += "\"V" + std::to_string(j) + "\"=\"" + std::string(200, char('a' + j)) + "\"\n";
    reg += "\n";
  }
  reg += "[HKEY_LOCAL_MACHINE\\SYSTEM\\Mark]\n\"Round\"=dword:00000000\n";
  ASSERT_TRUE(ha_test::hivex_merge(hive_, "HKEY_LOCAL_MACHINE\\SYSTEM", reg));
  struct stat before{};
  ASSERT_EQ(::stat(hive_.c_str(), &before), 0);
  for (int round = 0; round < 3; ++round) {
    int pipe_fd[2];
    ASSERT_EQ(::pipe(pipe_fd), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fd[0]);
      if (load() != 0) ::_exit(2);
      plat::hkey_t k = nullptr;
      if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"Mnt\\Mark", plat::KEY_ALL_ACCESS, &k) != 0) ::_exit(3);
      for (uint32_t n = 1;; ++n) {
        plat::reg_set_value(k, u"Round", plat::REG_DWORD, &n, 4);
        if (::write(pipe_fd[1], "x", 1) != 1) ::_exit(4);  // about to commit
        if (plat::reg_flush_key(k) != 0) ::_exit(5);
      }
    }
    ::close(pipe_fd[1]);
    char c = 0;
    for (int seen = 0; seen < 1 + round; ++seen) ASSERT_EQ(::read(pipe_fd[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ::close(pipe_fd[0]);
    std::string out;
    ASSERT_TRUE(hivexget(hive_, "\\Mark", "Round", &out)) << "round " << round;
    EXPECT_FALSE(out.empty());
    ASSERT_TRUE(hivexget(hive_, "\\K399", "V7", &out));
    EXPECT_EQ(out, std::string(200, 'h'));
    ASSERT_TRUE(ha_test::run_tool("printf 'cd \\\\K17\\nlsval\\n' | hivexsh '" + hive_ + "' >/dev/null 2>&1"));
  }
  // Whatever temporary file a killed commit left is not the hive.
  struct stat after{};
  ASSERT_EQ(::stat(hive_.c_str(), &after), 0);
  EXPECT_GT(after.st_size, 8192);
}

}  // namespace

namespace {

// Keys named as the security functions name them ("MACHINE\..."), and the
// take-ownership privilege opening a key whose entries grant nothing.
class RegistryNamedSecurity : public process_token_fixture {};

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

bool take_ownership(bool on) {
  plat::token_t t = nullptr;
  plat::luid_t luid = 0;
  if (!plat::open_process_token(plat::TOKEN_ADJUST_PRIVILEGES | plat::TOKEN_QUERY, &t)) return false;
  const bool ok = plat::lookup_privilege_value(nullptr, u"SeTakeOwnershipPrivilege", &luid) &&
                  plat::adjust_token_privileges(t, false, {{luid, on ? plat::SE_PRIVILEGE_ENABLED : 0u}});
  plat::close_token(t);
  return ok;
}

TEST_F(RegistryNamedSecurity, KeysByObjectNameAndOwnershipTakenByPrivilege) {
  plat::hkey_t k = nullptr;
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked", plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  plat::sd_parts_s parts;
  parts.owner = bytes_of(plat::well_known_sid(plat::SID_LOCAL_SERVICE));
  parts.dacl_present = true;
  parts.dacl = plat::allowed_acl({});
  const std::vector<uint8_t> sd = plat::make_self_relative_sd(parts);
  ASSERT_EQ(plat::reg_set_key_security(k, plat::OWNER_SECURITY_INFORMATION | plat::DACL_SECURITY_INFORMATION, sd.data(),
                                       uint32_t(sd.size())),
            0u);
  plat::reg_close_key(k);

  const std::string name = "machine\\SOFTWARE\\Locked";
  std::vector<uint8_t> got;
  EXPECT_EQ(plat::get_named_security_info(name, plat::SE_REGISTRY_KEY, plat::DACL_SECURITY_INFORMATION, &got),
            uint32_t(plat::ERROR_ACCESS_DENIED));
  const std::string me = plat::well_known_sid(plat::SID_LOCAL_SYSTEM);
  EXPECT_EQ(plat::set_named_security_info(name, plat::SE_REGISTRY_KEY, plat::OWNER_SECURITY_INFORMATION, me.data(),
                                          nullptr, nullptr, nullptr),
            uint32_t(plat::ERROR_ACCESS_DENIED));
  ASSERT_TRUE(take_ownership(true));
  EXPECT_EQ(plat::set_named_security_info(name, plat::SE_REGISTRY_KEY, plat::OWNER_SECURITY_INFORMATION, me.data(),
                                          nullptr, nullptr, nullptr),
            0u);
  ASSERT_TRUE(take_ownership(false));
  // The owner may read and rewrite the entries.
  const std::vector<uint8_t> full = plat::allowed_acl({{plat::SID_LOCAL_SYSTEM, plat::KEY_ALL_ACCESS}});
  EXPECT_EQ(plat::set_named_security_info(name, plat::SE_REGISTRY_KEY, plat::DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, full.data(), nullptr),
            0u);
  ASSERT_EQ(plat::get_named_security_info(name, plat::SE_REGISTRY_KEY,
                                          plat::OWNER_SECURITY_INFORMATION | plat::DACL_SECURITY_INFORMATION, &got),
            0u);
  plat::sd_parts_s read;
  ASSERT_TRUE(plat::parse_self_relative_sd(got.data(), got.size(), &read));
  EXPECT_EQ(read.owner, bytes_of(me));
  EXPECT_EQ(read.dacl, full);
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked", plat::KEY_ALL_ACCESS, &k), 0u);
  plat::reg_close_key(k);

  for (const char* bad : {"NOWHERE\\SOFTWARE", "MACHINES\\SOFTWARE"})
    EXPECT_EQ(plat::get_named_security_info(bad, plat::SE_REGISTRY_KEY, plat::DACL_SECURITY_INFORMATION, &got),
              uint32_t(plat::ERROR_INVALID_PARAMETER))
        << bad;
  EXPECT_EQ(plat::get_named_security_info("MACHINE\\SOFTWARE\\Missing", plat::SE_REGISTRY_KEY,
                                          plat::DACL_SECURITY_INFORMATION, &got),
            2u);
}

}  // namespace
