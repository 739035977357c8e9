// The master's stale network connections marked in the replica's offline
// SYSTEM hive (read back with hivexget), and the replica's Windows recovery
// partitions switched between their own type and basic data on a GPT disk
// image (read back with sfdisk).
#include <gtest/gtest.h>

#include <set>

#include "disk_image_fixture.h"
#include "full_system/p2v_controller.h"
#include "platform/registry.h"
#include "platform/wintoken.h"
#include "regf_fixture.h"
#include "sleep_recorder.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/vds.h"
#include "trace_capture_scope.h"

namespace {

// Brings single steps of the controller into public reach through using-declarations, so a test
// runs the controller's own code one step at a time and looks at the hive or disk image in
// between. The steps take their input from arguments or from disks_info(), which the tests fill by
// hand.
class adapters_probe_c : public p2v_controller {
 public:
  adapters_probe_c() : p2v_controller("1", 7, nullptr, nullptr, true) {}
  using p2v_controller::_check_convert_winre_partition;
  using p2v_controller::_convert_uefi_parition;
  using p2v_controller::_reg_clean_old_nic_info;
  using p2v_controller::_special_update_for_uefi;
};

// Names ControlSet002 because the test's Select key says 2. It ends in a backslash, so an
// adapter's id is appended directly.
const char* const network = "\\ControlSet002\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";

// A .reg line's data for a UTF-16 text (REG_SZ hex(1), REG_MULTI_SZ hex(7)):
// each text with its NUL, a list with its closing NUL.
std::string utf16_hex(int type, const std::vector<std::string>& texts) {
  std::vector<uint8_t> b;
  for (const std::string& t : texts) {
    for (char c : t) b.insert(b.end(), {uint8_t(c), 0});
    b.insert(b.end(), {0, 0});
  }
  if (type == 7) b.insert(b.end(), {0, 0});
  return "hex(" + std::to_string(type) + "):" + ha_test::reg_hex(b);
}

// A REG_SZ of that many bytes: the text, its NUL, zeros after it.
std::string padded_sz(const std::string& text, size_t bytes) {
  std::vector<uint8_t> b;
  for (char c : text) b.insert(b.end(), {uint8_t(c), 0});
  b.resize(bytes, 0);
  return "hex(1):" + ha_test::reg_hex(b);
}

// A .reg text whose keys come after their parents, as hivexregedit wants.
class reg_text_c {
 public:
  explicit reg_text_c(std::string top) : _top(std::move(top)) {}
  void add(const std::string& key, const std::string& values) {
    // The search starts at 1 to pass the leading backslash. "\Select" therefore has no parent to
    // emit, while "\ControlSet001\Control" first emits "\ControlSet001" without values and then
    // itself.
    for (size_t at = key.find('\\', 1); at != std::string::npos; at = key.find('\\', at + 1))
      emit(key.substr(0, at), "");
    emit(key, values);
  }
  const std::string& text() const { return _text; }

