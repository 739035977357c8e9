// Throughput of one large file sent over a loopback duplex connection, plain
// and compressed, against a plain socket copy of the same bytes (read from the
// file, sent, received and written to a file) in the same run, once left in
// the page cache and once flushed to disk at its end as the transport's
// received files are before their acknowledgement. Compressed
// sending runs twice: through the transport's own compressing makers, and
// through the former single-threaded zlib makers kept below as a baseline
// (the same chunks on the wire, packed and unpacked with zlib at level 6).
//
//   transport_file_send_bench [--benchmark_...]
//   FILE_SEND_BENCH_MIB=64 transport_file_send_bench   # a smaller file
//
// The plain file is also sent over TLS as engines speak it between them
// (bm_file_send_plain_tls), and one engine connection is timed from its
// connect to its acceptance without and with TLS (bm_engine_connect*).
//
// The file is made once in a scratch directory under TMPDIR (or /tmp): half
// of it text that compresses well, half noise, in alternating 1 MiB blocks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "loopback.h"
#include "platform/deploy_secret.h"
#include "platform/host_root.h"
#include "platform/byte_order.h"
#include "transport/file_transfer.h"
#include "transport/ssl_utility.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_server.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "transport/z_file.h"
#include "transport/zip_packet_maker.h"
#include "transport/zknet_duplex.h"
#include "utl/packet_maker.h"
#include "utl/serial_data.h"
#include "transport_bench_main.h"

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

// --- the former zlib makers, a baseline for this benchmark only ---

void put_be32(char* p, uint32_t v) { be_n::put32(reinterpret_cast<unsigned char*>(p), v); }
uint32_t get_be32(const char* p) { return be_n::get32(reinterpret_cast<const unsigned char*>(p)); }

// Packs each packet of the wrapped maker with zlib on the caller's thread,
// into the chunks and packets the transport's zip maker makes.
class zlib_sender_c : public packets_maker_decorator_c {
 public:
  using packets_maker_decorator_c::packets_maker_decorator_c;
  uint64_t get_buffer_length() override { return 2 * inner() + 16; }
  uint64_t skip_packets(uint64_t) override { return 0; }
  bool process_received_packet(const char*, uint64_t) override { return false; }

  bool get_next_packet(char* buffer, uint64_t* length, bool* last, uint32_t* count, uint64_t* consumed) override {
    *count = 0;
    *consumed = 0;
    uint64_t fill = 0;
    if (_first) {
      std::memcpy(buffer, "ZKGZ", 4);
      put_be32(buffer + 4, uint32_t(get_packet_size()));
      fill = 8;
      _first = false;
    }
    const uint64_t start = fill;
    if (!_held.empty()) {
      std::memcpy(buffer + fill, _held.data(), _held.size());
      fill += _held.size();
      *count = 1;
      *consumed += _held_consumed;
      _held.clear();
    }
    std::vector<char> chunk(inner() + 4);
    while (!_last && *count < 255) {
      uint64_t size = 0;
      uint64_t chunk_consumed = 0;
      if (!next_chunk(chunk.data(), &size, &chunk_consumed)) return false;
      if (fill != start && fill - start + size > get_packet_size() + 4) {
        _held.assign(chunk.data(), chunk.data() + size);
        _held_consumed = chunk_consumed;
        break;
      }
      std::memcpy(buffer + fill, chunk.data(), size);
      fill += size;
      ++*count;
      *consumed += chunk_consumed;
    }
    *length = fill;
    *last = _last && _held.empty();
    return true;
  }

 private:
  uint64_t inner() { return _decorated->get_buffer_length(); }
  bool next_chunk(char* chunk, uint64_t* size, uint64_t* consumed) {
    uint64_t length = inner();
    uint32_t count = 0;
    bool final_packet = false;
    if (!_decorated->get_next_packet(chunk + 4, &length, &final_packet, &count, consumed)) return false;
    _packed.resize(length * 14 / 10 + 16);
    uLongf n = uLongf(_packed.size());
    if (compress2(reinterpret_cast<Bytef*>(_packed.data()), &n, reinterpret_cast<const Bytef*>(chunk + 4), length,
                  Z_DEFAULT_COMPRESSION) != Z_OK)
      return false;
    const uint32_t last_bit = final_packet ? 0x40000000u : 0;
    if (n * 10 <= length * 9) {
      put_be32(chunk, uint32_t(n) | 0x80000000u | last_bit);
      std::memcpy(chunk + 4, _packed.data(), n);
      *size = n + 4;
    } else {
      put_be32(chunk, uint32_t(length) | last_bit);
      *size = length + 4;
    }
    _last = final_packet;
    return true;
  }

