/*
 * Sends request items through block_request_writer_c and reads the files it hands over back with
 * block_request_reader_c. The writer passes each closed file's path to a callback, which the tests
 * use to collect them. A file is a header with kind and root, then items, then one end record
 * whose trailer holds the counts; the header must be read before the item reader takes over the
 * open file. Hand-made byte strings then show how the reader stops at records that are cut short
 * or carry bad names.
 */
#include "sync/block_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/byte_order.h"
#include "sync/block_snapshot.h"
#include "utl/file.h"

namespace {

namespace fs = std::filesystem;

class block_request_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // directory.
    dir = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
          ("blreq_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // What one file held. ends gets the single record that stopped the reading, whether a proper end
  // or an error.
  struct read_s {
    uint8_t kind = 0;
    uint32_t root = 0;
    std::vector<block_request_item_s> items;
    std::vector<block_request_reader_c::rec_e> ends;
    block_request_trailer_s trailer;
  };
  static read_s read(const std::string& path) {
    read_s r;
    FILE_c f;
    EXPECT_TRUE(f.open(path.c_str(), "r"));
    EXPECT_TRUE(from_kid_synch_data_c::read_header(f, &r.kind, &r.root));
    // The reader works on the same open file and goes on where read_header() stopped.
    block_request_reader_c reader(f);
    for (;;) {
      // A fresh item each turn, so fields that a record doesn't carry keep their defaults and not
      // the values of the item before.
      block_request_item_s item;
      const auto rec = reader.next(item, r.trailer);
      if (rec == block_request_reader_c::rec_item) {
        r.items.push_back(item);
        continue;
      }
      r.ends.push_back(rec);
      break;
    }
    f.close();
    return r;
  }
  // Each call overwrites the same file, so a case must be read before the next one is put.
  std::string put(const std::string& bytes) {
    const std::string p = (dir / "req").string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  fs::path dir;
};

// With 101 items the first 100 fill one file and the last goes into a second, which only finish()
// sends. The first file ends with a chunk end and the second with the final end, which is how a
// reader knows whether more files follow.
TEST_F(block_request_test, HundredItemsCloseAFileAndTheNextOpensANewOne) {
  std::vector<std::string> sent;
  block_request_writer_c w(dir.string(), 3, [&](const std::string& p) {
    sent.push_back(p);
    return true;
  });
  for (int i = 0; i < 101; ++i) {
    block_request_item_s item;
    item.kind = block_request_item_s::k_whole;
    item.value = static_cast<uint64_t>(i);
    item.name = "d/f" + std::to_string(i);
    ASSERT_TRUE(w.add_item(item));
    // Fifty skipped files of 10 bytes fall into the first file's span, so its trailer must count
    // 50 files and 500 bytes.
    if (i < 50) w.add_skipped(10);
  }
  ASSERT_EQ(sent.size(), 1u);
  w.count_snapshot();
  w.count_snapshot();
  // Counted after the first file was sent, so it shows up in the second trailer alone.
  w.add_skipped(7);
  ASSERT_TRUE(w.finish());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0], sent[1]);
  EXPECT_EQ(fs::path(sent[0]).extension(), ".rqv");

  const read_s first = read(sent[0]);
  EXPECT_EQ(first.kind, 5);
  EXPECT_EQ(first.root, 3u);
  ASSERT_EQ(first.items.size(), 100u);
  EXPECT_EQ(first.items[99].name, "d/f99");
  EXPECT_EQ(first.ends, std::vector{block_request_reader_c::rec_chunk_end});
  EXPECT_EQ(first.trailer.skipped_files, 50u);
  EXPECT_EQ(first.trailer.skipped_bytes, 500u);

  const read_s second = read(sent[1]);
  EXPECT_EQ(second.kind, 5);
  ASSERT_EQ(second.items.size(), 1u);
  EXPECT_EQ(second.items[0].name, "d/f100");
  EXPECT_EQ(second.items[0].value, 100u);
  EXPECT_EQ(second.ends, std::vector{block_request_reader_c::rec_final_end});
  EXPECT_EQ(second.trailer.snapshots, 2u);
  EXPECT_EQ(second.trailer.skipped_files, 1u);  // reset when the chunk was sent
  EXPECT_EQ(second.trailer.skipped_bytes, 7u);
}

