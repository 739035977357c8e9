// A master and its replica (haengine_doubles with the real synchronisation)
// for block-level tests across processes: the master reaches its replica
// through a relay that counts the bytes, and files are compared by digest.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "counting_proxy.h"
#include "two_engines.h"
#include "utl/digest.h"
#include "wait_for.h"

namespace e2e_block {

using namespace e2e_engines;

constexpr uint64_t block = 16384;

// Deterministic content of the given size.
inline std::string random_bytes(uint64_t size, uint64_t seed) {
  std::string out(size, '\0');
  std::mt19937_64 gen(seed);
  for (uint64_t at = 0; at + 8 <= size; at += 8) {
    const uint64_t v = gen();
    std::memcpy(&out[at], &v, 8);
  }
  for (uint64_t at = size & ~uint64_t(7); at < size; ++at) out[at] = char(gen());
  return out;
}

inline void write_file(const std::string& path, const std::string& content) { write_at(path, content); }

// The copy is an hour older than the master's file.
inline void age(const std::string& path) {
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[0].tv_sec -= 3600;
  times[1].tv_sec -= 3600;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// MD5 of the content and its size.
inline std::string digest_of(const std::string& path) {
  const std::string content = read_text(path);
  char text[33];
  md5_digest_text(content.data(), content.size(), text);
  return std::string(text) + "/" + std::to_string(content.size());
}

class block_engines : public two_engines {
 protected:
  void SetUp() override {
    two_engines::SetUp();
    seed(m, master_port);
    seed(r, replica_port);
    proxy = std::make_unique<ha_test::counting_proxy_c>(replica_port);
    ASSERT_TRUE(proxy->start());
    write_scenario_file();
  }
  void TearDown() override {
    for (auto* e : {&master, &replica})
      if (e->running()) e->kill();
    if (proxy) proxy->stop();
    two_engines::TearDown();
  }
  // Scenario 12: C:/data on the master to C:/copy on the replica, through the relay.
  virtual void write_scenario_file() { write_scenario(m, master_port, proxy->port()); }
  // vss: the hosts' shadow copies are their live volumes (a volume
  // synchronisation needs shadow copies).
  void run(bool vss = false) {
    std::vector<std::string> env = {"HA_DOUBLES_REAL_SYNC=1"};
    if (vss) env.push_back("HA_DOUBLES_VSS=1");
    run_pair(env);
  }
  // One synchronisation of the given type; waits for the master's n-th
  // "SR00193". The bytes that went to the replica meanwhile.
  uint64_t synchronize(size_t n, const std::string& type = "1", bool is_sync = true) {
    const uint64_t before = proxy->to_target();
    const std::string answer =
        send(m, master_port, "Synchronize", {"Type=" + type, is_sync ? "IsSync=True" : "IsSync=False", "MD5=False"});
    EXPECT_NE(answer.find("Result=\"True\""), std::string::npos) << answer << trace(m);
    EXPECT_TRUE(ha_test::wait_for([&] { return count_of(trace(m), "SR00193") >= n; }, std::chrono::seconds(180)))
        << trace(m) << "\n----- replica\n" << trace(r);
    return proxy->to_target() - before;
  }

  std::unique_ptr<ha_test::counting_proxy_c> proxy;
};

}  // namespace e2e_block