  bool _first = true;
  bool _last = false;
  std::vector<char> _held;
  uint64_t _held_consumed = 0;
  std::vector<char> _packed;
};

// Unpacks such packets with zlib and hands the bytes to the wrapped maker.
class zlib_receiver_c : public packets_maker_decorator_c {
 public:
  using packets_maker_decorator_c::packets_maker_decorator_c;
  uint64_t get_buffer_length() override { return 2 * _decorated->get_buffer_length() + 16; }
  uint64_t skip_packets(uint64_t) override { return 0; }
  bool get_next_packet(char*, uint64_t*, bool*, uint32_t*, uint64_t*) override { return false; }

  bool process_received_packet(const char* buffer, uint64_t length) override {
    if (_first) {
      if (length < 8) return false;
      _decorated->set_packet_size(get_be32(buffer + 4));
      _work.resize((_decorated->get_buffer_length() + 4) * 14 / 10);
      buffer += 8;
      length -= 8;
      _first = false;
    }
    while (length >= 4) {
      const uint32_t word = get_be32(buffer);
      const uint64_t n = word & 0x3FFFFFFFu;
      if (length < n + 4) return false;
      if (word & 0x80000000u) {
        uLongf out = uLongf(_work.size());
        if (::uncompress(reinterpret_cast<Bytef*>(_work.data()), &out, reinterpret_cast<const Bytef*>(buffer + 4),
                         n) != Z_OK)
          return false;
        if (out != 0 && !_decorated->process_received_packet(_work.data(), out)) return false;
      } else if (n != 0 && !_decorated->process_received_packet(buffer + 4, n)) {
        return false;
      }
      buffer += n + 4;
      length -= n + 4;
    }
    return length == 0;
  }

 private:
  bool _first = true;
  std::vector<char> _work;
};

class zlib_sender_creator_c : public regular_packets_maker_creator1_c {
 public:
  zlib_sender_creator_c(const char* path) : regular_packets_maker_creator1_c(path, true, 0, false) {}
  base_packets_maker_c* create_packets_maker(uint64_t packet_size) override {
    return new zlib_sender_c(regular_packets_maker_creator1_c::create_packets_maker(packet_size));
  }
};

class zlib_receiver_creator_c : public packets_maker_creator_c {
 public:
  base_packets_maker_c* create_packets_maker(uint64_t packet_size) override {
    return new zlib_receiver_c(new regular_packets_maker_c("C:/recv/out.bin", packet_size, false, 0, false));
  }
};

// --- the connections ---

// The receiving side: every file goes to one destination, decompressed; with
// the baseline, through the former zlib maker.
class sink_duplex_c : public zknet_duplex_c {
 public:
  ~sink_duplex_c() override { disconnect(); }
  bool zlib_baseline = false;

 protected:
  bool _on_to_be_received_file(tobe_received_file_data_c* record, base_serial_data_c*) override {
    record->set_destination_file_name("C:/recv/out.bin");
    record->decompress = true;
    if (zlib_baseline) record->maker_creator = new zlib_receiver_creator_c;
    return true;
  }
};

class quiet_duplex_c : public zknet_duplex_c {
 public:
  ~quiet_duplex_c() override { disconnect(); }
};

// zlib_baseline: the chunks are made and read by the former zlib makers; the
// frames then do not say "compressed", the makers at both ends know.
// The process's CPU time in ms (both ends of the connection run here).
double process_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// TLS on one stream as the engines run it between them (the TLS 1.3 session
// of the transport's contexts), the accepting end on a thread of its own.
bool start_tls(zknet_socket_c& connecting, zknet_socket_c& accepting) {
  ssl_init_once();
  int32_t accepted = -1;
  std::thread t([&] { accepted = accepting.single_stream()->ssl_accept(false, "", false); });
  const int32_t connected = connecting.single_stream()->ssl_connect("", false);
  t.join();
  return connected == 0 && accepted == 0;
}