// Fourteen items, kinds 0 to 13, fit in one file, and each field must come back as it was sent.
TEST_F(block_request_test, EveryKindTravels) {
  std::vector<std::string> sent;
  block_request_writer_c w(dir.string(), 0, [&](const std::string& p) {
    sent.push_back(p);
    return true;
  });
  std::vector<block_request_item_s> items;
  for (uint8_t k = 0; k <= 13; ++k) {
    block_request_item_s item;
    item.kind = k;
    item.flag = k == 0 ? 1 : 0;
    // The eight bytes all differ, so a swapped or cut value can't pass unnoticed.
    item.value = 0x0102030405060708ull + k;
    // An empty name is valid: the stored length counts the closing zero, so it travels as length
    // 1. Length 0 is what the reader refuses.
    item.name = k == 0 ? "" : "n" + std::to_string(k);
    // Cleared on one item while attributes_equal stays set, so the checks at the end would catch
    // the two being mixed up.
    if (k == 7) item.security_equal = 0;
    // A second name and a number travel only with these kinds; on other kinds they would be lost,
    // so they are left at their defaults.
    if (block_request_item_s::has_second(k)) {
      item.second = k == 11 ? "N11" : "";
      item.number = k;
    }
    items.push_back(item);
    ASSERT_TRUE(w.add_item(item));
  }
  ASSERT_TRUE(w.finish());
  ASSERT_EQ(sent.size(), 1u);
  const read_s r = read(sent[0]);
  ASSERT_EQ(r.items.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(r.items[i].kind, items[i].kind);
    EXPECT_EQ(r.items[i].flag, items[i].flag);
    EXPECT_EQ(r.items[i].value, items[i].value);
    EXPECT_EQ(r.items[i].name, items[i].name);
    EXPECT_EQ(r.items[i].second, items[i].second);
    EXPECT_EQ(r.items[i].number, items[i].number);
  }
  EXPECT_EQ(r.items[7].security_equal, 0);
  EXPECT_EQ(r.items[7].attributes_equal, 1);
  // A final record alone: a root directory with nothing to ask.
  block_request_writer_c empty(dir.string(), 1, [&](const std::string& p) {
    sent.push_back(p);
    return true;
  });
  // finish() sends a file even when no item was added, so the other side still learns that this
  // root is complete.
  ASSERT_TRUE(empty.finish());
  EXPECT_EQ(read(sent.back()).ends, std::vector{block_request_reader_c::rec_final_end});
}

// Two results are told apart: rec_bad_name for a complete name that isn't allowed, and rec_broken
// for data that ends early or has an impossible length.
TEST_F(block_request_test, BadRecordsEndTheFile) {
  auto item = [](uint8_t kind, uint32_t n, const std::string& name) {
    // Header of kind 5 and root 0. The length is given because the string would otherwise end at
    // its first zero byte. After it come the item's kind, its flag, eight value bytes, the name's
    // length in big-endian order and the name.
    std::string s("\5\0\0\0\0", 5);
    s.push_back(static_cast<char>(kind));
    s.push_back(0);
    s.append(8, '\0');
    unsigned char b[4];
    be_n::put32(b, n);
    s.append(reinterpret_cast<char*>(b), 4);
    s.append(name);
    return s;
  };
  using R = block_request_reader_c;
  struct case_s {
    const char* what;
    std::string bytes;
    R::rec_e end;
  };
  // Lengths such as 2 for "a" take in the literal's closing zero. "good then nothing" has a valid
  // item but no end record, so running out of data counts as broken. In the last case the 11 bytes
  // are a length of 3, the name ".." with its zero, and a four-byte number.
  const case_s cases[] = {
      {"good then nothing", item(1, 2, std::string("a", 2)), R::rec_broken},
      {"climbs", item(1, 5, std::string("../a", 5)), R::rec_bad_name},
      {"absolute", item(1, 3, std::string("/a", 3)), R::rec_bad_name},
      {"inner zero", item(1, 4, std::string("a\0b", 4)), R::rec_bad_name},
      {"no terminator", item(1, 2, "ab"), R::rec_broken},
      {"huge name", item(1, 0x7FFFFFFF, "a"), R::rec_broken},
      {"zero length name", item(1, 0, ""), R::rec_broken},
      {"short item", std::string("\5\0\0\0\0\1\0\0", 8), R::rec_broken},
      {"short trailer", std::string("\5\0\0\0\0\xFE\0\0", 8), R::rec_broken},
      {"second name climbs", item(9, 2, std::string("a", 2)) + std::string("\0\0\0\3..\0\0\0\0\0", 11),
       R::rec_bad_name},
  };
  for (const case_s& c : cases) {
    const read_s r = read(put(c.bytes));
    ASSERT_EQ(r.ends.size(), 1u) << c.what;
    EXPECT_EQ(r.ends[0], c.end) << c.what;
  }
}

}  // namespace
