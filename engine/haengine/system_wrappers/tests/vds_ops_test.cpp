/*
 * Drives the disk and volume operations of vds_ops.h against image files and checks three things:
 * the answer, the trace text and the pauses taken. Pauses go to a recorder instead of the real
 * clock, so retry loops are asserted as lists of milliseconds and cost no time. A test usually
 * builds its disks first, takes interfaces through the fixture's helpers, then scripts faults with
 * put_faults and repeats the call. Interfaces come back as raw owned pointers, so they are wrapped
 * in one_s or held_s; otherwise the base TearDown would count them as leaked. Only formats that
 * really run switch to the real clock.
 */
#include "platform/clock.h"
#include "sleep_recorder.h"
#include "system_wrappers/vds_ops.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "platform/host_facts.h"
#include "platform/volumes.h"
#include "vds_fixture.h"

namespace {

namespace vds = plat::vds;

class vds_ops_test : public vds_fixture {
 protected:
  // Looks the disk up with a single try. The local recorder drops that lookup's pauses, so the
  // waits list holds only those of the call under test. The caller owns the returned reference.
  IVdsDisk* disk(int64_t n) {
    sleep_recorder_c no_waits([](uint32_t) {});
    return wait_for_vds_disk(n, 1);
  }
  // Gives an owned formatter interface, or null when the disk has no volume. The volume list is
  // released on return; the formatter stays valid because it carries its own reference.
  IVdsVolumeMF* formatter_of_first_volume(IVdsDisk* d) {
    held_s<IVdsVolume> v(get_volumes(d, 0));
    return v.list.empty() ? nullptr : get_volume_formatter(v[0]);
  }
  // The pauses in milliseconds, in order. Tests clear the list before a call whose pauses they
  // count.
  std::vector<uint32_t> waits;
  // Optional hook that runs inside a pause, for tests that change the host while the library
  // waits.
  std::function<void(uint32_t)> on_wait;
  // Declared after the list and the hook because its lambda uses both: members are destroyed in
  // reverse order, so the recorder goes first. The pause is stored before the hook runs, so in the
  // hook the list's size already counts the current pause.
  sleep_recorder_c record{[this](uint32_t ms) {
    waits.push_back(ms);
    if (on_wait) on_wait(ms);
  }};
};

TEST_F(vds_ops_test, disks_go_online_and_offline_once_and_with_retries) {
  mbr_disk(0, "start=2048, size=4096, type=7\\n");
  one_s<IVdsDisk> d(disk(0));
  ASSERT_NE(d.p, nullptr);
  trace_log_c trace;
  // Online of an online disk and Offline of an offline one count as done.
  EXPECT_TRUE(online_disk(d));
  EXPECT_TRUE(offline_disk(d));
  EXPECT_TRUE(is_disk_offline(d));
  EXPECT_TRUE(offline_disk(d));
  EXPECT_TRUE(online_disk_ex(d, 3));
  EXPECT_TRUE(is_disk_online(d));
  // The first of the three tries succeeded, so online_disk_ex took no pause.
  EXPECT_EQ(waits, std::vector<uint32_t>{});
  EXPECT_TRUE(offline_disk_ex(d));
  // Unlike online_disk_ex, offline_disk_ex takes one pause of 200 ms even when it succeeds.
  EXPECT_EQ(waits, std::vector<uint32_t>{200});
  // The state lands in the disk's configuration, not just in the interface that was used.
  EXPECT_NE(cfg(0).find("offline = yes"), std::string::npos);
  EXPECT_FALSE(trace.holds("Unable to")) << trace.text();

  waits.clear();
  // The disk is offline here, so going online needs a real call, which the fault can fail. As a
  // signed 32-bit number 0x80070015 is -2147024875, the form the trace prints.
  put_faults("vds.online = 0x80070015\n");
  EXPECT_FALSE(online_disk(d));
  EXPECT_FALSE(online_disk_ex(d, 2));
  // Two tries give two pauses: the last failing try is followed by a pause as well. The plain
  // online_disk adds none.
  EXPECT_EQ(waits, (std::vector<uint32_t>{1000, 1000}));
  EXPECT_TRUE(trace.holds("Unable to online disk. Code -2147024875.")) << trace.text();
  EXPECT_TRUE(trace.holds("Unable to online disk. Retry time 0.")) << trace.text();
  put_faults("vds.offline = 0x80070015\n");
  EXPECT_TRUE(online_disk(nullptr) == false && offline_disk(nullptr) == false);
  // The failed attempts left the disk offline. It has to come online without a fault first, or the
  // offline calls below would find nothing to do and count as done.
  put_faults("");
  ASSERT_TRUE(online_disk(d));
  put_faults("vds.offline = 0x80070015\n");
  waits.clear();
  EXPECT_FALSE(offline_disk_ex(d));
  // Twenty pauses of 200 ms, 4 seconds in all, before offline_disk_ex gives up.
  EXPECT_EQ(waits, std::vector<uint32_t>(20, 200));
  EXPECT_TRUE(trace.holds("Unable to offline disk. Code")) << trace.text();
  EXPECT_FALSE(online_disk_ex(nullptr, 3));
  EXPECT_FALSE(offline_disk_ex(nullptr));
}

TEST_F(vds_ops_test, online_ex_on_an_older_host_or_without_tries_makes_no_attempt) {
  mbr_disk(0, "start=2048, size=4096, type=7\\n");
  put_cfg(0, "offline = yes\nread_only_flag = yes\n");
  one_s<IVdsDisk> d(disk(0));
  ASSERT_NE(d.p, nullptr);
  // On a host of version 5.2 the call answers true without touching the disk. Comparing the whole
  // configuration text afterwards shows that neither the offline state nor the read-only flag
  // changed.
  std::ofstream(_root + "/" + plat::host_facts_file_name) << "version = 5.2\n";
  EXPECT_TRUE(online_disk_ex(d, 5));
  EXPECT_EQ(cfg(0), "offline = yes\nread_only_flag = yes\n");
  std::ofstream(_root + "/" + plat::host_facts_file_name) << "version = 10.0\nserver = yes\nbuild = 14393\n";
  put_faults("vds.online = 0x80070015\n");
  trace_log_c trace;
  // Zero tries on a newer host answer false. The scripted fault would leave a trace line if an
  // attempt were made, so the missing line proves there was none.
  EXPECT_FALSE(online_disk_ex(d, 0));
  EXPECT_FALSE(trace.holds("Unable to online disk")) << trace.text();
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(is_disk_offline(d));
  // The flag is cleared on the way whatever comes of the rest.
  EXPECT_NE(cfg(0).find("read_only_flag = no"), std::string::npos);
}

TEST_F(vds_ops_test, writable_dynamic_and_number_tests_read_the_disk_anew) {
  mbr_disk(0, "start=2048, size=4096, type=7\\n");
  put_cfg(0, "read_only_flag = yes\n");
  mbr_disk(1, "start=2048, size=4096, type=7\\n");
  put_cfg(1, "pack = dynamic\n");
  // Disks 2 and 12 and the oddly named one get no partition table, so they belong to no pack and
  // are listed as unallocated.
  make_image(2, 8 * mib);
  put_cfg(2, "device_type = 2\nmedia_type = 11\n");
  make_image(12, 8 * mib);
  // A name whose digits do not fit a signed 64-bit number.
  const std::string huge = storage() + "/disk9223372036854775808.img";
  // Opening for append creates the file without writing to it; truncate then sizes it to 8 MiB.
  // The digits in its name are 2 to the 63rd, one more than the largest int64_t.
  std::ofstream(huge, std::ios::binary | std::ios::app).close();
  ASSERT_EQ(::truncate(huge.c_str(), 8 << 20), 0);
  one_s<IVdsDisk> basic(disk(0)), d1(disk(1));
  ASSERT_NE(basic.p, nullptr);
  ASSERT_NE(d1.p, nullptr);
  EXPECT_FALSE(is_disk_writable(basic));
  EXPECT_TRUE(make_disk_writable(basic));
  EXPECT_NE(cfg(0).find("read_only_flag = no"), std::string::npos);
  // The same interface pointer that answered false now answers true, so the flag is queried on
  // each call and not remembered.
  EXPECT_TRUE(is_disk_writable(basic));
  EXPECT_FALSE(is_disk_dynamic(basic));
  EXPECT_TRUE(is_disk_dynamic(d1));

  held_s<IVdsDisk> unallocated(get_unallocated_disks());
  ASSERT_EQ(unallocated.size(), 3u);
  // Sorted before comparing, so the test doesn't depend on the order in which the service lists
  // the disks.
  std::vector<int64_t> numbers;
  for (auto* u : unallocated.list) numbers.push_back(get_disk_number(u));
  // The CD-ROM has no number; neither has a name beyond 64 bits.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<int64_t>{-1, -1, 12}));
  // The CD-ROM is filtered out, which leaves two of the three.
  EXPECT_EQ(held_s<IVdsDisk>(get_unallocated_fixed_disks()).size(), 2u);
  trace_log_c trace;
  // An unallocated disk has no pack to ask. The answer is then false, the same as for a basic
  // disk, and only the trace tells the two apart.
  EXPECT_FALSE(is_disk_dynamic(unallocated[0]));
  EXPECT_TRUE(trace.holds("Unable to get disk pack. Code")) << trace.text();
  one_s<IVdsAdvancedDisk> adv(get_vds_advanced_disk(basic));
  EXPECT_NE(adv.p, nullptr);
  EXPECT_EQ(get_vds_advanced_disk(nullptr), nullptr);
  EXPECT_EQ(get_disk_number(nullptr), -1);
  // The disk is writable already, yet the clear call is still made and its failure is reported.
  put_faults("vds.clearflags = 0x80070005\n");
  EXPECT_FALSE(make_disk_writable(basic));
  EXPECT_TRUE(trace.holds("Unable to clear disk flag VDS_DF_READ_ONLY. Code -2147024891.")) << trace.text();
}

TEST_F(vds_ops_test, volumes_of_a_disk_are_awaited_as_the_tries_count) {
  mbr_disk(0, "");
  mbr_disk(1, "start=2048, size=4096, type=7\\n");
  one_s<IVdsDisk> empty(disk(0)), one(disk(1));
  ASSERT_TRUE(empty.p && one.p);
  struct case_s {
    int tries;
    size_t asks;
    std::vector<uint32_t> pauses;
  } cases[] = {{0, 1, {}}, {3, 3, {1000, 1000, 1000}}, {1, 1, {1000}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tries);
    waits.clear();
    trace_log_c trace;
    EXPECT_TRUE(get_volumes(empty, c.tries).empty());
    size_t asks = 0;
    // Counts the trace line written for each empty query. The text is fetched again on each round
    // but only grows at its end, so the position found before stays valid.
    for (size_t at = 0; (at = trace.text().find("Cannot get volumes. wait one second!", at)) != std::string::npos; ++at)
      ++asks;
    EXPECT_EQ(asks, c.asks);
    EXPECT_EQ(waits, c.pauses);
  }
  // The service is still discovering: the volume shows at the third query.
  release_vds_service();
  // Two queries come back empty and the third has the volume: two pauses, and the other tries of
  // the 30 are not used. The service was released first so that the script meets a newly loaded
  // one.
  put_vds("volumes_after = 2\n");
  one_s<IVdsDisk> fresh(disk(1));
  waits.clear();
  EXPECT_EQ(held_s<IVdsVolume>(get_volumes(fresh, 30)).size(), 1u);
  EXPECT_EQ(waits, (std::vector<uint32_t>{1000, 1000}));
  // An offline disk is not asked.
  ASSERT_TRUE(offline_disk(one));
  trace_log_c trace;
  // The 30 tries do not matter here: the offline state is noticed before the volumes are queried.
  EXPECT_TRUE(get_volumes(one, 30).empty());
  EXPECT_TRUE(trace.holds("Disk 1 is offline.")) << trace.text();
}

TEST_F(vds_ops_test, a_disk_that_appears_is_found_by_its_number) {
  mbr_disk(0, "start=2048, size=4096, type=7\\n");
  // The image is created during the second pause, so lookups one and two miss and the third finds
  // disk 7. That is why exactly two pauses are expected.
  on_wait = [&](uint32_t) {
    if (waits.size() == 2) make_image(7, 8 * mib);
  };
  one_s<IVdsDisk> found(wait_for_vds_disk(7, 10));
  ASSERT_NE(found.p, nullptr);
  EXPECT_EQ(get_disk_number(found), 7);
  EXPECT_EQ(waits, (std::vector<uint32_t>{1000, 1000}));
  waits.clear();
  EXPECT_EQ(wait_for_vds_disk(8, 3), nullptr);
  // A disk that never appears costs one pause per try, the last one included.
  EXPECT_EQ(waits, (std::vector<uint32_t>{1000, 1000, 1000}));
  held_s<IVdsDisk> fixed(get_fixed_disks());
  // Both lists hold disk 0 alone. Disk 7 exists by now, but it is blank and so in no pack.
  EXPECT_EQ(fixed.size(), 1u);
  EXPECT_EQ(held_s<IVdsDisk>(get_software_provider_disks()).size(), 1u);
}

TEST_F(vds_ops_test, access_paths_project_the_volume_into_the_drive_table) {
  mbr_disk(0, "start=2048, size=4096, type=7\\nstart=8192, size=4096, type=7\\n");
  one_s<IVdsDisk> d(disk(0));
  held_s<IVdsVolume> volumes(get_volumes(d, 0));
  ASSERT_EQ(volumes.size(), 2u);
  one_s<IVdsVolumeMF> mf(get_volume_formatter(volumes[0]));
  ASSERT_NE(mf.p, nullptr);
  vds_volume_prop_s vol;
  ASSERT_TRUE(get_volume_prop(volumes[0], vol));
  // The host directory that stands for the volume's contents. Paths under any of its mount points
  // must map into it.
  const std::string backing = storage() + "/vol/" + u8(vol.id_text);

  put("mnt/data/", "");
  // The folder must exist before the volume can be mounted on it; the missing one further down is
  // refused.
  plat::make_dirs(host("mnt/data"));
  ASSERT_TRUE(add_mount_point(mf, u"C:/mnt/data"));
  ASSERT_TRUE(add_mount_point(mf, u"E:\\"));
  trace_log_c trace;
  EXPECT_FALSE(add_mount_point(mf, u"C:/mnt/missing"));
  EXPECT_TRUE(trace.holds("Unable to add access paths C:\\mnt\\missing. Code")) << trace.text();
  const auto paths = get_mount_point(mf);
  EXPECT_EQ(paths.size(), 2u);
  // Paths come back in the service's form: C:/mnt/data was given with slashes and no ending, and
  // is listed with backslashes and a closing one.
  EXPECT_NE(std::find(paths.begin(), paths.end(), u"C:\\mnt\\data\\"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), u"E:\\"), paths.end());

