// A host root with disk images (<root>/storage/disk<n>.img): made empty and
// sparse, laid out with sfdisk and read back with sfdisk or sgdisk (only to
// read: sgdisk's writes end in a sync of the whole machine).
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "run_program.h"

class disk_image_fixture : public host_root_fixture {
 protected:
  static constexpr uint64_t mib = 1 << 20;
  std::string storage() const { return _root + "/storage"; }
  std::string image(int n) const { return storage() + "/disk" + std::to_string(n) + ".img"; }
  void make_image(int n, uint64_t bytes) {
    plat::make_dirs(storage());
    const int fd = ::open(image(n).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(bytes)), 0);
    ::close(fd);
  }
  void put_cfg(int n, const std::string& text) {
    plat::make_dirs(storage());
    std::ofstream(storage() + "/disk" + std::to_string(n) + ".cfg") << text;
  }
  std::string cfg(int n) const { return file_text(storage() + "/disk" + std::to_string(n) + ".cfg"); }
  void put_faults(const std::string& text) {
    plat::make_dirs(storage());
    std::ofstream(storage() + "/faults.cfg") << text;
  }
  // Output of a shell command and its exit status.
  static std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int rc = ::pclose(p);
    if (status) *status = rc;
    return out;
  }
  // sfdisk with a script on its input (a new MBR or GPT table), written with printf's
  // escapes ("\\n" a line's end).
  void sfdisk(int n, const std::string& script) {
    std::string input;
    for (size_t i = 0; i < script.size(); ++i) {
      const char c = script[i], next = i + 1 < script.size() ? script[i + 1] : '\0';
      if ((c == '\\' && (next == 'n' || next == 't' || next == '\\')) || (c == '%' && next == '%')) {
        input += next == 'n' ? '\n' : next == 't' ? '\t' : next;
        ++i;
      } else {
        input += c;
      }
    }
    std::string out;
    ASSERT_EQ(ha_test::run_with_input({"/usr/sbin/sfdisk", "--no-reread", "--no-tell-kernel", "-q", image(n)}, input,
                                      &out),
              0)
        << out;
  }
  std::string sfdisk_json(int n) {
    std::string out;
    ha_test::run_with_input({"/usr/sbin/sfdisk", "--json", image(n)}, "", &out);
    return out;
  }
  std::vector<uint8_t> bytes(int n, uint64_t at, size_t count) const {
    std::vector<uint8_t> b(count);
    const int fd = ::open(image(n).c_str(), O_RDONLY);
    if (fd >= 0) {
      b.resize(size_t(std::max<ssize_t>(::pread(fd, b.data(), count, off_t(at)), 0)));
      ::close(fd);
    }
    return b;
  }
  void put_bytes(int n, uint64_t at, const std::vector<uint8_t>& b) {
    const int fd = ::open(image(n).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, b.data(), b.size(), off_t(at)), ssize_t(b.size()));
    ::close(fd);
  }
  static std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string text(size_t(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(text.data(), std::streamsize(text.size()));
    return text;
  }
};
