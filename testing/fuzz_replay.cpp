#include "fuzz_replay.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Where a child replaying one target has got to, in memory its parent reads once it
// has ended: the input a crash, a sanitizer report or a hang stopped it on.
struct progress_s {
  char input[4096];
  int inputs_done;  // set after the last input: a failure then came at the exit (a leak)
};

progress_s* progress = nullptr;

// A replay of one target in a child that took longer than this hangs (an entry of
// one target had the same bound).
constexpr unsigned target_seconds = 120;

bool replay(const ha_fuzz_target_s& target, const fs::path& p) {
  if (progress) {
    std::snprintf(progress->input, sizeof progress->input, "%s", p.c_str());
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  target.test_one_input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return true;
}

const ha_fuzz_target_s* find_target(const ha_fuzz_target_s* targets, const char* name) {
  const ha_fuzz_target_s* target = targets;
  while (target->name != nullptr && std::strcmp(target->name, name) != 0) ++target;
  if (target->name == nullptr) {
    std::fprintf(stderr, "no fuzz target %s in this program\n", name);
    return nullptr;
  }
  return target;
}

// The files of the inputs (a directory's regular files beneath it, sorted).
std::vector<fs::path> inputs_of(int count, char** paths) {
  std::vector<fs::path> r;
  for (int i = 0; i < count; ++i) {
    fs::path arg(paths[i]);
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      std::vector<fs::path> files;
      for (const auto& e : fs::recursive_directory_iterator(arg, ec))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      r.insert(r.end(), files.begin(), files.end());
    } else {
      r.push_back(arg);
    }
  }
  return r;
}

// argv[0] is the option, argv[1..] the inputs, as the target's initialize sees them.
int replay_target(const ha_fuzz_target_s& target, int argc, char** argv) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/hafuzz.XXXXXX";
  std::string dir;
  if (::mkdtemp(tmpl.data()) != nullptr) {
    dir = tmpl;
    ::setenv("HA_HOST_ROOT", dir.c_str(), 1);
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  if (target.initialize) target.initialize(&argc, &argv);
  const std::vector<fs::path> inputs = inputs_of(argc - 1, argv + 1);
  bool ok = true;
  for (const auto& f : inputs) ok &= replay(target, f);
  if (progress) progress->inputs_done = 1;
  if (!dir.empty()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  if (inputs.empty()) {
    std::fprintf(stderr, "no corpus input found\n");
    return 1;
  }
  return ok ? 0 : 1;
}

// How a child ended, "" when it passed.
std::string failure_of(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    if (WTERMSIG(status) == SIGALRM) return "no end after " + std::to_string(target_seconds) + " s";
    return std::string("signal ") + ::strsignal(WTERMSIG(status));
  }
  return "status " + std::to_string(status);
}

// Replays the inputs through the target in a child process, as a program of its own
// would (its exit runs the leak check); the child's exit status.
int replay_in_child(const ha_fuzz_target_s& target, const std::string& option,
                    const std::vector<std::string>& inputs) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return -1;
  }
  if (pid == 0) {
    ::alarm(target_seconds);
    std::vector<std::string> args{option};
    args.insert(args.end(), inputs.begin(), inputs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = replay_target(target, int(args.size()), argv.data());
    std::fflush(nullptr);
    std::exit(rc);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int replay_targets(const ha_fuzz_target_s* targets, const char* root, int count, char** names) {
  void* shared = ::mmap(nullptr, sizeof(progress_s), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    std::perror("mmap");
    return 2;
  }
  progress = static_cast<progress_s*>(shared);
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const ha_fuzz_target_s* target = find_target(targets, names[i]);
    if (!target) {
      ++failed;
      continue;
    }
    const std::string option = std::string(ha_fuzz_replay_option) + target->name;
    const std::string corpus = (fs::path(root) / target->name).string();
    *progress = progress_s{};
    std::printf("fuzz target %s: %s\n", target->name, corpus.c_str());
    const std::string failure = failure_of(replay_in_child(*target, option, {corpus}));
    if (failure.empty()) continue;
    ++failed;
    if (!progress->inputs_done) {
      std::fprintf(stderr, "FAILED: fuzz target %s (%s) on input %s\n", target->name, failure.c_str(),
                   progress->input[0] ? progress->input : "(before its first input)");
      continue;
    }
    // At its exit (a leak report): the inputs that fail alone name the culprit.
    std::fprintf(stderr, "FAILED: fuzz target %s (%s) at its exit, after input %s; each input alone:\n",
                 target->name, failure.c_str(), progress->input);
    char* dir[] = {const_cast<char*>(corpus.c_str())};
    bool named = false;
    for (const auto& f : inputs_of(1, dir)) {
      *progress = progress_s{};
      const std::string alone = failure_of(replay_in_child(*target, option, {f.string()}));
      if (alone.empty()) continue;
      named = true;
      std::fprintf(stderr, "FAILED: fuzz target %s (%s) on input %s\n", target->name, alone.c_str(), f.c_str());
    }
    if (!named) std::fprintf(stderr, "FAILED: fuzz target %s: no input fails alone, the corpus does\n", target->name);
  }
  progress = nullptr;
  ::munmap(shared, sizeof(progress_s));
  if (failed) std::fprintf(stderr, "%d of %d fuzz targets failed\n", failed, count);
  return failed ? 1 : 0;
}

}  // namespace

int ha_fuzz_replay(int argc, char** argv) { return ha_fuzz_replay_of(ha_fuzz_replay_targets, argc, argv); }

int ha_fuzz_replay_of(const ha_fuzz_target_s* targets, int argc, char** argv) {
  const size_t one = std::strlen(ha_fuzz_replay_option), many = std::strlen(ha_fuzz_replays_option);
  if (argc >= 1 && std::strncmp(argv[0], ha_fuzz_replays_option, many) == 0)
    return replay_targets(targets, argv[0] + many, argc - 1, argv + 1);
  if (argc < 1 || std::strncmp(argv[0], ha_fuzz_replay_option, one) != 0) {
    std::fprintf(stderr, "usage: %s<name> <file or directory>...\n       %s<corpus root> <name>...\n",
                 ha_fuzz_replay_option, ha_fuzz_replays_option);
    return 2;
  }
  const ha_fuzz_target_s* target = find_target(targets, argv[0] + one);
  return target ? replay_target(*target, argc, argv) : 2;
}
