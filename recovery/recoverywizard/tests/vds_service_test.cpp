#include "recoverywizard/vds_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "disk_image_fixture.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "sleep_recorder.h"

namespace {

using wizard::CVdsDisk;
using wizard::CVdsService;

// Every line of the layer with its level, across the operations' outputs.
struct lines_s {
  std::mutex m;
  std::vector<std::pair<int, std::u16string>> all;
  size_t count(std::u16string_view text) {
    std::lock_guard<std::mutex> g(m);
    size_t n = 0;
    for (const auto& l : all) n += l.second == text;
    return n;
  }
};

class capture_c final : public devinject::ILogOutput {
 public:
  explicit capture_c(lines_s& to) : _to(to) {}
  void Release() override { delete this; }
  void OutputA(int level, devinject::DWORD, const char* text) override {
    std::lock_guard<std::mutex> g(_to.m);
    _to.all.emplace_back(level, std::u16string(text, text + std::char_traits<char>::length(text)));
  }
  void OutputW(int level, devinject::DWORD, const char16_t* text) override {
    std::lock_guard<std::mutex> g(_to.m);
    _to.all.emplace_back(level, text);
  }

 private:
  lines_s& _to;
};

class vds_service_test : public disk_image_fixture {
 protected:
  void SetUp() override {
    disk_image_fixture::SetUp();
    _objects = plat::com::live_objects();
    _allocations = plat::com::outstanding_allocations();
  }
  void TearDown() override {
    EXPECT_EQ(plat::com::live_objects(), _objects) << "interfaces left unreleased";
    EXPECT_EQ(plat::com::outstanding_allocations(), _allocations) << "service memory left unfreed";
    disk_image_fixture::TearDown();
  }
  wizard::log_output_factory outputs() {
    return [this] { return new capture_c(lines); };
  }
  void put_vds(const std::string& text) {
    plat::make_dirs(storage());
    std::ofstream(storage() + "/vds.cfg") << text;
  }
  std::string journal() const { return file_text(storage() + "/vds.journal"); }
  // An MBR disk of 64 MiB with one partition.
  void mbr_disk(int n, const std::string& id) {
    make_image(n, 64 * mib);
    sfdisk(n, "label: dos\\nlabel-id: " + id + "\\nstart=2048, type=83\\n");
  }
  // The pauses f asks for, skipped.
  static std::vector<int64_t> pauses_of(const std::function<void()>& f) {
    std::vector<int64_t> pauses;
    sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); });
    f();
    return pauses;
  }
  // The same on a thread of its own, whose COM is its own; its COM count after f.
  static std::vector<int64_t> pauses_on_thread(const std::function<void()>& f, int* com_left) {
    std::vector<int64_t> pauses;
    sleep_recorder_c record([&](uint32_t ms) { pauses.push_back(ms); }, true);
    std::thread([&] {
      f();
      *com_left = plat::com::com_init_count();
    }).join();
    return pauses;
  }
  lines_s lines;
  int64_t _objects = 0, _allocations = 0;
};

