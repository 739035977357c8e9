/*
 * Checks how the service is loaded and cached, how its objects are enumerated, and how their
 * property records and text forms are filled. The loading tests script the service through
 * vds.cfg, record the pauses and compare HRESULTs. The others walk down from software providers to
 * packs, then to disks and volumes, since each level is queried from an interface of the level
 * above. Records must own their strings, and the service's memory and interfaces must be given
 * back, which the base fixture counts when a test ends. Each case of a table writes its own script
 * or fault, replacing that of the case before.
 */
#include "sleep_recorder.h"
#include "system_wrappers/vds.h"

#include <gtest/gtest.h>

#include <functional>

#include "vds_fixture.h"

namespace {

namespace vds = plat::vds;

class vds_test : public vds_fixture {};

TEST_F(vds_test, without_load_nothing_is_loaded_and_a_failing_loader_is_reported) {
  // With false the loader is only tried out: success is 0, yet no service is cached, so
  // get_vds_service still gives null. It also shows that get_vds_service does not load one by
  // itself.
  EXPECT_EQ(ZKIVdsServiceLoader::LoadService(false), 0);
  EXPECT_TRUE(is_vds_service_available());
  EXPECT_EQ(get_vds_service(), nullptr);
  put_faults("vds.cocreateinstance = 0x80040154\n");
  // The loader's own HRESULT comes back unchanged. With such a host the enumerations answer empty
  // lists.
  EXPECT_EQ(ZKIVdsServiceLoader::LoadService(false), int32_t(0x80040154));
  EXPECT_FALSE(is_vds_service_available());
  EXPECT_TRUE(get_providers().empty());
  EXPECT_EQ(get_vds_service(), nullptr);
}

TEST_F(vds_test, a_cached_service_no_longer_ready_is_replaced_in_the_same_call) {
  // The service stays ready for one call, so the second LoadService finds the cached one no longer
  // ready. It must drop it, load another and still answer 0. The traced code is 0x80042401 as a
  // signed number.
  put_vds("ready_calls = 1\n");
  ASSERT_EQ(ZKIVdsServiceLoader::LoadService(true), 0);
  one_s<IVdsService> first(get_vds_service());
  ASSERT_NE(first.p, nullptr);
  trace_log_c trace;
  ASSERT_EQ(ZKIVdsServiceLoader::LoadService(true), 0);
  EXPECT_TRUE(trace.holds("Previous Vds Service is not avaliable. Code -2147212287.")) << trace.text();
  one_s<IVdsService> second(get_vds_service());
  ASSERT_NE(second.p, nullptr);
  // The comparison means something because the test still holds the first service: its address
  // can't be reused for the second.
  EXPECT_NE(second.p, first.p);
  // The first is no longer the holder's: the test's reference is its last.
  EXPECT_EQ(first->IsServiceReady(), vds::VDS_E_INITIALIZED_FAILED);
}

TEST_F(vds_test, failing_loads_pause_twenty_times_and_answer_the_last_hresult) {
  struct case_s {
    const char* script;
    int32_t hr;
    const char* trace;
  } cases[] = {
      {"load_fail = 0x80070005 25\n", int32_t(0x80070005), "Unable to load Vds Service -2147024891 - Access is denied.."},
      {"load_fail = 0x80042401 20\n", int32_t(0x80042401), "Unable to load Vds Service -2147212287."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    put_vds(c.script);
    std::vector<uint32_t> waits;
    sleep_recorder_c record([&](uint32_t ms) { waits.push_back(ms); });
    trace_log_c trace;
    EXPECT_EQ(ZKIVdsServiceLoader::LoadService(true), c.hr);
    // A pause of 500 ms follows each failed load, the last one too: 10 seconds in all.
    EXPECT_EQ(waits, std::vector<uint32_t>(20, 500));
    EXPECT_TRUE(trace.holds(c.trace)) << trace.text();
    EXPECT_TRUE(trace.holds("Unable to load Vds Service, last error is " + std::to_string(c.hr) + "."));
    // A failed load leaves nothing cached, so the next case starts afresh without a release.
    EXPECT_EQ(get_vds_service(), nullptr);
  }
  // Each failed load takes the scripted count down by one.
  put_vds("load_fail = 0x80070005 3\n");
  std::vector<uint32_t> waits;
  sleep_recorder_c record([&](uint32_t ms) { waits.push_back(ms); });
  EXPECT_EQ(ZKIVdsServiceLoader::LoadService(true), 0);
  // Three failures give three pauses, and the fourth load succeeds. The count left in the file is
  // then 0.
  EXPECT_EQ(waits, std::vector<uint32_t>(3, 500));
  EXPECT_NE(file_text(storage() + "/vds.cfg").find("load_fail = 0x80070005 0"), std::string::npos);
}

TEST_F(vds_test, readiness_is_awaited_within_a_limit_and_the_wait_answer_counts) {
  struct case_s {
    const char* script;
    int32_t hr;
    size_t pauses;
  } cases[] = {
      {"not_ready_for = 3\n", 0, 3},
      // Still discovering after two minutes: a failed load (ERROR_TIMEOUT).
      {"not_ready_for = 100000\n", int32_t(0x800705B4), 240},
      {"wait_result = 0x80042401\n", int32_t(0x80042401), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Without the release, LoadService would reuse the service of the previous case, and the new
    // script would not be met while loading.
    release_vds_service();
    put_vds(c.script);
    std::vector<uint32_t> waits;
    sleep_recorder_c record([&](uint32_t ms) { waits.push_back(ms); });
    EXPECT_EQ(ZKIVdsServiceLoader::LoadService(true), c.hr);
    EXPECT_EQ(waits, std::vector<uint32_t>(c.pauses, 500));
  }
}

TEST_F(vds_test, enumerations_stop_at_the_first_object_without_the_interface) {
  // The disks get signatures 0x00000001 to 0x00000003. Each disk forms a pack of its own, hence
  // three packs with one disk and one volume each.
  for (int n = 0; n < 3; ++n) mbr_disk(n, "start=2048, size=4096, type=7\\n", "0x0000000" + std::to_string(n + 1));
  struct case_s {
    const char* script;
    size_t providers, packs, disks, volumes;
  } cases[] = {
      {"", 2, 3, 1, 1},
      {"stray_object = packs 3\n", 2, 2, 1, 1},
      {"stray_object = packs 1\n", 2, 0, 1, 1},
      {"stray_object = providers 2\n", 1, 3, 1, 1},
      {"stray_object = disks 1\n", 2, 3, 0, 1},
      {"stray_object = volumes 2\n", 2, 3, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    put_vds(c.script);
    held_s<IVdsProvider> all(get_providers());
    EXPECT_EQ(all.size(), c.providers);
    held_s<IVdsSwProvider> sw(get_sw_providers());
    ASSERT_FALSE(sw.list.empty());
    held_s<IVdsPack> packs(get_packs(sw[0]));
    EXPECT_EQ(packs.size(), c.packs);
    // Without a pack there is nothing to ask for disks or volumes, and packs[0] would be out of
    // range.
    if (packs.list.empty()) continue;
    held_s<IVdsDisk> disks(get_disks(packs[0]));
    EXPECT_EQ(disks.size(), c.disks);
    held_s<IVdsVolume> volumes(get_volumes(packs[0]));
    EXPECT_EQ(volumes.size(), c.volumes);
  }
  EXPECT_TRUE(held_s<IVdsHwProvider>(get_hw_providers()).list.empty());
  EXPECT_TRUE(get_packs(nullptr).empty());
  EXPECT_TRUE(get_disks(nullptr).empty());
  // The cast picks the overload for packs; get_volumes also takes a disk.
  EXPECT_TRUE(get_volumes(static_cast<IVdsPack*>(nullptr)).empty());
}

TEST_F(vds_test, a_failed_query_is_traced_and_lists_nothing) {
  mbr_disk(0, "start=2048, size=4096, type=7\\n");
  make_image(1, 8 * mib);
  struct case_s {
    const char* fault;
    const char* trace;
  } cases[] = {
      {"vds.queryproviders", "Unable to query provider. Code -2147467259."},
      {"vds.querypacks", "Unable to query packs. Code -2147467259."},
      {"vds.querydisks", "Unable to query disks. Code -2147467259."},
      {"vds.queryvolumes", "Unable to query volumes. Code -2147467259."},
      {"vds.queryunallocateddisks", "Unable to query unallocated disks. Code -2147467259."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    put_faults("");
    // The parents are taken while no fault is set. The queries below can then be made on live
    // interfaces even when the query that lists those parents is the one that fails.
    held_s<IVdsSwProvider> sw(get_sw_providers());
    ASSERT_EQ(sw.size(), 2u);
    held_s<IVdsPack> packs(get_packs(sw[0]));
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_EQ(held_s<IVdsDisk>(get_unallocated_disks()).size(), 1u);
    put_faults(std::string(c.fault) + " = 0x80004005\n");
    trace_log_c trace;
    // The temporaries release what they list at the end of the statement. A fault on the providers
    // takes two objects from the sum, 6 - 2 = 4, and any other takes one, 6 - 1 = 5. So one
    // failing query leaves the other four lists whole.
    const size_t found = held_s<IVdsSwProvider>(get_sw_providers()).size() + held_s<IVdsPack>(get_packs(sw[0])).size() +
                         held_s<IVdsDisk>(get_disks(packs[0])).size() + held_s<IVdsVolume>(get_volumes(packs[0])).size() +
                         held_s<IVdsDisk>(get_unallocated_disks()).size();
    // Six objects in all without the fault: two providers and one of each other.
    EXPECT_EQ(found, std::string(c.fault) == "vds.queryproviders" ? 4u : 5u);
    EXPECT_TRUE(trace.holds(c.trace)) << trace.text();
  }
}

TEST_F(vds_test, records_copy_the_numbers_and_the_service_strings) {
  mbr_disk(0, "start=2048, size=8192, type=7\\nstart=10240, size=4096, type=c\\n");
  put_cfg(0, "friendly_name = Virtual Disk\nbus_type = 11\n");
  mbr_disk(1, "start=2048, size=4096, type=7\\n", "0x0a0b0c0d");
  held_s<IVdsSwProvider> sw(get_sw_providers());
  ASSERT_EQ(sw.size(), 2u);
  vds_provider_prop_s basic, dynamic;
  ASSERT_TRUE(get_sw_provider_prop(sw[0], basic));
  ASSERT_TRUE(get_sw_provider_prop(sw[1], dynamic));
  EXPECT_FALSE(basic.is_dynamic());
  EXPECT_TRUE(dynamic.is_dynamic());
  EXPECT_EQ(u8(dynamic.flags_text()), " | VDS_PF_DYNAMIC | VDS_PF_SUPPORT_DYNAMIC");
  EXPECT_FALSE(basic.name.empty());
  EXPECT_EQ(u8(basic.version), "1.0");
  // 36 characters of GUID text and the two braces.
  EXPECT_EQ(basic.id_text.size(), 38u);
  EXPECT_EQ(basic.id_text.front(), u'{');
  // The name was copied into the record's own string. The raw pointer is null afterwards, so a
  // copy of the record can't lead to freed service memory.
  EXPECT_EQ(basic.prop.pwszName, nullptr);

  held_s<IVdsPack> packs(get_packs(sw[0]));
  ASSERT_EQ(packs.size(), 2u);
  vds_pack_prop_s pack;
  ASSERT_TRUE(get_pack_prop(packs[0], pack));
  EXPECT_EQ(u8(pack.status_text()), "VDS_PS_ONLINE");
  EXPECT_FALSE(pack.name.empty());

  // The records outlive the interfaces they were read from, which are released at the end of each
  // pass.
  std::vector<vds_disk_prop_s> disks(2);
  for (int i = 0; i < 2; ++i) {
    held_s<IVdsDisk> d(get_disks(packs[size_t(i)]));
    ASSERT_EQ(d.size(), 1u);
    ASSERT_TRUE(get_disk_prop(d[0], disks[size_t(i)]));
  }
  const auto& named = disks[0];
  const auto& unnamed = disks[1];
  EXPECT_EQ(u8(named.name), "\\\\?\\PhysicalDrive0");
  EXPECT_EQ(u8(named.friendly_name), "Virtual Disk");
  EXPECT_EQ(named.prop.ullSize, 64 * mib);
  EXPECT_EQ(named.prop.ulBytesPerSector, 512u);
  EXPECT_EQ(named.prop.BusType, 11u);
  // The disk's signature is the label-id that the partition table was written with.
  EXPECT_EQ(named.prop.dwSignature, 0x1234abcdu);
  EXPECT_EQ(u8(named.style_text()), "VDS_PST_MBR");
  EXPECT_EQ(u8(named.status_text()), "VDS_DS_ONLINE");
  EXPECT_EQ(u8(named.health_text()), "VDS_H_HEALTHY");
  EXPECT_TRUE(named.is_online());
  EXPECT_TRUE(named.is_writable());
  // The service reports no friendly name of the second: only that text is empty.
  EXPECT_TRUE(unnamed.friendly_name.empty());
  for (const auto* t : {&unnamed.id_text, &unnamed.disk_address, &unnamed.name, &unnamed.adaptor_name, &unnamed.device_path})
    EXPECT_FALSE(t->empty());
  // A null pointer says nothing about whether the service gave a string: here the friendly name
  // was absent and the name was present, and both pointers are null. Only the text members tell.
  EXPECT_EQ(unnamed.prop.pwszFriendlyName, nullptr);
  EXPECT_EQ(unnamed.prop.pwszName, nullptr);

  held_s<IVdsDisk> d0(get_disks(packs[0]));
  std::vector<vds_disk_extent_s> extents;
  ASSERT_TRUE(get_disk_extents(d0[0], extents));
  // The two partitions, then the free rest of the disk.
  ASSERT_EQ(extents.size(), 3u);
  EXPECT_EQ(u8(extents[2].type_text()), "VDS_DET_FREE");
  // The first partition covers sectors 2048 to 10239 and the second 10240 to 14335, so the free
  // rest begins at sector 14336.
  EXPECT_EQ(extents[2].extent.ullOffset, 14336u * 512);
  EXPECT_EQ(extents[1].extent.ullOffset, 10240u * 512);
  EXPECT_EQ(extents[1].extent.ullSize, 4096u * 512);
  EXPECT_EQ(u8(extents[1].type_text()), "VDS_DET_DATA");
  EXPECT_EQ(extents[0].disk_id_text, named.id_text);
  // On MBR a volume's id is made of the signature and the offset.
  EXPECT_EQ(u8(extents[1].volume_id_text), "{1234ABCD-0000-0000-0000-000000500000}");

  VDS_PARTITION_PROP part;
  one_s<IVdsAdvancedDisk> adv;
  // QueryInterface stores the new reference straight into the holder, which releases it when the
  // test ends.
  ASSERT_TRUE(plat::com::succeeded(d0[0]->QueryInterface(vds::IID_IVdsAdvancedDisk, reinterpret_cast<void**>(&adv.p))));
  ASSERT_TRUE(get_partition_prop(adv, 10240u * 512, part));
  EXPECT_EQ(u8(vds_partition_type_text(part)), "PARTITION_FAT32_XINT13");
  // A partition is looked up by the exact byte offset of its start; 12345 is the start of none.
  EXPECT_FALSE(get_partition_prop(adv, 12345, part));

  held_s<IVdsVolume> volumes(get_volumes(packs[0]));
  ASSERT_EQ(volumes.size(), 2u);
  vds_volume_prop_s vol;
  ASSERT_TRUE(get_volume_prop(volumes[1], vol));
  EXPECT_EQ(vol.id_text, extents[1].volume_id_text);
  // Searching backwards from position 0 can match only there, so this tests the prefix and leaves
  // the volume's number open.
  EXPECT_EQ(u8(vol.name).rfind("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume", 0), 0u);
  EXPECT_EQ(u8(vol.type_text()), "VDS_VT_SIMPLE");
  EXPECT_EQ(vol.prop.ullSize, 4096u * 512);
  // Names stay as first given.
  vds_volume_prop_s again;
  // The volumes are enumerated a second time, so the name is compared across two separate
  // interfaces of one volume.
  held_s<IVdsVolume> volumes2(get_volumes(packs[0]));
  ASSERT_TRUE(get_volume_prop(volumes2[1], again));
  EXPECT_EQ(again.name, vol.name);

  one_s<IVdsVolumeMF> mf;
  ASSERT_TRUE(plat::com::succeeded(volumes[1]->QueryInterface(vds::IID_IVdsVolumeMF, reinterpret_cast<void**>(&mf.p))));
  vds_file_system_prop_s fs;
  trace_log_c trace;
  // The error for an unmounted volume has its own trace line. Once mounted, the partition reads as
  // RAW because no file system was ever written to it.
  EXPECT_FALSE(get_file_system_prop(mf, fs));
  EXPECT_TRUE(trace.holds("Unable to get file system properties since volume is not mounted.")) << trace.text();
  ASSERT_TRUE(plat::com::succeeded(mf->Mount()));
  ASSERT_TRUE(get_file_system_prop(mf, fs));
  EXPECT_EQ(u8(fs.type_text()), "VDS_FST_RAW");
  EXPECT_EQ(fs.volume_id_text, vol.id_text);

  one_s<IEnumVdsObject> plexes;
  ASSERT_TRUE(plat::com::succeeded(volumes[1]->QueryPlexes(&plexes.p)));
  IUnknown* obj = nullptr;
  uint32_t got = 0;
  // Next answers 0 only when it delivers as many objects as were asked for, here one.
  ASSERT_EQ(plexes->Next(1, &obj, &got), 0);
  // Takes over the reference that Next handed out; obj stays usable below as a plain pointer.
  one_s<IUnknown> plex_obj(obj);
  one_s<IVdsVolumePlex> plex;
  ASSERT_TRUE(plat::com::succeeded(obj->QueryInterface(vds::IID_IVdsVolumePlex, reinterpret_cast<void**>(&plex.p))));
  vds_volume_plex_prop_s pp;
  ASSERT_TRUE(get_volume_plex_prop(plex, pp));
  EXPECT_EQ(u8(pp.type_text()), "VDS_VPT_SIMPLE");
  EXPECT_EQ(u8(pp.transition_text()), "VDS_TS_STABLE");
  EXPECT_EQ(pp.prop.ulNumberOfMembers, 1u);
}

TEST_F(vds_test, a_gpt_disk_has_a_volume_for_each_basic_data_partition_named_by_its_guid) {
  make_image(0, 64 * mib);
  // One EFI system partition and one basic data partition. Only the second becomes a volume, and
  // its id is the partition's uuid, where an MBR volume's id is built from signature and offset.
  sfdisk(0,
         "label: gpt\\nlabel-id: 0A0B0C0D-1111-2222-3333-444455556666\\n"
         "start=2048, size=4096, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n"
         "start=8192, size=4096, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
         "uuid=11111111-2222-3333-4444-555555555555\\n");
  held_s<IVdsSwProvider> sw(get_sw_providers());
  held_s<IVdsPack> packs(get_packs(sw[0]));
  ASSERT_EQ(packs.size(), 1u);
  held_s<IVdsDisk> disks(get_disks(packs[0]));
  ASSERT_EQ(disks.size(), 1u);
  vds_disk_prop_s disk;
  ASSERT_TRUE(get_disk_prop(disks[0], disk));
  EXPECT_EQ(u8(disk.style_text()), "VDS_PST_GPT");
  EXPECT_EQ(u8(vds_id_text(disk.prop.DiskGuid)), "{0A0B0C0D-1111-2222-3333-444455556666}");
  held_s<IVdsVolume> volumes(get_volumes(packs[0]));
  ASSERT_EQ(volumes.size(), 1u);
  vds_volume_prop_s vol;
  ASSERT_TRUE(get_volume_prop(volumes[0], vol));
  EXPECT_EQ(u8(vol.id_text), "{11111111-2222-3333-4444-555555555555}");
  one_s<IVdsAdvancedDisk> adv;
  ASSERT_TRUE(plat::com::succeeded(disks[0]->QueryInterface(vds::IID_IVdsAdvancedDisk, reinterpret_cast<void**>(&adv.p))));
  VDS_PARTITION_PROP esp, data;
  // The EFI partition has no volume, but the advanced disk interface still describes it.
  // Partitions and volumes are therefore not one to one.
  ASSERT_TRUE(get_partition_prop(adv, 2048u * 512, esp));
  ASSERT_TRUE(get_partition_prop(adv, 8192u * 512, data));
  EXPECT_EQ(u8(vds_partition_type_text(esp)), "GUID_EFI");
  EXPECT_EQ(u8(vds_partition_type_text(data)), "GUID_Pri_Partition");
}

TEST_F(vds_test, failed_reads_are_traced_and_leave_the_record_as_it_was) {
  mbr_disk(0, "start=2048, size=4096, type=7\\n");
  held_s<IVdsSwProvider> sw(get_sw_providers());
  held_s<IVdsPack> packs(get_packs(sw[0]));
  held_s<IVdsDisk> disks(get_disks(packs[0]));
  held_s<IVdsVolume> volumes(get_volumes(packs[0]));
  ASSERT_EQ(volumes.size(), 1u);
  one_s<IVdsVolumeMF> mf;
  ASSERT_TRUE(plat::com::succeeded(volumes[0]->QueryInterface(vds::IID_IVdsVolumeMF, reinterpret_cast<void**>(&mf.p))));
  vds_provider_prop_s prov;
  vds_pack_prop_s pack;
  vds_disk_prop_s disk;
  vds_volume_prop_s vol;
  vds_file_system_prop_s fs;
  std::vector<vds_disk_extent_s> extents;
  // A marker put into each record before the failing reads. If a read cleared or partly filled its
  // record before checking the result, the marker would be gone.
  prov.name = pack.name = disk.name = vol.name = fs.label = u"kept";
  struct case_s {
    const char* fault;
    std::function<bool()> read;
    const char* trace;
  } cases[] = {
      {"vds.provider.getproperties = 0x80004005", [&] { return get_sw_provider_prop(sw[0], prov); },
       "Unable to get provider properties. Code -2147467259."},
      {"vds.pack.getproperties = 0x80004005", [&] { return get_pack_prop(packs[0], pack); },
       "Unable to get pack properties. Code -2147467259."},
      {"vds.disk.getproperties = 0x80004005", [&] { return get_disk_prop(disks[0], disk); },
       "Unable to get disk properties. Code -2147467259."},
      {"vds.queryextents = 0x80004005", [&] { return get_disk_extents(disks[0], extents); },
       "Unable to get disk extents. Code -2147467259."},
      {"vds.volume.getproperties = 0x80004005", [&] { return get_volume_prop(volumes[0], vol); },
       "Unable to get volume properties. Code -2147467259."},
      {"vds.getfilesystemproperties = 0x8004243D", [&] { return get_file_system_prop(mf, fs); },
       "Unable to get file system properties since volume is not online."},
      {"vds.getfilesystemproperties = 0x80004005", [&] { return get_file_system_prop(mf, fs); },
       "Unable to get file system properties. Code -2147467259."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    put_faults(std::string(c.fault) + "\n");
    trace_log_c trace;
    EXPECT_FALSE(c.read());
    EXPECT_TRUE(trace.holds(c.trace)) << trace.text();
  }
  for (const auto* t : {&prov.name, &pack.name, &disk.name, &vol.name, &fs.label}) EXPECT_EQ(u8(*t), "kept");
  // The list was empty from the start, so this shows that a failed query adds nothing to it.
  EXPECT_TRUE(extents.empty());
  trace_log_c trace;
  EXPECT_FALSE(get_provider_prop(nullptr, prov));
  EXPECT_FALSE(get_disk_prop(nullptr, disk));
  vds_volume_plex_prop_s plex;
  EXPECT_FALSE(get_volume_plex_prop(nullptr, plex));
  // A null interface is answered with false and without a trace line, unlike a failed call to the
  // service.
  EXPECT_EQ(trace.text(), "");
}

TEST_F(vds_test, text_forms_follow_the_tables) {
  struct case_s {
    std::function<std::u16string()> text;
    const char* want;
  };
  // Builds a record with just the fields that the text functions read; no service is involved in
  // this test.
  const auto disk = [](uint32_t flags, uint32_t status, uint32_t style) {
    vds_disk_prop_s d;
    d.prop.ulFlags = flags;
    d.prop.status = status;
    d.prop.PartitionStyle = style;
    return d;
  };
  const auto pack = [](uint32_t flags, uint32_t status) {
    vds_pack_prop_s p;
    p.prop.ulFlags = flags;
    p.prop.status = status;
    return p;
  };
  vds_volume_prop_s vol;
  vol.prop.ulFlags = 0x400000 | 0x1000 | 0x1;
  vol.prop.status = 4;
  // The same number is put into the plex below. Volume types and plex types have separate tables:
  // 13 reads as a mirror for the volume and has no text for the plex.
  vol.prop.type = 13;
  vds_provider_prop_s prov;
  // Four bits are set but three names are expected: a bit without an entry in the table adds
  // nothing to the text.
  prov.prop.ulFlags = 0x20000000 | 0x80000000 | 0x10 | 0x100;
  vds_file_system_prop_s fs;
  fs.prop.type = 9;
  vds_volume_plex_prop_s plex;
  plex.prop.type = 13;
  plex.prop.status = 5;
  plex.prop.TransitionState = 4;
  plex.prop.health = 9;
  vds_disk_extent_s ext;
  ext.extent.type = 32767;
  VDS_PARTITION_PROP mbr, gpt, raw;
  // The style decides which half of the record is read: 1 takes the MBR type byte, 2 the GPT type
  // GUID, and 0 neither, which gives an empty text.
  mbr.PartitionStyle = 1;
  mbr.Mbr.partitionType = 99;
  gpt.PartitionStyle = 2;
  gpt.Gpt.partitionType = {0xc12a7328, 0xf81f, 0x11d2, {0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b}};
  raw.PartitionStyle = 0;
  // Each flag name is preceded by " | ", the first one too, and no known flag gives an empty text.
  // Numbers outside a table also give an empty text, as disk status 7 and style 3 do. Pack status
  // is the exception: both 0 and 4 read as VDS_PS_OFFLINE.
  const case_s cases[] = {
      // Flags in the table's order, whatever the bits' order.
      {[&] { return disk(0x800 | 0x40 | 0x1, 1, 2).flags_text(); },
       " | VDS_DF_AUDIO_CD | VDS_DF_READ_ONLY | VDS_DF_CRASHDUMP_DISK"},
      {[&] { return disk(0x80, 0, 0).flags_text(); }, ""},
      {[&] { return disk(0x1000 | 0x8000, 0, 0).flags_text(); }, ""},
      {[&] { return disk(0, 6, 2).status_text(); }, "VDS_DS_MISSING"},
      {[&] { return disk(0, 7, 3).status_text(); }, ""},
      {[&] { return disk(0, 0, 2).style_text(); }, "VDS_PST_GPT"},
      {[&] { return disk(0, 0, 3).style_text(); }, ""},
      {[&] { return vds_partition_style_text(0); }, "VDS_PST_UNKNOWN"},
      {[&] { return pack(0x10 | 0x2, 1).flags_text(); }, " | VDS_PKF_NOQUORUM | VDS_PKF_ONLINE_ERROR"},
      {[&] { return pack(0, 1).status_text(); }, "VDS_PS_ONLINE"},
      {[&] { return pack(0, 0).status_text(); }, "VDS_PS_OFFLINE"},
      {[&] { return pack(0, 4).status_text(); }, "VDS_PS_OFFLINE"},
      {[&] { return prov.flags_text(); },
       " | VDS_PF_VOLUME_SPACE_MUST_BE_CONTIGUOUS | VDS_PF_SUPPORT_DYNAMIC | VDS_PF_SUPPORT_DYNAMIC_1394"},
      {[&] { return vol.flags_text(); }, " | VDS_VF_SYSTEM_VOLUME | VDS_VF_FORMATTING | VDS_VF_DIRTY"},
      {[&] { return vol.status_text(); }, ""},
      {[&] { return vol.type_text(); }, "VDS_VT_MIRROR"},
      {[&] { return fs.type_text(); }, "VDS_FST_REFS"},
      {[&] { return plex.type_text(); }, ""},
      {[&] { return plex.status_text(); }, "VDS_VPS_FAILED"},
      {[&] { return plex.transition_text(); }, "VDS_TS_RECONFIGING"},
      {[&] { return plex.health_text(); }, ""},
      {[&] { return vds_health_text(7); }, "VDS_H_FAILED_REDUNDANCY_FAILING"},
      {[&] { return ext.type_text(); }, "VDS_DET_UNUSABLE"},
      {[&] { return vds_partition_type_text(mbr); }, "PARTITION_UNIX"},
      {[&] { return vds_partition_type_text(gpt); }, "GUID_EFI"},
      {[&] { return vds_partition_type_text(raw); }, ""},
  };
  // The index is printed on a mismatch because several cases expect the same empty text and could
  // not be told apart otherwise.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(u8(cases[i].text()), cases[i].want) << "case " << i;
}

}  // namespace
