#include "sync/block_snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "host_root_fixture.h"
#include "mtk/sync.h"
#include "platform/named_streams.h"
#include "platform/byte_order.h"
#include "sync/bd_content_map.h"
#include "utl/digest.h"
#include "utl/file.h"
#include "utl/thread_pool.h"

namespace {

namespace fs = std::filesystem;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class block_snapshot_test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") /
          ("blsnap_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir / "spool");
    ctx.spool_dir = (dir / "spool").string();
    ctx.peer_sparse = true;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Splits of 8 KiB in blocks of 512, read four blocks at a time, against a
  // dense replica: several splits and reads from a few KiB of data.
  void small_splits() {
    ctx.settings.block_size = 512;
    ctx.settings.cache_size = 2048;
    ctx.settings.split_size = 8192;
    ctx.peer_sparse = false;
  }
  std::string put(const std::string& name, const std::string& content) {
    const std::string p = (dir / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // The replica's split files of a file against the master's size.
  std::vector<std::string> snapshot(const std::string& path, const std::string& name, uint64_t master_size) {
    FILE_c reader;
    EXPECT_TRUE(reader.open(path.c_str(), "r"));
    file_snapshot_data_c snap(ctx, 0, name, master_size, static_cast<uint64_t>(reader.size()), true, true, false);
    std::vector<std::string> out;
    while (!snap.done() || out.empty()) {
      if (!snap.build_sns_for_one_split(reader)) {
        ADD_FAILURE() << "state " << snap.state;
        break;
      }
      out.push_back(snap.split_path());
    }
    reader.close();
    return out;
  }
  // The master's map for the replica's splits.
  struct result_s {
    uint32_t verdict = 9;
    int64_t data = -1;
    int64_t new_length = -1;
    uint64_t extension = 0;
    std::vector<std::pair<int64_t, uint64_t>> entries;
  };
  result_s compare(const std::vector<std::string>& splits, const std::string& master,
                   std::shared_ptr<const block_digests_ahead_s> ahead = nullptr, block_sink_i* sink = nullptr) {
    result_s r;
    bd_content_map_c map(1, 2, master.c_str(), false, true);
    FILE_c reader;
    EXPECT_TRUE(reader.open(master.c_str(), "r"));
    std::unique_ptr<file_snapshot_data_c> first;
    for (const std::string& p : splits) {
      std::string error;
      auto s = file_snapshot_data_c::read_split(ctx, p, 1, &error);
      if (!s) {
        ADD_FAILURE() << error;
        break;
      }
      if (first) {
        EXPECT_TRUE(s->adopt_geometry(first->geometry()));
      }
      if (!first) s->use_digests_ahead(ahead);
      r.extension += s->build_map_for_one_split(map, reader, sink);
      EXPECT_EQ(s->state, 0u);
      r.verdict = s->kind;
      const bool done = s->done();
      if (!first) first = std::move(s);
      if (done) break;
    }
    r.data = map.data_size();
    r.new_length = map.new_length;
    for (content_map_entry_c* e = map.get_first_entry(); e; e = map.get_next_entry())
      r.entries.push_back({e->offset, e->length});
    reader.close();
    return r;
  }

  fs::path dir;
  block_context_s ctx;
};

TEST_F(block_snapshot_test, BigFileGivesOneSplitOfMd5BlockDigests) {
  const std::string data = random_bytes(10485761, 7);
  const std::string path = put("big.bin", data);
  const auto splits = snapshot(path, "big.bin", data.size());
  ASSERT_EQ(splits.size(), 1u);
  EXPECT_EQ(fs::path(splits[0]).parent_path(), dir / "spool");
  EXPECT_EQ(fs::path(splits[0]).filename().string().rfind("bl_sync_", 0), 0u);
  EXPECT_EQ(fs::path(splits[0]).extension(), ".sns");
  const std::string file = read_all(splits[0]);
  ASSERT_EQ(file.size(), 10301u);
  const auto* b = reinterpret_cast<const unsigned char*>(file.data());
  EXPECT_EQ(b[0], 4);
  EXPECT_EQ(be_n::get32(b + 1), 0u);
  EXPECT_EQ(be_n::get32(b + 5), 8u);
  EXPECT_STREQ(file.c_str() + 9, "big.bin");
  EXPECT_EQ(be_n::get32(b + 17), 0u);  // split index
  EXPECT_EQ(be_n::get64(b + 21), 10485761u);
  EXPECT_EQ(be_n::get32(b + 29), 524288u);
  EXPECT_EQ(be_n::get32(b + 33), 16384u);
  EXPECT_EQ(be_n::get32(b + 37), 1073741824u);
  EXPECT_EQ(b[41], 1);  // security equal
  EXPECT_EQ(b[42], 1);  // attributes equal
  EXPECT_EQ(b[43], 0);  // truncated
  EXPECT_EQ(b[44], 0);  // sparse, present for a parent with feature 1
  for (size_t i = 0; i < 641; ++i) {
    unsigned char want[16];
    const size_t at = i * 16384;
    md5_digest(data.data() + at, std::min<size_t>(16384, data.size() - at), want);
    ASSERT_EQ(memcmp(b + 45 + 16 * i, want, 16), 0) << "block " << i;
  }
}

TEST_F(block_snapshot_test, SplitsFollowTheGeometry) {
  ctx.settings.block_size = 512;
  ctx.settings.cache_size = 1024;
  ctx.settings.split_size = 2048;
  ctx.peer_sparse = false;
  const std::string data = random_bytes(5000, 3);
  const auto splits = snapshot(put("f", data), "d/f", data.size());
  // 5000 bytes: splits of 2048, 2048 and 904 (one block of 512, one of 392).
  ASSERT_EQ(splits.size(), 3u);
  const size_t head0 = 5 + 4 + 4 + 4 + 23, head = 5 + 4 + 4 + 4;
  EXPECT_EQ(read_all(splits[0]).size(), head0 + 4 * 16);
  EXPECT_EQ(read_all(splits[1]).size(), head + 4 * 16);
  const std::string last = read_all(splits[2]);
  ASSERT_EQ(last.size(), head + 2 * 16);
  unsigned char want[16];
  md5_digest(data.data() + 4608, 392, want);
  EXPECT_EQ(memcmp(last.data() + head + 16, want, 16), 0);
  EXPECT_EQ(be_n::get32(reinterpret_cast<const unsigned char*>(last.data()) + 13), 2u);
  // Identical on the master: nothing differs.
  const result_s same = compare(splits, put("m", data));
  EXPECT_EQ(same.verdict, file_snapshot_data_c::v_identical);
  EXPECT_EQ(same.data, 0);
  EXPECT_EQ(same.new_length, 5000);
}

TEST_F(block_snapshot_test, MasterFindsOnlyTheChangedBlocks) {
  const size_t size = 4 * 1024 * 1024 + 100;
  const std::string replica = random_bytes(size, 11);
  const auto splits = snapshot(put("r", replica), "big.bin", size);
  std::string master = replica;
  for (size_t block : {3u, 100u, 200u}) master[block * 16384 + 5] ^= 0x5a;
  const result_s r = compare(splits, put("m", master));
  EXPECT_EQ(r.verdict, file_snapshot_data_c::v_ranges);
  EXPECT_EQ(r.data, 49152);
  EXPECT_EQ(r.entries, (std::vector<std::pair<int64_t, uint64_t>>{
                           {3 * 16384, 16384}, {100 * 16384, 16384}, {200 * 16384, 16384}}));
  // The short last block counts over its length.
  std::string tail = replica;
  tail[size - 1] ^= 1;
  const result_s t = compare(splits, put("m2", tail));
  EXPECT_EQ(t.entries, (std::vector<std::pair<int64_t, uint64_t>>{{static_cast<int64_t>(size - 100), 100}}));
}

TEST_F(block_snapshot_test, LengthChangesAndLargeDifferences) {
  const size_t size = 64 * 16384;
  const std::string replica = random_bytes(size, 5);
  const auto splits = snapshot(put("r", replica), "f", size);

  // More than 70 % changed: the whole file.
  std::string changed = random_bytes(size, 6);
  memcpy(changed.data(), replica.data(), size / 4);
  EXPECT_EQ(compare(splits, put("m1", changed)).verdict, file_snapshot_data_c::v_whole);

  // The master grew: the tail travels as data and the map gets the new length.
  const std::string longer = replica + std::string(20000, 'x');
  const result_s grown = compare(splits, put("m2", longer));
  EXPECT_EQ(grown.verdict, file_snapshot_data_c::v_ranges);
  EXPECT_EQ(grown.extension, 20000u);
  EXPECT_EQ(grown.data, 20000);
  EXPECT_EQ(grown.new_length, static_cast<int64_t>(size + 20000));

  // The master shrank below the snapshot: cut, with the new length.
  const result_s cut = compare(splits, put("m3", replica.substr(0, size - 3 * 16384)));
  EXPECT_EQ(cut.verdict, file_snapshot_data_c::v_cut);
  EXPECT_EQ(cut.data, 0);
  EXPECT_EQ(cut.new_length, static_cast<int64_t>(size - 3 * 16384));
}

TEST_F(block_snapshot_test, StopEndsTheSnapshot) {
  mtk_event_c stop;
  stop.set();
  ctx.stop = &stop;
  const std::string path = put("f", random_bytes(100000, 1));
  FILE_c reader;
  ASSERT_TRUE(reader.open(path.c_str(), "r"));
  file_snapshot_data_c snap(ctx, 0, "f", 100000, 100000, true, true, false);
  EXPECT_FALSE(snap.build_sns_for_one_split(reader));
  EXPECT_EQ(snap.state, file_snapshot_data_c::st_stopped);
  EXPECT_TRUE(snap.done());
}

// A header that a peer can break: every field is checked before it sizes or
// divides anything.
TEST_F(block_snapshot_test, BrokenSplitHeadersAreRefused) {
  auto header = [](uint8_t kind, uint32_t root, uint32_t n, const std::string& name, uint32_t index, uint64_t L,
                   uint32_t C, uint32_t B, uint32_t S, size_t digests) {
    std::string h;
    unsigned char b[8];
    h.push_back(static_cast<char>(kind));
    be_n::put32(b, root);
    h.append(reinterpret_cast<char*>(b), 4);
    be_n::put32(b, n);
    h.append(reinterpret_cast<char*>(b), 4);
    h.append(name);
    be_n::put32(b, index);
    h.append(reinterpret_cast<char*>(b), 4);
    be_n::put64(b, L);
    h.append(reinterpret_cast<char*>(b), 8);
    for (uint32_t v : {C, B, S}) {
      be_n::put32(b, v);
      h.append(reinterpret_cast<char*>(b), 4);
    }
    h.append("\1\1\0\0", 4);
    h.append(16 * digests, 'd');
    return h;
  };
  const std::string ok_name("a/b", 4);
  struct case_s {
    const char* what;
    std::string bytes;
    const char* error;
  };
  const case_s cases[] = {
      {"good", header(4, 0, 4, ok_name, 0, 20000, 16384, 16384, 16384, 1), ""},
      {"request kind", header(5, 0, 4, ok_name, 0, 20000, 16384, 16384, 16384, 1), "ER00242"},
      {"root beyond", header(4, 1, 4, ok_name, 0, 20000, 16384, 16384, 16384, 1), "ER00242"},
      {"block 0", header(4, 0, 4, ok_name, 0, 20000, 16384, 0, 16384, 1), "ER00242"},
      {"block 1000", header(4, 0, 4, ok_name, 0, 20000, 16000, 1000, 16000, 1), "ER00242"},
      {"block 256 MiB", header(4, 0, 4, ok_name, 0, 20000, 268435456, 268435456, 268435456, 1), "ER00242"},
      {"cache not of blocks", header(4, 0, 4, ok_name, 0, 20000, 20000, 16384, 20000, 1), "ER00242"},
      {"cache 4 GiB", header(4, 0, 4, ok_name, 0, 20000, 4294950912u, 16384, 4294950912u, 1), "ER00242"},
      {"split not of caches", header(4, 0, 4, ok_name, 0, 20000, 32768, 16384, 40000, 1), "ER00242"},
      {"split 0", header(4, 0, 4, ok_name, 0, 20000, 16384, 16384, 0, 1), "ER00242"},
      {"index beyond", header(4, 0, 4, ok_name, 0, 0, 16384, 16384, 16384, 0), "ER00242"},
      {"too few digests", header(4, 0, 4, ok_name, 0, 20000, 32768, 16384, 32768, 1), "ER00242"},
      {"split of 5 blocks", header(4, 0, 4, ok_name, 0, 100000, 16384, 16384, 81920, 5), ""},
      {"too many digests", header(4, 0, 4, ok_name, 0, 20000, 16384, 16384, 16384, 2), "ER00242"},
      {"name climbs", header(4, 0, 5, std::string("../x", 5), 0, 20000, 16384, 16384, 16384, 1), "ER00242"},
      {"name without zero", header(4, 0, 3, "a/b", 0, 20000, 16384, 16384, 16384, 1), "ER00242"},
      {"name of 4 GiB", header(4, 0, 0xFFFFFFFFu, ok_name, 0, 20000, 16384, 16384, 16384, 1), "ER00242"},
      {"name zero length", header(4, 0, 0, "", 0, 20000, 16384, 16384, 16384, 1), "ER00242"},
      {"short prefix", std::string("\4\0", 2), "ER00241"},
  };
  for (const case_s& c : cases) {
    const std::string p = put("split", c.bytes);
    std::string error = "x";
    auto s = file_snapshot_data_c::read_split(ctx, p, 1, &error);
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(s != nullptr, std::string(c.error).empty()) << c.what;
  }
  // A later split beyond the file's split count.
  std::string later("\4\0\0\0\0\0\0\0\4a/b\0\0\0\0\5", 17);
  later.append(16, 'd');
  const std::string p = put("later", later);
  const std::string p0 = put("first", cases[0].bytes);
  std::string error;
  auto first = file_snapshot_data_c::read_split(ctx, p0, 1, &error);
  auto split = file_snapshot_data_c::read_split(ctx, p, 1, &error);
  ASSERT_TRUE(first && split);
  EXPECT_FALSE(split->adopt_geometry(first->geometry()));
}

// Many blocks of one length digested side by side give EVP's digest of each,
// whatever the lanes and the count (a remainder goes one by one).
TEST(block_md5, BlocksSideBySideEqualOneByOne) {
  const std::string data = random_bytes(41 * 16384, 21);
  for (uint32_t lanes : {1u, 8u, 16u}) {
    for (size_t block : {64u, 512u, 16384u}) {
      for (size_t count : {0u, 1u, 7u, 8u, 9u, 16u, 17u, 33u, 41u}) {
        if (count * block > data.size()) continue;
        std::vector<unsigned char> got(16 * count + 1, 0xee), want(16 * count + 1, 0xee);
        block_md5_c md5;
        md5.digest_blocks(data.data(), count, block, got.data(), lanes);
        for (size_t i = 0; i < count; ++i) md5_digest(data.data() + i * block, block, want.data() + 16 * i);
        EXPECT_EQ(got, want) << lanes << " lanes, " << count << " blocks of " << block;
      }
    }
  }
  EXPECT_GE(block_md5_c::best_lanes(), 1u);
}

// Splits digested and compared by several threads of a pool, a few blocks
// per read and a few reads per window, equal those of one thread and EVP
// one block at a time, in every outcome of the comparison.
TEST_F(block_snapshot_test, ParallelDigestsEqualOneThreadAtATime) {
  thread_pool_c pool("Sync", 6);
  pool.run();
  small_splits();
  const size_t size = 3 * 8192 + 5 * 512 + 100;  // four splits, the last with a short block
  const std::string replica = random_bytes(size, 31);
  const std::string path = put("r", replica);

  block_context_s one = ctx;
  one.md5_lanes = 1;
  one.read_unit = 512;
  block_context_s many = ctx;
  many.pool = &pool;
  many.threads = 4;
  many.read_unit = 1024;   // two blocks a read
  many.window_blocks = 6;  // three reads a window
  ctx = one;
  const auto a = snapshot(path, "f", size);
  ctx = many;
  const auto b = snapshot(path, "f", size);
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(b.size(), a.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(read_all(a[i]), read_all(b[i])) << "split " << i;

  struct case_s {
    const char* what;
    std::string master;
    uint32_t verdict;
    int64_t new_length;
  };
  std::string changed = replica;
  for (size_t at : {size_t(0), size_t(3 * 512 + 1), size_t(8192 + 700), size_t(2 * 8192 + 7 * 512), size - 1})
    changed[at] ^= 0x21;
  std::string most = random_bytes(size, 32);
  const case_s cases[] = {
      {"equal", replica, file_snapshot_data_c::v_identical, static_cast<int64_t>(size)},
      {"five blocks", changed, file_snapshot_data_c::v_ranges, static_cast<int64_t>(size)},
      {"grown", replica + "tail", file_snapshot_data_c::v_ranges, static_cast<int64_t>(size + 4)},
      {"cut in a block", replica.substr(0, 8192 + 1000), file_snapshot_data_c::v_ranges, 8192 + 1000},
      {"cut at a split", replica.substr(0, 2 * 8192), file_snapshot_data_c::v_cut, 2 * 8192},
      {"mostly new", most, file_snapshot_data_c::v_whole, -2},
  };
  for (const case_s& c : cases) {
    const std::string m = put("m", c.master);
    ctx = one;
    const result_s x = compare(a, m);
    ctx = many;
    const result_s y = compare(a, m);
    EXPECT_EQ(x.verdict, c.verdict) << c.what;
    EXPECT_EQ(y.verdict, c.verdict) << c.what;
    if (c.new_length != -2) {
      EXPECT_EQ(x.new_length, c.new_length) << c.what;
      EXPECT_EQ(y.new_length, c.new_length) << c.what;
    }
    if (c.verdict != file_snapshot_data_c::v_whole) {
      EXPECT_EQ(y.entries, x.entries) << c.what;
      EXPECT_EQ(y.data, x.data) << c.what;
      EXPECT_EQ(y.extension, x.extension) << c.what;
    }
  }
  // The five changed blocks, the short last one over its 100 bytes.
  ctx = many;
  EXPECT_EQ(compare(a, put("m", changed)).entries,
            (std::vector<std::pair<int64_t, uint64_t>>{{0, 512},
                                                       {3 * 512, 512},
                                                       {8192 + 512, 512},
                                                       {2 * 8192 + 7 * 512, 512},
                                                       {static_cast<int64_t>(size - 100), 100}}));
  ctx = one;
}

// What a read-once comparison hands on.
class taken_sink_c : public block_sink_i {
 public:
  void take(uint64_t offset, const unsigned char* data, uint64_t n) override {
    blocks.push_back({static_cast<int64_t>(offset), std::string(reinterpret_cast<const char*>(data), n)});
    bytes += n;
  }
  uint64_t taken() const override { return bytes; }
  std::vector<std::pair<int64_t, std::string>> blocks;
  uint64_t bytes = 0;
};

// The master's digests made ahead of split 0 stand for its reads of the
// blocks they cover, only for the file they were made of as it is and for
// the split's block size; a block they find differing is read for the sink.
// One of their digests is spoilt on purpose: the comparison then reports
// that block exactly when it used them.
TEST_F(block_snapshot_test, DigestsMadeAheadStandForTheReadsTheyCover) {
  thread_pool_c pool("Sync", 6);
  pool.run();
  small_splits();
  ctx.pool = &pool;
  ctx.threads = 4;
  ctx.read_unit = 1024;
  const size_t size = 2 * 8192 + 700;  // three splits
  const std::string replica = random_bytes(size, 51);
  const auto splits = snapshot(put("r", replica), "f", size);
  ASSERT_EQ(splits.size(), 3u);
  std::string master = replica;
  for (size_t block : {1u, 12u}) master[block * 512 + 9] ^= 0x42;  // split 0 and split 1

  using entries_t = std::vector<std::pair<int64_t, uint64_t>>;
  const entries_t changed{{512, 512}, {12 * 512, 512}};
  const entries_t with_spoilt{{512, 2 * 512}, {12 * 512, 512}};
  struct case_s {
    const char* what;
    uint64_t block, limit;
    std::vector<size_t> spoilt;
    bool written_since;
    entries_t want;
  };
  const case_s cases[] = {
      {"used for split 0", 512, 8192, {2}, false, with_spoilt},
      // 3000 bytes: blocks 0 to 4; the read of blocks 4 and 5 is not covered whole.
      {"used as far as they cover whole reads", 512, 3000, {2, 4}, false, with_spoilt},
      {"file written since", 512, 8192, {2}, true, changed},
      {"another block size", 1024, 8192, {2}, false, changed},
  };
  for (const case_s& c : cases) {
    for (const bool read_once : {false, true}) {
      const std::string m = put("m", master);
      auto ahead = std::make_shared<block_digests_ahead_s>();
      ASSERT_TRUE(ahead->make(ctx, m, c.block, c.limit)) << c.what;
      EXPECT_EQ(ahead->length, std::min<uint64_t>(c.limit, size) / c.block * c.block) << c.what;
      for (size_t b : c.spoilt) {
        ASSERT_LT(16 * (b * 512 / c.block), ahead->digests.size()) << c.what;
        memset(ahead->digests.data() + 16 * (b * 512 / c.block), 0, 16);
      }
      if (c.written_since) {
        // The same bytes written again: only its times tell.
        ::usleep(10000);
        put("m", master);
      }
      taken_sink_c sink;
      const result_s r = compare(splits, m, ahead, read_once ? &sink : nullptr);
      EXPECT_EQ(r.verdict, file_snapshot_data_c::v_ranges) << c.what;
      entries_t got = r.entries;
      for (const auto& [at, bytes] : sink.blocks) {
        got.push_back({at, bytes.size()});
        // What travels is the master's block, read when it was found differing.
        EXPECT_EQ(bytes, master.substr(static_cast<size_t>(at), bytes.size())) << c.what << " at " << at;
      }
      // The map joins neighbouring blocks; the sink takes them one by one.
      std::sort(got.begin(), got.end());
      entries_t joined;
      for (const auto& e : got) {
        if (!joined.empty() && joined.back().first + static_cast<int64_t>(joined.back().second) == e.first)
          joined.back().second += e.second;
        else
          joined.push_back(e);
      }
      EXPECT_EQ(joined, c.want) << c.what << (read_once ? ", read once" : "");
    }
  }
}

}  // namespace

// Where a named stream's data lives: the owner's stream store, found from
// the root and the stream's relative name.
class block_stream_test : public host_root_fixture {};

TEST_F(block_stream_test, AStreamNameLeadsToItsOwnersStore) {
  // The root directory C:/top and, below it, a file, a directory and a file deeper down.
  plat::make_dirs(host("top/dir/sub"));
  put("top/f.txt", "owner");
  put("top/dir/sub/g", "owner");
  std::string made;
  // Outside the root, a file with a stream, and the links on the way to it.
  plat::make_dirs(host("outside"));
  put("outside/f", "not ours");
  ASSERT_EQ(::symlink(host("outside").c_str(), host("top/lnk").c_str()), 0);
  ASSERT_EQ(::symlink(host("outside/f").c_str(), host("top/flink").c_str()), 0);
  for (const auto& [owner, stream] : {std::pair{"top/f.txt", "s"}, std::pair{"top/dir", "ds"},
                                      std::pair{"top/dir/sub/g", "t"}, std::pair{"top", "rs"},
                                      std::pair{"outside/f", "s"}})
    ASSERT_TRUE(plat::named_stream_path(host(owner), stream, true, &made)) << owner;
  struct {
    const char* name;
    bool stream;
    const char* owner;  // below C:/
    const char* of;     // the stream's own name
    bool found, of_dir;
  } cases[] = {
      {"f.txt:s:$DATA", true, "top/f.txt", "s", true, false},
      {"f.txt:s", true, "top/f.txt", "s", true, false},
      {"dir:ds:$DATA", true, "top/dir", "ds", true, true},
      {"dir/sub/g:t:$DATA", true, "top/dir/sub/g", "t", true, false},
      {":rs:$DATA", true, "top", "rs", true, true},
      {"f.txt:none:$DATA", true, "", "", false, false},
      {"missing:s:$DATA", true, "", "", false, false},
      // An owner is resolved beneath the root: links and ways out lead nowhere.
      {"lnk/f:s:$DATA", true, "", "", false, false},
      {"flink:s:$DATA", true, "", "", false, false},
      {"../outside/f:s:$DATA", true, "", "", false, false},
      {"dir/../../outside/f:s", true, "", "", false, false},
      {"./f.txt:s:$DATA", true, "top/f.txt", "s", true, false},
      {"f.txt", false, "", "", false, false},
      {"dir/sub/g", false, "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(block_stream_n::is_stream(c.name), c.stream);
    std::string data;
    bool of_dir = false;
    EXPECT_EQ(block_stream_n::data_path("C:/top", c.name, &data, &of_dir), c.found);
    if (!c.found) continue;
    std::string want;
    ASSERT_TRUE(plat::named_stream_path(host(c.owner), c.of, false, &want));
    EXPECT_EQ(data, want);
    EXPECT_EQ(of_dir, c.of_dir);
  }
  // Removing a stream takes it out of its owner's store; a missing one counts as removed.
  EXPECT_TRUE(block_stream_n::remove("C:/top", "f.txt:s:$DATA"));
  EXPECT_FALSE(block_stream_n::data_path("C:/top", "f.txt:s:$DATA", &made));
  EXPECT_TRUE(block_stream_n::remove("C:/top", "f.txt:s:$DATA"));
  EXPECT_TRUE(block_stream_n::remove("C:/top", "missing:s:$DATA"));
  EXPECT_FALSE(block_stream_n::remove("C:/top", "lnk/f:s:$DATA"));
  EXPECT_TRUE(plat::named_stream_path(host("outside/f"), "s", false, &made)) << "a stream outside the root stays";
}