 private:
  void emit(const std::string& key, const std::string& values) {
    // The insert runs on each call, so a key is remembered even when it had no values. A repeat is
    // dropped only when it brings no values: a key first written as a parent is written again when
    // its own values arrive, as they would otherwise be lost.
    if (!_seen.insert(key).second && values.empty()) return;
    _text += "[" + _top + key + "]\n" + values + "\n";
  }
  std::string _top, _text;
  std::set<std::string> _seen;
};

class p2v_adapters : public disk_image_fixture {
 protected:
  // The token's file has to be in place before the token is reset, and TearDown resets it once
  // more so that the next test does not go on with this one's user and privileges.
  void SetUp() override {
    disk_image_fixture::SetUp();
    plat::make_dirs(_root + "/security");
    std::ofstream(_root + "/security/process_token.conf")
        << "user S-1-5-21-1-2-3-1001\ngroup S-1-5-32-544 7\nprivilege SeBackupPrivilege 0\n"
        << "privilege SeRestorePrivilege 0\nprivilege SeSystemEnvironmentPrivilege 0\n";
    plat::reset_process_token();
  }
  void TearDown() override {
    release_vds_service();
    plat::reset_process_token();
    disk_image_fixture::TearDown();
  }
  std::string hive() const { return host("Windows/system32/config/system"); }
  // The result of hivexget is not looked at. A name it does not deliver leaves the text empty, and
  // since no row expects an empty name the comparison then fails.
  std::string name_of(const std::string& adapter) const {
    std::string out;
    ha_test::hivexget(hive(), std::string(network) + adapter + "\\Connection", "Name", &out);
    return out;
  }
  sleep_recorder_c _sleeps{[](uint32_t) {}};
};

// Which adapters had an address, in the control set "Select" names.
TEST_F(p2v_adapters, TheConnectionsOfAdaptersWithAnAddressAreMarkedOnce) {
  struct adapter_s {
    const char* what;
    std::string values;  // of the adapter's interface key
    std::string name_value;
    std::string after;  // its connection's name after the clean-up
  } adapters[] = {
      {"a fixed address behind a DHCP 0.0.0.0",
       "\"DhcpIPAddress\"=\"0.0.0.0\"\n\"IPAddress\"=" + utf16_hex(7, {"10.0.0.5"}) + "\n",
       "\"Name\"=\"Local Area Connection\"\n", "Local Area Connection*QV_TDX"},
      {"a DHCP address", "\"DhcpIPAddress\"=\"10.0.0.6\"\n", "\"Name\"=\"LAN 2\"\n", "LAN 2*QV_TDX"},
      {"both 0.0.0.0", "\"DhcpIPAddress\"=\"0.0.0.0\"\n\"IPAddress\"=" + utf16_hex(7, {"0.0.0.0", "10.0.0.7"}) + "\n",
       "\"Name\"=\"LAN 3\"\n", "LAN 3"},
      {"no address at all", "", "\"Name\"=\"LAN 4\"\n", "LAN 4"},
      {"an IPAddress of REG_SZ", "\"IPAddress\"=\"10.0.0.8\"\n", "\"Name\"=\"LAN 5\"\n", "LAN 5"},
      {"a DhcpIPAddress of REG_MULTI_SZ", "\"DhcpIPAddress\"=" + utf16_hex(7, {"10.0.0.9"}) + "\n",
       "\"Name\"=\"LAN 6\"\n", "LAN 6"},
      {"a name marked already", "\"DhcpIPAddress\"=\"10.0.0.10\"\n", "\"Name\"=\"LAN*QV_TDX 7\"\n", "LAN*QV_TDX 7"},
      {"a name that is no REG_SZ", "\"DhcpIPAddress\"=\"10.0.0.11\"\n", "\"Name\"=" + utf16_hex(2, {"LAN 8"}) + "\n",
       "LAN 8"},
      {"an empty first address", "\"IPAddress\"=" + utf16_hex(7, {"", "10.0.0.12"}) + "\n", "\"Name\"=\"LAN 9\"\n",
       "LAN 9"},
      // Beyond the first read's 1024 bytes: read again at its size; past 64 KiB refused.
      {"an address in a value of 2 KiB", "\"DhcpIPAddress\"=" + padded_sz("10.0.0.14", 2048) + "\n",
       "\"Name\"=\"LAN 10\"\n", "LAN 10*QV_TDX"},
      {"an address in a value of 70 KiB", "\"DhcpIPAddress\"=" + padded_sz("10.0.0.15", 70 * 1024) + "\n",
       "\"Name\"=\"LAN 11\"\n", "LAN 11"},
  };
  // The same top goes into the key lines and into the merge, which has to know the prefix that
  // stands for the hive's root.
  const std::string top = "HKEY_LOCAL_MACHINE\\SYSTEM";
  reg_text_c reg(top);
  reg.add("\\Select", "\"Current\"=dword:00000002\n");
  // The control set Select does not name: left alone.
  reg.add("\\ControlSet001\\services\\Tcpip\\Parameters\\Interfaces\\{other}", "\"DhcpIPAddress\"=\"10.1.1.1\"\n");
  reg.add("\\ControlSet001\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\{other}\\Connection",
          "\"Name\"=\"Old\"\n");
  for (size_t i = 0; i < std::size(adapters); ++i) {
    const std::string id = "{adapter-" + std::to_string(i) + "}";
    // The interface key and the connection key carry the same adapter id. That id is the one link
    // between an address and the connection name to be marked.
    reg.add("\\ControlSet002\\services\\Tcpip\\Parameters\\Interfaces\\" + id, adapters[i].values);
    reg.add(std::string(network) + id + "\\Connection", adapters[i].name_value);
  }
  plat::make_dirs(host("Windows/system32/config"));
  ASSERT_TRUE(ha_test::write_empty_regf(hive(), "SYSTEM"));
  ASSERT_TRUE(ha_test::hivex_merge(hive(), top, reg.text()));

  adapters_probe_c c;
  // The second run meets names that already carry the mark. If it marked them again, "LAN
  // 2*QV_TDX" would become "LAN 2*QV_TDX*QV_TDX" and miss the expected text, which is the same for
  // both runs.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run: nothing more, the hive loads again");
    c._reg_clean_old_nic_info(u"C:\\Windows");
    for (size_t i = 0; i < std::size(adapters); ++i) {
      SCOPED_TRACE(adapters[i].what);
      EXPECT_EQ(name_of("{adapter-" + std::to_string(i) + "}"), adapters[i].after);
    }
    std::string old;
    ha_test::hivexget(hive(),
                      "\\ControlSet001\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\{other}"
                      "\\Connection",
                      "Name", &old);
    EXPECT_EQ(old, "Old");
  }
}