  std::string mapped;
  ASSERT_TRUE(plat::map_engine_path("E:/docs/a.txt", &mapped, false));
  EXPECT_EQ(mapped, backing + "/docs/a.txt");
  ASSERT_TRUE(plat::map_engine_path("C:/mnt/data/b.txt", &mapped, false));
  EXPECT_EQ(mapped, backing + "/b.txt");

  one_s<IVdsDisk> holder(get_mounted_disk(u"E:\\"));
  EXPECT_EQ(get_disk_number(holder), 0);
  // The path must match as listed: without the closing backslash no disk is found.
  EXPECT_EQ(get_mounted_disk(u"E:"), nullptr);

  EXPECT_TRUE(remove_mount_point(mf, u"E:\\"));
  EXPECT_FALSE(plat::map_engine_path("E:/docs/a.txt", &mapped, false));
  // A path the volume lacks is no failure.
  EXPECT_TRUE(remove_mount_point(mf, u"F:\\"));

  // All paths: the first failure stops the rest.
  ASSERT_TRUE(add_mount_point(mf, u"F:\\"));
  // The listed order is the order of removal. With the fault set, both[0] is tried and traced,
  // both[1] is not reached, and both paths stay.
  const auto both = get_mount_point(mf);
  ASSERT_EQ(both.size(), 2u);
  put_faults("vds.deleteaccesspath = 0x80070005\n");
  EXPECT_FALSE(remove_mount_point(mf));
  EXPECT_TRUE(trace.holds("Unable to delete access paths " + u8(both[0]) + ". Code -2147024891.")) << trace.text();
  EXPECT_FALSE(trace.holds("Unable to delete access paths " + u8(both[1]) + ".")) << trace.text();
  EXPECT_EQ(get_mount_point(mf).size(), 2u);
  EXPECT_FALSE(remove_mount_point(mf, u"F:\\"));
  put_faults("");
  EXPECT_TRUE(remove_mount_point(mf));
  EXPECT_TRUE(get_mount_point(mf).empty());
  // Having no path left to remove counts as success.
  EXPECT_TRUE(remove_mount_point(mf));
  put_faults("vds.queryaccesspaths = 0x80070005\n");
  // When the paths can't be queried, removal fails, but get_mount_point answers an empty list. Its
  // callers can't tell a failed query from a volume without paths.
  EXPECT_FALSE(remove_mount_point(mf));
  EXPECT_TRUE(get_mount_point(mf).empty());
  EXPECT_FALSE(add_mount_point(nullptr, u"E:\\"));
  EXPECT_FALSE(remove_mount_point(nullptr));
}