TEST_F(vds_service_test, a_loader_that_cannot_start_is_asked_again_ten_seconds_apart_up_to_thirty_times) {
  struct case_s {
    const char* script;
    int result;
    size_t errors, retries;
  } cases[] = {
      {"loader_fail = 0x80080005 3\n", 1, 3, 3},
      {"loader_fail = 0x80080005 30\n", 0, 30, 29},
      {"loader_fail = 0x80080005 40\n", 0, 30, 29},
      {"loader_fail = 0x80004005 3\n", 0, 1, 0},  // any other error ends it at once
  };
  const std::u16string error =
      u"CVdsService::Initialize2 : Failed to get interface IVdsServiceLoader. Err[0x80080005], Msg[Server execution failed]";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    lines.all.clear();
    put_vds(c.script);
    int result = -1;
    bool connected = false;
    int com_left = -1;
    const auto sleeps = pauses_on_thread(
        [&] {
          CVdsService vds(outputs());
          result = vds.Initialize2();
          connected = vds.connected();
          vds.Uninitialize();
        },
        &com_left);
    // a failed connection leaves COM on the thread, as it found it set up
    EXPECT_EQ(com_left, c.result ? 0 : 1);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(connected, c.result == 1);
    size_t errors = lines.count(error);
    if (c.retries == 0) errors = lines.count(u"CVdsService::Initialize2 : Failed to get interface IVdsServiceLoader. "
                                             u"Err[0x80004005], Msg[Unspecified error]");
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(lines.count(u"CVdsService::Initialize2: try to get the loader interface again."), c.retries);
    // the retries' pauses, then the pause of a connected object's uninitialise
    std::vector<int64_t> want(c.retries, CVdsService::loader_retry_ms);
    if (c.result) want.push_back(CVdsService::uninitialize_pause_ms);
    EXPECT_EQ(sleeps, want);
    EXPECT_EQ(lines.count(u"CVdsService::Initialize2 : Load VDS service."), size_t(c.result));
  }
}

TEST_F(vds_service_test, connecting_twice_writes_only_the_entry_line_and_a_thread_with_com_keeps_it) {
  int com_left = -1;
  auto pauses = pauses_on_thread(
      [&] {
        CVdsService vds(outputs());
        ASSERT_EQ(vds.Initialize2(), 1);
        lines.all.clear();
        EXPECT_EQ(vds.Initialize2(), 1);
        ASSERT_EQ(lines.all.size(), 1u);
        EXPECT_EQ(lines.all[0], std::make_pair(4, std::u16string(u"Enter CVdsService::Initialize2")));
        EXPECT_TRUE(vds.com_initialised());
        vds.Uninitialize();
        EXPECT_EQ(lines.count(u"Uninitialize com library"), 1u);
      },
      &com_left);
  EXPECT_EQ(pauses, std::vector<int64_t>{CVdsService::uninitialize_pause_ms});
  EXPECT_EQ(com_left, 0);
  // COM already on the thread: the connection leaves it there and does not pause.
  lines.all.clear();
  pauses = pauses_on_thread(
      [&] {
        ASSERT_EQ(plat::com::CoInitialize(nullptr), plat::com::S_OK);
        CVdsService vds(outputs());
        ASSERT_EQ(vds.Initialize2(), 1);
        EXPECT_FALSE(vds.com_initialised());
        EXPECT_EQ(lines.count(u"CVdsService::Initialize2 : The COM library is already initialized on this thread."),
                  1u);
        vds.Uninitialize();
        EXPECT_EQ(lines.count(u"Uninitialize com library"), 0u);
      },
      &com_left);
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(com_left, 2);  // the thread's own and the connection's S_FALSE call
}

TEST_F(vds_service_test, each_thread_with_its_own_connection_lists_the_same_disks) {
  mbr_disk(0, "0x11111111");
  mbr_disk(1, "0x22222222");
  put_cfg(2, "pack = dynamic\n");
  mbr_disk(2, "0x33333333");
  make_image(3, 64 * mib);  // unallocated: no pack lists it
  auto names = [&] {
    std::vector<std::u16string> out;
    CVdsService vds(outputs());
    if (!vds.Initialize2()) return out;
    std::vector<CVdsDisk*> disks;
    vds.GetAllDisks(disks);
    for (CVdsDisk* d : disks) {
      plat::vds::VDS_DISK_PROP p;
      if (d->iface->GetProperties(&p) == 0) out.push_back(p.pwszName ? p.pwszName : u"");
      for (char16_t* s : {p.pwszDiskAddress, p.pwszName, p.pwszFriendlyName, p.pwszAdaptorName, p.pwszDevicePath})
        plat::com::CoTaskMemFree(s);
      EXPECT_EQ(d->owner, &vds);
      delete d;
    }
    std::vector<CVdsDisk*> unallocated;
    vds.GetUnallocatedDisks(unallocated);
    EXPECT_EQ(unallocated.size(), 1u);
    for (CVdsDisk* d : unallocated) delete d;
    pauses_of([&] { vds.Uninitialize(); });
    return out;
  };
  std::vector<std::u16string> a, b;
  std::thread ta([&] { a = names(); });
  ta.join();
  std::thread tb([&] { b = names(); });
  tb.join();
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(a, b);
}

