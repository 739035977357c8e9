// A connector built for the engine handler's tests: the seven functions of
// the real one over a scripted queue of answers, and an "engine" that is a
// real child process (sleep) so that the test counts engines in the host's
// process list. TEST_CONNECTOR_NO_VERSION builds it without
// get_tdx_engine_version.
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct root_s {
  char16_t* name;
  int64_t total, done;
};
struct stats_s {
  uint32_t id;
  char16_t* scenario;
  uint32_t state;
  char16_t* master;
  uint32_t count;
  root_s* roots;
};

std::deque<stats_s*> answers;
int launches = 0, initialised = 0;

char16_t* dup16(const char16_t* s) {
  if (!s) return nullptr;
  size_t n = 0;
  while (s[n]) ++n;
  auto* out = new char16_t[n + 1];
  std::memcpy(out, s, (n + 1) * sizeof(char16_t));
  return out;
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

// The next answer of pull_progress_status; state 0 queues a failed exchange.
EXPORT void test_connector_push(uint32_t state, const char16_t* scenario, const char16_t* master, uint32_t count,
                                const int64_t* totals, const int64_t* dones) {
  if (state == 0) {
    answers.push_back(nullptr);
    return;
  }
  auto* s = new stats_s{7, dup16(scenario), state, dup16(master), count, nullptr};
  if (count) {
    s->roots = new root_s[count];
    for (uint32_t i = 0; i < count; ++i) s->roots[i] = {dup16(u"C:\\"), totals[i], dones[i]};
  }
  answers.push_back(s);
}
EXPORT int test_connector_launches() { return launches; }
EXPORT int test_connector_initialised() { return initialised; }

EXPORT bool initialize() {
  ++initialised;
  return true;
}
EXPORT bool uninitialize() {
  --initialised;
  return true;
}
EXPORT uint32_t disable_firewall(bool, int32_t) { return 2; }  // no wpeutil here: logged, start goes on

// The path must name an existing program; the engine is "sleep 3600".
EXPORT uint32_t launch_engine(bool, const char16_t* path, intptr_t* process) {
  *process = 0;
  ++launches;
  std::string p;
  for (size_t i = 0; path && path[i]; ++i) p += char(path[i]);
  if (p.find("missing") != std::string::npos) return 2;
  const char* argv[] = {"sleep", "3600", nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return 8;
  const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return 8;
  *process = fd;
  return 0;
}
EXPORT uint32_t terminate_engine(intptr_t process) {
  if (::syscall(SYS_pidfd_send_signal, int(process), 9, nullptr, 0) != 0) return 5;
  siginfo_t info{};
  ::waitid(P_PIDFD, id_t(process), &info, WEXITED);
  return 0;
}
EXPORT stats_s* pull_progress_status() {
  if (answers.empty()) return nullptr;
  stats_s* s = answers.front();
  answers.pop_front();
  return s;
}
EXPORT void destroy_scenario_stats(stats_s** record) {
  if (!record) return;
  if (stats_s* s = *record) {
    for (uint32_t i = 0; i < s->count; ++i) delete[] s->roots[i].name;
    delete[] s->roots;
    delete[] s->scenario;
    delete[] s->master;
    delete s;
  }
  *record = nullptr;
}
#ifndef TEST_CONNECTOR_NO_VERSION
EXPORT bool get_tdx_engine_version(int32_t* a, int32_t* b, int32_t* c, int32_t* d, char16_t* full) {
  *a = 1, *b = 2, *c = 3, *d = 4;
  const char16_t text[] = u"1.2.3.4";
  std::memcpy(full, text, sizeof text);
  return true;
}
#endif
