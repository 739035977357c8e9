// Cabinets made with gcab (MSZIP and stored), read through the FDI flow.
#include "storage_utilities/cab_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "host_root_fixture.h"
#include "regf_fixture.h"
#include "run_program.h"
#include "system_wrappers/utf8.h"
#include "trace_capture_scope.h"

namespace {

using win32::compress::cab_reader;

class cabinet : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(host("src"));
    plat::make_dirs(host("out"));
    put("src/atapi.sys", std::string(70000, 'a') + "end");  // more than one MSZIP block
    put("src/readme.txt", "read me\n");
    std::string noise;
    for (int i = 0; i < 5000; ++i) noise += char((i * 7919) % 251);
    put("src/Noise.Bin", noise);
  }
  // gcab over the source folder's files, stored under their plain names; readme.txt's
  // time 2020-05-17 10:20:30, in UTC as the cabinet keeps times.
  void make(const std::string& cab, bool compressed) {
    std::tm when{};
    when.tm_year = 2020 - 1900;
    when.tm_mon = 4;
    when.tm_mday = 17;
    when.tm_hour = 10;
    when.tm_min = 20;
    when.tm_sec = 30;
    const timespec times[2] = {{::timegm(&when), 0}, {::timegm(&when), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, host("src/readme.txt").c_str(), times, 0), 0);
    std::vector<std::string> argv{"gcab", "-c", "-n"};
    if (compressed) argv.push_back("-z");
    argv.push_back(host(cab));
    for (const char* name : {"atapi.sys", "readme.txt", "Noise.Bin"}) argv.push_back(host(std::string("src/") + name));
    std::string out;
    ASSERT_EQ(ha_test::run_with_input(argv, "", &out, {"TZ=UTC"}), 0) << out;
  }
};

TEST_F(cabinet, ListsAndExtractsEveryFileByteForByte) {
  for (bool compressed : {true, false}) {
    SCOPED_TRACE(compressed ? "MSZIP" : "stored");
    make("drivers.cab", compressed);
    cab_reader cab(u"C:\\drivers.cab");
    ASSERT_EQ(cab.status(), 0);
    std::u16string names;
    ASSERT_TRUE(cab.list(names));
    EXPECT_EQ(wstring_to_utf8(names), "atapi.sys\nreadme.txt\nNoise.Bin\n");
    for (const char* name : {"atapi.sys", "readme.txt", "Noise.Bin"}) {
      ASSERT_TRUE(cab.extract(utf8_to_wstring(name), u"C:\\out\\", nullptr)) << name;
      EXPECT_EQ(content(std::string("out/") + name), content(std::string("src/") + name)) << name;
    }
    // Other letter case finds the entry; the file takes the name asked for, or the new one.
    ASSERT_TRUE(cab.extract(u"NOISE.BIN", u"C:\\out", nullptr));
    EXPECT_EQ(content("out/NOISE.BIN"), content("src/Noise.Bin"));
    ASSERT_TRUE(cab.extract(u"readme.txt", u"C:\\out\\", u"renamed.txt"));
    EXPECT_EQ(content("out/renamed.txt"), "read me\n");
    struct stat st{};
    ASSERT_EQ(::stat(host("out/renamed.txt").c_str(), &st), 0);
    struct tm t{};
    t.tm_year = 120;
    t.tm_mon = 4;
    t.tm_mday = 17;
    t.tm_hour = 10;
    t.tm_min = 20;
    t.tm_sec = 30;
    EXPECT_EQ(st.st_mtim.tv_sec, ::timegm(&t));
  }
}

TEST_F(cabinet, EntriesMissingTargetsAndFilesThatAreNoCabinet) {
  make("drivers.cab", true);
  cab_reader cab(u"C:\\drivers.cab");
  EXPECT_FALSE(cab.extract(u"missing.sys", u"C:\\out\\", nullptr));
  EXPECT_EQ(cab.erf().erfOper, 0);
  EXPECT_FALSE(cab.extract(u"atapi.sys", u"C:\\no\\such\\", nullptr));
  EXPECT_FALSE(exists(host("no")));
  // The entry's name never names the file written.
  EXPECT_TRUE(cab.extract(u"atapi.sys", u"C:\\out\\", u"x.sys"));
  EXPECT_FALSE(exists(host("out/atapi.sys")));

  put("junk.cab", "MSCF but not really a cabinet at all");
  trace_capture_c trace;
  cab_reader junk(u"C:\\junk.cab");
  EXPECT_EQ(junk.status(), 1);
  EXPECT_FALSE(junk.extract(u"atapi.sys", u"C:\\out\\", nullptr));
  cab_reader missing(u"C:\\none.cab");
  EXPECT_EQ(missing.status(), 1);
  EXPECT_TRUE(trace.holds("FDIIsCabinet failed in cab_reader."));
  EXPECT_TRUE(trace.holds("Error in extract 1"));
  EXPECT_TRUE(trace.holds("Open file C:\\none.cab failed in cab_reader."));
}

TEST_F(cabinet, ErrorTexts) {
  const char* const texts[] = {"No error",
                               "Cabinet not found",
                               "Cabinet file does not have the correct format",
                               "Cabinet file has an unknown version number",
                               "Cabinet file is corrupt",
                               "Could not allocate enough memory",
                               "Unknown compression type in a cabinet folder",
                               "Failure decompressing data from a cabinet file",
                               "Failure writing to target file",
                               "Cabinets in a set do not have the same RESERVE sizes",
                               "Cabinet returned on fdintNEXT_CABINET is incorrect",
                               "FDI aborted"};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(wstring_to_utf8(cab_reader::error_text(i)), texts[i]);
  EXPECT_EQ(wstring_to_utf8(cab_reader::error_text(12)), "<unknow file>");
  EXPECT_EQ(wstring_to_utf8(cab_reader::error_text(-1)), "<unknow file>");
}

// Each thread's notifications reach its own receiver.
TEST_F(cabinet, TwoThreadsExtractFromTwoCabinetsAtOnce) {
  make("one.cab", true);
  make("two.cab", false);
  plat::make_dirs(host("out/1"));
  plat::make_dirs(host("out/2"));
  bool ok[2] = {false, false};
  auto work = [&](int i) {
    cab_reader cab(i == 0 ? u"C:\\one.cab" : u"C:\\two.cab");
    bool all = true;
    for (int round = 0; round < 20; ++round)
      all = all && cab.extract(round % 2 ? u"Noise.Bin" : u"atapi.sys", i == 0 ? u"C:\\out\\1\\" : u"C:\\out\\2\\",
                               nullptr);
    ok[i] = all;
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);
  EXPECT_EQ(content("out/1/atapi.sys"), content("src/atapi.sys"));
  EXPECT_EQ(content("out/2/Noise.Bin"), content("src/Noise.Bin"));
}

}  // namespace
