// What the engine compresses, any zlib reader reads, and what plain zlib
// compressed, the engine reads: buffers, packages and transfer packets.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "trace_capture.h"
#include "transport/zip_packet_maker.h"
#include "transport/zlib_wrap.h"
#include "transport/zlib_zk.h"
#include "utl/packet_maker.h"

namespace {

// A linear congruential generator whose unsigned arithmetic wraps by definition, so the same seed
// gives the same bytes on each run and a failure can be repeated. Bytes come from bits 16 to 23 of
// the state because the lowest bits of such a generator repeat after very short periods, which
// deflate could exploit.
std::string noise(size_t n, unsigned seed) {
  std::string s(n, 0);
  for (auto& c : s) c = char((seed = seed * 1103515245 + 12345) >> 16);
  return s;
}

// Highly compressible counterpart to noise(): whole sentences are appended until n is reached,
// then the last one is cut to the exact size.
std::string text(size_t n) {
  static const char words[] = "a package holds the bytes of one file as a sequence of chunks. ";
  std::string s;
  while (s.size() < n) s += words;
  s.resize(n);
  return s;
}

// The braces build a string of exactly four chars, so zero bytes survive: 4096 becomes 00 00 10
// 00.
std::string be32_text(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// Reading through unsigned char keeps bytes of 0x80 and above from sign-extending into the higher
// ones. The caller must make sure that four bytes exist at `at`.
uint32_t be32_at(const std::string& s, size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data() + at);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

std::string zlib_pack(const std::string& data, int level) {
  std::string out(compressBound(uLong(data.size())), 0);
  // Goes in as the room available and comes back as the length written. compressBound covers the
  // worst case, so even noise, which grows slightly, fits.
  uLongf n = out.size();
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                      data.size(), level),
            Z_OK);
  out.resize(n);
  return out;
}

// The source bytes of a chunk sequence starting at `from`, every compressed
// chunk inflated by plain zlib.
std::string zlib_unpack_chunks(const std::string& stream, size_t from, size_t chunk_length) {
  std::string out;
  size_t at = from;
  while (at + 4 <= stream.size()) {
    // One big-endian word precedes each chunk and carries both the length of the stored bytes and
    // the flags, hence the mask.
    const uint32_t word = be32_at(stream, at);
    const size_t n = word & zlib_c::chunk_length_mask;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and can't be
    // used in a function that returns a string.
    EXPECT_LE(at + 4 + n, stream.size());
    if (word & zlib_c::chunk_compressed) {
      // Room for one chunk of source bytes and no more: a chunk that inflates past chunk_length
      // fails here with Z_BUF_ERROR.
      std::string piece(chunk_length, 0);
      uLongf m = piece.size();
      EXPECT_EQ(::uncompress(reinterpret_cast<Bytef*>(piece.data()), &m,
                             reinterpret_cast<const Bytef*>(stream.data() + at + 4), n),
                Z_OK);
      out.append(piece.data(), m);
    } else {
      out.append(stream, at + 4, n);
    }
    at += 4 + n;
    if (word & zlib_c::chunk_last) break;
  }
  // After the last chunk nothing may trail, and a sequence that breaks off inside a chunk doesn't
  // end exactly here either.
  EXPECT_EQ(at, stream.size());
  return out;
}

// A chunk sequence made with plain zlib, as a package writer makes it.
std::string zlib_chunks(const std::string& data, size_t chunk_length) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const std::string piece = data.substr(at, chunk_length);
    at += piece.size();
    // A short piece marks the end. Data that is an exact multiple of chunk_length has none, so an
    // empty chunk flagged as last closes it: 8192 bytes at 4096 give two full chunks and then a
    // bare word. substr at exactly the end returns an empty string and doesn't throw.
    const uint32_t last = piece.size() < chunk_length ? zlib_c::chunk_last : 0;
    if (piece.empty()) return out + be32_text(zlib_c::chunk_last);
    const std::string packed = zlib_pack(piece, Z_DEFAULT_COMPRESSION);
    // Compressed form is kept only if it saves at least a tenth: a 4096-byte piece must pack into
    // 3686 bytes or fewer. Noise therefore stays raw, and readers meet both kinds of chunk.
    if (packed.size() * 10 <= piece.size() * 9)
      out += be32_text(uint32_t(packed.size()) | zlib_c::chunk_compressed | last) + packed;
    else
      out += be32_text(uint32_t(piece.size()) | last) + piece;
    if (last) return out;
  }
}

class zlib_compat_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/drives/C");
  }
};