TEST_F(vds_ops_test, volumes_are_found_by_name_and_by_id) {
  mbr_disk(0, "start=2048, size=4096, type=7\\n");
  mbr_disk(1, "start=2048, size=4096, type=7\\nstart=8192, size=4096, type=7\\n", "0x55667788");
  held_s<IVdsVolume> all(get_all_volumes());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(held_s<IVdsVolume>(get_fixed_disk_volumes()).size(), 3u);
  vds_volume_prop_s last;
  ASSERT_TRUE(get_volume_prop(all[2], last));
  const std::string name = u8(last.name);
  // Builds the second spelling to look up: the name without its \\?\GLOBALROOT prefix and in lower
  // case, as in \device\harddiskvolume3. Both spellings must find the same volume.
  std::string bare = name.substr(std::string("\\\\?\\GLOBALROOT").size());
  for (char& c : bare) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& given : {name, bare}) {
    SCOPED_TRACE(given);
    one_s<IVdsVolume> v(find_vds_volume_by_name(utf8_to_wstring(given)));
    vds_volume_prop_s p;
    ASSERT_TRUE(get_volume_prop(v, p));
    EXPECT_EQ(p.id_text, last.id_text);
  }
  EXPECT_EQ(find_vds_volume_by_name(u"\\Device\\HarddiskVolume999"), nullptr);
  const GUID id = wstring_to_guid(last.id_text);
  one_s<IVdsVolume> by_id(find_vds_volume_by_id(id));
  vds_volume_prop_s p;
  ASSERT_TRUE(get_volume_prop(by_id, p));
  EXPECT_EQ(p.name, last.name);

  VDS_VOLUME_PROP known = get_vol_prop(id);
  EXPECT_EQ(known.ullSize, 4096u * 512);
  ASSERT_NE(known.pwszName, nullptr);
  EXPECT_EQ(std::u16string(known.pwszName), last.name);
  // get_vol_prop passes the name string to its caller, who has to free it. TearDown would report
  // it as outstanding otherwise.
  plat::com::CoTaskMemFree(known.pwszName);
  GUID unknown = id;
  // Flipping the lowest bit of the id gives one that no volume here has. The record for an unknown
  // id must equal a default one byte for byte, so a caller sees a null name and size 0.
  unknown.Data1 ^= 1;
  const VDS_VOLUME_PROP none = get_vol_prop(unknown);
  const VDS_VOLUME_PROP zero;
  EXPECT_EQ(std::memcmp(&none, &zero, sizeof zero), 0);
}

