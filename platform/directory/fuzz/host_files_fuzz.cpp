// Small files under the host root that a crash or a hand edit can leave damaged:
// the deployment secret, a service record, a named-stream index, the volume facts,
// the host facts, the local addresses and the directory identity. The first byte chooses the file, the rest
// is its content. Readers may refuse it; they must not crash, and nothing outside
// the host root may change.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "directory/directory.h"
#include "platform/deploy_secret.h"
#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/local_addresses.h"
#include "platform/named_streams.h"
#include "platform/scm.h"
#include "platform/volume_facts.h"

namespace fs = std::filesystem;

namespace {

void write_file(const std::string& path, const uint8_t* data, size_t size, mode_t mode) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ::chmod(path.c_str(), mode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One host root for the run, inside a sibling folder the replay and fuzz.sh remove.
  static const std::string base = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/hostfiles.XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    return t;
  }();
  if (size == 0) return 0;
  const std::string root = base + "/root";
  const std::string outside = base + "/outside";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root, ec);
  fs::create_directories(outside, ec);
  { std::ofstream(outside + "/keep") << "keep"; }
  plat::set_host_root(root);
  const uint8_t* body = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 7) {
    case 0: {
      write_file(plat::deploy_secret_path(), body, n, 0600);
      unsigned char key[32];
      plat::derive_deploy_key("fuzz", key, sizeof key);
      unsigned char first[plat::protected_value_key_size];
      plat::protected_value_first_key(first);
      break;
    }
    case 1: {
      write_file(root + "/services/fz.svc", body, n, 0644);
      plat::scm::service_config_s config;
      plat::scm::query_service_config("fz", &config);
      break;
    }
    case 2: {
      // A real stream makes the file's store folder; the index is then replaced.
      const std::string host_file = root + "/f";
      { std::ofstream(host_file) << "f"; }
      std::string stream;
      if (!plat::named_stream_path(host_file, "s", true, &stream)) break;
      { std::ofstream(stream) << "s"; }
      const std::string index = fs::path(stream).parent_path().string() + "/:index";
      std::string text = fs::weakly_canonical(host_file).string() + "\n";
      text.append(reinterpret_cast<const char*>(body), n);
      write_file(index, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0644);
      std::vector<plat::named_stream_s> streams;
      plat::list_named_streams(host_file, &streams);
      plat::remove_named_streams(host_file);
      break;
    }
    case 3: {
      write_file(root + "/" + plat::volume_facts_file_name, body, n, 0644);
      std::vector<std::string> roots;
      plat::get_logical_drive_strings(&roots);
      for (const auto& r : roots) {
        std::string fs_name, volume;
        uint32_t flags = 0;
        plat::get_drive_type(r);
        plat::get_volume_information(r, &fs_name, &flags);
        plat::get_volume_name_for_volume_mount_point(r, &volume);
      }
      char16_t names[4096];
      plat::query_dos_device_names(names, 4096);
      break;
    }
    case 4: {
      write_file(root + "/" + plat::host_facts_file_name, body, n, 0644);
      plat::os_version_record_s version;
      plat::get_version_ex(&version, true);
      plat::get_version_ex(&version, false);
      std::string text;
      plat::system_manufacturer(&text);
      plat::winpe_version(&text);
      plat::server_r2();
      uint32_t sku = 0;
      plat::operating_system_sku(&sku);
      if (plat::processor_packages().size() > 1024) std::abort();
      break;
    }
    case 5: {
      write_file(root + "/" + plat::local_addresses_file_name, body, n, 0644);
      std::vector<uint32_t> addresses;
      plat::get_local_ip_addresses(&addresses);
      break;
    }
    case 6: {
      write_file(root + "/security/directory_identity.conf", body, n, 0600);
      std::string dn, password;
      plat::ads::host_identity(&dn, &password);
      break;
    }
  }
  if (!fs::exists(outside + "/keep")) std::abort();
  return 0;
}