// The single byte grows when compressed, the text shrinks well, the noise hardly at all, and the
// mixture changes character midway.
const struct {
  const char* what;
  std::string data;
} inputs[] = {
    {"one byte", "x"},
    {"text", text(100000)},
    {"noise", noise(65536, 3)},
    {"text and noise", text(30000) + noise(30000, 9) + text(5000)},
};

TEST_F(zlib_compat_test, buffers_cross_between_the_engine_and_plain_zlib) {
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.what);
    // Ours read by zlib.
    std::string packed(in.data.size() * 14 / 10 + 16, 0);
    // Room on the way in, compressed length on the way out. For the one-byte input the room is 1 *
    // 14 / 10 + 16 = 17 bytes.
    uint64_t n = packed.size();
    ASSERT_TRUE(zlib_c::compress(in.data.data(), in.data.size(), packed.data(), &n));
    std::string out(in.data.size(), 0);
    uLongf m = out.size();
    ASSERT_EQ(::uncompress(reinterpret_cast<Bytef*>(out.data()), &m, reinterpret_cast<const Bytef*>(packed.data()),
                           n),
              Z_OK);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two buffers of up to 100000
    // bytes.
    EXPECT_TRUE(out.substr(0, m) == in.data);
    // zlib's, at any level, read by ours.
    for (const int level : {1, Z_DEFAULT_COMPRESSION, 9}) {
      const std::string theirs = zlib_pack(in.data, level);
      // Exactly the source size, so inflating has to succeed without any spare room.
      std::string back(in.data.size(), 0);
      uint64_t k = back.size();
      ASSERT_TRUE(zlib_c::uncompress(theirs.data(), theirs.size(), back.data(), &k)) << level;
      EXPECT_TRUE(back.substr(0, k) == in.data);
    }
  }
}

// In zlib's numbering -5 is Z_BUF_ERROR and -3 is Z_DATA_ERROR. Each case checks both the false
// result and the code in the trace.
TEST_F(zlib_compat_test, failures_carry_zlibs_codes) {
  const std::string data = text(10000);
  const std::string theirs = zlib_pack(data, 6);
  std::vector<char> out(data.size());
  struct case_s {
    const char* what;
    std::function<bool()> run;
    const char* trace;
  } cases[] = {
      {"no room to compress",
       [&] {
         uint64_t n = 10;
         return zlib_c::compress(data.data(), data.size(), out.data(), &n);
       },
       "Unable to compress buffer, err=-5"},
      {"no room to inflate",
       [&] {
         // One byte short of the 10000 needed, the tightest room that must still fail.
         uint64_t n = data.size() - 1;
         return zlib_c::uncompress(theirs.data(), theirs.size(), out.data(), &n);
       },
       "Unable to decompress buffer, err=-5"},
      {"cut stream",
       [&] {
         // Here the output has its full room and it is the input that runs out, which is reported
         // as bad data (-3) and not as lack of room (-5).
         uint64_t n = out.size();
         return zlib_c::uncompress(theirs.data(), theirs.size() / 2, out.data(), &n);
       },
       "Unable to decompress buffer, err=-3"},
      {"not a zlib stream",
       [&] {
         uint64_t n = out.size();
         return zlib_c::uncompress("not zlib at all", 15, out.data(), &n);
       },
       "Unable to decompress buffer, err=-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as true so that the false checked below can only come from the call.
    bool ok = true;
    const std::string trace = captured_trace([&] { ok = c.run(); });
    EXPECT_FALSE(ok);
    EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
  }
}

TEST_F(zlib_compat_test, packages_cross_between_the_engine_and_plain_zlib) {
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.what);
    const std::string data = in.data + text(70000);  // more than one chunk
    put("src", data);
    zlib_zk_c ours(nullptr);
    utl_stream_c packed;
    packed << "C:/ours.zkgz";
    ASSERT_TRUE(ours.compress("C:/src", &packed));
    const std::string package = content("ours.zkgz");
    ASSERT_EQ(package.substr(0, 4), "ZKGZ");
    // Taken from the package's own header, so the check doesn't depend on which chunk length the
    // engine picks. Magic and length take four bytes each, which puts the first chunk at offset 8.
    const uint32_t chunk_length = be32_at(package, 4);
    EXPECT_TRUE(zlib_unpack_chunks(package, 8, chunk_length) == data);

    // The length in the header must equal the one the data was cut by, since the reader sizes its
    // buffers from it.
    put("theirs.zkgz", "ZKGZ" + be32_text(4096) + zlib_chunks(data, 4096));
    zlib_zk_c reader(nullptr);
    utl_stream_c target;
    target << "C:/back";
    ASSERT_TRUE(reader.uncompress("C:/theirs.zkgz", &target));
    EXPECT_TRUE(content("back") == data);
  }
}

