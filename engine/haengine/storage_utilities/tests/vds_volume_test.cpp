// Volumes of the Virtual Disk Service stand-in found, formatted, given and
// relieved of access paths, and traced back to their disk and MBR identity.
#include "platform/clock.h"
#include "sleep_recorder.h"
#include "storage_utilities/vds_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "../../system_wrappers/tests/vds_fixture.h"
#include "storage/disk_attach.h"
#include "utl/file.h"
#include "system_wrappers/vds_ops.h"

namespace {

namespace vds = plat::vds;
namespace com = plat::com;

class vds_volume_test : public vds_fixture {
 protected:
  // The base set-up runs first, then the trace settings are parsed. buf is printed if parsing
  // fails, so the failure message carries whatever text the parser left there.
  void SetUp() override {
    vds_fixture::SetUp();
    char buf[512];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File vds_volume.cpp +debug")) << buf;
  }
  // The volumes of a disk in partition order.
  std::vector<vds_volume_c> volumes(int64_t n) {
    // One try is enough because the image exists before the call. A disk that is not found gives
    // an empty vector, which the callers catch by checking the size before they index.
    IVdsDisk* d = wait_for_vds_disk(n, 1);
    std::vector<vds_volume_c> out;
    if (!d) return out;
    auto list = ::get_volumes(d, 1);
    // Each wrapper is built before release_all gives the list's references back, so it has to hold
    // a reference of its own. The same goes for the disk, which is released last here while the
    // returned volumes stay in use.
    for (auto* v : list) out.emplace_back(v);
    release_all(list);
    d->Release();
    return out;
  }
  // The line is appended, so settings already in the volume's state file stay. The temporary
  // stream closes at the end of the statement, so the text is on disk before the next call reads
  // it.
  void set_volume_offline(const vds_volume_c& v) {
    std::ofstream(storage() + "/vol/" + u8(v.properties().id_text) + ".state", std::ios::app) << "offline = yes\n";
  }
  std::vector<uint32_t> waits;
  // The callback writes to waits, so waits is declared first: members are destroyed in reverse
  // order, and the recorder goes while the vector still exists.
  sleep_recorder_c record{[this](uint32_t ms) { waits.push_back(ms); }};
};

// The second partition starts at sector 8192, which is byte 4194304 or 0x400000. With the
// signature 0x1234abcd this gives the id {1234abcd-0000-0000-0000-000000400000} that the loop
// spells out, so changing the layout or the signature means changing that text too.
TEST_F(vds_volume_test, volumes_are_found_by_id_name_and_mbr_path) {
  mbr_disk(0, "start=2048, size=4096, type=7\\nstart=8192, size=4096, type=7\\n");
  auto vols = volumes(0);
  ASSERT_EQ(vols.size(), 2u);
  const std::u16string id = vols[1].properties().id_text;
  ASSERT_EQ(id.front(), u'{');
  trace_log_c trace;
  // With braces or without, in either case: the same volume.
  for (const std::u16string& text : {id, id.substr(1, 36), std::u16string(u"{1234abcd-0000-0000-0000-000000400000}")}) {
    vds_volume_c v = vds_volume_c::get_vds_volume_from_vds_guid(text);
    ASSERT_TRUE(v.is_valid()) << wstring_to_utf8(text);
    EXPECT_EQ(v.properties().id_text, id);
  }
  EXPECT_FALSE(vds_volume_c::get_vds_volume_from_vds_guid(u"not a guid").is_valid());
  // The trace prints the HRESULT as a signed decimal: -2147212283 is 0x80042405.
  EXPECT_TRUE(trace.holds("Failed to GetObject for finding volume not a guid. Code -2147212283.")) << trace.text();
  put_faults("vds.loadservice = 0x80070005\n");
  // The held service has to go after the fault is set; otherwise the next lookup could use the
  // service already loaded and never reach the failing load.
  release_vds_service();
  EXPECT_FALSE(vds_volume_c::get_vds_volume_from_vds_guid(id).is_valid());
  EXPECT_TRUE(trace.holds("Failed to Load VDS Service for finding volume " + u8(id) + ".")) << trace.text();
  put_faults("");

  // Lookup by name goes through the device name stored in the volume's properties, and a
  // well-formed name that no volume bears gives an invalid object.
  vds_volume_c named = vds_volume_c::attach_by_name(vols[0].properties().name);
  ASSERT_TRUE(named.is_valid());
  EXPECT_EQ(named.properties().id_text, vols[0].properties().id_text);
  EXPECT_FALSE(vds_volume_c::attach_by_name(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume99").is_valid());

  mbr_volume_path_s path;
  ASSERT_TRUE(vols[1].get_mbr_basic_volume_path(path, u""));
  EXPECT_EQ(uint32_t(path.signature), 0x1234abcdu);
  EXPECT_EQ(uint64_t(path.offset), 8192u * 512);
  EXPECT_EQ(vds_volume_c::attach_by_mbr_path(path).properties().id_text, id);
  // The offset has to be a partition's start, and 12345 is neither 1048576 nor 4194304. The
  // signature still matches, so the offset alone makes this lookup fail.
  path.offset = 12345;
  EXPECT_FALSE(vds_volume_c::attach_by_mbr_path(path).is_valid());
  EXPECT_EQ(vols[1].basic_volume_partition_style(), vds::VDS_PST_MBR);
  EXPECT_EQ(vds_volume_c::get_all_volumes().size(), 2u);

  // The disk found under the volume, by its first extent or by the disk's id text.
  vds_disk_c disk;
  vols[1].get_basic_vds_disk(disk, u"");
  ASSERT_TRUE(disk.is_valid());
  EXPECT_EQ(disk.get_disk_number(), 0);
  const std::u16string disk_id = disk.properties().id_text;
  vols[1].get_basic_vds_disk(disk, disk_id);
  EXPECT_TRUE(disk.is_valid());
  // disk is still valid from the call before, so this also shows that a failed lookup clears the
  // caller's object instead of leaving the old disk in it.
  vols[1].get_basic_vds_disk(disk, u"{00000000-0000-0000-0000-000000000000}");
  EXPECT_FALSE(disk.is_valid());
  // The offset on the disk named; a disk no extent lies on has no path there,
  // and the caller's values stay.
  path.offset = 77;
  // 77 is a marker that no partition start can equal; reading 4194304 afterwards proves that this
  // call wrote the field.
  ASSERT_TRUE(vols[1].get_mbr_basic_volume_path(path, disk_id));
  EXPECT_EQ(uint64_t(path.offset), 8192u * 512);
  // The marker is set again because the successful call overwrote it. It must survive the failing
  // call, so callers can rely on their values when the answer is false.
  path.offset = 77;
  EXPECT_FALSE(vols[1].get_mbr_basic_volume_path(path, u"{11111111-0000-0000-0000-000000000000}"));
  EXPECT_EQ(uint64_t(path.offset), 77u);
  EXPECT_TRUE(vds_volume_c::get_vds_disk(disk_id).is_valid());
  EXPECT_FALSE(vds_volume_c::get_vds_disk(u"{11111111-0000-0000-0000-000000000000}").is_valid());
  EXPECT_TRUE(trace.holds("Failed to GetObject for finding disk {11111111-0000-0000-0000-000000000000}. Code"))
      << trace.text();
}

TEST_F(vds_volume_test, a_gpt_volume_takes_its_signature_from_the_disk_sector) {
  make_image(0, 64 * mib);
  sfdisk(0, "label: gpt\\nstart=2048, size=8192, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n");
  // The four bytes sit where an MBR keeps its disk signature, and are read as a little-endian
  // number: 11 22 33 44 becomes 0x44332211. They are written after sfdisk, which writes this
  // sector itself when it makes the GPT label, and before the volumes are looked up.
  put_bytes(0, 440, {0x11, 0x22, 0x33, 0x44});
  auto vols = volumes(0);
  ASSERT_EQ(vols.size(), 1u);
  mbr_volume_path_s path;
  ASSERT_TRUE(vols[0].get_mbr_basic_volume_path(path, u""));
  EXPECT_EQ(uint32_t(path.signature), 0x44332211u);
  EXPECT_EQ(uint64_t(path.offset), mib);
  EXPECT_EQ(vols[0].basic_volume_partition_style(), vds::VDS_PST_GPT);
  EXPECT_FALSE(vols[0].is_on_dynamic_disk());
  std::vector<vds_volume_plex_prop_s> plexes;
  ASSERT_TRUE(vols[0].get_plexes_property(plexes));
  ASSERT_EQ(plexes.size(), 1u);
  EXPECT_EQ(plexes[0].prop.ullSize, 8192u * 512);
}

// One volume goes through its whole life here, and the steps build on each other: format, access
// paths, dismount and mount, offline, deletion. Deletion comes last because the steps before it
// need the volume.
TEST_F(vds_volume_test, mounts_dismounts_and_access_paths) {
  mbr_disk(0, "start=2048, size=81920, type=c\\n");
  put_vds("journal = yes\n");
  auto vols = volumes(0);
  ASSERT_EQ(vols.size(), 1u);
  vds_volume_c& v = vols[0];
  trace_log_c trace;
  vds_format_params_s params;
  EXPECT_EQ(params.type, vds::VDS_FST_NTFS);
  EXPECT_EQ(params.unit_size, 4096u);
  EXPECT_TRUE(params.force && params.quick_format && !params.enable_compression);
  params.type = vds::VDS_FST_FAT32;
  params.label = u"DATA";
  // FAT32 needs at least 65525 clusters. The 81920 sectors give enough with 512-byte clusters,
  // while 4096-byte ones would give at most 10240.
  params.unit_size = 512;
  {
    // The format's polls wait for the file-system maker for real.
    plat::clock_scope_c real(plat::real_clock());
    ASSERT_TRUE(v.format_vol(params));
  }
  // The stored record is not refreshed by a format; a query is.
  EXPECT_EQ(v.file_system().prop.type, 0u);
  vds_file_system_prop_s fs;
  ASSERT_TRUE(v.get_file_system_property(fs));
  EXPECT_EQ(fs.prop.type, vds::VDS_FST_FAT32);
  EXPECT_EQ(fs.label, u"DATA");
  EXPECT_TRUE(v.is_volume_mounted());

  ASSERT_TRUE(v.add_access_path(u"E:\\"));
  std::vector<std::u16string> paths;
  ASSERT_TRUE(v.get_all_access_paths(paths));
  EXPECT_EQ(paths, std::vector<std::u16string>{u"E:\\"});
  EXPECT_TRUE(v.is_path_mounted(u"e:\\"));
  EXPECT_FALSE(v.is_path_mounted(u"E:"));
  EXPECT_TRUE(trace.holds("Found mount path e:\\ for volume " + u8(v.properties().name) + ".")) << trace.text();
  ASSERT_TRUE(v.add_access_path(u"F:\\"));
  EXPECT_TRUE(v.del_access_path(u"F:\\"));
  EXPECT_TRUE(v.del_access_path(u"G:\\"));  // one it lacks counts as removed
  ASSERT_TRUE(v.dele_all_access_path());
  ASSERT_TRUE(v.get_all_access_paths(paths));
  EXPECT_TRUE(paths.empty());

  // Dismounted already, temporarily or for good, is done; another code is not.
  struct row {
    const char* fault;
    bool ok;
  };
  // The two codes ending in 5C and 5D are the ones taken as success, since the volume is then in
  // the state asked for. 0x80042401 stands for the other failures.
  for (const row& r : {row{"", true}, row{"vds.dismount = 0x8004245C\n", true},
                       row{"vds.dismount = 0x8004245D\n", true}, row{"vds.dismount = 0x80042401\n", false}}) {
    put_faults(r.fault);
    EXPECT_EQ(v.dismount(), r.ok) << r.fault;
  }
  // -2147212287 is the last row's 0x80042401 as a signed decimal.
  EXPECT_TRUE(trace.holds("Failed to dismount volume " + u8(v.properties().name) + ". Error code -2147212287."))
      << trace.text();
  // The journal switched on at the start shows how the service was called: dismount() asks for a
  // forced and permanent dismount.
  EXPECT_NE(journal().find("Dismount " + u8(v.properties().id_text) + " force permanent"), std::string::npos);
  put_faults("");
  EXPECT_TRUE(v.mount());
  put_faults("vds.mount = 0x80042401\n");
  EXPECT_FALSE(v.mount());
  put_faults("");

  // An offline volume is built without asking for its file system.
  set_volume_offline(v);
  // Counted before the lookup and compared after the getters, so an equal count proves that
  // neither building the object nor is_volume_mounted() and file_system() sent the query.
  const size_t queries = journal_count("GetFileSystemProperties");
  vds_volume_c offline = vds_volume_c::get_vds_volume_from_vds_guid(v.properties().id_text);
  ASSERT_TRUE(offline.is_valid());
  EXPECT_FALSE(offline.is_online());
  EXPECT_FALSE(offline.is_volume_mounted());
  EXPECT_EQ(offline.file_system().prop.type, 0u);
  EXPECT_TRUE(offline.file_system().label.empty());
  EXPECT_EQ(journal_count("GetFileSystemProperties"), queries);

  EXPECT_TRUE(v.delete_vol(1));
  // The second deletion fails because the volume is already gone, yet v still has its stored name
  // for the trace line.
  EXPECT_FALSE(v.delete_vol(1));
  EXPECT_TRUE(trace.holds("Failed to delete this volume " + u8(v.properties().name) + ". Code")) << trace.text();
}

// A host that mounts its own disks' file systems (vds.cfg): the formatted
// NTFS volume is its file system at the backing folder, and each volume's
// device, opened as "<its GUID root>/$$zk-volume", reads its partition's
// bytes from the first open (no volume there to wait for).
TEST_F(vds_volume_test, a_host_disks_volumes_are_their_file_systems_and_their_partitions_bytes) {
  // The second partition begins where the first ends, 2048 + 40960 = 43008. The sizes differ, 20
  // MiB and 40 MiB, so the size check below would notice one volume's device opened in place of
  // the other's.
  mbr_disk(0, "start=2048, size=40960, type=7\\nstart=43008, size=81920, type=c\\n");
  put_vds("mount_host_ntfs = yes\n");
  // The destructor runs even when an ASSERT leaves the test early, so no image stays attached for
  // the tests that follow. It is declared before vols, so the volumes are released first and the
  // images detached after them.
  struct detach_s {
    ~detach_s() { plat::storage::detach_all_images(); }
  } detach;
  auto vols = volumes(0);
  ASSERT_EQ(vols.size(), 2u);
  const struct {
    uint32_t type, unit;
    const char16_t* letter;
    uint64_t bytes;
    const char* oem;
  } rows[] = {{vds::VDS_FST_NTFS, 4096, u"E:\\", 40960u * 512, "NTFS    "},
              {vds::VDS_FST_FAT32, 512, u"F:\\", 81920u * 512, "mkfs.fat"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    vds_format_params_s params;
    params.type = rows[i].type;
    params.unit_size = rows[i].unit;
    {
      plat::clock_scope_c real(plat::real_clock());
      ASSERT_TRUE(vols[i].format_vol(params));
    }
    ASSERT_TRUE(vols[i].add_access_path(rows[i].letter));
    FILE_c device;
    const std::string path = "//?/Volume" + u8(vols[i].properties().id_text) + "/$$zk-volume";
    ASSERT_TRUE(device.open(path.c_str(), "r")) << path;
    EXPECT_EQ(uint64_t(device.size()), rows[i].bytes);
    char boot[512] = {};
    EXPECT_EQ(device.read(boot, sizeof boot), int64_t(sizeof boot));
    // Bytes 3 to 10 of a boot sector hold the OEM name, padded with spaces to eight characters, so
    // the expected NTFS text keeps its four spaces.
    EXPECT_EQ(std::string(boot + 3, 8), rows[i].oem);
    EXPECT_TRUE(device.is_consistent());
    device.close();
  }
  // The NTFS one has its file system mounted at its backing folder; the FAT
  // one only its bytes exported.
  const auto mounts = plat::storage::mounted_volumes();
  ASSERT_EQ(mounts.size(), 2u);
  const std::string folder = storage() + "/vol/" + u8(vols[0].properties().id_text);
  EXPECT_TRUE(std::any_of(mounts.begin(), mounts.end(), [&](const auto& m) { return m.folder == folder; }));
  // The kernel's own mount table is read as well, so the check does not rest on the storage
  // layer's list alone. The spaces around the folder make it match a whole field, not the
  // beginning of a longer path.
  std::ifstream table("/proc/self/mountinfo");
  const std::string text((std::istreambuf_iterator<char>(table)), {});
  EXPECT_NE(text.find(" " + folder + " "), std::string::npos) << text;
}

// A host disk's FAT volume keeps its files in its backing folder: they reach
// the partition's file system (read back with mtools) when an access path
// goes and when the volume is dismounted; a tree too big for it fails the
// call, traced, and leaves the file system as it was.
TEST_F(vds_volume_test, a_host_disks_fat_volume_is_on_its_disk_once_a_path_goes_or_it_is_dismounted) {
  trace_log_c trace;
  mbr_disk(0, "start=2048, size=81920, type=c\\n");
  put_vds("mount_host_ntfs = yes\n");
  struct detach_s {
    ~detach_s() { plat::storage::detach_all_images(); }
  } detach;
  auto vols = volumes(0);
  ASSERT_EQ(vols.size(), 1u);
  vds_format_params_s params;
  params.type = vds::VDS_FST_FAT32;
  params.unit_size = 512;
  {
    plat::clock_scope_c real(plat::real_clock());
    ASSERT_TRUE(vols[0].format_vol(params));
  }
  const std::string folder = storage() + "/vol/" + u8(vols[0].properties().id_text);
  // mdir reads the image itself at byte 1048576, which is sector 2048 times 512, so it sees what
  // is on the disk and not the backing folder. The sort fixes the order; error output is dropped,
  // so an empty result only says that no name was listed.
  const auto on_disk = [&] { return run("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + image(0) + "@@1048576 ::/ 2>/dev/null | LC_ALL=C sort"); };
  ASSERT_TRUE(vols[0].add_access_path(u"F:\\"));
  std::ofstream(folder + "/a.txt") << "a";
  // Writing to the folder alone does not reach the disk; the removal of the access path below does
  // that.
  EXPECT_EQ(on_disk(), "");
  ASSERT_TRUE(vols[0].del_access_path(u"F:\\"));
  EXPECT_EQ(on_disk(), "::/a.txt\n");
  std::ofstream(folder + "/b.txt") << "b";
  // Deleting a.txt before the dismount shows that the disk is made to match the folder: the old
  // file disappears from it as well as b.txt arriving.
  ASSERT_EQ(::unlink((folder + "/a.txt").c_str()), 0);
  ASSERT_TRUE(vols[0].dismount());
  EXPECT_EQ(on_disk(), "::/b.txt\n");
  // The volume is mounted and given its letter again so that there is a path whose removal can
  // fail.
  ASSERT_TRUE(vols[0].mount());
  ASSERT_TRUE(vols[0].add_access_path(u"F:\\"));
  std::ofstream(folder + "/big.bin") << "x";
  // 64 << 20 is 67108864 bytes, more than the partition's 41943040, so the tree cannot fit.
  // truncate makes the file sparse and takes hardly any host space.
  ASSERT_EQ(::truncate((folder + "/big.bin").c_str(), 64 << 20), 0);
  EXPECT_FALSE(vols[0].del_access_path(u"F:\\"));
  EXPECT_TRUE(trace.holds("Failed to delete access path for volume " + u8(vols[0].properties().name) + ", path F:\\."))
      << trace.text();
  EXPECT_EQ(on_disk(), "::/b.txt\n");
  // A format empties the volume: nothing its folder held comes back at the next write.
  ASSERT_EQ(::unlink((folder + "/big.bin").c_str()), 0);
  {
    // b.txt is still in the folder at this point, so finding the folder empty afterwards is the
    // work of the format.
    plat::clock_scope_c real(plat::real_clock());
    ASSERT_TRUE(vols[0].format_vol(params));
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  ASSERT_TRUE(vols[0].dismount());
  EXPECT_EQ(on_disk(), "");
}

TEST_F(vds_volume_test, the_free_drive_letter_starts_at_c) {
  struct row {
    const char* table;
    std::u16string letter;
  };
  // The third row leaves A and B free and still expects E, so the search never goes below C. Each
  // row's stream truncates the file and closes it before the query, so no letter of an earlier row
  // remains.
  for (const row& r : {row{"A: = drives/A\nB: = drives/B\nC: = drives/C\n", u"D:\\"},
                       row{"A: = drives/A\nB: = drives/B\n", u"C:\\"}, row{"C: = drives/C\nD: = drives/D\n", u"E:\\"}}) {
    std::ofstream(_root + "/volumes.cfg") << r.table;
    EXPECT_EQ(vds_volume_c::get_free_drive_letter(), r.letter) << r.table;
  }
  std::string all;
  // With all 26 letters taken there is nothing to offer, and the answer is an empty string rather
  // than an error.
  for (char c = 'A'; c <= 'Z'; ++c) all += std::string(1, c) + ": = drives/" + c + "\n";
  std::ofstream(_root + "/volumes.cfg") << all;
  EXPECT_EQ(vds_volume_c::get_free_drive_letter(), u"");
}

// An offline volume whose one plex has no extents, which the stand-in never shows.
class extents_volume final : public IVdsVolume, public IVdsVolumePlex, public IEnumVdsObject, public com::ref_counted {
 public:
  // Tells whether Next has already handed out the single plex. The object is its own enumerator,
  // so QueryPlexes resets the flag to let each new enumeration start from the beginning.
  bool listed = false;
  // The casts matter because each interface base has its own address within the object. IUnknown
  // is answered with the IVdsVolume pointer, so a caller gets the same identity each time. The
  // reference is added only on a match; a refusal adds none.
  HRESULT QueryInterface(const com::IID& iid, void** out) override {
    if (iid == vds::IID_IVdsVolume || iid == com::IID_IUnknown)
      *out = static_cast<IVdsVolume*>(this);
    else if (iid == vds::IID_IVdsVolumePlex)
      *out = static_cast<IVdsVolumePlex*>(this);
    else
      return com::E_NOINTERFACE;
    AddRef();
    return com::S_OK;
  }
  uint32_t AddRef() override { return add_ref(); }
  uint32_t Release() override { return release(); }
  HRESULT GetProperties(VDS_VOLUME_PROP* prop) override {
    *prop = VDS_VOLUME_PROP();
    prop->status = vds::VDS_VS_OFFLINE;
    prop->pwszName = com::task_string(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume9");
    return com::S_OK;
  }
  HRESULT GetPack(IVdsPack**) override { return com::E_FAIL; }
  HRESULT QueryPlexes(IEnumVdsObject** e) override {
    listed = false;
    // The enumerator handed out is this same object, so it needs a reference for the caller to
    // release; without it that release would take away one that belongs to the volume.
    AddRef();
    *e = this;
    return com::S_OK;
  }
  HRESULT Delete(bool) override { return com::E_FAIL; }
  HRESULT GetProperties(VDS_VOLUME_PLEX_PROP*) override { return com::E_FAIL; }
  // Success with no extents, as distinct from a failed query: the code under test has to cope with
  // a count of zero and a null array.
  HRESULT QueryExtents(VDS_DISK_EXTENT** out, int32_t* count) override {
    *out = nullptr;
    *count = 0;
    return com::S_OK;
  }
  // Follows the enumerator convention: one object with S_OK, then S_FALSE with nothing fetched.
  // The requested number is ignored, which suits one plex. The pointer is passed as the volume,
  // and QueryInterface leads from there to the plex interface.
  HRESULT Next(uint32_t, IUnknown** objects, uint32_t* fetched) override {
    *fetched = 0;
    if (listed) return com::S_FALSE;
    listed = true;
    AddRef();
    objects[0] = static_cast<IVdsVolume*>(this);
    *fetched = 1;
    return com::S_OK;
  }
};

TEST_F(vds_volume_test, a_volume_over_two_disks_of_the_dynamic_pack_is_dynamic) {
  for (int n : {1, 2}) {
    mbr_disk(n, "start=2048, size=16384, type=42\\n", n == 1 ? "0x0a0b0c01" : "0x0a0b0c02");
    put_cfg(n, "pack = dynamic\n");
  }
  const std::string id = "{0A0B0C0D-0000-0000-0000-000000000001}";
  // The line gives the volume's size and then disk:offset:length for each extent. 4194304 bytes on
  // each of disks 1 and 2 add up to 8388608, and the offset 1048576 is sector 2048, where both
  // partitions start.
  std::ofstream(storage() + "/dynamic.cfg") << id << " = 8388608 1:1048576:4194304 2:1048576:4194304\n";
  trace_log_c trace;
  const auto all = vds_volume_c::get_all_volumes();
  const auto it = std::find_if(all.begin(), all.end(), [&](const vds_volume_c& v) { return u8(v.properties().id_text) == id; });
  ASSERT_NE(it, all.end());
  // Two extents: dynamic, and the service is not asked about a disk.
  EXPECT_TRUE(it->is_on_dynamic_disk());
  EXPECT_FALSE(trace.holds("finding disk")) << trace.text();
  std::vector<vds_extent_s> extents;
  ASSERT_TRUE(it->get_volume_extents(extents));
  ASSERT_EQ(extents.size(), 2u);
  // The second extent leads back to disk 2, so the extents keep the order of the configuration
  // line and each carries its own disk's id.
  EXPECT_EQ(vds_volume_c::get_vds_disk(extents[1].disk_id_text).get_disk_number(), 2);
  EXPECT_EQ(it->properties().prop.ullSize, 8u * mib);
}

TEST_F(vds_volume_test, a_volume_without_extents_has_no_disk_under_it) {
  auto* raw = new extents_volume;
  vds_volume_c v(raw);
  // Gives up the test's own reference; from here v alone keeps the object alive.
  raw->Release();
  trace_log_c trace;
  EXPECT_FALSE(v.is_on_dynamic_disk());
  vds_disk_c disk;
  v.get_basic_vds_disk(disk, u"");
  EXPECT_FALSE(disk.is_valid());
  mbr_volume_path_s path;
  EXPECT_FALSE(v.get_mbr_basic_volume_path(path, u""));
  EXPECT_EQ(v.basic_volume_partition_style(), vds::VDS_PST_UNKNOWN);
  EXPECT_TRUE(trace.holds("Failed to get partition style for Volume \\\\?\\GLOBALROOT\\Device\\HarddiskVolume9. "
                          "The volume's disk is invalid."))
      << trace.text();
  // Offline: not mounted, and the volume is not asked (it offers no IVdsVolumeMF).
  EXPECT_FALSE(v.is_volume_mounted());
  EXPECT_EQ(v.file_system().prop.type, 0u);

  vds_volume_c none;
  // Each operation has to answer false without an interface behind it. The chain stops at the
  // first true, so on a failure the calls after that one have not been tried.
  EXPECT_FALSE(none.mount() || none.dismount() || none.delete_vol(1) || none.format_vol(vds_format_params_s()) ||
               none.add_access_path(u"E:\\") || none.dele_all_access_path() || none.is_path_mounted(u"E:\\"));
  EXPECT_TRUE(trace.holds("Volume handle is not valid.")) << trace.text();
}

}  // namespace
