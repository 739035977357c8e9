/*
 * Checks Base64 text, MD5 digests and their folds, file digests, RC4 and the unique id generator.
 * Fixed texts are compared with published values, while file digests are rebuilt from md5_hash64
 * over the chunks and compared with what the file functions return. Observers passed to those
 * functions count chunks, cancel, or replace the reads, which shows which route a digest took. The
 * RC4 tests share a process-wide installation key, so the test that changes it puts the default
 * back before it ends.
 */
#include "utl/digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_root_fixture.h"
#include "remove_tree.h"
#include "utl/file.h"
#include "utl/stream.h"

namespace {

// The letters contain no NUL, so results can be compared through c_str(). A chunk of 1048576 bytes
// is not a multiple of 26, so neighbouring chunks start at different letters and have different
// digests.
std::string bytes_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Splits at CR LF; the pieces keep no line ends.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at; (at = text.find("\r\n", from)) != std::string::npos; from = at + 2)
    lines.push_back(text.substr(from, at - from));
  // The rest after the last line end is kept even when empty, so a text ending in CR LF yields a
  // final piece of length 0.
  lines.push_back(text.substr(from));
  return lines;
}

class temp_dir_c {
 public:
  temp_dir_c() {
    char pattern[] = "/tmp/digest_test_XXXXXX";
    _dir = mkdtemp(pattern);
  }
  ~temp_dir_c() { ha_test::remove_tree(_dir); }
  std::string write(const char* name, const std::string& content) const {
    std::string path = _dir + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  const std::string& dir() const { return _dir; }

 private:
  std::string _dir;
};

}  // namespace

// ---------------------------------------------------------------- Base64

TEST(Base64, LineBreaksFollowEvery57InputBytesFromTheFirstGroup) {
  // The first group of four characters stands on a line of its own, then each 19 groups (57 bytes,
  // 76 characters) end a line. For 61 bytes that is 3 + 57 + 1, giving lines of 4, 76 and 4. A
  // trailing 0 means the text ends with a break: 58 bytes leave 55 after the first group, which
  // still fill 19 groups, the last one padded.
  struct {
    size_t bytes;
    std::vector<size_t> line_lengths;
  } cases[] = {
      {1, {4, 0}},
      {3, {4, 0}},
      {4, {4, 4}},
      {57, {4, 72}},
      {58, {4, 76, 0}},
      {61, {4, 76, 4}},
      {60, {4, 76, 0}},
      {117, {4, 76, 76, 0}},
  };
  for (const auto& c : cases) {
    utl_stream_c out;
    std::string in = bytes_of(c.bytes);
    ASSERT_TRUE(base64_c::encode(in.data(), in.size(), out));
    std::vector<size_t> lengths;
    for (const std::string& line : lines_of(out.c_str())) lengths.push_back(line.size());
    EXPECT_EQ(lengths, c.line_lengths) << c.bytes << " bytes: " << out.c_str();
  }
}

TEST(Base64, EncodeRefusesNothingAndAppends) {
  utl_stream_c out;
  out << "x";
  // Null or empty input returns false and leaves the stream alone; a success adds to what the
  // stream already holds.
  EXPECT_FALSE(base64_c::encode(nullptr, 3, out));
  EXPECT_FALSE(base64_c::encode("abc", 0, out));
  EXPECT_STREQ(out.c_str(), "x");
  EXPECT_TRUE(base64_c::encode("ABC", 3, out));
  EXPECT_STREQ(out.c_str(), "xQUJD\r\n");
}