TEST_F(p2v_adapters, AHivePathThatIsNoFileChangesNothing) {
  // A directory stands at the hive's path, so something exists there but it is not a file, and the
  // step has to report it as not found.
  plat::make_dirs(hive());
  adapters_probe_c c;
  trace_capture_c trace;
  // The Windows path ends in a backslash here and has none in the test before. The message shows
  // the joined path with a single separator.
  c._reg_clean_old_nic_info(u"C:\\Windows\\");
  EXPECT_TRUE(trace.holds("Can't find file C:\\Windows\\system32\\config\\system.")) << trace.text();
}

// The bytes an adapter value may hold, whatever their type and ending.
TEST_F(p2v_adapters, AnAdapterValueNamesAnAddressOnlyInItsOwnType) {
  // Writes each UTF-16 unit low byte first, the order of registry data, and leaves the NUL out on
  // request, since registry data need not be terminated.
  const auto text = [](const std::u16string& s, bool terminated) {
    std::vector<uint8_t> b;
    for (char16_t c : s) b.insert(b.end(), {uint8_t(c), uint8_t(c >> 8)});
    if (terminated) b.insert(b.end(), {0, 0});
    return b;
  };
  // "wanted" is the type the value should have and "type" the one it was found with. When they
  // differ the answer is false, however good the text: an address stored as REG_SZ does not count
  // where a list is wanted.
  struct row {
    const char* what;
    uint32_t wanted, type;
    std::vector<uint8_t> bytes;
    bool expected;
  } rows[] = {
      {"an address", plat::REG_SZ, plat::REG_SZ, text(u"10.0.0.5", true), true},
      {"without its NUL", plat::REG_SZ, plat::REG_SZ, text(u"10.0.0.5", false), true},
      {"an odd byte more", plat::REG_SZ, plat::REG_SZ,
       [&] {
         // One character gives two bytes and the 'x' a third. The half character at the end is
         // ignored and "1" remains, which counts as an address because it is neither empty nor
         // 0.0.0.0. The row with a single byte has no whole character left and so has no address.
         auto b = text(u"1", false);
         b.push_back('x');
         return b;
       }(),
       true},
      {"no address", plat::REG_SZ, plat::REG_SZ, text(u"0.0.0.0", true), false},
      {"empty", plat::REG_SZ, plat::REG_SZ, {}, false},
      {"one byte", plat::REG_SZ, plat::REG_SZ, {'1'}, false},
      {"another type", plat::REG_MULTI_SZ, plat::REG_SZ, text(u"10.0.0.5", true), false},
      {"a list without terminators", plat::REG_MULTI_SZ, plat::REG_MULTI_SZ, text(u"10.0.0.5", false), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(p2v_controller::adapter_value_has_address(r.wanted, r.type, r.bytes), r.expected);
  }
  // A new name comes back only when there is something to write. "LAN" without its NUL becomes
  // "LAN*QV_TDX", while a name already marked, or one of another type than REG_SZ, gives no value.
  EXPECT_EQ(p2v_controller::marked_connection_name(plat::REG_SZ, text(u"LAN", false)), u"LAN*QV_TDX");
  EXPECT_FALSE(p2v_controller::marked_connection_name(plat::REG_SZ, text(u"LAN*QV_TDX", true)));
  EXPECT_FALSE(p2v_controller::marked_connection_name(plat::REG_EXPAND_SZ, text(u"LAN", true)));
}

// A GPT disk's recovery partitions as the record's layout names them: the
// first has a volume record, the second none.
class p2v_winre : public p2v_adapters {
 protected:
  // The GPT partition types of a Windows recovery partition and of basic data, in upper case and
  // without braces, as type_of cuts them from sfdisk's output.
  static constexpr const char* winre = "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC";
  static constexpr const char* data = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
  void SetUp() override {
    p2v_adapters::SetUp();
    // The three partitions lie end to end: 8192 sectors are 4 MiB, so they start at 1, 5 and 9
    // MiB. Their uuids are fixed because this host's volume names are made of them, and the
    // records below have to name the same volumes.
    make_image(0, 64 * mib);
    sfdisk(0, std::string("label: gpt\\n") + "start=2048, size=8192, type=" + winre +
                  ", uuid=11111111-0000-0000-0000-000000000001\\n" + "start=10240, size=8192, type=" + winre +
                  ", uuid=11111111-0000-0000-0000-000000000002\\n" + "start=18432, size=8192, type=" + data +
                  ", uuid=11111111-0000-0000-0000-000000000003\\n");
  }
  // The source's layout: three GPT entries, two of the recovery type.
  static p2v::vdisk_info record() {
    p2v::vdisk_info d;
    // The source's number for the disk. On this host the image is disk 0, so the steps are given
    // the disk's number or find it from the volume.
    d.disk_no = 3;
    // The bytes of a Windows DRIVE_LAYOUT_INFORMATION_EX: a header of 48 bytes and 144 for each
    // entry, 480 for the three. The header has the partition style at 0 and the number of entries
    // at 4. Within an entry the style is at 0, the start in bytes at 8 and the type GUID at 32.
    d.partition.assign(48 + 3 * 144, '\0');
    d.partition[0] = 1;  // GPT
    d.partition[4] = 3;
    const uint64_t starts[] = {2048 * 512, 10240 * 512, 18432 * 512};
    for (int i = 0; i < 3; ++i) {
      const size_t e = 48 + size_t(i) * 144;
      d.partition[e] = 1;
      // The start is stored low byte first: 2048 * 512 is 0x100000, so the entry's third offset
      // byte is 0x10 and the others are zero.
      for (int k = 0; k < 8; ++k) d.partition[e + 8 + k] = char(starts[i] >> (8 * k));
      uint8_t type[16];
      wstring_to_guid_bytes(
          i < 2 ? u"{DE94BBA4-06D1-4D40-A16A-BFD50179D6AC}" : u"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}", type);
      std::copy(type, type + 16, d.partition.begin() + long(e + 32));
    }
    p2v::vvolume_info v;
    // This offset equals the first entry's start and ties the volume to it. No volume is recorded
    // at 5242880, the second entry's start, which is what the warning in the tests is about.
    v.offset = int64_t(starts[0]);
    v.name = u"\\\\?\\Volume{aaaaaaaa-0000-0000-0000-000000000001}\\";
    v.new_name = u"\\\\?\\Volume{11111111-0000-0000-0000-000000000001}\\";
    v.new_guid = u"{11111111-0000-0000-0000-000000000001}";
    d.volume_info = {v};
    return d;
  }
  // Counts partitions from 0 by stepping from one "type": key to the next. The key is 7 characters
  // long, so the next quote after it opens the value, and a GUID's 36 characters follow. The
  // partition has to exist, or the search runs off the text.
  std::string type_of(int partition) {
    const std::string json = sfdisk_json(0);
    size_t at = 0;
    for (int i = 0; i <= partition; ++i) at = json.find("\"type\":", at + 1);
    return json.substr(json.find('"', at + 7) + 1, 36);
  }
};

TEST_F(p2v_winre, ARecoveryPartitionWithAVolumeSwitchesTypeAndBack) {
  adapters_probe_c c;
  // The rows build on one another: each finds the disk as the row before left it, so their order
  // matters. A disk of -1 means that the number is to be found from the volume's extents.
  struct row {
    const char* what;
    int32_t disk;
    bool to_data, changed;
    const char* first;
  } rows[] = {
      {"to basic data, by disk number", 0, true, true, data},
      {"to basic data again: nothing changes", 0, true, false, data},
      {"back to recovery, the disk found from the volume", -1, false, true, winre},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Starts as the opposite of what is expected, so a call that never sets it fails the check.
    bool changed = !r.changed;
    trace_capture_c trace;
    c._check_convert_winre_partition(record(), r.disk, r.to_data, changed);
    EXPECT_EQ(changed, r.changed) << trace.text();
    EXPECT_EQ(type_of(0), r.first);
    // The second has no volume record: a warning, its type kept.
    EXPECT_TRUE(trace.holds("corresponding volume not found for WINRE partition(1, 5242880, 0)")) << trace.text();
    EXPECT_EQ(type_of(1), winre);
    // Basic data both on the disk and in the record, so neither direction concerns it, not even
    // the way back to recovery.
    EXPECT_EQ(type_of(2), data);
  }
}

TEST_F(p2v_winre, AVolumeThatIsNoDiskOfThisHostIsSkipped) {
  adapters_probe_c c;
  p2v::vdisk_info d = record();
  // No partition on this host has this uuid. With -1 as the disk, the volume is the one way to
  // find it, and as it yields no extent where one is needed the partition is passed over.
  d.volume_info[0].new_name = u"\\\\?\\Volume{99999999-0000-0000-0000-000000000009}\\";
  // Starts true, so the step itself has to clear it when it changes nothing.
  bool changed = true;
  trace_capture_c trace;
  c._check_convert_winre_partition(d, -1, true, changed);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(
      trace.holds("extents of suspected RE partition(\\\\?\\Volume{99999999-0000-0000-0000-000000000009}\\) "
                  "is not 1(0)"))
      << trace.text();
  EXPECT_EQ(type_of(0), winre);
}

// A UEFI replica's system disk: its EFI system partition as basic data while
// this host works on it; before the replica starts, the fallback loader in
// place and every partition back to its own type.
TEST_F(p2v_winre, AUefiReplicasPartitionsGoBackToTheirTypesWithTheFallbackLoader) {
  static constexpr const char* efi = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
  // Lays the disk out anew as it stands after the volumes were exposed: the recovery partition is
  // already basic data, and the second is now the EFI system partition. The record still lists the
  // first as recovery, which is how its own type can be given back.
  sfdisk(0, std::string("label: gpt\\n") + "start=2048, size=8192, type=" + data +
                ", uuid=11111111-0000-0000-0000-000000000001\\n" + "start=10240, size=8192, type=" + efi +
                ", uuid=11111111-0000-0000-0000-000000000002\\n");
  // Gives the EFI system partition's volume a directory, so that files on it can be put in place
  // and read back.
  std::ofstream(_root + "/volumes.cfg") << "Volume{11111111-0000-0000-0000-000000000002} = drives/E\n";
  plat::make_dirs(_root + "/drives/E/EFI/Microsoft/Boot");
  std::ofstream(_root + "/drives/E/EFI/Microsoft/Boot/bootmgfw.efi") << "the boot manager";
  struct row {
    const char* what;
    int32_t firmware;
    const char* partition_while_exposed;
    const char* loader;
  } rows[] = {{"a BIOS source: nothing", 0, efi, ""}, {"a UEFI source", 1, data, "the boot manager"}};
  // The BIOS row comes first because it leaves the disk untouched, and the UEFI row can then start
  // from the same layout.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    adapters_probe_c c;
    p2v::p2v_disks_info& info = c.disks_info();
    info._vsys_info.os_boot_type = r.firmware;
    // Its recovery partition (the first) was made basic data when exposed.
    p2v::vdisk_info d = record();
    d.new_signature = u"00000000";
    p2v::vvolume_info system;
    system.is_protected = system.is_system = true;
    // A GPT disk's protective MBR has no signature: the disk's recorded text finds it.
    system.new_disk_signature = int32_t(0xFFFFFFFF);
    system.new_name = u"\\\\?\\Volume{11111111-0000-0000-0000-000000000002}\\";
    system.new_guid = u"{11111111-0000-0000-0000-000000000002}";
    d.volume_info.push_back(system);
    info._vsys_info.disks = {d};
    std::string traced;
    {
      trace_capture_c trace;
      // With false the EFI system partition is made basic data. For a BIOS source the step still
      // succeeds, having changed nothing.
      EXPECT_TRUE(c._convert_uefi_parition(false));
      traced = trace.text();
    }
    EXPECT_EQ(type_of(1), r.partition_while_exposed) << traced;
    {
      trace_capture_c trace;
      // Has to follow the step above, whose change it takes back. It also copies the boot manager
      // to EFI/Boot/bootx64.efi, the path x64 firmware falls back on when it has no boot entry of
      // its own for the disk.
      EXPECT_TRUE(c._special_update_for_uefi());
      traced = trace.text();
    }
    EXPECT_EQ(type_of(0), r.firmware == 1 ? winre : data) << traced;
    EXPECT_EQ(type_of(1), efi);
    EXPECT_EQ(file_text(_root + "/drives/E/EFI/Boot/bootx64.efi"), r.loader);
  }
}

}  // namespace
