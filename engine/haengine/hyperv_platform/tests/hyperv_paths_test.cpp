#include "hyperv_platform/hyperv_paths.h"

#include <gtest/gtest.h>

#include "hyperv_platform/disk_attribute.h"
#include "hyperv_platform/hyperv_platform_impl.h"

namespace uv = virtualization::unified_virtual;

TEST(HypervPaths, IdentitySplitsAtTheFirstAt) {
  struct {
    std::u16string text, name, path;
  } cases[] = {
      {u"4F1C", u"4F1C", u""},
      {u"4F1C@D:\\VMs\\rep\\a.xml", u"4F1C", u"D:\\VMs\\rep\\a.xml"},
      {u"4F1C@D:\\a@b.xml", u"4F1C", u"D:\\a@b.xml"},
      {u"@x", u"", u"x"},
      {u"", u"", u""},
  };
  for (const auto& c : cases) {
    const uv::hyperv_identity_s id = uv::split_identity(c.text);
    EXPECT_EQ(id.name, c.name);
    EXPECT_EQ(id.config_path, c.path);
  }
}

TEST(HypervPaths, DiskSizeIsEvenMebibytesInWholeSectors) {
  struct {
    uint64_t mb;
    uint32_t sector;
    bool ok;
    uint64_t bytes;
  } cases[] = {
      {3, 512, true, 4194304},   {4, 512, true, 4194304},  {5, 4096, true, 6291456}, {0, 512, true, 0},
      {5, 3000, true, 6291000},  {4, 0, false, 0},         {1, 4096, true, 2097152},
      {UINT64_MAX, 512, false, 0}, {UINT64_MAX / 1048576 + 1, 512, false, 0},
  };
  for (const auto& c : cases) {
    uint64_t bytes = 0;
    EXPECT_EQ(uv::disk_size_bytes(c.mb, c.sector, bytes), c.ok) << c.mb << " " << c.sector;
    if (c.ok) EXPECT_EQ(bytes, c.bytes) << c.mb << " " << c.sector;
  }
}

TEST(HypervPaths, UsualSectorSizes) {
  for (uint32_t s : {512u, 1024u, 2048u, 4096u}) EXPECT_TRUE(uv::is_usual_sector_size(s)) << s;
  for (uint32_t s : {0u, 256u, 3000u, 8192u, 513u}) EXPECT_FALSE(uv::is_usual_sector_size(s)) << s;
}

TEST(HypervPaths, DiskFileJoinsStorageFolderAndName) {
  struct {
    std::u16string storage, folder, name;
    int32_t os;
    std::u16string path;  // empty: refused
  } cases[] = {
      {u"D:\\R\\", u"v", u"d", 8, u"D:\\R\\v\\d.vhdx"},
      {u"D:\\R\\", u"v", u"d", 13, u"D:\\R\\v\\d.vhdx"},
      {u"D:\\R\\", u"v", u"d", 7, u"D:\\R\\v\\d.vhd"},
      {u"D:\\R\\", u"v", u"d", 14, u"D:\\R\\v\\d.vhd"},
      {u"D:/R/", u"v/w/", u"d", 8, u"D:\\R\\v\\w\\d.vhdx"},
      {u"D:\\R", u"v", u"d", 8, u"D:\\R\\v\\d.vhdx"},
      {u"D:\\R\\", u"", u"d", 8, u"D:\\R\\d.vhdx"},
      {u"D:\\R\\", u"..", u"d", 8, u""},
      {u"D:\\R\\", u"v\\..\\..", u"d", 8, u""},
      {u"D:\\R\\", u"v\\\\w", u"d", 8, u""},
      {u"D:\\R\\", u"\\\\srv\\s", u"d", 8, u""},
      {u"D:\\R\\", u"C:\\x", u"d", 8, u""},
      {u"D:\\R\\", u"v", u"..", 8, u""},
      {u"D:\\R\\", u"v", u"a\\b", 8, u""},
      {u"D:\\R\\", u"v", u"C:d", 8, u""},
      {u"D:\\R\\", u"v", u"", 8, u""},
      {u"D:\\R\\", u"v", std::u16string(u"a\0b", 3), 8, u""},
      {u"", u"v", u"d", 8, u""},
  };
  for (const auto& c : cases) {
    std::u16string path = u"unchanged";
    const bool ok = uv::disk_file_path(c.storage, c.folder, c.name, c.os, path);
    EXPECT_EQ(ok, !c.path.empty());
    EXPECT_EQ(path, ok ? c.path : u"unchanged");
  }
}