TEST_F(vds_ops_test, a_quick_format_gives_a_file_system_its_own_tools_accept) {
  struct case_s {
    uint32_t type;
    const char16_t* label;
    uint32_t unit;
    const char* fs_text;
    const char* check;  // run on the partition's bytes
    const char* label_read;
  } cases[] = {
      {vds::VDS_FST_FAT32, u"REPLICA", 512, "VDS_FST_FAT32", "fsck.fat -n", "REPLICA"},
      // The stand-in reads no NTFS label (it lives in the master file table).
      {vds::VDS_FST_NTFS, u"REPLICA", 4096, "VDS_FST_NTFS", "ntfsfix -n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fs_text);
    // The image is rebuilt for each case, so the cached service is dropped first and the disk is
    // discovered again.
    release_vds_service();
    fat_disk(0);
    one_s<IVdsDisk> d(disk(0));
    one_s<IVdsVolumeMF> mf(formatter_of_first_volume(d));
    ASSERT_NE(mf.p, nullptr);
    {
      // Recorded pauses return at once, so a wait for a real format could run through its whole
      // limit before the work is done. The real clock is set for this block alone.
      plat::clock_scope_c real(plat::real_clock());
      ASSERT_TRUE(format_volume(mf, c.type, c.label, c.unit, true, true, false));
    }
    vds_file_system_prop_s fs;
    ASSERT_TRUE(get_file_system_prop(mf, fs));
    EXPECT_EQ(u8(fs.type_text()), c.fs_text);
    EXPECT_EQ(u8(fs.label), c.label_read);
    EXPECT_EQ(fs.prop.ulAllocationUnitSize, c.unit);
    // The partition less what the file system keeps for itself.
    EXPECT_GE(fs.prop.ullTotalAllocationUnits * c.unit, fat_partition * 9 / 10);
    EXPECT_LE(fs.prop.ullTotalAllocationUnits * c.unit, fat_partition);
    EXPECT_LE(fs.prop.ullAvailableAllocationUnits, fs.prop.ullTotalAllocationUnits);
    // The partition's bytes, checked by the file system's own tool.
    const std::string part = _root + "/part.img";
    {
      std::ifstream from(image(0), std::ios::binary);
      // 1 << 20 is the partition's start, sector 2048 of 512 bytes. The partition fills the rest
      // of the disk, so copying to the end takes all of it. The block closes both files before the
      // tool reads the copy.
      from.seekg(1 << 20);
      std::ofstream to(part, std::ios::binary | std::ios::trunc);
      to << from.rdbuf();
      ASSERT_TRUE(from.good() || from.eof());
      ASSERT_TRUE(to.good());
    }
    int rc = 0;
    const std::string out = run(std::string(c.check) + " " + part, &rc);
    EXPECT_EQ(rc, 0) << out;
    if (c.type == vds::VDS_FST_FAT32) {
      EXPECT_GT(fs.prop.ullAvailableAllocationUnits, 0u);
      EXPECT_EQ(run("fatlabel " + part), "REPLICA\n");
    }
  }
}

TEST_F(vds_ops_test, a_format_that_fails_or_never_ends_answers_false) {
  fat_disk(0);
  one_s<IVdsDisk> d(disk(0));
  one_s<IVdsVolumeMF> mf(formatter_of_first_volume(d));
  ASSERT_NE(mf.p, nullptr);
  trace_log_c trace;
  // Here the format starts and its outcome is the failure. The trace keeps the two apart: Code 0
  // is the wait itself, Result is what the format answered.
  put_faults("vds.format.result = 0x80004005\n");
  {
    plat::clock_scope_c real(plat::real_clock());
    EXPECT_FALSE(format_volume(mf, vds::VDS_FST_FAT32, u"X", 0, true, true, false));
  }
  EXPECT_TRUE(trace.holds("Failed to wait result of format volume. Code 0, Result -2147467259.")) << trace.text();
  // Now the format call itself is refused. There is nothing to wait for, so the recorded clock
  // will do.
  put_faults("vds.format = 0x80070005\n");
  EXPECT_FALSE(format_volume(mf, vds::VDS_FST_FAT32, u"X", 0, true, true, false));
  EXPECT_TRUE(trace.holds("Unable to format volume. Code -2147024891.")) << trace.text();
  put_faults("");
  EXPECT_FALSE(format_volume(nullptr, vds::VDS_FST_FAT32, u"X", 0, true, true, false));
  // A format that never ends is given up after the limit of the library's clock.
  put_vds("format_hold = yes\n");
  waits.clear();
  EXPECT_FALSE(format_volume(mf, vds::VDS_FST_FAT32, u"X", 0, true, true, false));
  // The limit is 3600000 ms and each pause counts as 100 ms, so 36000 pauses are recorded, an hour
  // that passes at once.
  EXPECT_EQ(waits.size(), format_limit_ms / 100);
  EXPECT_TRUE(trace.holds("Format of volume did not finish in 3600000 ms.")) << trace.text();
}

TEST_F(vds_ops_test, mount_and_online_reach_the_volume) {
  mbr_disk(0, "start=2048, size=4096, type=7\\n");
  one_s<IVdsDisk> d(disk(0));
  held_s<IVdsVolume> volumes(get_volumes(d, 0));
  ASSERT_EQ(volumes.size(), 1u);
  one_s<IVdsVolumeMF> mf(get_volume_formatter(volumes[0]));
  vds_file_system_prop_s fs;
  // A volume nobody has mounted yet has no readable file system record; mount_volume makes it
  // readable.
  EXPECT_FALSE(get_file_system_prop(mf, fs));
  mount_volume(mf);
  EXPECT_TRUE(get_file_system_prop(mf, fs));
  trace_log_c trace;
  // The test can see these two failures only in the trace, because mount_volume and online_volume
  // are used without an answer.
  put_faults("vds.mount = 0x80070015\nvds.volumeonline = 0x80070015\n");
  mount_volume(mf);
  online_volume(volumes[0]);
  EXPECT_TRUE(trace.holds("Unable to mount volume. Code -2147024875.")) << trace.text();
  EXPECT_TRUE(trace.holds("Unable to online volume. Code -2147024875.")) << trace.text();
  put_faults("");
  // A volume of an offline disk is not online.
  ASSERT_TRUE(offline_disk(d));
  EXPECT_FALSE(get_file_system_prop(mf, fs));
  EXPECT_TRUE(trace.holds("Unable to get file system properties since volume is not online.")) << trace.text();
  // Null is accepted by all three calls; the one with an answer gives null.
  mount_volume(nullptr);
  online_volume(nullptr);
  EXPECT_EQ(get_volume_formatter(nullptr), nullptr);
}

}  // namespace