TEST(Base64, BlockAndInPlaceEncodingFollowTheRfc) {
  struct {
    const char* plain;
    const char* encoded;
  } cases[] = {
      {"", ""},     {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
  };
  // These two forms put in no line breaks, unlike the encode that takes a separate output stream.
  // The last case has bytes with the top bit set, where a signed char carried into the shifts
  // would spoil the result.
  for (const auto& c : cases) {
    utl_stream_c block;
    base64_encode_block(c.plain, strlen(c.plain), block);
    EXPECT_STREQ(block.c_str(), c.encoded) << c.plain;
    utl_stream_c in_place;
    in_place << c.plain;
    base64_c::encode(in_place);
    EXPECT_STREQ(in_place.c_str(), c.encoded) << c.plain;
    base64_c::decode(in_place);
    EXPECT_STREQ(in_place.c_str(), c.plain);
  }
  utl_stream_c none;
  base64_encode_block(nullptr, 5, none);
  EXPECT_EQ(none.length(), 0u);
}

TEST(Base64, LongInputRoundTripsThroughTheLineBrokenForm) {
  // Over the 1 MiB staging buffer, so it is handed over more than once.
  std::string in = bytes_of(900000);
  utl_stream_c text;
  ASSERT_TRUE(base64_c::encode(in.data(), in.size(), text));
  // 300000 groups make 1200000 characters, and a break after groups 1, 20, 39 and so on adds 15790
  // * 2 more: 1231580 in total.
  EXPECT_GT(text.length(), 1048576u);
  utl_stream_c plain;
  base64_encode_block(in.data(), in.size(), plain);
  std::string joined;
  for (const std::string& line : lines_of(text.c_str())) joined += line;
  EXPECT_EQ(joined, plain.c_str());
  base64_c::decode(text);
  EXPECT_EQ(std::string(text.c_str()), in);
}

TEST(Base64, DecodeMissingCharactersCountAsA) {
  utl_stream_c text;
  text << "QQ";
  char buffer[8];
  memset(buffer, 'z', sizeof(buffer));
  size_t n = sizeof(buffer);
  ASSERT_TRUE(base64_c::decode(text, buffer, &n));
  ASSERT_EQ(n, 3u);
  // "QQ" is decoded as if it were "QQAA": one letter and two zero bytes, and the size reports
  // three. The stream form is compared through c_str(), which stops at the first of those zeros.
  EXPECT_EQ(std::string(buffer, 3), std::string("A\0\0", 3));
  EXPECT_EQ(buffer[3], 'z');
  base64_c::decode(text);
  EXPECT_STREQ(text.c_str(), "A");

  utl_stream_c abc;
  abc << "QUJD";
  base64_c::decode(abc);
  EXPECT_STREQ(abc.c_str(), "ABC");
}

TEST(Base64, DecodeIntoABufferHonoursItsSize) {
  utl_stream_c text;
  text << "Zm9vYmFy";  // six bytes
  char buffer[8];
  memset(buffer, 'z', sizeof(buffer));
  size_t n = 5;
  // Eight characters decode to six bytes. With room for five the call writes nothing and reports
  // the six it needs, so a caller can ask first and retry with the returned size.
  EXPECT_FALSE(base64_c::decode(text, buffer, &n));
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(std::string(buffer, 8), "zzzzzzzz");
  n = 6;
  ASSERT_TRUE(base64_c::decode(text, buffer, &n));
  EXPECT_EQ(std::string(buffer, n), "foobar");
  EXPECT_FALSE(base64_c::decode(text, nullptr, &n));
  EXPECT_FALSE(base64_c::decode(text, buffer, nullptr));
}

TEST(Base64, BufferDecodingDoesNotFilterWhileTheStreamFormDoes) {
  utl_stream_c text;
  text << "Zm9v\r\nYmFy";
  char buffer[16];
  size_t n = sizeof(buffer);
  ASSERT_TRUE(base64_c::decode(text, buffer, &n));
  // CR and LF go into the decoding here as if they were data and shift the groups after them.
  // Line-broken text has to go through the stream form, which drops them first.
  EXPECT_NE(std::string(buffer, n), "foobar");
  base64_c::decode(text);
  EXPECT_STREQ(text.c_str(), "foobar");
}

// ---------------------------------------------------------------- MD5

TEST(Md5, DigestTextsOfTheRfcSuite) {
  struct {
    const char* in;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    // Room for 32 hex digits and the NUL. The 80-character text is the one case that runs past a
    // single 64-byte block.
    char hex[33];
    md5_digest_text(c.in, strlen(c.in), hex);
    EXPECT_STREQ(hex, c.hex) << c.in;
  }
}

TEST(Md5, FoldsCombineTheDigestWords) {
  // MD5("abc") = 90015098 3cd24fb0 d6963f7d 28e17f72 (bytes in order).
  //   64: 90^d6 01^96 50^3f 98^7d 3c^28 d2^e1 4f^7f b0^72
  //   32: 90^3c^d6 01^d2^96 50^4f^3f 98^b0^7d
  EXPECT_EQ(md5_hash64("abc", 3), 0x46976fe5143330c2ull);
  EXPECT_EQ(md5_hash32("abc", 3), 0x7a452055u);
  // The empty text: d41d8cd9 8f00b204 e9800998 ecf8427e.
  EXPECT_EQ(md5_hash64("", 0), 0x3d9d854163f8f07aull);
  // The 32-bit fold uses only the first three digest words. Here the top byte is d4^8f^e9 = b2,
  // and ecf8427e takes no part, whereas the 64-bit fold pairs words one with three and two with
  // four.
  EXPECT_EQ(md5_hash32("", 0), 0xb29d3745u);
}

// ---------------------------------------------------------------- file digests

namespace {
// Rebuilds the digest of a file of several chunks: the 64-bit chunk digests are laid out high byte
// first, one after another, and that byte string is digested again. It fits only two or more
// chunks, since a single chunk's digest is used as it is.
uint64_t be_fold_of_folds(const std::vector<uint64_t>& folds) {
  std::string bytes;
  for (uint64_t f : folds)
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(f >> shift);
  return md5_hash64(bytes.data(), bytes.size());
}

// Records what a digest reports while it reads. Cancelling depends on the chunks already reported,
// so cancel_after = 1 lets one chunk through and stops before the second; the default -1 never
// cancels.
class counting_observer_c : public md5_read_observer_c {
 public:
  void file_begins(const char* path) override { begun = path; }
  bool cancelled() override { return cancel_after >= 0 && chunks >= cancel_after; }
  void bytes_done(uint64_t bytes) override {
    ++chunks;
    reported.push_back(bytes);
  }
  std::string begun;
  int chunks = 0;
  int cancel_after = -1;
  std::vector<uint64_t> reported;
};
}  // namespace

TEST(Md5File, FilesOverOneMebibyteFoldTheirChunkDigests) {
  temp_dir_c dir;
  const size_t mib = md5_file_chunk;
  std::string content = bytes_of(2 * mib + 100);
  std::string path = dir.write("big", content);

  bool ok = false;
  counting_observer_c observer;
  uint64_t digest = md5_hash64_file(path.c_str(), &ok, &observer);
  EXPECT_TRUE(ok);
  // The file splits into 1 MiB, 1 MiB and 100 bytes. Because the chunk digests are digested again,
  // the result differs from the MD5 fold of the whole content, so the chunk size is part of the
  // digest's definition.
  uint64_t expected = be_fold_of_folds({md5_hash64(content.data(), mib),
                                        md5_hash64(content.data() + mib, mib),
                                        md5_hash64(content.data() + 2 * mib, 100)});
  EXPECT_EQ(digest, expected);
  EXPECT_NE(digest, md5_hash64(content.data(), content.size()));
  EXPECT_EQ(observer.begun, path);
  EXPECT_EQ(observer.reported, (std::vector<uint64_t>{mib, mib, 100}));

  // Without an observer the same.
  EXPECT_EQ(md5_hash64_file(path.c_str()), expected);
}

TEST(Md5File, FilesUpToOneMebibyteDigestTheirWholeContent) {
  temp_dir_c dir;
  // A file of exactly one chunk still takes the mapped route, so the limit is inclusive. The
  // observer is told of no chunks there and has no chance to cancel between them.
  for (size_t n : {size_t{1}, size_t{4096}, md5_file_chunk}) {
    std::string content = bytes_of(n);
    std::string path = dir.write("small", content);
    bool ok = false;
    counting_observer_c observer;
    EXPECT_EQ(md5_hash64_file(path.c_str(), &ok, &observer), md5_hash64(content.data(), n)) << n;
    EXPECT_TRUE(ok);
    EXPECT_EQ(observer.chunks, 0);  // mapped, not read in chunks
    EXPECT_EQ(md5_hash64_mapped_file(path.c_str()), md5_hash64(content.data(), n));
    EXPECT_EQ(md5_hash32_mapped_file(path.c_str()), md5_hash32(content.data(), n));
  }
}

TEST(Md5File, FailuresAndCancellation) {
  temp_dir_c dir;
  bool ok = true;
  // An empty path returns 0 but does not touch the flag, so a caller that starts with true cannot
  // tell this 0 from a good result. The missing file after it does clear the flag.
  EXPECT_EQ(md5_hash64_file("", &ok), 0u);
  EXPECT_TRUE(ok);  // an empty path leaves the flag alone
  EXPECT_EQ(md5_hash64_file((dir.dir() + "/missing").c_str(), &ok), 0u);
  EXPECT_FALSE(ok);

  // An empty file cannot be mapped.
  std::string empty = dir.write("empty", "");
  ok = true;
  EXPECT_EQ(md5_hash64_file(empty.c_str(), &ok), 0u);
  EXPECT_FALSE(ok);
  ok = true;
  EXPECT_EQ(md5_hash_mapped_file(empty.c_str(), true, &ok), 0u);
  EXPECT_FALSE(ok);

  std::string big = dir.write("big", bytes_of(md5_file_chunk * 2 + 1));
  counting_observer_c observer;
  // The file has three chunks, so stopping after one leaves real work undone. The partial result
  // is thrown away: the digest is 0 and the flag false.
  observer.cancel_after = 1;
  ok = true;
  EXPECT_EQ(md5_hash64_file(big.c_str(), &ok, &observer), 0u);
  EXPECT_FALSE(ok);
  EXPECT_EQ(observer.chunks, 1);

  struct failing_reader_c : md5_read_observer_c {
    int64_t read(basic_file_c*, void*, size_t) override { return -1; }
  } failing;
  ok = true;
  EXPECT_EQ(md5_hash64_file(big.c_str(), &ok, &failing), 0u);
  EXPECT_FALSE(ok);
}

TEST(Md5File, OpenFileDigests) {
  temp_dir_c dir;
  const size_t mib = md5_file_chunk;
  std::string content = bytes_of(mib + 10);
  std::string path = dir.write("f", content);
  uint64_t whole = be_fold_of_folds({md5_hash64(content.data(), mib), md5_hash64(content.data() + mib, 10)});

  FILE_c file;
  ASSERT_TRUE(file.open(path.c_str(), "r"));
  char skip[7];
  ASSERT_EQ(file.read(skip, sizeof skip), 7);
  bool ok = false;
  // Too big to map: read from the start whatever the position.
  EXPECT_EQ(file.md5_hash64(true, &ok), whole);
  EXPECT_TRUE(ok);
  ASSERT_TRUE(file.seek(mib - 5));
  // The chunked form starts at the current position and leaves it at the end of the file. The 15
  // bytes are the last 5 of the first chunk plus the 10 after it; as they fit one read, their
  // digest is not folded again. The next call finds nothing and gives 0 with a true flag.
  EXPECT_EQ(file.md5_hash64_chunked(&ok), md5_hash64(content.data() + mib - 5, 15)) << "from the position";
  EXPECT_EQ(file.md5_hash64_chunked(&ok), 0u) << "nothing left";
  EXPECT_TRUE(ok);

  // The observer seeks and reads on the digest's behalf.
  struct seeking_observer_c : md5_read_observer_c {
    bool seek(basic_file_c* f, int64_t offset) override {
      seeks.push_back(offset);
      return md5_read_observer_c::seek(f, offset);
    }
    int64_t read(basic_file_c* f, void* buffer, size_t size) override {
      ++reads;
      return md5_read_observer_c::read(f, buffer, size);
    }
    std::vector<int64_t> seeks;
    int reads = 0;
  } observer;
  EXPECT_EQ(file.md5_hash64(false, &ok, &observer), whole);
  EXPECT_EQ(observer.seeks, std::vector<int64_t>{0});
  // Two reads bring the data, 1 MiB and then 10 bytes, and the third returns 0 to mark the end. An
  // observer that overrides read has to pass that 0 on.
  EXPECT_EQ(observer.reads, 3);
  file.close();

  std::string small = dir.write("small", "abc");
  ASSERT_TRUE(file.open(small.c_str(), "r"));
  EXPECT_EQ(file.md5_hash64(true, &ok), md5_hash64("abc", 3));
  // The two routes agree on a small file because a single chunk keeps its plain digest.
  EXPECT_EQ(file.md5_hash64(false, &ok), md5_hash64("abc", 3)) << "read gives the mapped digest";
  EXPECT_EQ(file.md5_hash64_mapped(&ok), md5_hash64("abc", 3));
  EXPECT_TRUE(ok);
  file.close();

  ok = true;
  EXPECT_EQ(file.md5_hash64(true, &ok), 0u) << "no file open";
  EXPECT_FALSE(ok);
  ok = true;
  EXPECT_EQ(file.md5_hash64_mapped(&ok), 0u);
  EXPECT_FALSE(ok);
  std::string empty = dir.write("empty", "");
  ASSERT_TRUE(file.open(empty.c_str(), "r"));
  // An empty file gives 0 on both routes, but only the mapped one counts it as a failure, so the
  // flag depends on the first argument.
  EXPECT_EQ(file.md5_hash64(false, &ok), 0u) << "an empty file read in chunks has no chunk";
  EXPECT_TRUE(ok);
  EXPECT_EQ(file.md5_hash64(true, &ok), 0u) << "but cannot be mapped";
  EXPECT_FALSE(ok);
}

TEST(Md5File, SparseFileDigestsItsAllocatedRanges) {
  temp_dir_c dir;
  const size_t block = 4096;
  std::string data = bytes_of(3 * block);
  std::string path = dir.write("dense", data);
  FILE_c file;
  // Opened for update because the test later overwrites a byte through the same handle.
  ASSERT_TRUE(file.open(path.c_str(), "r+"));
  bool ok = false;
  // A file without holes: one range read in chunks of the given size.
  EXPECT_EQ(md5_c::_zk_md_sparse_file_64(&file, &ok, block),
            be_fold_of_folds({md5_hash64(data.data(), block), md5_hash64(data.data() + block, block),
                              md5_hash64(data.data() + 2 * block, block)}));
  EXPECT_TRUE(ok);
  // A chunk size of 0 takes the range as one chunk, and the result is then the plain digest of the
  // content, not a fold of folds.
  uint64_t whole = md5_c::_zk_md_sparse_file_64(&file, &ok, 0);
  EXPECT_EQ(whole, md5_hash64(data.data(), data.size())) << "one chunk: the whole content's digest";
  // Data changed beyond the first chunk of the range changes the digest.
  ASSERT_TRUE(file.seek(2 * block + 1));
  ASSERT_EQ(file.write("!", 1), 1);
  EXPECT_NE(md5_c::_zk_md_sparse_file_64(&file, &ok, block), whole);

  counting_observer_c observer;
  observer.cancel_after = 1;
  ok = true;
  EXPECT_EQ(md5_c::_zk_md_sparse_file_64(&file, &ok, block, &observer), 0u);
  EXPECT_FALSE(ok);
  EXPECT_EQ(observer.chunks, 1);
  struct failing_reader_c : md5_read_observer_c {
    int64_t read(basic_file_c*, void*, size_t) override { return -1; }
  } failing;
  ok = true;
  EXPECT_EQ(md5_c::_zk_md_sparse_file_64(&file, &ok, block, &failing), 0u);
  EXPECT_FALSE(ok);
  file.close();
  ok = true;
  // A closed file and an empty one both give 0. The flag tells them apart: false for the closed
  // file, true for the one that merely has no data.
  EXPECT_EQ(md5_c::_zk_md_sparse_file_64(&file, &ok, block), 0u) << "not open";
  EXPECT_FALSE(ok);

  std::string empty = dir.write("empty", "");
  ASSERT_TRUE(file.open(empty.c_str(), "r"));
  EXPECT_EQ(md5_c::_zk_md_sparse_file_64(&file, &ok, block), 0u);
  EXPECT_TRUE(ok) << "no allocated range: digest 0";
  file.close();

  // Data, a hole of 3 MiB, data: only the two data blocks are read.
  std::string sparse_path = dir.dir() + "/sparse";
  const int64_t far = 3 * 1048576;
  {
    FILE_c out;
    ASSERT_TRUE(out.open(sparse_path.c_str(), "w"));
    ASSERT_EQ(out.write(data.data(), block), int64_t(block));
    // Seeking past the end before writing leaves the bytes between unwritten, and a file system
    // that supports holes allocates nothing for most of them.
    ASSERT_TRUE(out.seek(far));
    ASSERT_EQ(out.write(data.data() + block, block), int64_t(block));
  }
  ASSERT_TRUE(file.open(sparse_path.c_str(), "r"));
  // Only where the file system keeps holes.
  if (::lseek(file.get_file_handle(), 0, SEEK_HOLE) < far) {
    counting_observer_c counted;
    EXPECT_EQ(md5_c::_zk_md_sparse_file_64(&file, &ok, md5_file_chunk, &counted),
              be_fold_of_folds({md5_hash64(data.data(), block), md5_hash64(data.data() + block, block)}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(counted.reported, (std::vector<uint64_t>{block, block}));
  }
}

namespace {
class Md5EnginePath : public host_root_fixture {};
}  // namespace

TEST_F(Md5EnginePath, DrivePathsAreDigested) {
  std::string big = bytes_of(md5_file_chunk + 1);
  put("big", big);
  put("small", "abc");
  bool ok = false;
  // Drive paths give the same digests as plain ones, on the mapped route for the small file and
  // the chunked route for the big one. A path climbing above the drive's root ends like a missing
  // file, with 0 and a false flag.
  EXPECT_EQ(md5_hash64_file("C:/small", &ok), md5_hash64("abc", 3));
  EXPECT_TRUE(ok);
  EXPECT_EQ(md5_hash32_mapped_file("C:/small"), md5_hash32("abc", 3));
  EXPECT_EQ(md5_hash64_file("C:/big", &ok),
            be_fold_of_folds({md5_hash64(big.data(), md5_file_chunk), md5_hash64(big.data() + md5_file_chunk, 1)}));
  EXPECT_TRUE(ok);
  EXPECT_EQ(md5_hash64_file("C:/../outside", &ok), 0u);
  EXPECT_FALSE(ok);
}

// ---------------------------------------------------------------- RC4

TEST(Rc4, PublishedKeystream) {
  // RC4 with the 16-byte key 0x01..0x10: the keystream starts 9a c7 cc 9a.
  unsigned char key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i + 1);
  rc4_state_s state;
  RC4_set_key(&state, key);
  // RC4 combines data and keystream by XOR, so encrypting zeros yields the keystream itself.
  unsigned char zeros[4] = {0, 0, 0, 0}, out[4];
  RC4(&state, 4, zeros, out);
  const unsigned char expected[4] = {0x9a, 0xc7, 0xcc, 0x9a};
  EXPECT_EQ(memcmp(out, expected, 4), 0);
}

TEST(Rc4, StateCarriesOverAndInPlaceWorks) {
  unsigned char key[21] = "0123456789abcdefXXXX";
  std::string text = "The quick brown fox jumps over the lazy dog";
  rc4_state_s whole, parts;
  RC4_set_key(&whole, key);
  RC4_set_key(&parts, key);
  std::string a(text.size(), '\0');
  RC4(&whole, text.size(), reinterpret_cast<const unsigned char*>(text.data()),
      reinterpret_cast<unsigned char*>(a.data()));
  std::string b = text;
  auto* p = reinterpret_cast<unsigned char*>(b.data());
  // Input and output are the same buffer here. Ten bytes and then the rest must equal one pass,
  // which holds only if the state moves on by exactly the bytes processed.
  RC4(&parts, 10, p, p);
  RC4(&parts, b.size() - 10, p + 10, p + 10);
  EXPECT_EQ(a, b);
  // Only the first 16 key bytes count.
  unsigned char other[21] = "0123456789abcdefYYYY";
  rc4_state_s c;
  RC4_set_key(&c, other);
  std::string d(text.size(), '\0');
  RC4(&c, text.size(), reinterpret_cast<const unsigned char*>(text.data()),
      reinterpret_cast<unsigned char*>(d.data()));
  EXPECT_EQ(a, d);
}

TEST(Rc4, StreamCryptoTwiceRestores) {
  std::string text = "secret password";
  std::string once(text.size(), '\0');
  EXPECT_EQ(rc4_stream_crypto(text.size(), text.data(), once.data()), 0u);
  EXPECT_NE(once, text);
  std::string twice = once;
  // The same call encrypts and decrypts, which works because each call begins the keystream anew;
  // a state kept between calls would break the round trip. A null input or output returns
  // 0xFFFFFFFF.
  EXPECT_EQ(rc4_stream_crypto(twice.size(), twice.data(), twice.data()), 0u);
  EXPECT_EQ(twice, text);
  EXPECT_EQ(rc4_stream_crypto(3, nullptr, once.data()), 0xFFFFFFFFu);
  EXPECT_EQ(rc4_stream_crypto(3, text.data(), nullptr), 0xFFFFFFFFu);
}

TEST(Rc4, InstallationKeyIsASettingWithTheBuiltInDefault) {
  std::string text = "PASSWORD";
  std::string with_default(text.size(), '\0');
  rc4_stream_crypto(text.size(), text.data(), with_default.data());

  rc4_set_installation_key("another key of the site");
  std::string with_other(text.size(), '\0');
  rc4_stream_crypto(text.size(), text.data(), with_other.data());
  EXPECT_NE(with_other, with_default);
  unsigned char key[rc4_key_size];
  rc4_installation_key(key);
  // The key buffer takes 21 bytes, so a longer setting is cut off, here in the middle of "site",
  // and no NUL is stored. It must be read with its length and not as a C string.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), rc4_key_size), "another key of the si");

  // A short value is padded with zeros.
  rc4_set_installation_key("k");
  rc4_installation_key(key);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), rc4_key_size),
            std::string("k") + std::string(20, '\0'));

  // Null brings the built-in default back. The setting outlives this test, so leaving another key
  // in place would affect later calls in the same process.
  rc4_set_installation_key(nullptr);
  std::string back(text.size(), '\0');
  rc4_stream_crypto(text.size(), text.data(), back.data());
  EXPECT_EQ(back, with_default);
  rc4_set_installation_key("");
  rc4_stream_crypto(text.size(), text.data(), back.data());
  EXPECT_EQ(back, with_default);
  EXPECT_STREQ(rc4_key_setting, "ProtectedValueKey");
}