TEST_F(vds_service_test, an_unconnected_object_lists_nothing_and_a_stray_object_is_skipped) {
  mbr_disk(0, "0x11111111");
  mbr_disk(1, "0x22222222");
  CVdsService vds(outputs());
  std::vector<CVdsDisk*> disks;
  vds.GetAllDisks(disks);
  EXPECT_TRUE(disks.empty());
  EXPECT_EQ(vds.Reenumerate(), 0);
  put_vds("stray_object = disks 1\n");
  ASSERT_EQ(vds.Initialize2(), 1);
  vds.GetAllDisks(disks);
  EXPECT_EQ(disks.size(), 2u);  // the stray object is passed over, the walk goes on
  for (CVdsDisk* d : disks) delete d;
  disks.clear();
  put_faults("vds.reenumerate = 0x80004005\n");
  EXPECT_EQ(vds.Reenumerate(), 0);
  EXPECT_EQ(lines.count(u"CVdsService::Reenumerate : Failed to Reenumerate. Err[0x80004005] MSG[Unspecified error]"), 1u);
  put_faults("vds.queryproviders = 0x80070005\n");
  vds.GetAllDisks(disks);
  EXPECT_TRUE(disks.empty());
  EXPECT_EQ(lines.count(u"CVdsService::GetSWProviders : Failed to get software provider enumerator. Err[0x80070005], "
                        u"Msg[Access is denied.]"),
            1u);
  pauses_of([&] { vds.Uninitialize(); });
}

TEST(vds_disk_number, is_the_digits_a_name_ends_in) {
  struct case_s {
    std::u16string name;
    int32_t number;
  } cases[] = {
      {u"\\\\?\\PhysicalDrive12", 12}, {u"\\\\?\\PhysicalDrive0", 0}, {u"\\\\?\\PhysicalDrive3", 3},
      {u"\\\\?\\PhysicalDriveX", 0},   {u"", 0},                        {u"12345", 0},
      {u"Drive99999999999", 0},  // beyond an int: not wrapped into some other disk
      {u"Drive2147483647", 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(wizard::disk_number_of(c.name), c.number) << std::string(c.name.begin(), c.name.end());
}

// Every disk the connection lists, with its properties.
struct listed_s {
  std::vector<std::unique_ptr<CVdsDisk>> disks;
  std::vector<std::unique_ptr<wizard::_PROP_DISK>> props;
  wizard::_PROP_DISK* number(int32_t n) {
    for (auto& p : props)
      if (p->DiskNumber == n) return p.get();
    return nullptr;
  }
};

listed_s all_disks(CVdsService& vds) {
  listed_s out;
  std::vector<CVdsDisk*> disks;
  vds.GetAllDisks(disks);
  for (CVdsDisk* d : disks) {
    out.disks.emplace_back(d);
    out.props.emplace_back(d->GetProperties());
  }
  return out;
}

TEST_F(vds_service_test, disks_report_their_number_bus_and_provider_and_an_offline_one_comes_online) {
  mbr_disk(0, "0x11111111");
  put_cfg(1, "bus_type = 7\n");  // USB
  mbr_disk(1, "0x22222222");
  put_cfg(2, "offline = yes\n");
  mbr_disk(2, "0x33333333");
  put_cfg(12, "pack = dynamic\n");
  mbr_disk(12, "0x44444444");
  CVdsService vds(outputs());
  ASSERT_EQ(vds.Initialize2(), 1);
  {
    listed_s l = all_disks(vds);
    ASSERT_EQ(l.props.size(), 4u);
    struct want_s {
      int32_t number, provider;
      uint32_t bus, signature, status;
    } wants[] = {
        {0, 1, 0, 0x11111111, plat::vds::VDS_DS_ONLINE},
        {1, 1, 7, 0x22222222, plat::vds::VDS_DS_ONLINE},
        {2, 1, 0, 0x33333333, plat::vds::VDS_DS_OFFLINE},
        {12, 2, 0, 0x44444444, plat::vds::VDS_DS_ONLINE},
    };
    for (const auto& w : wants) {
      SCOPED_TRACE(w.number);
      wizard::_PROP_DISK* p = l.number(w.number);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->ProviderType, w.provider);
      EXPECT_EQ(p->BusType, w.bus);
      EXPECT_EQ(p->dwSignature, w.signature);
      EXPECT_EQ(p->status, w.status);
      EXPECT_EQ(p->dwDeviceType, plat::vds::FILE_DEVICE_DISK);
      EXPECT_EQ(p->ullSize, 64 * mib);
      EXPECT_EQ(p->Foreign, 0);
    }
    for (size_t i = 0; i < l.disks.size(); ++i)
      if (l.props[i]->DiskNumber == 2) EXPECT_EQ(l.disks[i]->Online(), 1);
  }
  listed_s again = all_disks(vds);
  ASSERT_NE(again.number(2), nullptr);
  EXPECT_EQ(again.number(2)->status, plat::vds::VDS_DS_ONLINE);
  // A disk whose pack cannot be read: no provider type, not foreign.
  put_faults("vds.disk.getpack = 0x80004005\n");
  for (auto& d : again.disks) {
    std::unique_ptr<wizard::_PROP_DISK> p(d->GetProperties());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ProviderType, 0);
    EXPECT_EQ(p->Foreign, 0);
  }
  again.disks.clear();
  pauses_of([&] { vds.Uninitialize(); });
}

