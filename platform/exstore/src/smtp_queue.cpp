// The SMTP queues as folders and message files under the host root.
#include "exstore/smtp_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "exstore_fault.h"
#include "platform/atomic_file.h"
#include "platform/host_root.h"
#include "platform/utf.h"

namespace exstore {
namespace {

std::string smtp_queue_root() { return plat::host_path("exstore/smtp_queue"); }

// One plain path element: not empty, no "/", no control character, not a
// dot name.
bool smtp_plain_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

// The entries of dir of that kind (not links), in name order, bounded.
std::vector<std::string> smtp_entries(const std::string& dir, bool folders) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!smtp_plain_name(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (folders ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
    out.push_back(name);
    if (out.size() >= smtp_max_entries) break;
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// A regular file's text (no link followed), false when absent or too long.
bool smtp_read(const std::string& path, std::string* text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= smtp_max_message_bytes;
  if (ok) {
    text->assign(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (ok && got < text->size()) {
      const ssize_t n = ::read(fd, &(*text)[got], text->size() - got);
      if (n <= 0) ok = false;
      else got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

void smtp_log(const std::string& line) {
  std::ofstream(smtp_queue_root() + "/calls.log", std::ios::app | std::ios::binary) << line << "\n";
}

std::string smtp_utf8(const std::u16string& s) { return plat::utf16_to_utf8(s); }

}  // namespace

bool smtp_message_recipients(const std::string& text, std::vector<std::string>* out) {
  out->clear();
  if (text.size() > smtp_max_message_bytes || text.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 5, "rcpt ") == 0) {
      const std::string address = line.substr(5);
      if (address.empty() || address.find(' ') != std::string::npos) {
        out->clear();
        return false;
      }
      out->push_back(address);
    }
    start = end + 1;
  }
  return !out->empty();
}

hresult_t smtp_queue_c::GetInfo(smtp_queue_info_s* out) {
  if (!out) return E_POINTER;
  if (out->version != smtp_info_version) return E_INVALIDARG;
  const size_t slash = _dir.rfind('/');
  out->name = plat::utf8_to_utf16(_dir.substr(slash + 1));
  out->message_count = 0;
  std::vector<std::string> recipients;
  for (const std::string& m : smtp_entries(_dir, false)) {
    std::string text;
    if (smtp_read(_dir + "/" + m, &text) && smtp_message_recipients(text, &recipients)) ++out->message_count;
  }
  return S_OK;
}

hresult_t smtp_queue_c::ApplyActionToMessages(const smtp_message_filter_s& filter, uint32_t action,
                                              uint32_t* affected) {
  if (!affected) return E_POINTER;
  *affected = 0;
  if (filter.version != smtp_info_version || action != smtp_action_delete ||
      filter.flags != smtp_filter_by_recipient || filter.recipient.empty())
    return E_INVALIDARG;
  const std::string recipient = smtp_utf8(filter.recipient);
  for (const std::string& m : smtp_entries(_dir, false)) {
    const std::string path = _dir + "/" + m;
    std::string text;
    std::vector<std::string> recipients;
    if (!smtp_read(path, &text) || !smtp_message_recipients(text, &recipients)) continue;
    if (std::none_of(recipients.begin(), recipients.end(),
                     [&](const std::string& r) { return strcasecmp(r.c_str(), recipient.c_str()) == 0; }))
      continue;
    // The other recipients keep their copy.
    std::string kept;
    bool others = false;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      std::string bare = line;
      if (!bare.empty() && bare.back() == '\r') bare.pop_back();
      const bool rcpt = bare.compare(0, 5, "rcpt ") == 0;
      if (rcpt && strcasecmp(bare.c_str() + 5, recipient.c_str()) == 0) {
        start = end + 1;
        continue;
      }
      others = others || rcpt;
      kept += line + "\n";
      start = end + 1;
    }
    const bool done = others ? plat::write_file_atomic(path, kept, 0600) : ::unlink(path.c_str()) == 0;
    if (!done) return E_FAIL;
    ++*affected;
  }
  if (*affected) smtp_log("delete " + _trail + " " + recipient + " " + std::to_string(*affected));
  return S_OK;
}

smtp_link_c::smtp_link_c(std::string dir, std::string trail)
    : _dir(std::move(dir)), _trail(std::move(trail)), _queues(smtp_entries(_dir, true)) {}

hresult_t smtp_link_c::GetInfo(smtp_link_info_s* out) {
  if (!out) return E_POINTER;
  if (out->version != smtp_info_version) return E_INVALIDARG;
  out->name = plat::utf8_to_utf16(_dir.substr(_dir.rfind('/') + 1));
  out->supported_actions = 0;
  std::string text;
  if (smtp_read(_dir + "/link", &text)) {
    unsigned long actions = 0;
    if (std::sscanf(text.c_str(), "actions %lu", &actions) == 1) out->supported_actions = static_cast<uint32_t>(actions);
  }
  return S_OK;
}

hresult_t smtp_link_c::NextQueue(std::unique_ptr<smtp_queue_c>* out) {
  if (!out) return E_POINTER;
  if (_next >= _queues.size()) return S_FALSE;
  const std::string& q = _queues[_next++];
  out->reset(new smtp_queue_c(_dir + "/" + q, _trail + " " + q));
  return S_OK;
}

hresult_t smtp_link_c::ApplyActionToLinks(uint32_t action) {
  if (action != smtp_link_connect) return E_INVALIDARG;
  smtp_link_info_s info;
  if (GetInfo(&info) < 0 || !(info.supported_actions & smtp_link_connect)) return E_INVALIDARG;
  const hresult_t hr = scripted_fault("smtp.connect");
  if (hr < 0) return hr;
  smtp_log("connect " + _trail);
  return S_OK;
}

smtp_virtual_server_c::smtp_virtual_server_c(std::string dir, std::string trail)
    : _dir(std::move(dir)), _trail(std::move(trail)), _links(smtp_entries(_dir, true)) {}

hresult_t smtp_virtual_server_c::NextLink(std::unique_ptr<smtp_link_c>* out) {
  if (!out) return E_POINTER;
  if (_next >= _links.size()) return S_FALSE;
  const std::string& l = _links[_next++];
  out->reset(new smtp_link_c(_dir + "/" + l, _trail + " " + l));
  return S_OK;
}

hresult_t smtp_queue_admin_c::create(std::unique_ptr<smtp_queue_admin_c>* out) {
  if (!out) return E_POINTER;
  out->reset();
  const hresult_t hr = scripted_fault("smtp.create");
  if (hr < 0) return hr;
  out->reset(new smtp_queue_admin_c());
  return S_OK;
}

hresult_t smtp_queue_admin_c::GetVirtualServerAdminITF(const std::u16string& computer, const std::u16string& instance,
                                                        std::unique_ptr<smtp_virtual_server_c>* out) {
  if (!out) return E_POINTER;
  out->reset();
  const std::string c = smtp_utf8(computer), i = smtp_utf8(instance);
  if (!smtp_plain_name(c) || !smtp_plain_name(i)) return E_INVALIDARG;
  for (const std::string& server : smtp_entries(smtp_queue_root(), true)) {
    if (strcasecmp(server.c_str(), c.c_str()) != 0) continue;
    const std::string dir = smtp_queue_root() + "/" + server + "/" + i;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
    out->reset(new smtp_virtual_server_c(dir, server + " " + i));
    return S_OK;
  }
  return E_NO_VIRTUAL_SERVER;
}

}  // namespace exstore