TEST(Rc4, ProtectedValuesRoundTripThroughBase64) {
  for (const char* value : {"", "p", "pa ss:word with blanks", "ünïcödé"}) {
    utl_stream_c source, cipher, plain;
    source << value;
    cipher << "keep";
    ASSERT_TRUE(encrypt_rc4_base64(source, cipher));
    ASSERT_TRUE(cipher.starts_with("keep"));  // appended
    // Encryption adds to the stream while decryption replaces its content: "keep" survives and has
    // to be skipped by four characters, but "old" is gone from the result.
    utl_stream_c only(cipher.c_str() + 4, cipher.length() - 4);
    plain << "old";
    ASSERT_TRUE(decrypt_base64_rc4(only, plain));
    EXPECT_STREQ(plain.c_str(), value);
  }
}

TEST(Rc4, FileCryptoTwiceRestoresAndReportsOpenFailures) {
  temp_dir_c dir;
  // 1300 bytes are two blocks of 512 and a last one of 276, so a short final block is covered. The
  // NUL at position 5 shows that lengths come from the reads and not from the text.
  std::string content = bytes_of(1300);  // more than two 512-byte blocks
  content[5] = '\0';
  std::string in = dir.write("in", content);
  std::string mid = dir.dir() + "/mid", out = dir.dir() + "/out";
  EXPECT_EQ(rc4_file_crypto(in.c_str(), mid.c_str()), 0u);
  EXPECT_EQ(rc4_file_crypto(mid.c_str(), out.c_str()), 0u);
  std::ifstream f(out, std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, content);

  // Open failures are written to stderr as well as returned, so capture has to begin before the
  // calls. The first message carries the system's error text and number, and the second path fails
  // because its directory does not exist.
  testing::internal::CaptureStderr();
  EXPECT_EQ(rc4_file_crypto((dir.dir() + "/missing").c_str(), out.c_str()), 0xFFFFFFFFu);
  EXPECT_EQ(rc4_file_crypto(in.c_str(), (dir.dir() + "/no/such/dir").c_str()), 0xFFFFFFFFu);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Fail open file " + dir.dir() + "/missing, No such file or directory(2)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Fail open file " + dir.dir() + "/no/such/dir, "), std::string::npos) << err;
}