TEST_F(vds_service_test, an_unallocated_disk_gets_one_extended_entry_at_one_mib_and_a_fresh_signature) {
  make_image(3, 1024 * mib);
  CVdsService vds(outputs());
  ASSERT_EQ(vds.Initialize2(), 1);
  std::vector<uint32_t> signatures;
  for (int round = 0; round < 2; ++round) {
    std::vector<CVdsDisk*> unallocated;
    vds.GetUnallocatedDisks(unallocated);
    if (round == 1) {
      // the first layout made it a disk of its own pack; clear it for the second
      EXPECT_TRUE(unallocated.empty());
      for (CVdsDisk* d : unallocated) delete d;
      put_bytes(3, 0, std::vector<uint8_t>(512, 0));
      unallocated.clear();
      vds.GetUnallocatedDisks(unallocated);
    }
    ASSERT_EQ(unallocated.size(), 1u);
    {
      plat::test_clock_c clock(1'800'000'000'000, 5'000 + round * 1'000);  // the tick count the signature takes
      plat::clock_scope_c installed(clock);
      EXPECT_NE(unallocated[0]->Initialize(), 0);
    }
    delete unallocated[0];
    const std::string dump = run("sfdisk -d " + image(3));
    EXPECT_NE(dump.find("label: dos"), std::string::npos) << dump;
    EXPECT_NE(dump.find("start=        2048, size=        2048, type=5"), std::string::npos) << dump;
    const auto mbr = bytes(3, 0, 512);
    ASSERT_EQ(mbr.size(), 512u);
    uint32_t sig = 0;
    std::memcpy(&sig, mbr.data() + 440, 4);
    signatures.push_back(sig);
    for (int e = 1; e < 4; ++e) EXPECT_EQ(mbr[446 + 16 * e + 4], 0) << "entry " << e;
  }
  EXPECT_EQ(signatures, (std::vector<uint32_t>{5'000, 6'000}));
  // A disk that cannot be opened is written to the log and left.
  pauses_of([&] { vds.Uninitialize(); });
}

std::string pack_id_text(uint32_t n) {
  // the stand-in's pack ids: "PACK" and the number
  char buf[64];
  std::snprintf(buf, sizeof buf, "{5041434B-0000-0000-0000-%012X}", n);
  return buf;
}

