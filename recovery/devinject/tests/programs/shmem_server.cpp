// The server side of the channel tests, as the wizard's restore page is:
//   devinject_shmem_server HOST_ROOT
// creates the channel, makes "<root>/shmem_server.ready", appends each
// request ("<cmd> <value> <string>") to "<root>/shmem_server.log" and
// answers it: commands 1 and 2 with the string they carried, 3 with the path
// "<root>/shmem_server.devices" holds (status 0 and no path without it), 4
// and 5 with status 0, 6 with the disk number as its status, 7 with status 10,
// 100 with Value 600 and a data area full of 'A'; 9 ends it. Other numbers,
// and the one "<root>/shmem_server.silent" names, get no answer.
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "devinject/shmem.h"
#include "platform/host_root.h"
#include "platform/utf.h"
#include "platform/win_wait.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  plat::set_host_root(argv[1]);
  devinject::IShMem* channel = nullptr;
  if (CreateIShMem(nullptr, &channel) != 0 || channel->CreateShmem() != 0) return 1;
  std::ofstream(std::string(argv[1]) + "/shmem_server.ready") << "ready\n";
  for (;;) {
    channel->WaitWriteEvt(plat::INFINITE_WAIT);
    channel->SetReadEvt(0);
    devinject::_SHMEM_MSG request;
    if (channel->ReadShmem(&request) != 0) break;
    const std::string root = argv[1];
    std::ofstream(root + "/shmem_server.log", std::ios::app)
        << request.Cmd << " " << request.Value << " "
        << plat::utf16_to_utf8(request.Cmd <= 2 ? devinject::shmem_msg_string(request) : u"") << "\n";
    if (request.Cmd == devinject::SHMEM_CMD_EXIT) break;
    std::string silent, devices;
    std::ifstream(root + "/shmem_server.silent") >> silent;
    if (!silent.empty() && std::to_string(request.Cmd) == silent) continue;
    devinject::_SHMEM_MSG answer;
    switch (request.Cmd) {
      case devinject::SHMEM_CMD_INIT:
      case devinject::SHMEM_CMD_ADD_DRIVER_DIR:
        answer = devinject::shmem_string_msg(devinject::SHMEM_CMD_REPLY, devinject::shmem_msg_string(request));
        break;
      case devinject::SHMEM_CMD_GET_DEVICES:
        if (std::getline(std::ifstream(root + "/shmem_server.devices"), devices))
          answer = devinject::shmem_string_msg(devinject::SHMEM_CMD_REPLY, plat::utf8_to_utf16(devices));
        else
          answer.Cmd = devinject::SHMEM_CMD_REPLY;
        break;
      case devinject::SHMEM_CMD_INPUT_DRIVER:
      case devinject::SHMEM_CMD_INJECT_DRIVER: answer.Cmd = devinject::SHMEM_CMD_REPLY; break;
      case devinject::SHMEM_CMD_SYSTEM_DISK:
        answer.Cmd = devinject::SHMEM_CMD_REPLY;
        answer.Value = request.Value;
        break;
      case devinject::SHMEM_CMD_UNINIT:
        answer.Cmd = devinject::SHMEM_CMD_REPLY;
        answer.Value = 10;
        break;
      case 100:
        answer.Cmd = devinject::SHMEM_CMD_REPLY;
        answer.Value = 600;
        std::memset(answer.Data, 'A', sizeof answer.Data);
        break;
      default: continue;
    }
    channel->WriteShmem(&answer);
    channel->SetReadEvt(1);
  }
  channel->Release();
  return 0;
}