// ---------------------------------------------------------------- unique ids

TEST(UniqueId, SuccessiveIdsStepByOneAndSkipReservedValues) {
  uint32_t low = 0;
  uint64_t first = 0;
  utl_n::generate_unique_id(&low, &first);
  // The 32-bit id is the low half of the same 64-bit id, not a second number drawn separately.
  EXPECT_EQ(low, static_cast<uint32_t>(first));
  uint64_t second = utl_n::generate_unique_id64();
  // One step, unless a reserved value lay between.
  if ((first & 0xFFFFFFFFu) != 0xFFFFFFFEu && first != ~uint64_t{0} - 1) {
    EXPECT_EQ(second, first + 1);
  }
  uint32_t third = utl_n::generate_unique_id32();
  EXPECT_NE(third, 0xFFFFFFFFu);
  utl_n::generate_unique_id(nullptr, nullptr);  // issues one, told to nobody
}

TEST(UniqueId, DistinctAcrossThreads) {
  std::vector<uint64_t> ids[4];
  std::vector<std::thread> threads;
  // Each thread fills a list of its own, so the lists need no lock and the generator is the only
  // thing shared. The reference captured names an array element, which outlives the loop.
  for (auto& list : ids)
    threads.emplace_back([&list] {
      for (int i = 0; i < 1000; ++i) list.push_back(utl_n::generate_unique_id64());
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (auto& list : ids)
    for (uint64_t id : list) {
      EXPECT_NE(id, 0u);
      EXPECT_NE(id & 0xFFFFFFFFu, 0xFFFFFFFFu);
      all.insert(id);
    }
  // A set drops duplicates, so 4 * 1000 ids remain 4000 only if no two threads received the same
  // one. The lists are read after join, when no thread writes to them any more.
  EXPECT_EQ(all.size(), 4000u);
}
