// One scheduled period of 100 000 writes of 512 bytes to 100 files of 1 MiB
// (each write at a random place of its file's first 256 KiB), sent three
// ways in the same run:
//   consolidated: the events through the journal consolidator, its maps
//     packed as the replica receives them;
//   streamed: the same writes as capture journals with their data;
//   rsync: rsync --no-whole-file --inplace of the changed tree onto a copy
//     of its start (bytes sent from --stats).
// Prints bytes and wall time of each and the ratios to the consolidated run.
//
//   hafsmon_consolidate_bench                CONSOLIDATE_BENCH_DIR=/scratch ...
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fsmon/journal_consolidator.h"
#include "journal/journal_content_map.h"
#include "journal/journal_event.h"
#include "journal/journal_header.h"
#include "journal/journal_writer.h"
#include "platform/host_root.h"
#include "utl/packet_maker.h"

namespace fs = std::filesystem;

namespace {

// The 100 files, writes and sizes here fix the load that all three runs share, so their byte
// counts and times can be compared. Changing one changes the period for every run.
constexpr int files = 100;
constexpr uint64_t file_size = 1 << 20;
// Offsets are multiples of write_size, so a file has 262144 / 512 = 512 possible places and the
// tree 51200. With 100000 writes a place is hit about twice on average. That overlap is what
// consolidation can fold together, while the streamed run pays for each write.
constexpr uint64_t hot = 256 << 10;
constexpr int writes = 100000;
constexpr uint32_t write_size = 512;

// The steady clock does not jump when the system time is set. Its starting point is arbitrary, so
// just the difference of two readings means anything.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Items files under the host root's spool, deleted at their last reference.
class spool_c : public event_item_file_manipulator_c {
 public:
  explicit spool_c(std::string host_dir) : _dir(std::move(host_dir)) { fs::create_directories(_dir); }
  // The empty file is created at its host path, but the caller gets the "C:/spool/" name and holds
  // the first reference to it.
  bool get_file(std::string* name) override {
    const std::string leaf = std::to_string(++_n) + ".17";
    FILE* f = std::fopen((_dir + "/" + leaf).c_str(), "w");
    if (!f) return false;
    std::fclose(f);
    *name = "C:/spool/" + leaf;
    _refs[*name] = 1;
    return true;
  }
  bool add_file_ref(const std::string& n) override { return ++_refs[n] > 0; }
  bool release_file(const std::string& n) override {
    if (--_refs[n] == 0) {
      // "C:/spool/" is 9 characters long, so "C:/spool/7.17" becomes the leaf "7.17". The prefix
      // given out by get_file and this number must change together.
      fs::remove(_dir + "/" + n.substr(9));
      _refs.erase(n);
    }
    return true;
  }

 private:
  std::string _dir;
  std::map<std::string, int> _refs;
  int _n = 0;
};

// Holds the items delivered at the bookmark until main passes them to send. The queue works on the
// spool given to the constructor, so that spool has to outlive its use.
class queue_keeper_c : public change_state_event_observer_c {
 public:
  explicit queue_keeper_c(event_item_file_manipulator_c* s) : queue(s) {}
  void on_change_state(uint64_t) override {}
  void on_bookmark(events_queue_c& q) override { queue.add_files(q); }
  events_queue_c queue;
};

class map_sink_c : public map_sender_c {
 public:
  bool make_file_name(std::string* name) override {
    *name = "C:/maps/" + std::to_string(++_n) + ".16";
    return true;
  }
  // Takes ownership of the map, which is freed on every return path. The packets maker is declared
  // after it and so is destroyed first, while the map it was made from still exists.
  bool send_map(journal_consolidate_content_map_c* map, int64_t, uint64_t) override {
    std::unique_ptr<journal_consolidate_content_map_c> m(map);
    std::unique_ptr<base_packets_maker_c> pm(m->create_packets_maker(m.get(), 1 << 20, true));
    if (!pm) return ok = false;
    std::vector<char> buf(pm->get_buffer_length());
    bool last = false;
    while (!last) {
      // n goes in as the room in the buffer and comes back as the length of the packet, so it has
      // to be set again on each turn.
      uint64_t n = buf.size(), consumed = 0;
      uint32_t count = 0;
      if (!pm->get_next_packet(buf.data(), &n, &last, &count, &consumed)) return ok = false;
      bytes += n;
    }
    ++maps;
    return true;
  }
  bool is_stopped() override { return false; }
  bool has_receivers() override { return true; }
  uint64_t bytes = 0;
  int maps = 0;
  bool ok = true;

