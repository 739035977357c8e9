#include "fltlib/fltlib.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "platform/capture_protocol.h"
#include "platform/engine_version.h"
#include "platform/filter_port.h"
#include "platform/host_root.h"
#include "platform/readable_within.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "platform/win_error.h"

namespace plat {

struct filter_port_s {
  int fd = -1;
};

struct filter_handle_s {
  std::u16string name;
};

namespace {

namespace capture = plat::capture;

// Descriptors handed out by replies; only these are closed again by a
// handle-deleting request.
std::mutex g_fd_lock;
std::set<int> g_received_fds;

// Why this thread's last control or connect call failed.
thread_local std::string t_failure;

// The reason, in the style of a trace line, for filter_failure_text().
void fail_with(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fail_with(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  t_failure = buf;
}

HRESULT hr_from_errno(int err) {
  switch (err) {
    case ENOENT:
    case ECONNREFUSED:
      return hresult_from_win32(ERROR_FILE_NOT_FOUND);
    case EACCES:
    case EPERM:
      return hresult_from_win32(ERROR_ACCESS_DENIED);
    case EPIPE:
    case ECONNRESET:
      return hresult_from_win32(ERROR_BROKEN_PIPE);
    case EMSGSIZE:
      return hresult_from_win32(ERROR_INVALID_PARAMETER);
    case ETIMEDOUT:
      return hresult_from_win32(ERROR_TIMEOUT);
    default:
      return hresult_from_win32(ERROR_IO_DEVICE);
  }
}

// One request and its answer, which must come within wait_ms.
bool exchange(int fd, const void* in, size_t in_size, std::vector<unsigned char>* answer, int* fd_out, int* err,
              int wait_ms = filter_answer_wait_ms) {
  return seqpacket_exchange(fd, in, in_size, answer, fd_out, err, wait_ms);
}

HRESULT control(filter_control_e op, const char16_t* name, uint32_t* value, const char* caller) {
  t_failure.clear();
  if (!name || !*name) return hresult_from_win32(ERROR_INVALID_PARAMETER);
  const std::string utf8 = utf16_to_utf8(name);
  std::vector<unsigned char> req(4 + utf8.size());
  const uint32_t code = op;
  std::memcpy(req.data(), &code, 4);
  std::memcpy(req.data() + 4, utf8.data(), utf8.size());
  int err = 0;
  const std::string path = filter_manager_socket(utf8);
  const int fd = path.empty() ? -1 : connect_seqpacket(path, &err);
  if (path.empty()) err = ENOENT;
  if (fd < 0) {
    fail_with("%s(%s): no filter manager daemon serves %s: %s.", caller, utf8.c_str(), path.c_str(),
              std::strerror(err));
    return hr_from_errno(err);
  }
  std::vector<unsigned char> answer;
  const bool ok = exchange(fd, req.data(), req.size(), &answer, nullptr, &err);
  ::close(fd);
  if (!ok || answer.size() < 8) {
    fail_with("%s(%s): the filter manager daemon did not answer: %s.", caller, utf8.c_str(),
              std::strerror(ok ? EPROTO : err));
    return ok ? hresult_from_win32(ERROR_INVALID_DATA) : hr_from_errno(err);
  }
  HRESULT hr;
  std::memcpy(&hr, answer.data(), 4);
  if (value) std::memcpy(value, answer.data() + 4, 4);
  return hr;
}

}  // namespace

std::string filter_failure_text() { return t_failure; }

HRESULT FilterLoad(const char16_t* filter_name) {
  return control(filter_control_load, filter_name, nullptr, "FilterLoad");
}

HRESULT FilterUnload(const char16_t* filter_name) {
  return control(filter_control_unload, filter_name, nullptr, "FilterUnload");
}

HRESULT FilterGetInstanceCount(const char16_t* filter_name, uint32_t* count) {
  uint32_t value = 0;
  const HRESULT hr = control(filter_control_instances, filter_name, &value, "FilterGetInstanceCount");
  if (count) *count = hr >= 0 ? value : 0;
  return hr;
}

HRESULT FilterConnectCommunicationPort(const char16_t* port_name, uint32_t, const void*, uint16_t, void*,
                                       filter_port_t* port) {
  t_failure.clear();
  if (!port || !port_name) return hresult_from_win32(ERROR_INVALID_PARAMETER);
  *port = nullptr;
  const std::string path = filter_port_socket(port_name);
  if (path.empty()) return hresult_from_win32(ERROR_INVALID_NAME);
  int err = 0;
  const int fd = connect_seqpacket(path, &err);
  if (fd < 0) {
    fail_with("no port at %s: %s.", path.c_str(), std::strerror(err));
    return hr_from_errno(err);
  }
  *port = new filter_port_s{fd};
  return S_OK;
}

HRESULT capture_daemon_version(filter_port_t port, std::string* daemon, int wait_ms) {
  daemon->clear();
  const std::string own = builtin_engine_version;
  std::vector<unsigned char> req(10 + own.size());
  const uint32_t cls = capture::class_version, code = 0;
  const uint16_t len = static_cast<uint16_t>(own.size());
  std::memcpy(req.data(), &cls, 4);
  std::memcpy(req.data() + 4, &code, 4);
  std::memcpy(req.data() + 8, &len, 2);
  std::memcpy(req.data() + 10, own.data(), own.size());
  char reply[capture::version_text_max] = {};
  uint32_t got = 0;
  const HRESULT hr = FilterSendMessageWithin(port, req.data(), static_cast<uint32_t>(req.size()), reply,
                                             sizeof reply, &got, wait_ms);
  if (hr == hresult_from_win32(ERROR_INVALID_FUNCTION)) return S_OK;
  if (hr < 0) return hr;
  daemon->assign(reply, std::min<size_t>(got, capture::version_text_max));
  return S_OK;
}

HRESULT FilterSendMessage(filter_port_t port, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                          uint32_t* returned) {
  return FilterSendMessageWithin(port, in, in_size, out, out_size, returned, filter_answer_wait_ms);
}

HRESULT FilterSendMessageWithin(filter_port_t port, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                                uint32_t* returned, int wait_ms) {
  if (returned) *returned = 0;
  if (!port || port->fd < 0) return hresult_from_win32(ERROR_INVALID_HANDLE);
  if (!in || in_size == 0) return hresult_from_win32(ERROR_INVALID_PARAMETER);
  // A handle-deleting request gives back a descriptor this process
  // received; close it here, the daemon holds nothing for it.
  if (in_size >= 16) {
    uint32_t cls, op;
    std::memcpy(&cls, in, 4);
    std::memcpy(&op, static_cast<const char*>(in) + 4, 4);
    if (cls == capture::class_operation && op == capture::op_delete_file_handle) {
      uint64_t handle;
      std::memcpy(&handle, static_cast<const char*>(in) + 8, 8);
      std::lock_guard<std::mutex> g(g_fd_lock);
      if (handle <= 0x7FFFFFFF && g_received_fds.erase(static_cast<int>(handle))) ::close(static_cast<int>(handle));
    }
  }
  std::vector<unsigned char> answer;
  int fd_in = -1, err = 0;
  if (!exchange(port->fd, in, in_size, &answer, &fd_in, &err, wait_ms)) {
    // An answer still to come would be read as the next request's: the port is done.
    if (err == ETIMEDOUT) {
      ::close(port->fd);
      port->fd = -1;
    }
    return hr_from_errno(err);
  }
  if (answer.size() < 4) {
    if (fd_in >= 0) ::close(fd_in);
    return hresult_from_win32(ERROR_INVALID_DATA);
  }
  HRESULT hr;
  std::memcpy(&hr, answer.data(), 4);
  size_t n = answer.size() - 4;
  if (fd_in >= 0) {
    if (hr < 0 || n < 8) {
      ::close(fd_in);
    } else {
      const uint64_t handle = static_cast<uint64_t>(fd_in);
      std::memcpy(answer.data() + 4, &handle, 8);
      std::lock_guard<std::mutex> g(g_fd_lock);
      g_received_fds.insert(fd_in);
    }
  }
  if (!out) return hr;
  if (n > out_size) return hresult_from_win32(ERROR_INSUFFICIENT_BUFFER);
  if (n) std::memcpy(out, answer.data() + 4, n);
  if (returned) *returned = static_cast<uint32_t>(n);
  return hr;
}

HRESULT FilterClosePort(filter_port_t port) {
  if (!port) return hresult_from_win32(ERROR_INVALID_HANDLE);
  if (port->fd >= 0) ::close(port->fd);
  delete port;
  return S_OK;
}

HRESULT FilterCreate(const char16_t* filter_name, filter_handle_t* filter) {
  if (!filter) return hresult_from_win32(ERROR_INVALID_PARAMETER);
  *filter = nullptr;
  uint32_t count = 0;
  const HRESULT hr = control(filter_control_instances, filter_name, &count, "FilterCreate");
  if (hr < 0) return hr;
  *filter = new filter_handle_s{filter_name};
  return S_OK;
}

HRESULT FilterClose(filter_handle_t filter) {
  if (!filter) return hresult_from_win32(ERROR_INVALID_HANDLE);
  delete filter;
  return S_OK;
}

HRESULT FilterGetInformation(filter_handle_t filter, uint32_t information_class, void* buffer, uint32_t size,
                             uint32_t* returned) {
  if (returned) *returned = 0;
  if (!filter) return hresult_from_win32(ERROR_INVALID_HANDLE);
  if (information_class != FilterFullInformation) return hresult_from_win32(ERROR_INVALID_PARAMETER);
  const uint32_t name_bytes = static_cast<uint32_t>(filter->name.size() * 2);
  const uint32_t needed = 14 + name_bytes;
  if (!buffer || size < needed) {
    if (returned) *returned = needed;
    return hresult_from_win32(ERROR_INSUFFICIENT_BUFFER);
  }
  uint32_t count = 0;
  const HRESULT hr = control(filter_control_instances, filter->name.c_str(), &count, "FilterGetInformation");
  if (hr < 0) return hr;
  auto* out = static_cast<unsigned char*>(buffer);
  std::memset(out, 0, needed);
  std::memcpy(out + filter_full_information_instances_at, &count, 4);
  const uint16_t len = static_cast<uint16_t>(name_bytes);
  std::memcpy(out + 12, &len, 2);
  std::memcpy(out + 14, filter->name.data(), name_bytes);
  if (returned) *returned = needed;
  return S_OK;
}

HRESULT FilterGetDosName(const char16_t* volume_name, char16_t* dos_name, uint32_t size) {
  if (!volume_name || !dos_name) return hresult_from_win32(ERROR_INVALID_PARAMETER);
  const std::string name = utf16_to_utf8(volume_name);
  std::string drive;
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
    drive = name.substr(0, 2);
    if (volume_dir(drive).empty()) drive.clear();
  } else if (name.size() > 4 && (name[0] == '\\' || name[0] == '/') && (name[1] == '\\' || name[1] == '/') &&
             name[2] == '?' && (name[3] == '\\' || name[3] == '/')) {
    const size_t close = name.find('}');
    if (close != std::string::npos) {
      const auto roots = volume_mount_paths(name.substr(4, close - 3));
      if (!roots.empty()) drive = roots.front().substr(0, 2);
    }
  } else {
    return hresult_from_win32(ERROR_INVALID_NAME);
  }
  if (drive.empty()) return hresult_from_win32(ERROR_FILE_NOT_FOUND);
  drive[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
  if (size < 3) return hresult_from_win32(ERROR_INSUFFICIENT_BUFFER);
  dos_name[0] = static_cast<char16_t>(drive[0]);
  dos_name[1] = u':';
  dos_name[2] = 0;
  return S_OK;
}

}  // namespace plat
