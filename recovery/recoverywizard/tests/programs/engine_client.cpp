// The engine's side of the restore page's channel tests: the engine's real
// client, in a process of its own, run as a script:
//   wizard_engine_client OUT STEP...
// with steps "init:DIR", "add:DIR", "devices", "raw:CMD" (one message of that
// command, its answer read with the client's bounded wait) and "wait:FILE"
// (until the file exists, at most 30 s). One line per step goes to OUT as it ends:
// "<step> <status>[ <value> <string>]".
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "devinject/inject_rpc.h"
#include "devinject/shmem.h"
#include "platform/utf.h"

namespace {
void line(const std::string& out, const std::string& text) {
  if (FILE* f = std::fopen(out.c_str(), "a")) {
    std::fprintf(f, "%s\n", text.c_str());
    std::fclose(f);
  }
}
bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string out = argv[1];
  devinject::IDRInjectDriverRpc* client = nullptr;
  if (CreateIDRInjectDriverRpc(&client) != 0) return 1;
  for (int i = 2; i < argc; ++i) {
    const std::string step = argv[i];
    const size_t colon = step.find(':');
    const std::string op = step.substr(0, colon), arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    const std::u16string warg = plat::utf8_to_utf16(arg);
    if (op == "init") {
      line(out, step + " " + std::to_string(client->Init(warg.c_str())));
    } else if (op == "add") {
      line(out, step + " " + std::to_string(client->AddDriverDir(warg.c_str())));
    } else if (op == "devices") {
      devinject::_RPC_DEVICE_NODE* list = nullptr;
      const devinject::DWORD r = client->GetDevices(&list);
      line(out, step + " " + std::to_string(r) + " " +
                    (list ? plat::utf16_to_utf8(list->Device.InstanceId) + " " + std::to_string(list->Device.Flag)
                          : std::string("none")));
      client->FreeDevices(list);
    } else if (op == "wait") {
      // Bounded: a page that never gets there fails the test, not the run.
      int rounds = 0;
      while (!exists(arg) && ++rounds < 1500) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      line(out, step + (exists(arg) ? " 0" : " 1460"));
    } else if (op == "raw") {
      devinject::CShMem channel(u"Global\\InjectDriverShMem", nullptr);
      if (channel.OpenShmem() != 0) {
        line(out, step + " open-failed");
        continue;
      }
      devinject::_SHMEM_MSG m;
      m.Cmd = static_cast<uint32_t>(std::stoul(arg));
      if (m.Cmd == devinject::SHMEM_CMD_SYSTEM_DISK) m.Value = 3;
      channel.WriteShmem(&m);
      channel.SetWriteEvt(1);
      const devinject::DWORD r = devinject::wait_for_answer(channel);
      devinject::_SHMEM_MSG answer;
      if (r == 0) channel.ReadShmem(&answer);
      line(out, step + " " + std::to_string(r) + " " + std::to_string(answer.Value) + " " +
                    plat::utf16_to_utf8(devinject::shmem_msg_string(answer)));
      channel.CloseShmem();
    }
  }
  client->Release();
  return 0;
}
