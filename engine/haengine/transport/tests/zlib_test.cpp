/*
 * Checks the in-memory zlib calls, gzip of a file, and the chunked package format for files and
 * directories, by round trips and by hand-built broken input. A package is an 8-byte header, the
 * magic and a big-endian chunk length, then chunks, each led by a 4-byte word that holds the
 * compressed and last flags in its top bits and the length below them. The tests put files under
 * the fixture's drive C, run zlib_c or zlib_zk_c on C:/ names and compare the resulting bytes.
 * Directory packages carry a stream of records, which the last test builds by hand.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "platform/host_root.h"
#include "transport/zlib_wrap.h"
#include "transport/zlib_zk.h"
#include "utl/file.h"

namespace {

class zlib_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/drives/C");
  }
  // Takes a name relative to drive C, as put and content do, and hides the base's version, which
  // wants a host path.
  bool exists(const std::string& rel) const { return host_root_fixture::exists(host(rel)); }
  static std::string noise(size_t n, unsigned seed) {
    std::string s(n, 0);
    for (auto& c : s) c = char((seed = seed * 1103515245 + 12345) >> 16);
    return s;
  }
  // Big-endian, as the format's length words are: be32(0x40000003) gives the bytes 40 00 00 03.
  static std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  }
};

TEST_F(zlib_test, buffer_round_trip_and_overflow) {
  const std::string text(10000, 'a');
  std::vector<char> packed(200);
  // Works both ways: the room in the buffer going in, the bytes written coming back. Hence n, not
  // packed.size(), is passed on to uncompress.
  uint64_t n = packed.size();
  ASSERT_TRUE(zlib_c::compress(text.data(), text.size(), packed.data(), &n));
  EXPECT_LT(n, 200u);
  std::vector<char> out(text.size());
  uint64_t m = out.size();
  ASSERT_TRUE(zlib_c::uncompress(packed.data(), n, out.data(), &m));
  EXPECT_EQ(std::string(out.data(), m), text);

  // Too little room must be a failure, not a shortened result: 5 bytes for the packed text, then
  // 100 for 10000 unpacked ones.
  uint64_t tiny = 5;
  EXPECT_FALSE(zlib_c::compress(text.data(), text.size(), packed.data(), &tiny));
  uint64_t small = 100;
  EXPECT_FALSE(zlib_c::uncompress(packed.data(), n, out.data(), &small));
  uint64_t garbage = out.size();
  EXPECT_FALSE(zlib_c::uncompress("not zlib", 8, out.data(), &garbage));
}

TEST_F(zlib_test, gzip_of_a_file) {
  put("a.txt", "hello gzip");
  put("e.txt", "");
  // An empty destination becomes the source name plus .gz; a given one gets .gz appended unless it
  // already ends so in either letter case. The name used is written back to the stream.
  struct case_s {
    const char* source;
    const char* destination;
    const char* used;
  } cases[] = {{"C:/a.txt", "", "C:/a.txt.gz"}, {"C:/a.txt", "C:/b.GZ", "C:/b.GZ"}, {"C:/e.txt", "C:/e", "C:/e.gz"}};
  for (const auto& c : cases) {
    zlib_c z;
    utl_stream_c dest;
    dest << c.destination;
    ASSERT_TRUE(z.compress(c.source, &dest)) << c.source;
    EXPECT_STREQ(dest.c_str(), c.used);
    // Read back with zlib's own gz functions, not the class under test; substr(3) drops the C:/
    // that host does not take.
    gzFile g = gzopen(host(std::string(c.used).substr(3)).c_str(), "rb");
    ASSERT_NE(g, nullptr);
    char buf[64];
    const int n = gzread(g, buf, sizeof buf);
    gzclose(g);
    EXPECT_EQ(std::string(buf, n), content(std::string(c.source).substr(3)));
  }
  zlib_c z;
  utl_stream_c dest;
  EXPECT_FALSE(z.compress("C:/missing", &dest));
}

TEST_F(zlib_test, chunk_in_memory) {
  // Bit 30 marks the last chunk and bit 31, clear here, a compressed one, leaving a length of 3.
  // The 7 bytes used are the 4-byte word plus the data; with 6 available the data is cut short,
  // with 3 the word itself.
  std::string stored = be32(0x40000003) + "abc";
  char out[16];
  uint64_t avail = stored.size(), out_len = sizeof out;
  bool compressed = true, last = false;
  ASSERT_TRUE(zlib_c::uncompress_chunk(stored.data(), &avail, out, &out_len, &compressed, &last));
  EXPECT_FALSE(compressed);
  EXPECT_TRUE(last);
  EXPECT_EQ(out_len, 3u);
  EXPECT_EQ(avail, 7u);
  avail = 6;
  EXPECT_FALSE(zlib_c::uncompress_chunk(stored.data(), &avail, out, &out_len, &compressed, &last));
  avail = 3;
  EXPECT_FALSE(zlib_c::uncompress_chunk(stored.data(), &avail, out, &out_len, &compressed, &last));
}

TEST_F(zlib_test, file_package_round_trips) {
  // The empty file packs to the 8-byte header and one 4-byte word, 12 bytes. The last case spans
  // three chunks: 65536 bytes of noise, then 34464 of noise with 31072 of q, then 18928 of q.
  struct case_s {
    std::string data;
    size_t package_size;  // 0: not checked
  } cases[] = {
      {"", 12},
      {std::string(65536, 'z'), 0},
      {noise(65536, 1), 8 + 4 + 65536 + 4},  // noise is stored; a full chunk is not last
      {noise(100000, 2) + std::string(50000, 'q'), 0},
  };
  for (const auto& c : cases) {
    put("src.bin", c.data);
    zlib_zk_c zk;
    utl_stream_c pkg;
    ASSERT_TRUE(zk.compress("C:/src.bin", &pkg));
    EXPECT_STREQ(pkg.c_str(), "C:/src.bin.zkgz");
    const std::string bytes = content("src.bin.zkgz");
    EXPECT_EQ(bytes.substr(0, 8), "ZKGZ" + be32(65536));
    if (c.package_size) {
      EXPECT_EQ(bytes.size(), c.package_size);
    }
    // A full chunk is not marked last, so data of 0 or 65536 bytes must end in an empty chunk that
    // carries just the last flag.
    if (c.data.size() % 65536 == 0) {
      EXPECT_EQ(bytes.substr(bytes.size() - 4), be32(0x40000000));
    }
    std::remove(host("src.bin").c_str());
    utl_stream_c out;
    ASSERT_TRUE(zk.uncompress("C:/src.bin.zkgz", &out));
    EXPECT_STREQ(out.c_str(), "C:/src.bin");
    EXPECT_EQ(content("src.bin"), c.data);
  }
}

TEST_F(zlib_test, bad_packages_are_refused) {
  const std::string data = noise(70000, 3);
  put("src.bin", data);
  zlib_zk_c zk;
  utl_stream_c pkg;
  ASSERT_TRUE(zk.compress("C:/src.bin", &pkg));
  const std::string good = content("src.bin.zkgz");
  // In the cases below, substr(4) keeps what follows the magic, substr(8) what follows the header
  // and substr(12) what follows the first chunk's word. The forged length 0x30000 is 196608, three
  // times the declared chunk length.
  struct case_s {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"bad magic", "ZKXZ" + good.substr(4)},
      {"short header", good.substr(0, 6)},
      {"huge chunk length", "ZKGZ" + be32(0xFFFFFFFF) + good.substr(8)},
      {"zero chunk length", "ZKGZ" + be32(0) + good.substr(8)},
      {"chunk longer than the file", good.substr(0, 8) + be32(1000) + "abc"},
      {"chunk longer than its buffer", good.substr(0, 8) + be32(0x3FFFFFFF) + good.substr(12)},
      {"forged compressed length", good.substr(0, 8) + be32(0x80000000 | 0x30000) + good.substr(12)},
      {"truncated", good.substr(0, good.size() - 10)},
      {"directory package", "ZKDZ" + good.substr(4)},
  };
  for (const auto& c : cases) {
    put("bad.zkgz", c.bytes);
    utl_stream_c out;
    out << "C:/out.bin";
    EXPECT_FALSE(zk.uncompress("C:/bad.zkgz", &out)) << c.what;
    FILE_c f;
    ASSERT_TRUE(f.open("C:/bad.zkgz", "r"));
    bool last = false;
    uint64_t bytes = 0;
    EXPECT_FALSE(zk.skip_packets(&f, 3, &last, &bytes)) << c.what;
  }
  // Lower-case magic is accepted.
  put("low.zkgz", "zkgz" + good.substr(4));
  utl_stream_c out;
  out << "C:/low.bin";
  EXPECT_TRUE(zk.uncompress("C:/low.zkgz", &out));
  EXPECT_EQ(content("low.bin"), data);
  // Without the extension no destination name can be made.
  put("noext", good);
  utl_stream_c empty;
  EXPECT_FALSE(zk.uncompress("C:/noext", &empty));
}

// The reader's buffers through its own entry point, to see what they grew to.
class zk_reader_c : public zlib_zk_c {
 public:
  using zlib_zk_c::_read_header;
  using zlib_zk_c::_uncompress_file;
};

// A header may declare the largest chunk length; what the reader allocates follows
// the chunks present, and a real chunk may still inflate up to the declared bound.
TEST_F(zlib_test, buffers_follow_the_chunks_present_not_the_declared_length) {
  // Half as much room again plus 64 bytes, so that noise, which does not shrink, still fits: 24640
  // bytes for 16384.
  auto pack = [](const std::string& data) {
    std::vector<char> out(data.size() + data.size() / 2 + 64);
    uint64_t n = out.size();
    EXPECT_TRUE(zlib_c::compress(data.data(), data.size(), out.data(), &n));
    return std::string(out.data(), n);
  };
  const std::string noise16k = noise(16384, 9);
  const std::string noise_packed = pack(noise16k);
  const std::string zeros(4u << 20, '\0');
  const std::string zeros_packed = pack(zeros);
  ASSERT_LT(zeros_packed.size(), 8192u);
  const uint32_t packed_last = zlib_c::chunk_compressed | zlib_c::chunk_last;
  // The two most_ fields limit the capacity of the buffers afterwards. A limit of 0 means that a
  // length exceeding the bytes present must be refused before anything is allocated.
  struct case_s {
    const char* what;
    std::string chunks;
    bool ok;
    std::string expected;
    uint64_t most_input;
    uint64_t most_output;
  } cases[] = {
      {"stored chunk declared 16 MiB, 10 bytes present", be32(zlib_zk_c::max_chunk_length | zlib_c::chunk_last) +
                                                             std::string(10, 'x'),
       false, "", 0, 0},
      {"packed chunk declared 16 MiB, 10 bytes present", be32(zlib_zk_c::max_chunk_length | packed_last) +
                                                             std::string(10, 'x'),
       false, "", 0, 0},
      {"16 KiB packed chunk", be32(uint32_t(noise_packed.size()) | packed_last) + noise_packed, true, noise16k,
       64 << 10, 256 << 10},
      {"16 KiB of garbage marked packed", be32(16384 | packed_last) + noise16k, false, "", 64 << 10, 256 << 10},
      {"small chunk inflating to 4 MiB", be32(uint32_t(zeros_packed.size()) | packed_last) + zeros_packed, true, zeros,
       64 << 10, 16 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("short.zkgz", "ZKGZ" + be32(zlib_zk_c::max_chunk_length) + c.chunks);
    zk_reader_c reader;
    FILE_c package, destination;
    ASSERT_TRUE(package.open("C:/short.zkgz", "r"));
    ASSERT_TRUE(destination.open("C:/short.out", "w"));
    bool directory = true;
    // Must come first: it consumes the 8 header bytes, so that _uncompress_file starts at the
    // first chunk's word.
    ASSERT_TRUE(reader._read_header(&package, &directory));
    EXPECT_FALSE(directory);
    std::vector<char> output, input;
    EXPECT_EQ(reader._uncompress_file(&destination, &package, &output, &input), c.ok);
    EXPECT_LE(input.capacity(), c.most_input);
    EXPECT_LE(output.capacity(), c.most_output);
    destination.close();
    if (c.ok) {
      EXPECT_TRUE(content("short.out") == c.expected);
    }
  }
}

TEST_F(zlib_test, skip_packets_counts_chunks) {
  // Two full stored chunks of 65536 + 4 bytes each make the 131080 bytes skipped; the third chunk
  // holds the 10 left, 14 with its word.
  put("src.bin", noise(65536 * 2 + 10, 4));
  zlib_zk_c zk;
  utl_stream_c pkg;
  ASSERT_TRUE(zk.compress("C:/src.bin", &pkg));
  FILE_c f;
  ASSERT_TRUE(f.open("C:/src.bin.zkgz", "r"));
  bool last = true;
  uint64_t bytes = 0;
  ASSERT_TRUE(zk.skip_packets(&f, 2, &last, &bytes));
  EXPECT_FALSE(last);
  EXPECT_EQ(bytes, 2u * (65536 + 4));
  std::vector<char> chunk(65536 * 4);
  uint64_t size = 0;
  bool compressed = true;
  // No file is passed: the reader goes on with the one given to skip_packets, so f has to stay
  // open until here.
  ASSERT_TRUE(zk.get_next_compressed_cnunk(chunk.data(), &size, &last, &compressed));
  EXPECT_TRUE(last);
  EXPECT_FALSE(compressed);
  EXPECT_EQ(size, 14u);
}

TEST_F(zlib_test, directory_package_round_trips_files_only) {
  plat::make_dirs(host("in/sub"));
  put("in/b.txt", std::string(70000, 'b'));
  put("in/A.txt", "first");
  put("in/empty", "");
  put("in/sub/skip.txt", "not packed");
  plat::make_dirs(host("out"));
  zlib_zk_c zk;
  ASSERT_TRUE(zk.compress_dir("C:/in", "C:/in.pkg"));
  EXPECT_FALSE(exists("in.pkg.tmp"));
  // The directory stream is itself packed as a file, hence the file magic here and not the ZKDZ of
  // a bare stream.
  EXPECT_EQ(content("in.pkg").substr(0, 4), "ZKGZ");
  ASSERT_TRUE(zk.uncompress_dir("C:/in.pkg", "C:/out"));
  EXPECT_EQ(content("out/b.txt"), std::string(70000, 'b'));
  EXPECT_EQ(content("out/A.txt"), "first");
  EXPECT_TRUE(exists("out/empty"));
  EXPECT_FALSE(exists("out/sub"));
  EXPECT_FALSE(exists("in.pkg.tmp"));
  EXPECT_FALSE(zk.uncompress_dir("C:/in.pkg", "C:/absent"));
  EXPECT_FALSE(zk.compress_dir("C:/absent", "C:/x.pkg"));
}

TEST_F(zlib_test, directory_stream_names_cannot_escape) {
  plat::make_dirs(host("out"));
  const std::string head = "ZKDZ" + be32(65536);
  // The name length counts the NUL, so top.txt is written with length 8. The case with length 3
  // over abc below leaves no room for a NUL and must fail.
  auto file_rec = [&](const std::string& name, const std::string& data) {
    // Stand-alone form: the contents are a chunk sequence.
    return "F" + be32(uint32_t(name.size() + 1)) + name + std::string(1, '\0') + be32(0) + be32(uint32_t(data.size())) +
           be32(0x40000000 | uint32_t(data.size())) + data;
  };
  auto dir_rec = [&](const std::string& path) {
    return "D" + be32(uint32_t(path.size() + 1)) + path + std::string(1, '\0');
  };
  // A good stand-alone stream with a 'D' record.
  put("ok.zkdz", head + file_rec("top.txt", "top") + dir_rec("d1/d2") + file_rec("deep.txt", "deep") + "E");
  zlib_zk_c zk;
  ASSERT_TRUE(zk.uncompress_dir("C:/ok.zkdz", "C:/out"));
  EXPECT_EQ(content("out/top.txt"), "top");
  EXPECT_EQ(content("out/d1/d2/deep.txt"), "deep");

  struct case_s {
    const char* what;
    std::string stream;
  } cases[] = {
      {"parent file name", head + file_rec("../evil", "x") + "E"},
      {"file name with a directory", head + file_rec("a/b", "x") + "E"},
      {"absolute directory", head + dir_rec("/etc") + file_rec("evil", "x") + "E"},
      {"climbing directory", head + dir_rec("d1/../../x") + "E"},
      {"drive directory", head + dir_rec("C:/x") + "E"},
      {"name length beyond the file", head + "F" + be32(0x7FFFFFFF) + "ab"},
      {"name without its NUL", head + "F" + be32(3) + "abc" + std::string(8, '\0') + be32(0x40000000) + "E"},
      {"no end record", head + file_rec("f", "x")},
      {"unknown record", head + "Q"},
  };
  for (const auto& c : cases) {
    put("bad.zkdz", c.stream);
    EXPECT_FALSE(zk.uncompress_dir("C:/bad.zkdz", "C:/out")) << c.what;
  }
  // Where the bad names would have landed: ../evil and d1/../../x climb from out to the drive's
  // root, while a/b goes below out.
  EXPECT_FALSE(exists("evil"));
  EXPECT_FALSE(exists("x"));
  EXPECT_FALSE(exists("out/a"));
}

}  // namespace
