// Test-only: one network-resources operation of one host, as a process of its
// own (so that a test can kill it half-way): the host's root (which names its
// network namespace), the operation, and a scenario of rows in a file, one a
// line: "<row number> <b|n|t|l> <value>", a list's entries split by "|".
//
//   net_res_host ROOT add|release HOST_INDEX ROLL_BACK CONTINUE SCENARIO_FILE
//
// Prints each message filed ("message <host> <id>") as it is filed, then
// "result <0|1> step <n>"; exit status 0 when the operation succeeded.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "net_redirection/net_resources_man.h"
#include "platform/host_root.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "utl/message.h"
#include "utl/notify_sink.h"

namespace {

class file_scenario_c : public scenario_conf_c {
 public:
  file_scenario_c() : scenario_conf_c(nullptr) {}
  bool load(const char* path) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      uint32_t row = 0;
      std::string kind, value;
      if (!(words >> row >> kind)) continue;
      std::getline(words >> std::ws, value);
      if (kind == "b") _flags[row] = value == "1";
      else if (kind == "n") _numbers[row] = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
      else if (kind == "t") _texts[row] = value;
      else if (kind == "l") {
        vkf_string_array_c& list = _lists[row];
        size_t from = 0;
        for (size_t to; !value.empty(); from = to + 1) {
          to = value.find('|', from);
          list.add(value.substr(from, to - from).c_str());
          if (to == std::string::npos) break;
        }
      }
    }
    return true;
  }
  vkf_value_c& get_scenario_data(uint32_t r, vkf_value_c& value) override {
    if (auto f = _flags.find(r); f != _flags.end()) value = f->second;
    else if (auto n = _numbers.find(r); n != _numbers.end()) value = n->second;
    else if (auto t = _texts.find(r); t != _texts.end()) value = t->second.c_str();
    else if (auto l = _lists.find(r); l != _lists.end()) value = l->second;
    else value = "";
    return value;
  }

 private:
  std::map<uint32_t, bool> _flags;
  std::map<uint32_t, uint32_t> _numbers;
  std::map<uint32_t, std::string> _texts;
  std::map<uint32_t, vkf_string_array_c> _lists;
};

class printing_notifier_c : public notifier_i {
 public:
  void post(int64_t, uint64_t host, const char* id, const std::vector<std::string>&) override { print(host, id); }
  void post(int64_t, uint64_t host, const message_c& m) override {
    print(host, m.id());
    std::printf("  %s\n", m.text());
  }

 private:
  static void print(uint64_t host, const char* id) {
    std::printf("message %llu %s\n", static_cast<unsigned long long>(host), id);
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: net_res_host ROOT add|release HOST_INDEX ROLL_BACK CONTINUE SCENARIO_FILE\n");
    return 2;
  }
  const std::string op = argv[2];
  const uint64_t host = std::strtoull(argv[3], nullptr, 10);
  const bool roll_back = std::string(argv[4]) == "1", going_on = std::string(argv[5]) == "1";
  file_scenario_c conf;
  if ((op != "add" && op != "release") || !conf.load(argv[6])) {
    std::fprintf(stderr, "net_res_host: a bad operation or scenario file\n");
    return 2;
  }
  plat::set_host_root(argv[1]);
  printing_notifier_c notifier;
  net_resources_man_c man(nullptr, 0, &notifier);
  const bool ok = op == "add" ? man.add_net_res(conf, host, roll_back, going_on)
                              : man.release_net_res(conf, host, roll_back, true, going_on);
  std::printf("result %d step %u\n", ok ? 1 : 0, static_cast<unsigned>(man.last_step()));
  return ok ? 0 : 1;
}
