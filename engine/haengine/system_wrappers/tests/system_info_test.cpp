/*
 * Drives the system query and control functions against a scratch root whose files play the
 * machine's state: services, CIM instances, volumes, registry keys, host facts, shutdown answers
 * and process privileges. A test writes that state, calls the function, then checks the returned
 * value, the container it filled or the file it left behind. Because the functions read the state
 * at the time of the call, a test can change a file between calls and expect a different answer.
 * The last part forks a real child process so that a file can be held open by somebody else.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "process_token_fixture.h"
#include "platform/host_facts.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "sleep_recorder.h"
#include "system_wrappers/privilege.h"
#include "system_wrappers/system_info.h"
#include "system_wrappers/utf8.h"

namespace {

using namespace win32;

// Small file helpers over the fixture's root, with paths given relative to it.
class system_info : public process_token_fixture {
 protected:
  // Replaces the whole file. The stream is a temporary that closes at the end of its statement, so
  // the text is on disk before the next call reads it.
  void write(const std::string& rel, const std::string& text) {
    const std::string p = _root + "/" + rel;
    plat::make_dirs(p.substr(0, p.rfind('/')));
    std::ofstream(p, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string, so a comparison with "" does not tell a
  // missing file from an empty one.
  std::string read(const std::string& rel) const {
    std::ifstream in(_root + "/" + rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Turns the names into UTF-8 so that a failed comparison prints readable text.
  static std::vector<std::string> u8(const std::vector<std::u16string>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(wstring_to_utf8(s));
    return out;
  }
};

TEST_F(system_info, DeduplicationServiceAndVolumes) {
  write("services/backend", "standin\n");
  EXPECT_FALSE(is_deduplication_installed());
  ASSERT_TRUE(plat::scm::create_service({"ddpsvc", "Data Deduplication Service", "\"C:\\ddpsvc.exe\""}));
  EXPECT_TRUE(is_deduplication_installed());

  // The entry already in the vector shows two rules: a failed query leaves the vector as it was,
  // and a successful one appends to it.
  std::vector<std::u16string> volumes{u"kept"};
  EXPECT_FALSE(get_all_deduplication_volume(volumes));  // no deduplication namespace
  EXPECT_EQ(u8(volumes), std::vector<std::string>{"kept"});
  // The second instance has no Enabled property and is still expected in the list, so the query
  // must not depend on that property.
  write("cim/root/microsoft/windows/deduplication/instances.xml", R"(<CIM>
<INSTANCE CLASSNAME="MSFT_DedupVolume"><PROPERTY NAME="VolumeId" TYPE="string"><VALUE>\\?\Volume{aaaa}\</VALUE></PROPERTY>
 <PROPERTY NAME="Enabled" TYPE="boolean"><VALUE>TRUE</VALUE></PROPERTY></INSTANCE>
<INSTANCE CLASSNAME="MSFT_DedupVolume"><PROPERTY NAME="VolumeId" TYPE="string"><VALUE>\\?\Volume{bbbb}\</VALUE></PROPERTY></INSTANCE>
</CIM>)");
  EXPECT_TRUE(get_all_deduplication_volume(volumes));
  EXPECT_EQ(u8(volumes), (std::vector<std::string>{"kept", "\\\\?\\Volume{aaaa}\\", "\\\\?\\Volume{bbbb}\\"}));
}

TEST_F(system_info, DeduplicatedVolumeMatching) {
  const std::vector<std::u16string> list{u"\\\\?\\Volume{abcd-0001}\\"};
  struct row {
    const char16_t* volume;
    bool match;
  } rows[] = {
      {u"\\\\?\\Volume{abcd-0001}\\", true},  // equal
      {u"\\\\?\\VOLUME{ABCD-0001}\\", true},  // equal without case
      {u"\\\\?\\Volume{abcd-0001}", true},    // the entry holds the name
      {u"Volume{abcd-0001}", true},
      {u"x\\\\?\\Volume{abcd-0001}\\y", true},  // the name holds the entry
      {u"\\\\?\\VOLUME{ABCD-0001}", false},   // containment keeps case
      {u"\\\\?\\Volume{abcd-0002}\\", false},
      {u"", false},
  };
  // A name matches when it equals an entry without regard to case, or when either one contains the
  // other with the case as written. The empty name needs a rule of its own: it is contained in
  // every string, yet must not match.
  for (const row& r : rows) EXPECT_EQ(is_volume_enable_dedup(list, r.volume), r.match) << wstring_to_utf8(r.volume);
  EXPECT_FALSE(is_volume_enable_dedup({}, u"\\\\?\\Volume{abcd-0001}\\"));
}

TEST_F(system_info, HalTypeFromItsInternalName) {
  struct row {
    const char* fixture;  // null: no hal.dll
    hal_type_t type;
  } rows[] = {{"hal_macpi.dll", hal_acpi_apic_multiprocessor},  // HALMACPI.DLL in capitals
              {"hal_standard.dll", hal_standard},
              {"hal_other.dll", hal_unknown},
              {"no_version.dll", hal_unknown},
              {nullptr, hal_unknown}};
  plat::make_dirs(host("Windows/system32"));
  // The previous row's file goes first. Without that the null row, which runs last, would still
  // find the DLL of the row before it.
  for (const row& r : rows) {
    ::unlink(host("Windows/system32/hal.dll").c_str());
    if (r.fixture) {
      std::ifstream in(std::string(HA_PE_FIXTURES) + "/" + r.fixture, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      put("Windows/system32/hal.dll", s.str());
    }
    EXPECT_EQ(get_hal_type(u"C:\\Windows\\"), r.type) << (r.fixture ? r.fixture : "none");
  }
  EXPECT_EQ(wstring_to_utf8(hal_type_name(hal_acpi_apic_multiprocessor)), "ACPI/APIC multiprocessor");
  EXPECT_EQ(wstring_to_utf8(hal_type_name(hal_standard)), "Standard");
  EXPECT_EQ(wstring_to_utf8(hal_type_name(hal_unknown)), "<unknown HAL>");
  // A number cast into the enumeration gets the same text as the unknown type, so the name lookup
  // needs a fallback.
  EXPECT_EQ(wstring_to_utf8(hal_type_name(hal_type_t(7))), "<unknown HAL>");
}

TEST_F(system_info, DosDevicesBeyondTheFirstBuffer) {
  std::string table = "C: = drives/C\nD: = drives/D\n";
  // With the two drives this makes 242 volumes. The index goes into the first GUID field in hex,
  // so the last one, 239, gives 000000ef and no two names collide.
  for (int i = 0; i < 240; ++i) {
    // The name takes 44 characters and its terminator, well within the 64.
    char guid[64];
    std::snprintf(guid, sizeof guid, "Volume{%08x-0000-0000-0000-000000000000}", i);
    table += std::string(guid) + " = vol" + std::to_string(i) + "\n";
  }
  write("volumes.cfg", table);
  // Unlike the deduplication query above, this one replaces what the vector held: the stale entry
  // would otherwise be names[0] and make the size 245.
  std::vector<std::u16string> devices{u"stale"};
  ASSERT_TRUE(get_all_dos_devices(devices));
  const auto names = u8(devices);
  // The drives, then the 242 volumes' names: some 4400 characters, more than the first 4096.
  ASSERT_EQ(names.size(), 244u);
  EXPECT_EQ(names[0], "\\Device\\C:");
  EXPECT_EQ(names[1], "\\Device\\D:");
  // Volumes are numbered from 1 in the order of the table, so the drive letters take 1 and 2 and
  // the last GUID line becomes 242.
  EXPECT_EQ(names[2], "\\Device\\HarddiskVolume1");
  EXPECT_EQ(names.back(), "\\Device\\HarddiskVolume242");
}

TEST_F(system_info, AutomaticMountingPair) {
  const char16_t* path = u"SYSTEM\\CurrentControlSet\\Services\\MountMgr";
  // A missing key means mounting is on, the same as a missing value further down.
  EXPECT_TRUE(is_auto_mount_enabled());  // no key
  // Setting the value does not create the key; it fails instead, and the open below proves that no
  // key was left behind.
  EXPECT_FALSE(set_no_auto_mount(true));
  plat::hkey_t k = nullptr;
  EXPECT_NE(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, path, plat::KEY_READ, &k), 0u);  // nothing written
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, path, plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
  EXPECT_TRUE(is_auto_mount_enabled());  // no value
  // The exact value 1 turns mounting off. A 2 is not zero but still counts as on, so a plain test
  // for non-zero would break the last round.
  for (uint32_t v : {0u, 1u, 2u}) {
    ASSERT_EQ(plat::reg_set_value(k, u"NoAutoMount", plat::REG_DWORD, &v, 4), 0u);
    EXPECT_EQ(is_auto_mount_enabled(), v != 1) << v;
  }
  // The loop left 2 in the value, so this call has to overwrite it rather than find it already
  // set.
  EXPECT_TRUE(set_no_auto_mount(true));
  EXPECT_FALSE(is_auto_mount_enabled());
  EXPECT_TRUE(set_no_auto_mount(false));
  EXPECT_TRUE(is_auto_mount_enabled());
  plat::reg_close_key(k);
}

TEST_F(system_info, VersionThresholds) {
  // The 10.0 row guards against comparing versions as text, where "10.0" sorts before "6.1". A
  // version that cannot be read counts as older than both thresholds.
  struct row {
    const char* facts;
    bool at_6_1, at_6_2;
  } rows[] = {{"version = 5.2\n", false, false},
              {"version = 6.0\n", false, false},
              {"version = 6.1\n", true, false},
              {"version = 6.1\nextended_record = no\n", true, false},  // the basic record answers
              {"version = 6.2\n", true, true},
              {"version = 10.0\n", true, true},
              {"version = x\n", false, false}};
  for (const row& r : rows) {
    // The file changes from row to row within one process, so an answer cached from the first row
    // would fail the later ones.
    write(plat::host_facts_file_name, r.facts);
    EXPECT_EQ(is_os_6_1_or_later(), r.at_6_1) << r.facts;
    EXPECT_EQ(is_os_6_2_or_later(), r.at_6_2) << r.facts;
  }
}

TEST_F(system_info, RestartAsksAgainWhileNotReady) {
  // Declared outside the block, so the recorded waits can still be read once the recorder is gone.
  std::vector<uint32_t> waits;
  {
    sleep_recorder_c s([&](uint32_t ms) { waits.push_back(ms); });
    // The script holds one answer for each request. Two answers of 21 are used up with a 2000 ms
    // wait after each, and the third request finds the script empty and succeeds.
    write("reboot/shutdown_script", "21\n21\n");
    EXPECT_TRUE(restart_system());
  }
  EXPECT_EQ(waits, (std::vector<uint32_t>{2000, 2000}));
  const std::string line = "InitiateSystemShutdownEx machine=. timeout=0 force=1 reboot=1 reason=0x80020004 message=\n";
  // Two refused requests and the accepted one make three identical lines.
  EXPECT_EQ(read("reboot/shutdown_requests"), line + line + line);
  EXPECT_EQ(read("reboot/shutdown_script"), "");

  // Another error ends it at once.
  write("reboot/shutdown_script", "1115\n");
  EXPECT_FALSE(restart_system());
  EXPECT_EQ(read("reboot/shutdown_requests"), line + line + line + line);
  // Without the shutdown privilege nothing is asked.
  token("user S-1-5-18\nprivilege SeBackupPrivilege 0\n");
  EXPECT_FALSE(restart_system());
  // The log stays at four lines, so the refusal came before any request was made.
  EXPECT_EQ(read("reboot/shutdown_requests"), line + line + line + line);
}

// A child holds a file until the parent lets it go.
struct holder_child {
  // Stays -1 when a pipe or the fork fails; the test checks it before relying on the child.
  pid_t pid = -1;
  // The write end of the second pipe. Closing it is the signal that lets the child exit.
  int release = -1;
  // Returns after the child has reported on its open, so a search made next cannot run ahead of
  // it. One pipe carries that report, the other keeps the child waiting.
  explicit holder_child(const std::string& host_file) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      // Deliberately left open: the descriptor must live until the child exits.
      const int fd = ::open(host_file.c_str(), O_RDONLY);
      char c = fd >= 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(go[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    // The parent has closed its copy of the write end, so if the child dies early this read ends
    // with 0 bytes instead of blocking.
    char c = 0;
    if (::read(ready[0], &c, 1) != 1 || c != 'y') ADD_FAILURE() << "the child could not open the file";
    ::close(ready[0]);
    release = go[1];
  }
  // The pipe must be closed before the wait. The child sits in a read that ends when the last
  // write end closes, and waiting first would block both processes.
  ~holder_child() {
    ::close(release);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
  }
};

// A duplicate has a descriptor number of its own, so identity is checked by inode and device
// together; an inode number is unique only within one file system.
bool same_file(int fd, const std::string& host_file) {
  struct stat a{}, b{};
  return ::fstat(fd, &a) == 0 && ::stat(host_file.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

TEST_F(system_info, OpenHandleOfThisProcessAChildAndNobody) {
  put("mine.txt", "m");
  put("child.txt", "c");
  put("free.txt", "f");
  const int mine = ::open(host("mine.txt").c_str(), O_RDONLY);
  ASSERT_GE(mine, 0);
  // For a file this process holds, the result is the very descriptor it opened.
  EXPECT_EQ(get_open_handle(u"C:\\mine.txt"), uint64_t(mine));
  // Neither the letter case nor the direction of the slashes matters.
  EXPECT_EQ(get_open_handle(u"c:/MINE.TXT"), uint64_t(mine));
  ::close(mine);
  EXPECT_EQ(get_open_handle(u"C:\\free.txt"), 0u);

  holder_child child(host("child.txt"));
  ASSERT_GT(child.pid, 0);
  // Without the debug privilege other processes are not searched.
  EXPECT_EQ(get_open_handle(u"C:\\child.txt"), 0u);
  // The 0 lists the privilege as held but switched off, so the search has to switch it on itself.
  token("user S-1-5-18\nprivilege SeDebugPrivilege 0\n");
  // Here the result is a new descriptor in this process, which the caller has to close.
  const uint64_t dup = get_open_handle(u"C:\\child.txt");
  ASSERT_NE(dup, 0u);
  EXPECT_TRUE(same_file(int(dup), host("child.txt")));
  ::close(int(dup));
  // The privilege is off again afterwards.
  EXPECT_FALSE(privilege::manager().is_privilege_enable(privilege::debug));
  EXPECT_TRUE(privilege::manager().has_privilege(privilege::debug));
}

TEST_F(system_info, Conversions) {
  // Leading blanks are skipped and reading stops at the first character that is no digit, so "  42
  // GB" gives 42. The largest 64-bit value converts, while one more gives 0 rather than a clamped
  // or wrapped number.
  struct row {
    const char16_t* text;
    uint64_t value;
  } rows[] = {{u"8589934592", 8589934592ull},
              {u"  42 GB", 42},
              {u"18446744073709551615", UINT64_MAX},
              {u"18446744073709551616", 0},
              {u"x1", 0},
              {u"", 0}};
  for (const row& r : rows) EXPECT_EQ(text_to_uint64(r.text), r.value) << wstring_to_utf8(r.text);
  EXPECT_EQ(wstring_to_utf8(byte_to_hex(15)), "0F");
  EXPECT_EQ(wstring_to_utf8(byte_to_hex(0xA7)), "A7");
  EXPECT_EQ(wstring_to_utf8(byte_to_hex(0)), "00");
}

}  // namespace
