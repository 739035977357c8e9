// The server side of the injection road, as the wizard's restore page will
// be, answering each request of the engine's client with DRInjectDriver:
//   devinject_inject_server HOST_ROOT
// creates the channel, makes "<root>/inject_server.ready" and answers the
// system disk's number, Init,
// AddDriverDir, GetDevices (the devices written to X:\Temp\Device.xml, its
// path the answer), the driver input request (no dialog: status 0) and
// InjectDriver with their results as the status; a successful injection and
// Uninit release the injection (the hives unloaded, the logs copied), Uninit
// also ends the program.
#include <cstdio>
#include <string>
#include <vector>

#include "devinject/inject_driver.h"
#include "devinject/shmem.h"
#include "devinject/sys_utils.h"
#include "platform/host_root.h"
#include "platform/win_wait.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  plat::set_host_root(argv[1]);
  devinject::IShMem* channel = nullptr;
  if (CreateIShMem(nullptr, &channel) != 0 || channel->CreateShmem() != 0) return 1;
  devinject::IDRInjectDriver* inject = nullptr;
  if (CreateIDRInjectDriver(&inject) != 0) return 1;
  std::vector<devinject::_DR_DEVICE_INFO*> devices;
  const std::u16string xml = u"X:\\Temp\\Device.xml";
  devinject::CreateFolderTree(u"X:\\Temp");
  const std::string root = argv[1];
  if (FILE* f = std::fopen((root + "/inject_server.ready").c_str(), "w")) std::fclose(f);
  for (bool done = false; !done;) {
    channel->WaitWriteEvt(plat::INFINITE_WAIT);
    channel->SetReadEvt(0);
    devinject::_SHMEM_MSG request;
    if (channel->ReadShmem(&request) != 0) break;
    devinject::_SHMEM_MSG answer;
    answer.Cmd = devinject::SHMEM_CMD_REPLY;
    switch (request.Cmd) {
      case devinject::SHMEM_CMD_INIT: answer.Value = inject->Init(devinject::shmem_msg_string(request)); break;
      case devinject::SHMEM_CMD_ADD_DRIVER_DIR:
        answer.Value = inject->AddDriverDir(devinject::shmem_msg_string(request));
        break;
      case devinject::SHMEM_CMD_GET_DEVICES:
        answer.Value = inject->GetDevices(devices);
        if (answer.Value == 0) {
          devinject::DevXml writer(nullptr);
          answer.Value = writer.WriteDeviceInfoXml(xml, devices);
          if (answer.Value == 0) answer = devinject::shmem_string_msg(devinject::SHMEM_CMD_REPLY, xml);
        }
        break;
      case devinject::SHMEM_CMD_INPUT_DRIVER: break;
      // The restored system's disk, as the wizard records it before the injection.
      case devinject::SHMEM_CMD_SYSTEM_DISK: answer.Value = 0; break;
      case devinject::SHMEM_CMD_INJECT_DRIVER:
        answer.Value = inject->InjectDriver(devices);
        // As the wizard does: a successful injection is released at once
        // (the engine sends no release after it).
        if (answer.Value == 0) inject->UninitInjectDriver();
        break;
      case devinject::SHMEM_CMD_UNINIT:
        inject->UninitInjectDriver();
        done = true;
        break;
      case devinject::SHMEM_CMD_EXIT: done = true; break;
      default: continue;
    }
    channel->WriteShmem(&answer);
    channel->SetReadEvt(1);
  }
  for (auto* d : devices) delete d;
  inject->Release();
  channel->Release();
  return 0;
}
