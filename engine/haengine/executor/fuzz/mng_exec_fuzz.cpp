// A management peer's command or file message: the first byte picks the
// command type (or, from 200 on, a file kind), the rest is the message's XML
// text as the wire carries it. It goes to the basic executor and to both
// management receivers. The received file is always a scratch file of the
// fuzz root; routes to other engines are dropped, so nothing is dialled.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "executor/mng_receivers.h"
#include "executor/rep_comm_exec.h"
#include "platform/host_root.h"
#include "service/rep_conn_man.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "transport/z_receiver.h"
#include "utl/serial_data.h"

namespace {

// A private root for what the receivers write, removed at exit.
struct fuzz_root_s {
  fuzz_root_s() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mng_exec_fuzz_XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    path = made ? made : "";
    if (!path.empty()) {
      plat::set_host_root(path);
      ::setenv("ZKTMPDIR", (path + "/tmp").c_str(), 1);
      ::mkdir((path + "/tmp").c_str(), 0700);
    }
  }
  ~fuzz_root_s() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// No scenarios are reachable: messages naming one go nowhere.
class no_scenarios_c : public rep_conn_man_n::scenario_receivers_c {
 public:
  z_receiver_c* get_receiver(uint32_t, uint64_t) override { return nullptr; }
  bool on_runtime_update_command(z_command_c&, z_command_c**) override { return false; }
  bool available() override { return false; }
};

void drop_route(z_data_c& data) {
  xml_item_c* gen = data._find_generic_node();
  for (auto* c = gen ? static_cast<xml_item_c*>(gen->first_child()) : nullptr; c;) {
    auto* next = static_cast<xml_item_c*>(c->next_sibling());
    if (c->name_equals("routing_tree")) data.remove(c);
    c = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_root_s* root = new fuzz_root_s;
  static no_scenarios_c scenarios;
  if (size < 1 || root->path.empty()) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  base_serial_data_c in;
  in.append_string(text.c_str());
  in.rewind();
  // Each receiver goes with its connection.
  struct receivers_s {
    basic_receiver_c* basic = new basic_receiver_c(&scenarios);
    loose_mng_receiver_c* loose = new loose_mng_receiver_c(&scenarios);
    ~receivers_s() {
      delete basic->duplex();
      delete loose->duplex();
    }
  } held;
  basic_receiver_c& basic = *held.basic;
  loose_mng_receiver_c& loose = *held.loose;
  if (data[0] >= 200) {
    const uint32_t kind = 24 + (data[0] - 200) % 3;
    z_file_c file;
    if (!z_receiver_c::_unserialize_file_instance(kind, in, file) || !file.data()) return 0;
    const std::string scratch = root->path + "/received.tmp";
    for (z_receiver_c* r : {static_cast<z_receiver_c*>(&basic), static_cast<z_receiver_c*>(&loose)}) {
      std::ofstream(scratch) << "<x/>";
      file.name().truncate(0);
      file.name() << scratch.c_str();
      z_data_c reply;
      r->_on_receive_z_file(file, &reply);
    }
    return 0;
  }
  z_command_c command;
  if (!z_receiver_c::_create_command_instance(data[0], in, command) || !command.data()) return 0;
  drop_route(*command.data());
  for (int i = 0; i < 3; ++i) {
    z_command_c* answer = nullptr;
    if (i == 0) rep_comm_exec_n::execute(command, &answer);
    if (i == 1) basic._on_receive_z_command(command, &answer);
    if (i == 2) loose._on_receive_z_command(command, &answer);
    delete answer;
  }
  return 0;
}
