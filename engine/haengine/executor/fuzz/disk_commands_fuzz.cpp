// "broadcast_param" documents of the shared-disk and topology commands: the
// first byte picks the command (low two bits) and whether the rest goes as it
// is (0x80) or Base64-encoded; the host is NODE1, a cluster node with one
// MBR disk holding C:. Whatever the document, the disk image keeps its size
// and nothing is written outside the host root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "executor/rep_comm_exec.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "transport/z_command.h"
#include "utl/digest.h"
#include "utl/stream.h"

namespace {

std::string scratch;
constexpr off_t disk_size = 4 << 20;

off_t image_size() {
  struct stat st{};
  return ::stat((scratch + "/storage/disk0.img").c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/disk_commands_fuzz_XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  scratch = tmpl;
  plat::set_host_root(scratch);
  plat::make_dirs(scratch + "/drives/C/data");
  plat::make_dirs(scratch + "/storage");
  std::ofstream(scratch + "/volumes.cfg") << "C: = drives/C\n";
  std::ofstream(scratch + "/volume_facts.cfg") << "C: guid=Volume{12345678-0000-0000-0000-000000100000}\n";
  std::ofstream(scratch + "/cluster_state.cfg") << "cluster\tCLUS1\nnode\t19\n";
  plat::domain_config_s c;
  c.computer = "NODE1";
  if (!plat::set_domain_config(c)) std::abort();
  // One MBR partition of 1 MiB at 1 MiB, signature 0x12345678.
  std::vector<uint8_t> mbr(512, 0);
  const uint32_t sig = 0x12345678, start = 2048, count = 2048;
  std::memcpy(&mbr[440], &sig, 4);
  mbr[446 + 4] = 7;
  std::memcpy(&mbr[446 + 8], &start, 4);
  std::memcpy(&mbr[446 + 12], &count, 4);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  const int fd = ::open((scratch + "/storage/disk0.img").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0 || ::ftruncate(fd, disk_size) != 0 || ::pwrite(fd, mbr.data(), mbr.size(), 0) != 512) std::abort();
  ::close(fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  if (scratch.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
  static const int32_t types[] = {z_cmd::disk_topology, z_cmd::offline_disk, z_cmd::attach_disk,
                                  z_cmd::detach_disk};
  const int32_t type = types[data[0] & 3];
  const std::string doc(reinterpret_cast<const char*>(data + 1), size - 1);
  utl_stream_c param;
  if (data[0] & 0x80) param << doc.c_str();
  else base64_encode_block(doc.data(), doc.size(), param);
  z_command_c request(type, 'R', 0);
  request.set_from_id(5);
  request.data()->add_generic_value("broadcast_param", param.c_str());
  z_command_c* answer = nullptr;
  rep_comm_exec_n::execute(request, &answer);
  delete answer;
  if (image_size() != disk_size) std::abort();
  // An offline disk is brought back for the next input.
  std::ofstream(scratch + "/storage/disk0.cfg") << "";
  return 0;
}
