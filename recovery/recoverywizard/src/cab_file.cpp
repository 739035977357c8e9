#include "recoverywizard/cab_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "devinject/sys_utils.h"
#include "platform/cabinet.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"
#include "platform/utf.h"
#include "platform/win_error.h"

namespace wizard {
namespace {

// The host file of a source that is a regular file of its own (no link); 0 or the error.
uint32_t regular_source(const std::u16string& path, std::string* host) {
  struct stat st {};
  if (!devinject::host_path_of(path, host) || ::lstat(host->c_str(), &st) != 0) return plat::ERROR_FILE_NOT_FOUND;
  return S_ISREG(st.st_mode) ? 0 : plat::ERROR_ACCESS_DENIED;
}

// The first entry of a readable cabinet; false when it does not read or is empty.
bool first_entry(const std::string& cab, plat::cab_entry_s* out) {
  std::vector<plat::cab_entry_s> entries;
  std::string why;
  if (!plat::cab_list(cab, &entries, &why) || entries.empty()) return false;
  *out = entries.front();
  return true;
}

// A plain copy into a name beneath the folder, written beside it and renamed
// over it so that a link there is replaced, not followed.
uint32_t copy_into(const std::string& source, int folder, const std::string& name) {
  plat::fs_c& f = plat::fs();
  plat::unique_fd in(f.open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  struct stat st {};
  if (in.get() < 0 || f.fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return plat::ERROR_ACCESS_DENIED;
  const std::string part = "." + name + ".part";
  plat::unique_fd out(f.open_beneath(folder, part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
  if (out.get() < 0) return plat::ERROR_WRITE_FAULT;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = f.pread(in.get(), buf, sizeof buf, at);
    if (n == 0) break;
    if (n < 0 || !plat::write_all_at(f, out.get(), buf, static_cast<size_t>(n), at)) {
      f.unlinkat(folder, part.c_str(), 0);
      return plat::ERROR_WRITE_FAULT;
    }
    at += n;
  }
  if (f.renameat(folder, part.c_str(), folder, name.c_str(), 0) != 0) {
    f.unlinkat(folder, part.c_str(), 0);
    return plat::ERROR_WRITE_FAULT;
  }
  return 0;
}

}  // namespace

CabFile::CabFile() = default;
CabFile::CabFile(devinject::ILogOutput* output) : m_log(output) {}

bool CabFile::isCabFile(const std::u16string& path) {
  std::string host;
  if (regular_source(path, &host) != 0) {
    m_log.Write(0, 0, u"CabFile::isCabFile()-> SetupGetFileCompressionInfoW failed, [%s]", path.c_str());
    return false;
  }
  std::vector<plat::cab_entry_s> entries;
  std::string why;
  return plat::cab_list(host, &entries, &why);
}

bool CabFile::getOriginalFileName(const std::u16string& path) {
  m_name.clear();
  std::string host;
  plat::cab_entry_s first;
  // The name joins the staging folder: a name with a folder part is refused.
  if (regular_source(path, &host) != 0 || !first_entry(host, &first) || !plat::cab_plain_name(first.name)) {
    m_log.Write(0, 0, u"CabFile::getOriginalFileName()-> SetupIterateCabinet failed, [%s]", path.c_str());
    return false;
  }
  m_name = plat::utf8_to_utf16(first.name);
  return true;
}

uint32_t CabFile::extractCabFile(const std::u16string& source, const std::u16string& target) {
  m_log.Write(2, 0, u"CabFile::extractCabFile-> From [%s] to [%s]", source.c_str(), target.c_str());
  uint32_t rc = 0;
  std::string host, folder;
  // The name is checked as given, before the folder is mapped to the host.
  const size_t cut = target.find_last_of(u"\\/");
  const std::string name = plat::utf16_to_utf8(cut == std::u16string::npos ? target : target.substr(cut + 1));
  rc = regular_source(source, &host);
  if (rc == 0 && !plat::cab_plain_name(name)) rc = plat::ERROR_INVALID_NAME;
  if (rc == 0 && (cut == std::u16string::npos || !devinject::host_path_of(target.substr(0, cut + 1), &folder)))
    rc = plat::ERROR_PATH_NOT_FOUND;
  // A trailing slash would have the open follow a link the folder is.
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  plat::unique_fd dir;
  if (rc == 0) {
    dir.reset(plat::fs().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (dir.get() < 0) rc = plat::ERROR_PATH_NOT_FOUND;
  }
  if (rc == 0) {
    std::vector<plat::cab_entry_s> entries;
    std::string why;
    if (!plat::cab_list(host, &entries, &why)) {
      rc = copy_into(host, dir.get(), name);
    } else if (entries.empty() || !plat::cab_plain_name(entries.front().name)) {
      rc = plat::ERROR_INVALID_DATA;
    } else if (!plat::cab_extract(host, entries.front().name, folder, name, &why)) {
      rc = plat::ERROR_WRITE_FAULT;
    }
  }
  m_log.Write(2, 0, u"CabFile::extractCabFile returned %d", int(rc));
  return rc;
}

}  // namespace wizard
