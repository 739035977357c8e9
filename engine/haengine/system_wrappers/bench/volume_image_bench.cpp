// Save and load of a volume image of a 1 GiB FAT32 partition filled to 70 %,
// against dd of the same partition in the same run: the whole partition read
// into a file and written back onto the target. Prints seconds, the ratios
// to dd and the bitmap scan's share of the save.
//
//   volume_image_bench              VOLUME_IMAGE_BENCH_DIR=/scratch (default $TMPDIR or /tmp)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/host_root.h"
#include "sleep_recorder.h"
#include "system_wrappers/volume_image.h"

namespace {

// Builds two sparse disk images under a scratch folder, fills the first one's FAT32 partition, and
// times four jobs over them. The save turns the source volume into a file and the load writes that
// file onto the second disk, so the save must run first. The two dd runs depend on each other the
// same way through part.dd. The bitmap scan is timed separately beforehand, and a failing step
// ends the process with status 1.
constexpr uint64_t mib = 1 << 20;
// Integer division decides the fill: used_mib is 716, and 716 / 64 gives 11 files, so 704 MiB of
// file data are written.
constexpr uint64_t part_mib = 1024, used_mib = part_mib * 7 / 10, file_mib = 64;

// In a pipeline the status is that of the last command, so for printf piped into sfdisk only
// sfdisk's result counts.
void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const char* dir = std::getenv("VOLUME_IMAGE_BENCH_DIR");
  if (!dir || !*dir) dir = std::getenv("TMPDIR");
  std::string root = std::string(dir && *dir ? dir : "/tmp") + "/volume_image_bench.XXXXXX";
  // mkdtemp replaces the X's inside root itself, so each path built from root has to come after
  // this call.
  if (!::mkdtemp(root.data())) return 1;
  plat::set_host_root(root);
  const std::string st = root + "/storage", d0 = st + "/disk0.img", d1 = st + "/disk1.img";
  plat::make_dirs(st);
  plat::make_dirs(root + "/drives/C");
  plat::make_dirs(root + "/drives/S");
  plat::make_dirs(root + "/drives/T");
  // One MiB in front of the partition holds the table and one MiB stays behind it: 1026 MiB in
  // all.
  const std::string size = std::to_string((part_mib + 2) * mib);
  // This is a format for snprintf, which fills in the label id. The doubled backslashes leave \n
  // as two characters for the shell's printf to turn into line ends.
  const std::string table =
      "label: dos\\nlabel-id: 0x%s\\nstart=2048,size=" + std::to_string(part_mib * 2048) + ",type=c\\n";
  for (const auto& [img, id] : {std::pair{d0, "12345678"}, std::pair{d1, "87654321"}}) {
    shell("truncate -s " + size + " " + img);
    char script[256];
    std::snprintf(script, sizeof script, table.c_str(), id);
    shell(std::string("printf '") + script + "' | sfdisk -q --no-reread --no-tell-kernel " + img);
  }
  // The same start is given in sectors here (2048) and in bytes to mcopy (2048 * 512 = 1048576);
  // the size is in KiB. Eight sectors of 512 bytes make the 4096-byte clusters that
  // volume_facts.cfg states.
  shell("mkfs.fat --offset 2048 -F 32 -S 512 -s 8 " + d0 + " " + std::to_string(part_mib * 1024) + " >/dev/null");
  for (uint64_t i = 0; i < used_mib / file_mib; ++i) {
    shell("head -c " + std::to_string(file_mib * mib) + " /dev/urandom > " + root + "/f.bin");
    shell("MTOOLS_SKIP_CHECK=1 mcopy -i " + d0 + "@@1048576 " + root + "/f.bin ::/f" + std::to_string(i));
  }
  std::ofstream(root + "/volumes.cfg") << "C: = drives/C\nS: = drives/S\nT: = drives/T\n";
  // Each guid repeats its disk's label id and ends in the partition's byte offset, 0x100000, so a
  // changed id or start must be changed here too.
  std::ofstream(root + "/volume_facts.cfg")
      << "S: guid=Volume{12345678-0000-0000-0000-000000100000} fs=FAT32 sector=512 cluster=4096\n"
         "T: guid=Volume{87654321-0000-0000-0000-000000100000} fs=FAT32 sector=512 cluster=4096\n";
  plat::make_dirs(st + "/vol");
  std::ofstream(st + "/vol/{12345678-0000-0000-0000-000000100000}.state") << "mounted = yes\n";
  const std::u16string source = u"\\\\?\\Volume{12345678-0000-0000-0000-000000100000}\\";
  const std::u16string target = u"\\\\?\\Volume{87654321-0000-0000-0000-000000100000}\\";
  sleep_recorder_c no_pauses([](uint32_t) {});
  // Both sides start from the page cache.
  shell("sync && cat " + d0 + " > /dev/null");

  // The bitmap scan alone, as the save walks it.
  uint64_t used = 0;
  const double scan = seconds_of([&] {
    win32::file_system::volume v(source, 0);
    auto b = win32::file_system::make_bitmap(v);
    int64_t start = 0, length = 0;
    // Runs are counted in clusters, and each search resumes just past the last run.
    for (int64_t from = 0; b->next_used_run(from, &start, &length); from = start + length) used += uint64_t(length);
  });
  const double save = seconds_of([&] {
    if (!win32::file_system::volume::save_volume_to_file(source, u"C:\\system.img")) std::exit(1);
  });
  const double load = seconds_of([&] {
    if (!win32::file_system::volume::load_volume_from_file(target, u"C:\\system.img")) std::exit(1);
  });
  const std::string part = root + "/part.dd";
  const double dd_save = seconds_of([&] {
    // The byte flags let skip and count be bytes, as the 1 MiB start is no multiple of the 2 MiB
    // block.
    shell("dd if=" + d0 + " of=" + part + " bs=2M skip=1M count=" + std::to_string(part_mib * mib) +
          " iflag=skip_bytes,count_bytes status=none");
  });
  // notrunc keeps the image's table and the MiB behind the partition.
  const double dd_load = seconds_of(
      [&] { shell("dd if=" + part + " of=" + d1 + " bs=2M seek=1M oflag=seek_bytes conv=notrunc status=none"); });
  std::printf("partition %llu MiB, used %llu clusters of 4096 bytes (%.0f MiB)\n", (unsigned long long)part_mib,
              (unsigned long long)used, double(used) * 4096 / mib);
  std::printf("save %.3f s (bitmap scan %.3f s, %.0f %%), dd read %.3f s, ratio %.2f\n", save, scan, 100 * scan / save,
              dd_save, save / dd_save);
  std::printf("load %.3f s, dd write %.3f s, ratio %.2f\n", load, dd_load, load / dd_load);
  shell("rm -rf '" + root + "'");
  return 0;
}
