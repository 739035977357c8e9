// Throughput of one large file sent over a loopback duplex connection, plain
// and compressed, against a plain socket copy of the same bytes (read from the
// file, sent, received and written to a file) in the same run.
//
//   transport_file_send_bench [--benchmark_...]
//   FILE_SEND_BENCH_MIB=64 transport_file_send_bench   # a smaller file
//
// The file is made once in a scratch directory under TMPDIR (or /tmp): half
// of it text that compresses well, half noise, in alternating 1 MiB blocks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "platform/host_root.h"
#include "transport/file_transfer.h"
#include "transport/z_file.h"
#include "transport/zknet_duplex.h"
#include "utl/packet_maker.h"
#include "utl/serial_data.h"

namespace {

constexpr uint64_t chunk_length = 65536;

struct scratch_s {
  std::string root;
  uint64_t size = 0;

  scratch_s() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/file_send_bench.XXXXXX";
    if (!::mkdtemp(tmpl.data())) return;
    root = tmpl;
    plat::set_host_root(root);
    plat::make_dirs(root + "/drives/C/recv");
    const char* mib = std::getenv("FILE_SEND_BENCH_MIB");
    size = uint64_t(mib && std::atoi(mib) > 0 ? std::atoi(mib) : 256) << 20;
    make_source();
  }
  ~scratch_s() {
    plat::set_host_root("");
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  std::string host(const char* rel) const { return root + "/drives/C/" + rel; }

  void make_source() {
    FILE* f = std::fopen(host("src.bin").c_str(), "wb");
    if (!f) return;
    std::vector<char> block(1 << 20);
    static const char words[] = "replication keeps the replica in step with the master, block by block. ";
    unsigned seed = 12345;
    for (uint64_t done = 0; done < size; done += block.size()) {
      const bool noisy = (done >> 20) % 2 == 1;
      for (size_t i = 0; i < block.size(); ++i) {
        if (noisy) {
          seed = seed * 1103515245 + 12345;
          block[i] = char(seed >> 16);
        } else {
          block[i] = words[(i + done / 7) % (sizeof words - 1)];
        }
      }
      std::fwrite(block.data(), 1, std::min<uint64_t>(block.size(), size - done), f);
    }
    std::fclose(f);
  }
};

scratch_s& scratch() {
  static scratch_s s;
  return s;
}

// Whether two host files hold the same bytes.
bool same_file(const std::string& a, const std::string& b) {
  FILE* fa = std::fopen(a.c_str(), "rb");
  FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa && fb;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (same) {
    const size_t na = std::fread(ba.data(), 1, ba.size(), fa);
    const size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
    same = na == nb && std::equal(ba.begin(), ba.begin() + long(na), bb.begin());
    if (na == 0) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

// The receiving side: every file goes to one destination, decompressed.
class sink_duplex_c : public zknet_duplex_c {
 public:
  ~sink_duplex_c() override { disconnect(); }

 protected:
  bool _on_to_be_received_file(tobe_received_file_data_c* record, base_serial_data_c*) override {
    record->set_destination_file_name("C:/recv/out.bin");
    record->decompress = true;
    return true;
  }
};

class quiet_duplex_c : public zknet_duplex_c {
 public:
  ~quiet_duplex_c() override { disconnect(); }
};

void file_send(benchmark::State& state, int32_t compression) {
  scratch_s& s = scratch();
  if (s.root.empty() || s.size == 0) {
    state.SkipWithError("no scratch file");
    return;
  }
  loopback_pair_s link;
  quiet_duplex_c a;
  sink_duplex_c b;
  {
    std::unique_ptr<zknet_socket_c> sa(make_connection(link.take_a(), chunk_length));
    std::unique_ptr<zknet_socket_c> sb(make_connection(link.take_b(), chunk_length));
    a.attach_connected_socket(sa.get(), true, true);
    b.attach_accepted_socket(sb.get(), true, false, 1, true);
  }
  z_file_c message(zft_misc, "C:/src.bin", 'R', 1);
  message.set_compr(compression);
  for (auto _ : state) {
    send_file_data_c file;
    message._serialize(file);
    file.app_id = zft_misc;
    file.name << "C:/src.bin";
    file.compression = compression;
    regular_packets_maker_creator1_c creator("C:/src.bin", true, 0, false);
    const int32_t code = a.send_file_synch(&creator, &file, nullptr);
    if (code != 0) {
      state.SkipWithError(("send_file_synch returned " + std::to_string(code)).c_str());
      break;
    }
  }
  // Checked once, outside the timed loop.
  if (!state.error_occurred() && !same_file(s.host("src.bin"), s.host("recv/out.bin"))) {
    state.SkipWithError("received file differs from the source");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size));
}

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// The same bytes read from the file, sent over a loopback socket, received
// and written to a file, in packets of the connection's chunk length.
void socket_copy(benchmark::State& state) {
  scratch_s& s = scratch();
  if (s.root.empty() || s.size == 0) {
    state.SkipWithError("no scratch file");
    return;
  }
  for (auto _ : state) {
    loopback_pair_s link;
    zknet_n::set_nonblocking(link.a, false);
    zknet_n::set_nonblocking(link.b, false);
    bool sent = false;
    std::thread sender([&] {
      const int in = ::open(s.host("src.bin").c_str(), O_RDONLY);
      std::vector<char> buffer(chunk_length);
      bool ok = in >= 0;
      while (ok) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n <= 0) {
          ok = n == 0;
          break;
        }
        ok = send_all(link.a, buffer.data(), size_t(n));
      }
      if (in >= 0) ::close(in);
      ::shutdown(link.a, SHUT_WR);
      sent = ok;
    });
    const int out = ::open(s.host("recv/copy.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> buffer(chunk_length);
    uint64_t received = 0;
    for (;;) {
      const ssize_t n = ::recv(link.b, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      if (::write(out, buffer.data(), size_t(n)) != n) break;
      received += uint64_t(n);
    }
    ::close(out);
    sender.join();
    if (!sent || received != s.size) {
      state.SkipWithError("socket copy incomplete");
      break;
    }
  }
  if (!state.error_occurred() && !same_file(s.host("src.bin"), s.host("recv/copy.bin"))) {
    state.SkipWithError("copied file differs from the source");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size));
}

void bm_socket_copy(benchmark::State& state) { socket_copy(state); }
void bm_file_send_plain(benchmark::State& state) { file_send(state, z_file_c::compr_none); }
void bm_file_send_compressed(benchmark::State& state) { file_send(state, z_file_c::compr_while_sending); }

BENCHMARK(bm_socket_copy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_file_send_plain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_file_send_compressed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
