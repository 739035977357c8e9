// Another host's repository through its cimd: length-prefixed frames of
// NUL-separated fields over a Unix socket; objects travel as CIM-XML.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cim/cim.h"
#include "cim_names.h"
#include "platform/accounts.h"
#include "platform/byte_order.h"
#include "platform/host_root.h"
#include "platform/utf.h"
#include "platform/wintoken.h"

namespace cim {

struct remote_link {
  int fd = -1;
  ~remote_link() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

using fields = std::vector<std::string>;

bool write_all(int fd, const char* p, size_t n) {
  while (n) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}
bool read_all(int fd, char* p, size_t n) {
  while (n) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool send_frame(int fd, const fields& f) {
  std::string body;
  for (size_t i = 0; i < f.size(); ++i) {
    if (i) body += '\0';
    body += f[i];
  }
  std::string frame;
  be_n::append32(frame, uint32_t(body.size()));
  frame += body;
  return write_all(fd, frame.data(), frame.size());
}

// A frame of at most `limit` bytes, split into its fields; false when larger or cut.
bool read_frame(int fd, uint32_t limit, fields* out) {
  unsigned char head[4];
  if (!read_all(fd, reinterpret_cast<char*>(head), 4)) return false;
  const uint32_t n = be_n::get32(head);
  if (n > limit) return false;
  std::string body(n, '\0');
  if (n && !read_all(fd, body.data(), n)) return false;
  out->clear();
  size_t start = 0;
  for (size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == '\0') {
      out->push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  return true;
}

HRESULT code_of(const std::string& t) {
  char* end = nullptr;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  return (t.empty() || *end) ? WBEM_E_FAILED : HRESULT(v);
}

// An object as two fields: its text (keys marked) and its derivation.
void put_object(fields& f, const object& o) {
  f.push_back(to_xml(o, {true, false, true}));
  std::string d;
  for (const auto& c : o.derivation) d += (d.empty() ? "" : ",") + c;
  f.push_back(d);
}
std::shared_ptr<object> get_object_fields(const fields& f, size_t at, const std::string& server,
                                          const std::string& ns) {
  if (at + 1 >= f.size()) return nullptr;
  std::vector<std::shared_ptr<object>> parsed;
  if (!from_xml(f[at], &parsed) || parsed.size() != 1) return nullptr;
  auto o = parsed[0];
  if (!o->is_class)
    for (auto& p : o->props)
      if (p.key) {
        o->keys.push_back(p.name);
        p.key = false;
      }
  std::istringstream d(f[at + 1]);
  std::string c;
  while (std::getline(d, c, ',')) o->derivation.push_back(c);
  o->server = server;
  o->namespace_path = ns;
  return o;
}

// The socket of a computer named in hosts.cfg; "" when none.
std::string socket_of(const std::string& root, const std::string& host) {
  std::ifstream in(root + "/cim/hosts.cfg");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string name, path;
    if (l >> name >> path && name[0] != '#' && names::iequal(name, host)) return path;
  }
  return "";
}

}  // namespace

HRESULT connect_remote(const std::string& root, const std::string& host, const char* user, const char* password,
                       const std::string& ns, std::shared_ptr<services>* out) {
  const std::string path = socket_of(root, host);
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return RPC_S_SERVER_UNAVAILABLE;
  auto link = std::make_shared<remote_link>();
  link->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (link->fd < 0 || ::connect(link->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return RPC_S_SERVER_UNAVAILABLE;
  fields req{"logon", user ? user : "", password ? password : "", ns};
  const bool sent = send_frame(link->fd, req);
  std::fill(req[2].begin(), req[2].end(), '\0');
  fields reply;
  if (!sent || !read_frame(link->fd, max_frame, &reply) || reply.size() < 2) return RPC_S_SERVER_UNAVAILABLE;
  const HRESULT hr = code_of(reply[0]);
  if (hr != S_OK) return hr;
  auto s = std::make_shared<services>();
  s->_root = root;
  s->_server = reply[1];
  s->_ns = ns;
  while (!s->_ns.empty() && (s->_ns[0] == '\\' || s->_ns[0] == '/')) s->_ns.erase(0, 1);
  s->_remote = std::move(link);
  *out = std::move(s);
  return S_OK;
}

// The remote forms of the services' calls, used when _remote is set.
HRESULT remote_call(remote_link& link, const fields& req, fields* reply) {
  if (link.fd < 0 || !send_frame(link.fd, req) || !read_frame(link.fd, max_frame, reply) || reply->empty()) {
    if (link.fd >= 0) ::close(link.fd);
    link.fd = -1;
    return RPC_S_SERVER_UNAVAILABLE;
  }
  return code_of((*reply)[0]);
}

HRESULT remote_query(services& s, remote_link& link, std::string_view wql, std::vector<std::shared_ptr<object>>* items,
                     HRESULT* step_fault) {
  fields reply;
  const HRESULT hr = remote_call(link, {"query", std::string(wql)}, &reply);
  if (hr != S_OK) return hr;
  if (reply.size() < 2) return WBEM_E_FAILED;
  *step_fault = code_of(reply[1]);
  for (size_t i = 2; i + 1 < reply.size(); i += 2) {
    auto o = get_object_fields(reply, i, s.server(), s.namespace_path());
    if (!o) return WBEM_E_FAILED;
    items->push_back(std::move(o));
  }
  return S_OK;
}

HRESULT remote_get(services& s, remote_link& link, std::string_view path, std::shared_ptr<object>* out) {
  fields reply;
  const HRESULT hr = remote_call(link, {"get", std::string(path)}, &reply);
  if (hr != S_OK) return hr;
  *out = get_object_fields(reply, 1, s.server(), s.namespace_path());
  return *out ? S_OK : WBEM_E_FAILED;
}

HRESULT remote_put(remote_link& link, const object& o) {
  fields req{"put"};
  put_object(req, o);
  fields reply;
  return remote_call(link, req, &reply);
}

HRESULT remote_method(services& s, remote_link& link, std::string_view path, std::string_view method,
                      const object* in, std::shared_ptr<object>* out) {
  fields req{"method", std::string(path), std::string(method)};
  if (in) put_object(req, *in);
  fields reply;
  const HRESULT hr = remote_call(link, req, &reply);
  if (reply.size() >= 3) *out = get_object_fields(reply, 1, s.server(), s.namespace_path());
  return hr;
}

int serve_peer(int fd) {
  fields req;
  // Nothing but the logon request is read from a peer that has not logged on.
  if (!read_frame(fd, max_logon_frame, &req) || req.size() != 4 || req[0] != "logon") return -1;
  std::u16string user = plat::utf8_to_utf16(req[1]), password = plat::utf8_to_utf16(req[2]);
  std::fill(req[2].begin(), req[2].end(), '\0');
  plat::token_t token = nullptr;
  const bool ok = !user.empty() && plat::logon_user(user.c_str(), nullptr, password.c_str(),
                                                    plat::LOGON32_LOGON_NETWORK, plat::LOGON32_PROVIDER_DEFAULT, &token);
  std::fill(password.begin(), password.end(), u'\0');
  if (!ok) {
    send_frame(fd, {std::to_string(WBEM_E_ACCESS_DENIED), ""});
    return -1;
  }
  plat::close_token(token);
  std::shared_ptr<services> s;
  const HRESULT hr = services::connect(".", nullptr, nullptr, req[3].c_str(), &s);
  if (!send_frame(fd, {std::to_string(hr), s ? s->server() : ""}) || hr != S_OK) return -1;
  while (true) {
    if (!read_frame(fd, max_frame, &req)) return 0;
    fields reply;
    if (req[0] == "query" && req.size() == 2) {
      std::unique_ptr<enumerator> e;
      const HRESULT q = s->exec_query(req[1], &e);
      reply = {std::to_string(q), "0"};
      if (q == S_OK) {
        std::shared_ptr<object> o;
        HRESULT step;
        while ((step = e->next(&o)) == S_OK) put_object(reply, *o);
        if (step != WBEM_S_FALSE) reply[1] = std::to_string(step);
      }
    } else if (req[0] == "get" && req.size() == 2) {
      std::shared_ptr<object> o;
      const HRESULT g = s->get_object(req[1], &o);
      reply = {std::to_string(g)};
      if (o) put_object(reply, *o);
    } else if (req[0] == "put" && req.size() == 3) {
      std::vector<std::shared_ptr<object>> parsed;
      reply = {std::to_string(from_xml(req[1], &parsed) && parsed.size() == 1 ? s->put(*parsed[0])
                                                                                : WBEM_E_INVALID_PARAMETER)};
    } else if (req[0] == "method" && (req.size() == 3 || req.size() == 5)) {
      std::vector<std::shared_ptr<object>> in;
      if (req.size() == 5 && (!from_xml(req[3], &in) || in.size() != 1)) {
        reply = {std::to_string(WBEM_E_INVALID_PARAMETER)};
      } else {
        std::shared_ptr<object> out;
        const HRESULT m = s->exec_method(req[1], req[2], in.empty() ? nullptr : in[0].get(), &out);
        reply = {std::to_string(m)};
        if (out) put_object(reply, *out);
      }
    } else {
      reply = {std::to_string(WBEM_E_INVALID_PARAMETER)};
    }
    if (!send_frame(fd, reply)) return -1;
  }
}

}  // namespace cim