 private:
  int _n = 0;
};

struct write_s {
  int file;
  uint64_t offset;
};

std::string name_of(int f) { return "t/f" + std::to_string(f); }

struct result_s {
  uint64_t bytes = 0;
  double seconds = 0;
};

}  // namespace

int main() {
  const char* base = std::getenv("CONSOLIDATE_BENCH_DIR");
  // The process id keeps runs started side by side out of each other's trees.
  const std::string dir = std::string(base && *base ? base : "/tmp") + "/consolidate_bench." + std::to_string(getpid());
  fs::remove_all(dir);
  const std::string c = dir + "/drives/C";
  fs::create_directories(c + "/snap/t");
  fs::create_directories(c + "/maps");
  fs::create_directories(dir + "/rsync_copy/t");
  // From here a "C:/..." name given to the engine resolves below dir/drives/C, which is why the
  // same files appear below under both forms.
  plat::set_host_root(dir);

  // A fixed seed gives the same contents and the same sequence of writes on each run, so results
  // from two builds can be compared.
  std::mt19937_64 rng(4242);
  std::vector<char> block(file_size);
  for (int f = 0; f < files; ++f) {
    for (auto& b : block) b = char(rng());
    // Both trees get the same block, so the rsync copy equals the source until the period's writes
    // are applied to the source alone.
    for (const std::string& p : {c + "/snap/" + name_of(f), dir + "/rsync_copy/" + name_of(f)}) {
      FILE* out = std::fopen(p.c_str(), "wb");
      std::fwrite(block.data(), 1, block.size(), out);
      std::fclose(out);
    }
  }
  // rsync compares times and sizes first: the copy is older.
  std::system(("touch -d '2000-01-01' " + dir + "/rsync_copy/t/*").c_str());

  std::vector<write_s> period(writes);
  // A draw of 3 gives offset 1536. The largest is 511 * 512 = 261632, whose write ends exactly at
  // hot, so no write crosses that limit or extends a file.
  for (auto& w : period) w = {int(rng() % files), (rng() % (hot / write_size)) * write_size};
  std::vector<char> data(write_size, 'w');
  for (const write_s& w : period) {
    // The writes reach the snapshot tree before any clock starts, so none of the three times
    // includes them. They all carry the same bytes, so the order of overlapping writes does not
    // affect the final contents.
    const int fd = ::open((c + "/snap/" + name_of(w.file)).c_str(), O_WRONLY);
    if (fd < 0 || ::pwrite(fd, data.data(), data.size(), off_t(w.offset)) != ssize_t(data.size())) return 1;
    ::close(fd);
  }

  // Consolidated: intake, the bookmark, the send and the packing of its maps.
  result_s cons;
  {
    // Declared before the consolidator so that it is destroyed after it.
    spool_c spool(c + "/spool");
    std_journal_consolidator_c jc(std_journal_consolidator_c::configured_sizes());
    jc.set_file_manipulator(&spool);
    auto* keeper = new queue_keeper_c(&spool);
    jc.set_observer(keeper);
    jc.add_root_dir();
    map_sink_c sink;
    const double t0 = now_s();
    write_event_c e;
    for (const write_s& w : period) {
      // One event object serves the whole loop, and clear drops the previous write's fields. No
      // data is attached: the consolidator gets just the name, offset and length.
      e.clear();
      e.type = jtype::write;
      e.set_name(name_of(w.file).c_str());
      e.write_offset = w.offset;
      e.written_size = write_size;
      jc.add_event(&e, 0, e.get_name(), nullptr);
    }
    usr_event_c mark;
    mark.clear();
    mark.type = jtype::user;
    mark.set_name("consistency bookmark");
    // The bookmark has to follow the last write: on_bookmark fills the keeper's queue, and the
    // send below works from that queue.
    jc.add_event(&mark, 0xFFFF, nullptr, nullptr);
    // Event names such as "t/f5" are relative to this directory, where the files already hold the
    // period's writes.
    jc.send(&sink, {"C:/snap"}, nullptr, &keeper->queue);
    cons.seconds = now_s() - t0;
    cons.bytes = sink.bytes;
    // Emptied after the clock is read and while the spool that its files belong to still exists.
    keeper->queue.clear();
    if (!sink.ok) return 1;
  }

  // Streamed: the writes with their data as capture journals of 4 MiB.
  result_s stream;
  {
    const double t0 = now_s();
    journal_writer_c w;
    int n = 0;
    uint64_t in_journal = 0;
    write_event_c e;
    for (const write_s& p : period) {
      // A zero in_journal means that no journal is open, so the next write opens one. n then
      // equals the number of journals made, which the size loop below relies on.
      if (in_journal == 0 && !w.open(("C:/maps/j" + std::to_string(++n) + ".jnl").c_str(), 1700000000,
                                     journal_header_s::flag_windows))
        return 1;
      e.clear();
      e.type = jtype::write;
      e.root_index = 0;
      e.set_name(name_of(p.file).c_str());
      e.write_offset = p.offset;
      e.written_size = write_size;
      e.data = reinterpret_cast<const unsigned char*>(data.data());
      e.data_length = write_size;
      if (!w.append(&e)) return 1;
      // A running estimate that decides when to change files. Each write counts 576, so a journal
      // closes after 7282 writes and the period takes 14 journals. The reported bytes come from
      // the real file sizes instead.
      in_journal += write_size + 64;
      if (in_journal >= (4u << 20)) {
        w.close();
        in_journal = 0;
      }
    }
    // The last journal is normally below the limit and still open here. It has to be closed before
    // the time is taken and its size is read.
    if (in_journal) w.close();
    stream.seconds = now_s() - t0;
    for (int i = 1; i <= n; ++i) stream.bytes += fs::file_size(c + "/maps/j" + std::to_string(i) + ".jnl");
  }

  // rsync of the same change.
  result_s rs;
  {
    const std::string out = dir + "/rsync.out";
    const double t0 = now_s();
    // For two local paths rsync copies whole files by default; --no-whole-file makes it use its
    // delta transfer. The measured time includes starting the shell and rsync.
    const std::string cmd = "rsync -r -t --no-whole-file --inplace --stats " + c + "/snap/t/ " + dir +
                            "/rsync_copy/t/ > " + out;
    if (std::system(cmd.c_str()) != 0) return 1;
    rs.seconds = now_s() - t0;
    FILE* f = std::fopen(out.c_str(), "r");
    char line[512];
    while (f && std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "Total bytes sent:", 17) == 0) {
        std::string digits;
        // rsync may group digits, as in "1,234,567", where strtoull would stop at the first comma.
        // Keeping just the digits gives 1234567.
        for (const char* p = line + 17; *p; ++p)
          if (*p >= '0' && *p <= '9') digits += *p;
        rs.bytes = std::strtoull(digits.c_str(), nullptr, 10);
      }
    }
    if (f) std::fclose(f);
  }

  const uint64_t written = uint64_t(writes) * write_size;
  std::printf("period: %d writes of %u bytes to %d files (%llu bytes written)\n", writes, write_size, files,
              static_cast<unsigned long long>(written));
  std::printf("%-13s %14s %10s %12s %12s\n", "", "bytes", "seconds", "bytes/cons", "time/cons");
  // Both ratios divide by the consolidated run, so its own row shows 1.00, and 2.00 elsewhere
  // means twice its bytes or time.
  for (auto& [label, r] : std::vector<std::pair<const char*, result_s>>{
           {"consolidated", cons}, {"streamed", stream}, {"rsync", rs}}) {
    std::printf("%-13s %14llu %10.3f %12.2f %12.2f\n", label, static_cast<unsigned long long>(r.bytes), r.seconds,
                double(r.bytes) / double(cons.bytes), r.seconds / cons.seconds);
  }
  fs::remove_all(dir);
  return 0;
}