TEST(HypervPaths, MachineDataRoot) {
  std::u16string root;
  ASSERT_TRUE(uv::vm_data_root(u"D:\\VMs\\", u"rep", root));
  EXPECT_EQ(root, u"D:\\VMs\\rep");
  ASSERT_TRUE(uv::vm_data_root(u"D:/VMs", u"rep", root));
  EXPECT_EQ(root, u"D:\\VMs\\rep");
  EXPECT_FALSE(uv::vm_data_root(u"D:\\VMs\\", u"", root));
  EXPECT_FALSE(uv::vm_data_root(u"D:\\VMs\\", u"..\\x", root));
}

TEST(DiskAttribute, StoredFormIsThirtyTwoLittleEndianBytes) {
  p2v::disk_attribute a;
  a.size = 4194304;
  a.sector_count = 8192;
  a.first_value = 1;
  a.second_value = 1;
  a.bytes_per_sector = 512;
  std::string out;
  a.write(out);
  const unsigned char want[32] = {0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0x20, 0, 0,
                                  0, 0, 0, 0, 1, 0, 0,    0, 1, 0, 0, 0, 0, 2,    0, 0};
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(out, std::string(reinterpret_cast<const char*>(want), 32));

  p2v::disk_attribute b;
  ASSERT_TRUE(b.read(out.data(), out.size()));
  EXPECT_EQ(b.size, a.size);
  EXPECT_EQ(b.sector_count, a.sector_count);
  EXPECT_EQ(b.first_value, 1u);
  EXPECT_EQ(b.second_value, 1u);
  EXPECT_EQ(b.bytes_per_sector, 512u);
  EXPECT_EQ(b.reserved, 0);

  out[0] = out[1] = out[2] = out[3] = char(0xff);
  ASSERT_TRUE(b.read(out.data(), out.size()));
  EXPECT_EQ(b.reserved, -1);
  // Written back, only the low half is stored.
  std::string again;
  b.write(again);
  EXPECT_EQ(again, out);

  p2v::disk_attribute c;
  c.size = 7;
  EXPECT_FALSE(c.read(out.data(), 31));
  EXPECT_EQ(c.size, 7u);
}

TEST(HypervPaths, MacAddressWithoutColons) {
  EXPECT_EQ(uv::hyperv_mac_text(u"00:15:5D:01:02:03"), u"00155D010203");
  EXPECT_EQ(uv::hyperv_mac_text(u"::"), u"");
  EXPECT_EQ(uv::hyperv_mac_text(u""), u"");
  EXPECT_EQ(uv::hyperv_mac_text(u"00155D010203"), u"00155D010203");
}

TEST(HypervPaths, ForeignNetworksAreNotConnected) {
  virtual_machine none;
  uv::hyperv_vm_impl_c vm(none, nullptr, u"");
  virtualization::virtual_network_impl_c foreign(u"net-1", u"VM Network");
  EXPECT_FALSE(vm.connect_to_virtual_network(&foreign, {}));
  EXPECT_FALSE(vm.disconnect_from_virtual_network(&foreign));
  EXPECT_FALSE(vm.connect_to_virtual_network(nullptr, {}));
  EXPECT_EQ(vm.get_free_disk_num(), 65535);
  EXPECT_FALSE(vm.attach_cdrom(u"C:\\x.iso"));
}