TEST_F(vds_service_test, a_foreign_disk_goes_into_the_first_online_dynamic_pack_or_a_new_one_on_the_last_dynamic_provider) {
  struct case_s {
    const char* name;
    const char* vds_cfg;
    const char* dynamic_disk_cfg;  // disk 1, or none
    const char* created_on;        // the provider CreatePack ran on, or none
  } cases[] = {
      {"online dynamic pack", "journal = yes\n", "pack = dynamic\n", nullptr},
      {"offline dynamic pack", "journal = yes\n", "pack = dynamic\noffline = yes\n",
       "CreatePack {4A3E2B10-1D2C-4B5A-9E01-000000000002}"},
      {"two dynamic providers", "journal = yes\ndynamic_providers = 2\n", nullptr,
       "CreatePack {4A3E2B10-1D2C-4B5A-9E01-000000000003}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_vds(c.vds_cfg);
    std::remove((storage() + "/vds.journal").c_str());
    std::remove((storage() + "/disk1.cfg").c_str());
    put_cfg(0, "pack = foreign\n");
    mbr_disk(0, "0x11111111");
    if (c.dynamic_disk_cfg) {
      put_cfg(1, c.dynamic_disk_cfg);
      mbr_disk(1, "0x22222222");
    } else {
      std::remove(image(1).c_str());
    }
    CVdsService vds(outputs());
    ASSERT_EQ(vds.Initialize2(), 1);
    {
      listed_s l = all_disks(vds);
      size_t foreign = 0;
      for (size_t i = 0; i < l.disks.size(); ++i) {
        EXPECT_EQ(l.disks[i]->IsForeignDisk(), l.props[i]->DiskNumber == 0 ? 1 : 0);
        EXPECT_EQ(l.props[i]->Foreign, l.props[i]->DiskNumber == 0 ? 1 : 0);
        if (l.props[i]->DiskNumber != 0) continue;
        ++foreign;
        EXPECT_EQ(l.props[i]->ProviderType, 2);
        EXPECT_EQ(l.disks[i]->ImportDisk(), 1);
      }
      EXPECT_EQ(foreign, 1u);
    }
    EXPECT_NE(cfg(0).find("pack = dynamic"), std::string::npos) << cfg(0);
    const std::string j = journal();
    EXPECT_NE(j.find("MigrateDisks {4449534B-0000-0000-0000-000000000000} " + pack_id_text(0xffffffffu) + " force"),
              std::string::npos)
        << j;
    if (c.created_on)
      EXPECT_NE(j.find(c.created_on), std::string::npos) << j;
    else
      EXPECT_EQ(j.find("CreatePack"), std::string::npos) << j;
    listed_s after = all_disks(vds);
    for (auto& p : after.props) EXPECT_EQ(p->Foreign, 0);
    after.disks.clear();
    pauses_of([&] { vds.Uninitialize(); });
  }
}

TEST_F(vds_service_test, preparing_the_disks_lays_out_the_unallocated_and_imports_the_foreign_then_looks_again) {
  struct case_s {
    const char* name;
    bool unallocated, foreign;
    const char* faults;
    size_t reenumerations;
    const char* pack_of_foreign;
  } cases[] = {
      {"neither", false, false, "", 0, nullptr},
      {"an unallocated disk", true, false, "", 1, nullptr},
      {"a foreign disk", false, true, "", 1, "pack = dynamic"},
      {"a foreign disk that cannot move", false, true, "vds.migratedisks = 0x80004005\n", 1, "pack = foreign"},
      {"both", true, true, "", 2, "pack = dynamic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.all.clear();
    for (int n = 0; n < 4; ++n) {
      std::remove(image(n).c_str());
      std::remove((storage() + "/disk" + std::to_string(n) + ".cfg").c_str());
    }
    std::remove((storage() + "/vds.journal").c_str());
    put_vds("journal = yes\n");
    put_faults(c.faults);
    mbr_disk(0, "0x11111111");
    put_cfg(1, "pack = dynamic\n");
    mbr_disk(1, "0x22222222");
    if (c.unallocated) make_image(2, 1024 * mib);
    if (c.foreign) {
      put_cfg(3, "pack = foreign\n");
      mbr_disk(3, "0x33333333");
    }
    CVdsService vds(outputs());
    ASSERT_EQ(vds.Initialize(), 1);
    EXPECT_EQ(lines.count(u"CVdsService::Initialize : Found " + std::u16string(c.unallocated ? u"1" : u"0") +
                          u" uncallocated disks"),
              1u);
    const size_t total = 2 + c.unallocated + c.foreign;
    EXPECT_EQ(lines.count(u"CVdsService::Initialize : Found total " +
                          std::u16string(1, char16_t(u'0' + total)) + u" disks"),
              1u);
    const std::string j = journal();
    size_t reenumerations = 0;
    for (size_t at = j.find("Reenumerate"); at != std::string::npos; at = j.find("Reenumerate", at + 1)) ++reenumerations;
    EXPECT_EQ(reenumerations, c.reenumerations) << j;
    if (c.unallocated) EXPECT_NE(run("sfdisk -d " + image(2)).find("type=5"), std::string::npos);
    if (c.pack_of_foreign) EXPECT_NE(cfg(3).find(c.pack_of_foreign), std::string::npos) << cfg(3);
    pauses_of([&] { vds.Uninitialize(); });
  }
}

// A service that never ends a walk: every Next answers another disk.
class endless_c final : public plat::vds::IEnumVdsObject, public plat::com::ref_counted {
 public:
  class disk_c final : public plat::vds::IVdsDisk, public plat::com::ref_counted {
   public:
    using HRESULT = plat::com::HRESULT;
    HRESULT QueryInterface(const plat::com::IID& iid, void** out) override {
      *out = nullptr;
      if (iid != plat::vds::IID_IVdsDisk) return plat::com::E_NOINTERFACE;
      AddRef();
      *out = static_cast<plat::vds::IVdsDisk*>(this);
      return plat::com::S_OK;
    }
    uint32_t AddRef() override { return add_ref(); }
    uint32_t Release() override { return release(); }
    HRESULT GetProperties(plat::vds::VDS_DISK_PROP*) override { return plat::com::E_NOTIMPL; }
    HRESULT GetPack(plat::vds::IVdsPack**) override { return plat::com::E_NOTIMPL; }
    HRESULT QueryExtents(plat::vds::VDS_DISK_EXTENT**, int32_t*) override { return plat::com::E_NOTIMPL; }
    HRESULT SetFlags(uint32_t) override { return plat::com::E_NOTIMPL; }
    HRESULT ClearFlags(uint32_t) override { return plat::com::E_NOTIMPL; }
    HRESULT ConvertStyle(uint32_t) override { return plat::com::E_NOTIMPL; }
  };
  plat::com::HRESULT QueryInterface(const plat::com::IID&, void** out) override {
    *out = nullptr;
    return plat::com::E_NOINTERFACE;
  }
  uint32_t AddRef() override { return add_ref(); }
  uint32_t Release() override { return release(); }
  plat::com::HRESULT Next(uint32_t, plat::com::IUnknown** objects, uint32_t* fetched) override {
    ++calls;
    objects[0] = static_cast<plat::vds::IVdsDisk*>(new disk_c);
    *fetched = 1;
    return plat::com::S_OK;
  }
  size_t calls = 0;
};

TEST_F(vds_service_test, a_walk_that_never_ends_stops_at_its_bound) {
  auto* e = new endless_c;
  std::vector<CVdsDisk*> disks;
  wizard::EnumObjects<CVdsDisk>(e, disks);
  EXPECT_EQ(e->calls, 4096u);
  EXPECT_EQ(disks.size(), 4096u);
  for (CVdsDisk* d : disks) delete d;
  e->Release();
}

}  // namespace