TEST_F(zlib_compat_test, transfer_packets_cross_between_the_engine_and_plain_zlib) {
  // 310000 bytes make 75 full chunks of 4096 and a last one of 2800. Noise starts at 200000,
  // inside a chunk that began as text, so that chunk holds both.
  const std::string data = text(200000) + noise(50000, 4) + text(60000);
  put("src", data);
  for (const uint32_t workers : {0u, 4u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    // What a sending maker makes, plain zlib reads.
    std::unique_ptr<zip_packets_maker_c> pm(
        new zip_packets_maker_c(new regular_packets_maker_c("C:/src", 4096, true, 0, false), false));
    pm->set_workers(workers);
    std::string stream;
    std::vector<char> buffer(pm->get_buffer_length());
    bool last = false;
    while (!last) {
      // Set anew for each packet, because the call replaces the room in n with the packet's
      // length.
      uint64_t n = buffer.size(), consumed = 0;
      uint32_t count = 0;
      ASSERT_TRUE(pm->get_next_packet(buffer.data(), &n, &last, &count, &consumed));
      stream.append(buffer.data(), n);
    }
    // The header is expected once, at the very start; the packets joined in order must then form
    // one chunk sequence, with or without workers.
    ASSERT_EQ(stream.substr(0, 8), "ZKGZ" + be32_text(4096));
    EXPECT_TRUE(zlib_unpack_chunks(stream, 8, 4096) == data);
  }
  // What plain zlib made, a receiving maker reads, packet by packet.
  const std::string theirs = zlib_chunks(data, 4096);
  std::unique_ptr<zip_packets_maker_c> rm(
      new zip_packets_maker_c(new regular_packets_maker_c("C:/dst", 4096, false, 0, false), false));
  std::string first = "ZKGZ" + be32_text(4096);
  size_t at = 0;
  while (at < theirs.size()) {
    // Two chunks to a packet.
    size_t end = at;
    // Steps over whole chunks, word and body together, so a packet never splits one. The 76 chunks
    // travel in 38 packets, and only the first carries the header.
    for (int k = 0; k < 2 && end < theirs.size(); ++k) end += 4 + (be32_at(theirs, end) & zlib_c::chunk_length_mask);
    const std::string packet = (at == 0 ? first : "") + theirs.substr(at, end - at);
    ASSERT_TRUE(rm->process_received_packet(packet.data(), packet.size()));
    at = end;
  }
  // Writing is finished and the maker destroyed before the file is read back for comparison.
  rm->finish_write();
  rm.reset();
  EXPECT_TRUE(content("dst") == data);
}

// Buffers are sized from a header's chunk length: one above the limit is
// refused before anything is allocated, and a chunk that inflates beyond its
// room is refused without growing anything.
TEST_F(zlib_compat_test, oversized_chunks_are_refused) {
  // The smallest length that has to be refused.
  const std::string huge = be32_text(zlib_zk_c::max_chunk_length + 1);
  const std::string big = text(20000);  // beyond three times the chunk length
  // Packs to far less than 4096 bytes, so it is the inflated size, not the stored one, that breaks
  // the limit.
  const std::string packed = zlib_pack(big, 9);
  struct case_s {
    const char* what;
    std::string stream;
    const char* trace;
  } cases[] = {
      {"chunk length above the limit", "ZKGZ" + huge + be32_text(zlib_c::chunk_last), "unacceptable chunk length"},
      {"chunk inflating beyond its room",
       "ZKGZ" + be32_text(4096) + be32_text(uint32_t(packed.size()) | zlib_c::chunk_compressed | zlib_c::chunk_last) + packed,
       "Unable to decompress buffer, err=-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("bad.zkgz", c.stream);
    zlib_zk_c reader(nullptr);
    utl_stream_c target;
    target << "C:/out";
    bool ok = true;
    std::string trace = captured_trace([&] { ok = reader.uncompress("C:/bad.zkgz", &target); });
    EXPECT_FALSE(ok);
    EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;

    // The same bytes now arrive as a single packet: the receiving path has to refuse them with the
    // same message as the package reader.
    std::unique_ptr<zip_packets_maker_c> rm(
        new zip_packets_maker_c(new regular_packets_maker_c("C:/dst", 4096, false, 0, false), false));
    trace = captured_trace([&] { ok = rm->process_received_packet(c.stream.data(), c.stream.size()); });
    EXPECT_FALSE(ok);
    EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
  }
}

}  // namespace