void file_send(benchmark::State& state, int32_t compression, bool zlib_baseline = false, bool tls = false) {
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
    if (tls && !start_tls(*sa, *sb)) {
      state.SkipWithError("no TLS session");
      return;
    }
    a.attach_connected_socket(sa.get(), true, true);
    b.attach_accepted_socket(sb.get(), true, false, 1, true);
  }
  const double cpu0 = process_cpu_ms();
  b.zlib_baseline = zlib_baseline;
  z_file_c message(zft_misc, "C:/src.bin", 'R', 1);
  message.set_compr(compression);
  for (auto _ : state) {
    send_file_data_c file;
    message._serialize(file);
    file.app_id = zft_misc;
    file.name << "C:/src.bin";
    file.compression = compression;
    std::unique_ptr<packets_maker_creator_c> creator(
        zlib_baseline ? new zlib_sender_creator_c("C:/src.bin")
                      : new regular_packets_maker_creator1_c("C:/src.bin", true, 0, false));
    const int32_t code = a.send_file_synch(creator.get(), &file, nullptr);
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
  const double mb = double(state.iterations()) * double(s.size) / 1e6;
  if (mb > 0) state.counters["cpu_ms_per_MB"] = (process_cpu_ms() - cpu0) / mb;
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
// and written to a file, in packets of the connection's chunk length. flushed:
// the copy ends as a received file does, its data and its directory entry on
// disk (the transport acknowledges a file only then).
void socket_copy(benchmark::State& state, bool flushed) {
  scratch_s& s = scratch();
  if (s.root.empty() || s.size == 0) {
    state.SkipWithError("no scratch file");
    return;
  }
  const double cpu0 = process_cpu_ms();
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
    if (flushed) {
      ::fdatasync(out);
      const int dir = ::open(s.host("recv").c_str(), O_RDONLY | O_DIRECTORY);
      if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
      }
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
  const double mb = double(state.iterations()) * double(s.size) / 1e6;
  if (mb > 0) state.counters["cpu_ms_per_MB"] = (process_cpu_ms() - cpu0) / mb;
}

// One engine connection from its TCP connect to its acceptance, as two
// engines of one deployment make it: the handshake with the deployment proof,
// then (tls) TLS 1.3 and the proof's channel binding.
void engine_connect(benchmark::State& state, bool tls) {
  scratch_s& s = scratch();
  std::string why;
  if (s.root.empty() || !plat::ensure_deploy_secret(&why)) {
    state.SkipWithError(("no deployment secret: " + why).c_str());
    return;
  }
  cfg_file_c cfg;
  cfg.add_value("EngineTLS", tls ? "True" : "False");
  ssl_init_once();
  zknet_server_c server;
  if (server.init(0) != 0) {
    state.SkipWithError("no listening port");
    return;
  }
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_replication;
  utl_stream_c text;
  cd.to_string(text, true);
  for (auto _ : state) {
    int32_t accepted = -1;
    std::thread t([&] {
      std::unique_ptr<zknet_socket_c> conn(server.zk_accept());
      int32_t code = 0;
      if (!conn || server._external_connection(conn.get(), &code)) return;
      utl_stream_c greeting;
      accepted = conn->accept_handshake(greeting);
      if (accepted != 0) return;
      accepted = conn->send_acception_status(tls ? zknet_ok_ssl : 0, "");
      if (accepted == 0 && tls) accepted = conn->single_stream()->ssl_accept(false, "", false);
    });
    int32_t code = -1;
    std::unique_ptr<zknet_socket_c> c(
        zknet_client_c::zk_connect(&code, loopback_ip, server.port(), text.c_str(), nullptr, 0, nullptr, false));
    t.join();
    if (!c || accepted != 0) {
      state.SkipWithError(("connect returned " + std::to_string(code)).c_str());
      break;
    }
  }
}

void bm_socket_copy(benchmark::State& state) { socket_copy(state, false); }
void bm_socket_copy_flushed(benchmark::State& state) { socket_copy(state, true); }
void bm_file_send_plain(benchmark::State& state) { file_send(state, z_file_c::compr_none); }
void bm_file_send_compressed(benchmark::State& state) { file_send(state, z_file_c::compr_while_sending); }
void bm_file_send_compressed_zlib_baseline(benchmark::State& state) {
  file_send(state, z_file_c::compr_none, true);
}

void bm_file_send_plain_tls(benchmark::State& state) { file_send(state, z_file_c::compr_none, false, true); }
void bm_engine_connect(benchmark::State& state) { engine_connect(state, false); }
void bm_engine_connect_tls(benchmark::State& state) { engine_connect(state, true); }

BENCHMARK(bm_socket_copy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_socket_copy_flushed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_file_send_plain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_file_send_plain_tls)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_engine_connect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(bm_engine_connect_tls)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(bm_file_send_compressed_zlib_baseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_file_send_compressed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return run_transport_benchmarks(argc, argv); }
