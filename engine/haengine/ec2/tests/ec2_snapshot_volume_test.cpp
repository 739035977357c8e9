// The snapshot-volume mapping file byte for byte, its look-ups and deletions,
// a damaged file read as no records, the save that replaces the file whole;
// and the block-device text of an instance's properties.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ec2/ec2_instance_props.h"
#include "ec2/ec2_snapshot_volume.h"
#include "host_root_fixture.h"
#include "platform/fault_fs.h"
#include "tlog/zktr_api.h"

namespace ec2_snapshot_volume_test {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Ec2Mapping : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    _folder = _root + "/vpdata\\";
    std::filesystem::create_directories(_root + "/vpdata");
  }
  std::string file() const { return _root + "/vpdata/snapshot_volume_mapping.dat"; }
  std::string _folder;
};

constexpr const char* one_record = "01000000" "00000000" "00000000" "0C000000" "73006E00610070002D003100"
                                   "0A000000" "76006F006C002D003200";

}  // namespace ec2_snapshot_volume_test
using namespace ec2_snapshot_volume_test;

TEST_F(Ec2Mapping, FileBytesAndReadBack) {
  {
    ec2_snapshot_volume_info_mng_c m(_folder);
    m.load_snapshot_volume_info();  // no file
    EXPECT_TRUE(m.records().empty());
    ASSERT_TRUE(m.save_snapshot_volume_info());
    EXPECT_EQ(hex(read(file())), "00000000");
    m.records().push_back({u"", u"snap-1", u"vol-2"});
    ASSERT_TRUE(m.save_snapshot_volume_info());
  }
  EXPECT_EQ(read(file()).size(), 42u);
  EXPECT_EQ(hex(read(file())), one_record);
  ec2_snapshot_volume_info_mng_c again(_folder);
  ASSERT_EQ(again.load_snapshot_volume_info().records.size(), 1u);
  EXPECT_EQ(again.records()[0], (ec2_snapshot_volume_record{u"", u"snap-1", u"vol-2"}));
  std::u16string snap;
  EXPECT_TRUE(again.find_snapshot_by_volume(u"vol-2", &snap));
  EXPECT_EQ(snap, u"snap-1");
}

TEST_F(Ec2Mapping, FindAndDeleteCaseSensitive) {
  {
    ec2_snapshot_volume_info_mng_c m(_folder);
    m.records() = {{u"", u"snap-1", u"vol-A"}, {u"", u"snap-9", u"vol-9"}, {u"", u"snap-1", u"vol-B"}};
    ASSERT_TRUE(m.save_snapshot_volume_info());
  }
  const std::string saved = read(file());
  ec2_snapshot_volume_info_mng_c m(_folder);
  m.load_snapshot_volume_info();
  std::u16string vol = u"unchanged";
  char buf[256];
  size_t size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File ec2_snapshot_volume.cpp +debug +error")) << buf;
  zktr_set_verbose(1);
  testing::internal::CaptureStdout();
  const bool upper = m.find_volume_by_snapshot(u"SNAP-1", &vol);
  const std::string trace = testing::internal::GetCapturedStdout();
  zktr_set_verbose(0);
  zktr_reset();
  EXPECT_FALSE(upper);
  EXPECT_EQ(vol, u"unchanged");
  EXPECT_NE(trace.find("find_volume_by_snapshot find volume N/A."), std::string::npos) << trace;
  EXPECT_TRUE(m.find_volume_by_snapshot(u"snap-1", &vol));
  EXPECT_EQ(vol, u"vol-A");
  m.delete_record_by_snapshot(u"snap-1");
  ASSERT_EQ(m.records().size(), 1u);
  EXPECT_EQ(m.records()[0].snapshot_id, u"snap-9");
  EXPECT_FALSE(m.find_volume_by_snapshot(u"snap-1", &vol));
  EXPECT_EQ(read(file()), saved);  // not saved: the file stays
  m.delete_record_by_volume(u"vol-9");
  EXPECT_TRUE(m.records().empty());
}

// Every damaged form loads as no records, whatever the manager held before.
TEST_F(Ec2Mapping, DamagedFileReadsAsNoRecords) {
  const std::string good = unhex(one_record);
  const struct {
    const char* name;
    std::string bytes;
    size_t records;
  } cases[] = {
      {"empty", "", 0},
      {"good", good, 1},
      {"cut in the count", good.substr(0, 3), 0},
      {"cut in a text", good.substr(0, 30), 0},
      {"count beyond the file", unhex("FFFFFFFF") + good.substr(4), 0},
      {"two promised, one held", unhex("02000000") + good.substr(4), 0},
      {"text length beyond the file", unhex("01000000" "00000000" "00000000" "FFFFFF7F"), 0},
      {"odd text length", unhex("01000000" "00000000" "00000000" "03000000" "730000" "00000000"), 0},
      {"bytes after the records", good + "x", 0},
  };
  for (const auto& c : cases) {
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << c.bytes;
    ec2_snapshot_volume_info_mng_c m(_folder);
    m.records().push_back({u"", u"snap-old", u"vol-old"});
    EXPECT_EQ(m.load_snapshot_volume_info().records.size(), c.records) << c.name;
  }
}

// A save that fails part-way leaves the previous file whole.
TEST_F(Ec2Mapping, FailedSaveKeepsThePreviousFile) {
  ec2_snapshot_volume_info_mng_c m(_folder);
  m.records().push_back({u"", u"snap-1", u"vol-2"});
  ASSERT_TRUE(m.save_snapshot_volume_info());
  m.records().push_back({u"", u"snap-3", u"vol-4"});
  {
    plat::fault_fs_c faults;
    faults.add({plat::fs_step_e::rename, "*", EIO, 1, 0});
    plat::fs_scope_c installed(faults);
    EXPECT_FALSE(m.save_snapshot_volume_info());
  }
  EXPECT_EQ(hex(read(file())), one_record);
  EXPECT_EQ(m.records().size(), 2u);  // the list in memory stays
}

TEST(Ec2InstanceProps, BlockDeviceText) {
  const struct {
    const char* text;
    std::vector<block_device_s> devices;
  } cases[] = {
      {"xvdf=vol-1:attached:2017-03-01T10:00:00.000Z:false,/dev/sda1=vol-2:attached:2017-03-01T10:00:00.000Z:true",
       {{"xvdf", "vol-1", "attached", "2017-03-01T10"}, {"/dev/sda1", "vol-2", "attached", "2017-03-01T10"}}},
      {"xvdg=vol-3", {}},
      {"xvdg=vol-3:attached,xvdh=vol-4:attaching::", {{"xvdh", "vol-4", "attaching", ""}}},
      {"", {}},
      {"no-equals,,=:::", {{"", "", "", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_block_devices(c.text), c.devices) << c.text;
}
