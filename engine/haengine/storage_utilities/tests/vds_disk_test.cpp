// Disks of the Virtual Disk Service stand-in prepared as the full-system work
// does: tables read back with sfdisk, calls seen in the service's journal.
#include "sleep_recorder.h"
#include "storage_utilities/vds_disk.h"

#include <gtest/gtest.h>

#include <cstring>

#include "../../system_wrappers/tests/vds_fixture.h"
#include "platform/host_facts.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/vds_ops.h"

namespace {

namespace vds = plat::vds;
namespace com = plat::com;

class vds_disk_test : public vds_fixture {
 protected:
  void SetUp() override {
    vds_fixture::SetUp();
    // Asks for the debug traces of vds_disk.cpp, whose texts the tests look for; buf is shown if
    // the parse fails.
    char buf[512];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File vds_disk.cpp +debug")) << buf;
  }
  // The search runs under a recorder that drops its pauses, so waits holds only those of the
  // operation under test. The returned object keeps a reference of its own, which is why d is
  // released here; if no disk was found, the object is invalid and callers check is_valid().
  vds_disk_c disk(int64_t n) {
    sleep_recorder_c no_waits([](uint32_t) {});
    IVdsDisk* d = wait_for_vds_disk(n, 1);
    vds_disk_c out(d);
    if (d) d->Release();
    return out;
  }
  // Replaces the whole file, so each call has to state all the facts the test relies on.
  void host_version(const std::string& facts) { std::ofstream(_root + "/" + plat::host_facts_file_name) << facts; }
  std::vector<uint32_t> waits;
  // The callback writes to waits, which therefore has to be declared first: it is then built
  // before the recorder and destroyed after it.
  sleep_recorder_c record{[this](uint32_t ms) { waits.push_back(ms); }};
};

TEST_F(vds_disk_test, online_tries_as_often_as_told_and_pauses_after_each_failed_try) {
  mbr_disk(0, "start=2048, size=4096, type=7\\n");
  put_cfg(0, "offline = yes\n");
  vds_disk_c d = disk(0);
  ASSERT_TRUE(d.is_valid());
  trace_log_c trace;
  // No tries: nothing is asked of the disk.
  EXPECT_FALSE(d.online(0));
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(trace.holds("Failed to online disk \\\\?\\PhysicalDrive0. Retry time 0.")) << trace.text();
  // The disk really was left offline, not merely reported as a failure.
  EXPECT_NE(cfg(0).find("offline = yes"), std::string::npos);
  // Online at the first call: no pause.
  EXPECT_TRUE(d.online(10));
  EXPECT_TRUE(waits.empty());
  // An online disk counts as success even with no tries allowed, whereas the same call failed
  // above while the disk was offline.
  EXPECT_TRUE(d.online(0));
  EXPECT_TRUE(waits.empty());

  // A disk that never comes online: every try pauses, the last failure is traced.
  ASSERT_TRUE(d.offline());
  waits.clear();
  // This fault stays in force until put_faults("") and so hits each of the three tries.
  put_faults("vds.online = 0x80070015\n");
  EXPECT_FALSE(vds_disk_c::online_disk_by_number(0, 3));
  // One pause of 1000 ms for each failed try, the last one included: three tries cost three
  // seconds, not two.
  EXPECT_EQ(waits, (std::vector<uint32_t>{1000, 1000, 1000}));
  EXPECT_TRUE(trace.holds("Unable to online disk \\\\?\\PhysicalDrive0.")) << trace.text();
  EXPECT_TRUE(trace.holds("Failed to online disk \\\\?\\PhysicalDrive0. Retry time 3.")) << trace.text();
  put_faults("");
  // With the fault gone this still fails, because there is no disk 7.
  EXPECT_FALSE(vds_disk_c::online_disk_by_number(7, 2));
  EXPECT_TRUE(vds_disk_c::online_disk_by_number(0, 1));
  EXPECT_TRUE(vds_disk_c::offline_disk_by_number(0));
  EXPECT_NE(cfg(0).find("offline = yes"), std::string::npos);

  // An empty object fails every operation after one line.
  vds_disk_c none;
  // The chain goes on only while each call returns false, so one expectation covers all six
  // operations.
  EXPECT_FALSE(none.online(1) || none.offline() || none.make_writable() || none.clean_disk() ||
               none.initialize(0) || none.convert_style(1));
  EXPECT_EQ(none.get_free_disk_space(), 0u);
  // -1 stands for no disk, as 0 is a valid disk number.
  EXPECT_EQ(none.get_disk_number(), -1);
  void* p = nullptr;
  EXPECT_EQ(none.query_interface(vds::IID_IVdsDisk, &p), com::E_NOINTERFACE);
  EXPECT_TRUE(trace.holds("Disk handle is not valid.")) << trace.text();
}

TEST_F(vds_disk_test, an_older_host_leaves_the_disk_alone_and_aligns_at_zero) {
  mbr_disk(0, "start=2048, size=4096, type=7\\n");
  put_cfg(0, "offline = yes\nread_only_flag = yes\n");
  put_vds("journal = yes\n");
  vds_disk_c d = disk(0);
  // Written after the disk was found: the version is looked up when an operation runs, not kept in
  // the object.
  host_version("version = 5.2\nserver = yes\n");
  // Makes sure that 5.2 really falls below the limit; otherwise the calls below would take the
  // other path.
  ASSERT_LT(win32::get_os_version(), win32::windows_2008);
  EXPECT_TRUE(d.online(5));
  EXPECT_TRUE(d.make_writable());
  EXPECT_TRUE(d.offline());
  EXPECT_TRUE(vds_disk_c().offline());  // even without a disk
  // The settings are compared as a whole, so the three successes above are shown to have changed
  // nothing.
  EXPECT_EQ(cfg(0), "offline = yes\nread_only_flag = yes\n");
  EXPECT_TRUE(waits.empty());
  // The disk is made online and writable by hand, since the object does neither on this host.
  put_cfg(0, "");
  GUID id;
  ASSERT_TRUE(d.create_partition(4 * mib, 4 * mib, id, 0, GUID()));
  // Offset and size are both 4 MiB, 4194304 bytes, and the last number is the alignment asked for:
  // 0 here, where newer hosts start at 512.
  EXPECT_NE(journal().find("CreatePartitionEx disk0 4194304 4194304 0\n"), std::string::npos) << journal();

  // From Windows Server 2008 on: the flag is cleared, then the disk goes online.
  host_version("version = 6.0\nserver = yes\n");
  put_cfg(0, "offline = yes\nread_only_flag = yes\n");
  // Found anew, because the settings were rewritten behind the object's back.
  d = disk(0);
  EXPECT_TRUE(d.make_writable());
  EXPECT_TRUE(d.online(1));
  EXPECT_NE(cfg(0).find("read_only_flag = no"), std::string::npos);
  EXPECT_NE(cfg(0).find("offline = no"), std::string::npos);
}

TEST_F(vds_disk_test, initialize_writes_one_extended_entry_under_a_tick_count_signature) {
  make_image(0, 64 * mib);
  vds_disk_c d = disk(0);
  ASSERT_TRUE(d.is_valid());
  std::vector<VDS_PARTITION_PROP> parts;
  trace_log_c trace;
  // A raw disk lists no partitions and takes none.
  EXPECT_TRUE(d.get_partitions(parts));
  EXPECT_TRUE(parts.empty());
  EXPECT_TRUE(trace.holds("Disk \\\\?\\PhysicalDrive0 is not initialized.")) << trace.text();
  GUID id;
  // Listing the partitions of a raw disk succeeds with an empty list, but creating one is refused.
  EXPECT_FALSE(d.create_partition(mib, mib, id, 0, GUID()));
  EXPECT_TRUE(trace.holds("Failed to create partition for disk \\\\?\\PhysicalDrive0. Disk is not initialized."))
      << trace.text();

  // The signature is a tick count read during initialize(), so these two readings enclose it: with
  // 1000 before and 1003 after, it lies from 1000 to 1003.
  const uint32_t before = plat::tick_count();
  ASSERT_TRUE(d.initialize(5000));
  const uint32_t after = plat::tick_count();
  // The new layout shows at once: no pause.
  EXPECT_TRUE(waits.empty());
  const std::string json = table(0);
  // The single entry starts at 1 MiB and is 1 MiB long, both 2048 sectors of 512 bytes; type 5
  // marks an extended partition.
  EXPECT_NE(json.find("\"partitions\":[{\"node\":\"" + image(0) + "1\",\"start\":2048,\"size\":2048,\"type\":\"5\"}]"),
            std::string::npos)
      << json;
  // An MBR keeps the disk signature in the four bytes at offset 440.
  const auto s0 = bytes(0, 440, 4);
  uint32_t signature = 0;
  std::memcpy(&signature, s0.data(), 4);
  EXPECT_GE(signature, before);
  EXPECT_LE(signature, after);
  // The stored properties are not read again: callers find the disk anew.
  EXPECT_EQ(d.properties().prop.PartitionStyle, vds::VDS_PST_UNKNOWN);
  d = disk(0);
  EXPECT_EQ(d.properties().prop.PartitionStyle, vds::VDS_PST_MBR);
  EXPECT_TRUE(d.has_extended_partition());
  // A disk that does not show its new layout is looked at until the bound, no longer.
  waits.clear();
  put_faults("vds.disk.getproperties = 0x80070015\n");
  // Success means that the layout was written; not seeing it come up within the bound is no
  // failure.
  EXPECT_TRUE(d.initialize(200));
  put_faults("");
  // Ten pauses of 20 ms add up to the bound of 200 ms.
  EXPECT_EQ(waits, std::vector<uint32_t>(10, 20));

  // The device's refusals, each with the error code.
  put_faults("disk0.set_old_layout = 19\n");
  // Each put_faults() replaces the refusal before it, so one step fails at a time and its own
  // trace can be told apart.
  EXPECT_FALSE(d.initialize(0));
  EXPECT_TRUE(trace.holds("Failed to set layout for disk \\\\?\\PhysicalDrive0. Error code 19.")) << trace.text();
  put_faults("disk0.update_properties = 21\n");
  EXPECT_FALSE(d.initialize(0));
  EXPECT_TRUE(trace.holds("Failed to update properties for disk \\\\?\\PhysicalDrive0. Error code 21.")) << trace.text();
  put_faults("disk0.open = 5\n");
  EXPECT_FALSE(d.initialize(0));
  EXPECT_TRUE(trace.holds("Failed to open disk \\\\?\\PhysicalDrive0. Error code 5.")) << trace.text();
}

TEST_F(vds_disk_test, partitions_are_made_at_free_extents_with_one_retry_at_4096) {
  make_image(0, 64 * mib);
  put_cfg(0, "bytes_per_sector = 4096\n");
  put_vds("journal = yes\n");
  vds_disk_c d = disk(0);
  ASSERT_TRUE(d.is_valid());
  ASSERT_TRUE(d.initialize(0));
  // The object still holds the raw disk's properties after initialize(), so it has to be found
  // again before it is converted.
  d = disk(0);
  ASSERT_TRUE(d.convert_style(vds::VDS_PST_GPT));
  // Unlike initialize(), convert_style() refreshes the stored properties: the new style shows
  // without another search.
  EXPECT_EQ(d.properties().prop.PartitionStyle, vds::VDS_PST_GPT);
  vds_extent_s free;
  ASSERT_TRUE(d.find_free_extent(free, 16 * mib));
  const GUID basic = wstring_to_guid(u"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}");
  GUID id;
  ASSERT_TRUE(d.create_partition(free.extent.ullOffset, 16 * mib, id, 0, basic));
  // 512 bytes is not a whole sector of this disk: once more at 4096, and no more.
  const std::string j = journal();
  // The first call ends in alignment 512 and the second follows on the very next line, with no
  // other logged call between them.
  EXPECT_NE(j.find(" 512\nCreatePartitionEx disk0 "), std::string::npos) << j;
  EXPECT_NE(j.find(" 4096\n"), std::string::npos) << j;
  std::vector<VDS_PARTITION_PROP> parts;
  ASSERT_TRUE(d.get_partitions(parts));
  ASSERT_EQ(parts.size(), 1u);
  // On GPT the id handed back is the partition's own GUID, which is how callers find its volume.
  EXPECT_EQ(plat::com::guid_s(parts[0].Gpt.partitionId).data1, id.Data1);
  // Only the top bit is set, and the partition keeps it through the request to be active below.
  EXPECT_EQ(parts[0].Gpt.attributes, 0x8000000000000000ull);
  EXPECT_FALSE(d.has_extended_partition());

  put_vds("journal = yes\nrefuse_alignment = 4096\n");
  trace_log_c trace;
  ASSERT_TRUE(d.find_free_extent(free, 0));
  // Counted from here, because the journal already holds the two calls made above.
  const size_t before = journal_count("CreatePartitionEx");
  EXPECT_FALSE(d.create_partition(free.extent.ullOffset, 8 * mib, id, 0, basic));
  EXPECT_EQ(journal_count("CreatePartitionEx"), before + 2);  // 512, then 4096 once
  EXPECT_TRUE(trace.holds("Failed to create partition for disk \\\\?\\PhysicalDrive0. Code -2147211948.")) << trace.text();
  EXPECT_FALSE(d.create_extent_partition(free.extent.ullOffset, 8 * mib));
  EXPECT_TRUE(trace.holds("This is not a MBR disk.")) << trace.text();
  put_vds("");
  // Here the call itself is accepted and the operation fails while it is waited for, which has a
  // trace of its own.
  put_faults("vds.createpartitionex.result = 0x80042401\n");
  EXPECT_FALSE(d.create_partition(free.extent.ullOffset, 8 * mib, id, 0, basic));
  // Traces show result codes as signed decimals: 0x80042401 is 2147755009, and less 2^32 it is
  // -2147212287.
  EXPECT_TRUE(trace.holds("Failed to create partition on disk \\\\?\\PhysicalDrive0 after waiting. Code -2147212287."))
      << trace.text();
  put_faults("");
  // GPT records are no extended partitions whatever their type GUID's first
  // byte, and keep their attributes when asked to be active.
  EXPECT_FALSE(d.is_extended_partition(parts[0].ullOffset));
  put_vds("journal = yes\n");
  EXPECT_TRUE(vds_disk_c::active_partition(0, parts[0].ullOffset));
  // Success without a call to the service: on GPT the request is accepted and nothing is changed.
  EXPECT_EQ(journal().find("ChangeAttributes"), std::string::npos) << journal();
  VDS_PARTITION_PROP kept;
  ASSERT_TRUE(d.get_partition_properties(parts[0].ullOffset, kept));
  EXPECT_EQ(kept.Gpt.attributes, 0x8000000000000000ull);
  EXPECT_TRUE(d.delete_partition(parts[0].ullOffset));
  // The partition is already gone, so the second deletion fails.
  EXPECT_FALSE(d.delete_partition(parts[0].ullOffset));
  EXPECT_TRUE(trace.holds("Failed to delete partition for disk \\\\?\\PhysicalDrive0. Code")) << trace.text();
}

TEST_F(vds_disk_test, mbr_partitions_extended_types_and_the_active_flag) {
  // The second partition begins where the first ends, 2048 + 8192 = 10240, and itself ends at
  // 18432, where the free space checked below starts.
  mbr_disk(0, "start=2048, size=8192, type=7\\nstart=10240, size=8192, type=c, bootable\\n");
  put_vds("journal = yes\n");
  vds_disk_c d = disk(0);
  // A FAT32 volume of type 0x0C is no container (0x0F below is).
  EXPECT_FALSE(d.has_extended_partition());
  EXPECT_FALSE(d.is_extended_partition(10240 * 512));
  EXPECT_FALSE(d.is_extended_partition(mib));
  // No partition starts at this offset; the answer is a plain false.
  EXPECT_FALSE(d.is_extended_partition(12345));
  for (const auto& [type, extended] : std::vector<std::pair<uint8_t, bool>>{
           {0x05, true}, {0x0F, true}, {0x85, true}, {0x0C, false}, {0x07, false}, {0x0B, false}, {0x00, false}})
    EXPECT_EQ(vds_disk_c::is_extended_type(type), extended) << int(type);

  // An active partition stays as it is; another one takes the flag.
  EXPECT_TRUE(vds_disk_c::active_partition(0, 10240 * 512));
  // The request is met without a change, as the partition was active from the start.
  EXPECT_EQ(journal().find("ChangeAttributes"), std::string::npos) << journal();
  EXPECT_TRUE(vds_disk_c::active_partition(0, mib));
  VDS_PARTITION_PROP p;
  ASSERT_TRUE(d.get_partition_properties(mib, p));
  EXPECT_EQ(p.Mbr.bootIndicator, 1);
  ASSERT_TRUE(d.get_partition_properties(10240 * 512, p));
  // Making one partition active also takes the flag from the other, so only one is active at a
  // time.
  EXPECT_EQ(p.Mbr.bootIndicator, 0);
  trace_log_c trace;
  // The disk exists but has no partition at this offset; in the next call the disk itself is
  // missing.
  EXPECT_FALSE(vds_disk_c::active_partition(0, 12345));
  EXPECT_FALSE(vds_disk_c::active_partition(3, mib));
  EXPECT_TRUE(trace.holds("Incorrect disk number.")) << trace.text();

  // An extended partition over the largest free extent, a partition inside it.
  vds_extent_s free;
  // A minimum of 0 asks for the largest free extent, not the first.
  ASSERT_TRUE(d.find_free_extent(free, 0));
  EXPECT_EQ(free.extent.ullOffset, 18432u * 512);
  ASSERT_TRUE(d.create_extent_partition(free.extent.ullOffset, free.extent.ullSize));
  // Found again so that the stored properties include the new extended partition.
  d = disk(0);
  EXPECT_TRUE(d.has_extended_partition());
  EXPECT_TRUE(d.is_extended_partition(18432 * 512));
  ASSERT_TRUE(d.find_free_extent(free, 4 * mib));
  GUID id;
  ASSERT_TRUE(d.create_partition(free.extent.ullOffset, 4 * mib, id, 0, GUID()));
  const std::string json = table(0);
  EXPECT_NE(json.find("\"type\":\"f\""), std::string::npos) << json;
  // The inner partition starts 2048 sectors, 1 MiB, into the extended one (18432 + 2048 = 20480),
  // and its 8192 sectors are the 4 MiB asked for.
  EXPECT_NE(json.find("\"start\":20480,\"size\":8192,\"type\":\"6\""), std::string::npos) << json;
  EXPECT_EQ(id.Data1, 0x1234abcdu);

  // Format by number and offset: the file system's tools read it back.
  EXPECT_TRUE(vds_disk_c::format_partition(0, mib, vds::VDS_FST_FAT32, 512));
  int status = 0;
  // minfo is pointed at byte 1048576 of the image, where the formatted partition starts.
  const std::string info = run("MTOOLS_SKIP_CHECK=1 minfo -i " + image(0) + "@@" + std::to_string(mib) + " ::", &status);
  EXPECT_EQ(status, 0) << info;
  EXPECT_NE(info.find("cluster size: 1 sectors"), std::string::npos) << info;
  EXPECT_FALSE(vds_disk_c::format_partition(0, 12345, vds::VDS_FST_FAT32, 512));
  EXPECT_TRUE(trace.holds("Fail to format partition. error code: 0X80042405. ")) << trace.text();
  // The format starts and then reports failure, so the trace has two codes: 0 for the wait, which
  // worked, and the operation's own result.
  put_faults("vds.formatpartition.result = 0x80004005\n");
  EXPECT_FALSE(vds_disk_c::format_partition(0, mib, vds::VDS_FST_FAT32, 512));
  EXPECT_TRUE(trace.holds("Fail to wait for FormatPartition done. error code 0; out result: 0X80004005. "))
      << trace.text();
}

TEST_F(vds_disk_test, clean_leaves_a_raw_disk_and_a_dynamic_disk_is_not_converted) {
  mbr_disk(0, "start=2048, size=8192, type=7\\n");
  vds_disk_c d = disk(0);
  trace_log_c trace;
  put_faults("vds.clean.result = 0x80042401\n");
  EXPECT_FALSE(d.clean_disk());
  EXPECT_TRUE(trace.holds("Failed to clean disk \\\\?\\PhysicalDrive0 after waiting. Code -2147212287.")) << trace.text();
  // Now the wait itself fails, not the operation waited for; the two cases have separate traces.
  put_faults("vds.wait = 0x80042401\n");
  EXPECT_FALSE(d.clean_disk());
  EXPECT_TRUE(trace.holds("Failed to wait result for cleaning disk \\\\?\\PhysicalDrive0. Code -2147212287."))
      << trace.text();
  put_faults("");
  ASSERT_TRUE(d.clean_disk());
  EXPECT_EQ(bytes(0, 0, 512), std::vector<uint8_t>(512, 0));
  // Cleaning left the disk without a partition style, so it is laid out again before the
  // conversion below.
  ASSERT_TRUE(d.initialize(0));
  d = disk(0);
  // Converting to the style that the disk already has succeeds.
  EXPECT_TRUE(d.convert_style(vds::VDS_PST_MBR));

  mbr_disk(1, "start=2048, size=8192, type=42\\n", "0x0a0b0c0d");
  put_cfg(1, "pack = dynamic\n");
  put_vds("journal = yes\n");
  vds_disk_c dyn = disk(1);
  ASSERT_TRUE(dyn.is_valid());
  EXPECT_TRUE(dyn.is_dynamic());
  EXPECT_FALSE(dyn.convert_style(vds::VDS_PST_GPT));
  EXPECT_TRUE(trace.holds("Currently does not support dynamic disk \\\\?\\PhysicalDrive1.")) << trace.text();
  // The refusal comes before the service is asked, so no conversion was started.
  EXPECT_EQ(journal().find("ConvertStyle"), std::string::npos) << journal();
}

// A disk whose extents a test sets: sizes the stand-in's whole sectors never give.
class extents_disk final : public IVdsDisk, public plat::com::ref_counted {
 public:
  // Copied out anew at each query, so a test can change the list while a vds_disk_c holds the
  // object.
  std::vector<VDS_DISK_EXTENT> extents;
  HRESULT QueryInterface(const plat::com::IID& iid, void** out) override {
    // Only these two interfaces are answered; a new reference is added for each pointer handed
    // out.
    if (iid != plat::com::IID_IUnknown && iid != vds::IID_IVdsDisk) return com::E_NOINTERFACE;
    AddRef();
    *out = static_cast<IVdsDisk*>(this);
    return com::S_OK;
  }
  uint32_t AddRef() override { return add_ref(); }
  uint32_t Release() override { return release(); }
  HRESULT GetProperties(VDS_DISK_PROP* prop) override {
    *prop = VDS_DISK_PROP();
    // The name comes from COM task memory, as does the extent array below, because the receiver of
    // such results frees them.
    prop->pwszName = plat::com::task_string(u"\\\\?\\PhysicalDrive9");
    return com::S_OK;
  }
  // The disk belongs to no pack, and the calls that would change it are refused as well: the class
  // serves only reads of its name and extents.
  HRESULT GetPack(IVdsPack**) override { return com::E_FAIL; }
  HRESULT QueryExtents(VDS_DISK_EXTENT** out, int32_t* count) override {
    *out = static_cast<VDS_DISK_EXTENT*>(plat::com::CoTaskMemAlloc(extents.size() * sizeof(VDS_DISK_EXTENT)));
    for (size_t i = 0; i < extents.size(); ++i) (*out)[i] = extents[i];
    *count = int32_t(extents.size());
    return com::S_OK;
  }
  HRESULT SetFlags(uint32_t) override { return com::E_FAIL; }
  HRESULT ClearFlags(uint32_t) override { return com::E_FAIL; }
  HRESULT ConvertStyle(uint32_t) override { return com::E_FAIL; }
};

TEST_F(vds_disk_test, free_extents_are_chosen_and_counted_by_size) {
  auto* raw = new extents_disk;
  const auto extent = [](uint32_t type, uint64_t offset, uint64_t size) {
    VDS_DISK_EXTENT e;
    e.type = type;
    e.ullOffset = offset;
    e.ullSize = size;
    return e;
  };
  raw->extents = {extent(vds::VDS_DET_FREE, 0, 0), extent(vds::VDS_DET_FREE, 100, 0)};
  vds_disk_c d(raw);
  // The test gives up its own reference; raw stays usable because d still holds one.
  raw->Release();
  vds_extent_s out;
  // A marker that shows whether a failed search wrote to the answer.
  out.extent.ullOffset = 77;
  // Only empty free extents: none is chosen, the answer untouched.
  EXPECT_FALSE(d.find_free_extent(out, 0));
  EXPECT_EQ(out.extent.ullOffset, 77u);
  // 0x7FFFFF is one byte short of 8 MiB and 0x800000 is exactly 8 MiB. The data extent is the
  // largest of all, so it would win if the type were ignored.
  raw->extents = {extent(vds::VDS_DET_FREE, 0x1000, 0x7FFFFF), extent(vds::VDS_DET_DATA, 0x900000, 0x4000000),
                  extent(vds::VDS_DET_FREE, 0x5000000, 0x800000), extent(vds::VDS_DET_FREE, 0x6000000, 0x800000)};
  // Below 8 MiB a free extent does not count.
  EXPECT_EQ(d.get_free_disk_space(), 2u * 0x800000);
  // The largest, the first of equals; with a minimum, the first large enough.
  ASSERT_TRUE(d.find_free_extent(out, 0));
  EXPECT_EQ(out.extent.ullOffset, 0x5000000u);
  ASSERT_TRUE(d.find_free_extent(out, 0x100));
  // Any minimum above 0 switches from the largest to the first that fits, though later ones are
  // larger.
  EXPECT_EQ(out.extent.ullOffset, 0x1000u);
  // An extent of exactly the wanted size is large enough; one byte more, below, and none fits.
  ASSERT_TRUE(d.find_free_extent(out, 0x800000));
  EXPECT_EQ(out.extent.ullOffset, 0x5000000u);
  EXPECT_FALSE(d.find_free_extent(out, 0x800001));
}

}  // namespace
