// Block digests of a cached file: a file block snapshot (read through the
// cache buffer, one MD5 per 16 KiB block, digests written to the split file)
// against OpenSSL's EVP MD5 over the same 16 KiB buffers of the same file,
// both on one core in the same run. Prints each rate and the ratio. Then the
// same snapshot with its blocks digested on five threads of a pool
// ("MaxParallelFileSnapshot" 5), and its speed-up over one thread. Then the
// whole-file digests of as many bytes in files of 1 byte to 2 MiB, one file
// at a time (md5_hash64_fd) against eight at a time in vector lanes, one
// thread each.
//
//   haesync_block_bench                 256 MiB
//   BL_BENCH_MB=1024 haesync_block_bench
//
// The goal: the snapshot runs at 0.9 of OpenSSL's rate or better.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sync/block_snapshot.h"
#include "sync/file_md5_lanes.h"
#include "utl/digest.h"
#include "utl/file.h"
#include "utl/thread_pool.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  const char* mb_text = std::getenv("BL_BENCH_MB");
  const uint64_t mb = mb_text && *mb_text ? std::strtoull(mb_text, nullptr, 10) : 256;
  const uint64_t size = mb << 20;
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                                    ("bl_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "big.bin").string();
  {
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 2654435761u >> 13);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (uint64_t i = 0; i < mb; ++i) {
      chunk[0] = static_cast<char>(i);
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return 2;
    }
    ::close(fd);
  }
  // Warm the page cache.
  {
    std::vector<char> buf(1 << 20);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }

  // Baseline: EVP MD5 of each 16 KiB block, read with pread.
  const size_t block = 16384;
  std::vector<unsigned char> buf(block);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[16];
  unsigned int n = 0;
  auto t0 = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (uint64_t at = 0; at < size; at += block) {
    if (::pread(fd, buf.data(), block, static_cast<off_t>(at)) != static_cast<ssize_t>(block)) return 3;
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, buf.data(), block);
    EVP_DigestFinal_ex(ctx, digest, &n);
  }
  ::close(fd);
  const double evp = seconds_since(t0);
  EVP_MD_CTX_free(ctx);

  // The file block snapshot of the whole file, on one thread and on five.
  thread_pool_c pool("Sync", 8);
  pool.run();
  auto snapshot = [&](uint32_t threads, uint32_t lanes) {
    block_context_s bctx;
    bctx.md5_lanes = lanes;
    bctx.spool_dir = dir.string();
    bctx.pool = threads > 1 ? &pool : nullptr;
    bctx.threads = threads;
    const auto t = std::chrono::steady_clock::now();
    FILE_c reader;
    if (!reader.open(path.c_str(), "r")) return -1.0;
    file_snapshot_data_c snap(bctx, 0, "big.bin", size, size, true, true, false);
    do {
      if (!snap.build_sns_for_one_split(reader)) return -1.0;
    } while (!snap.done());
    reader.close();
    return seconds_since(t);
  };
  const double ours = snapshot(1, 1);
  const double lanes = snapshot(1, 16);
  const std::clock_t c0 = std::clock();
  const double five = snapshot(5, 16);
  const double five_cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
  if (ours < 0 || lanes < 0 || five < 0) return 5;

  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("file %llu MiB, 16 KiB blocks, one core\n", static_cast<unsigned long long>(mb));
  std::printf("EVP MD5 of the blocks (baseline): %8.1f MiB/s\n", mib / evp);
  std::printf("file block snapshot:              %8.1f MiB/s\n", mib / ours);
  std::printf("ratio snapshot / EVP:             %8.2f\n", evp / ours);
  std::printf("snapshot, %2u blocks side by side: %8.1f MiB/s, %.2f times EVP\n", block_md5_c::best_lanes(),
              mib / lanes, evp / lanes);
  std::printf("snapshot on 5 threads:            %8.1f MiB/s, %.2f times one thread\n", mib / five, ours / five);
  std::printf("  (%.2f s CPU in %.2f s, %llu pool threads)\n", five_cpu, five,
              static_cast<unsigned long long>(pool.curr_num_threads()));

  // Whole-file digests of many cached files.
  std::vector<std::string> files;
  {
    std::vector<char> data(2 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 11);
    for (uint64_t total = 0, i = 0; total < size; ++i) {
      const size_t n = 1 + size_t(i * 2654435761u) % data.size();
      files.push_back((dir / ("f" + std::to_string(i))).string());
      const int out = ::open(files.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0 || ::write(out, data.data(), n) != static_cast<ssize_t>(n)) return 6;
      ::close(out);
      total += n;
    }
  }
  std::vector<uint64_t> single(files.size()), laned(files.size());
  std::unique_ptr<char[]> chunk(new char[md5_file_chunk]);
  const auto t1 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < files.size(); ++i) {
    const int in = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
    single[i] = md5_hash64_fd(in, chunk.get());
    ::close(in);
  }
  const double one_at_a_time = seconds_since(t1);
  const auto t2 = std::chrono::steady_clock::now();
  size_t next = 0;
  file_md5_lanes_c side_by_side([] { return false; });
  side_by_side.run(
      [&](bool, file_md5_lanes_c::item_s* item) {
        if (next >= files.size()) return false;
        item->index = next;
        item->path = files[next++];
        return true;
      },
      [&](size_t i, bool ok, uint64_t d, int) { laned[i] = ok ? d : 0; });
  const double in_lanes = seconds_since(t2);
  if (single != laned) return 7;
  std::printf("whole-file digests, %zu files of 1 B to 2 MiB, %llu MiB, one core\n", files.size(),
              static_cast<unsigned long long>(mb));
  std::printf("one file at a time (md5_hash64_fd): %8.1f MiB/s\n", mib / one_at_a_time);
  std::printf("%u files in lanes:                   %8.1f MiB/s, %.2f times one at a time\n",
              md5_lanes_c::lanes, mib / in_lanes, one_at_a_time / in_lanes);
  std::filesystem::remove_all(dir);
  return 0;
}
