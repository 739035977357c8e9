// A host root with disk images served by the Virtual Disk Service stand-in.
// Every test ends with the cached service released and nothing outstanding:
// no interface alive, no string or array of the service left unfreed.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "disk_image_fixture.h"
#include "platform/com.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/vds.h"
#include "tlog/zktr_api.h"

class vds_fixture : public disk_image_fixture {
 protected:
  void SetUp() override {
    disk_image_fixture::SetUp();
    char buf[512];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File vds.cpp +debug")) << buf;
    size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File vds_ops.cpp +debug")) << buf;
    _objects = plat::com::live_objects();
    _allocations = plat::com::outstanding_allocations();
  }
  void TearDown() override {
    release_vds_service();
    EXPECT_EQ(plat::com::live_objects(), _objects) << "interfaces left unreleased";
    EXPECT_EQ(plat::com::outstanding_allocations(), _allocations) << "service memory left unfreed";
    disk_image_fixture::TearDown();
  }
  void put_vds(const std::string& text) {
    plat::make_dirs(storage());
    std::ofstream(storage() + "/vds.cfg") << text;
  }
  // An MBR disk (64 MiB unless told) with the given sfdisk partition lines (after the label).
  void mbr_disk(int n, const std::string& partitions, const std::string& id = "0x1234abcd", uint64_t size = 64 * mib) {
    make_image(n, size);
    sfdisk(n, "label: dos\\nlabel-id: " + id + "\\n" + partitions);
  }
  // A 40 MiB disk whose one FAT32 partition starts at 1 MiB and fills the rest
  // (enough clusters of 512 bytes for FAT32).
  static constexpr uint64_t fat_partition = 39 * mib;
  void fat_disk(int n) { mbr_disk(n, "start=2048, type=c\\n", "0x1234abcd", fat_partition + mib); }
  static std::string u8(const std::u16string& s) { return wstring_to_utf8(s); }
  // A shell command that must succeed (mkfs.fat, mcopy, mkntfs, dd).
  void shell(const std::string& cmd) {
    int rc = 0;
    const std::string out = run(cmd, &rc);
    ASSERT_EQ(rc, 0) << cmd << "\n" << out;
  }
  // The service's call journal (vds.cfg "journal = yes").
  std::string journal() const { return file_text(storage() + "/vds.journal"); }
  // How many calls of a method the journal holds.
  size_t journal_count(const std::string& method) const {
    const std::string text = journal();
    size_t n = 0;
    for (size_t at = text.find(method + " "); at != std::string::npos; at = text.find(method + " ", at + 1)) ++n;
    return n;
  }
  // sfdisk's JSON of a disk without its blanks and line breaks.
  std::string table(int n) {
    std::string out;
    for (char c : sfdisk_json(n))
      if (c != ' ' && c != '\n') out.push_back(c);
    return out;
  }

 private:
  int64_t _objects = 0;
  int64_t _allocations = 0;
};

// Collects the trace for the whole of its life; each look keeps collecting.
class trace_log_c {
 public:
  trace_log_c() {
    zktr_set_verbose(1);
    testing::internal::CaptureStdout();
  }
  // What was captured goes out again when the test failed (failure messages among it).
  ~trace_log_c() {
    const std::string rest = testing::internal::GetCapturedStdout();
    zktr_set_verbose(0);
    if (testing::Test::HasFailure()) std::cerr << _text << rest;
  }
  trace_log_c(const trace_log_c&) = delete;
  trace_log_c& operator=(const trace_log_c&) = delete;
  const std::string& text() {
    _text += testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    return _text;
  }
  bool holds(const std::string& part) { return text().find(part) != std::string::npos; }

 private:
  std::string _text;
};

// Releases the interfaces a test holds when it ends, whichever way it ends.
template <class T>
struct held_s {
  std::vector<T*> list;
  held_s() = default;
  explicit held_s(std::vector<T*> l) : list(std::move(l)) {}
  ~held_s() { release_all(list); }
  size_t size() const { return list.size(); }
  T* operator[](size_t i) const { return list[i]; }
};

template <class T>
struct one_s {
  T* p = nullptr;
  explicit one_s(T* q = nullptr) : p(q) {}
  ~one_s() {
    if (p) p->Release();
  }
  one_s(const one_s&) = delete;
  one_s& operator=(const one_s&) = delete;
  T* operator->() const { return p; }
  operator T*() const { return p; }
};
