// Where the host's filter daemon serves and how one message travels there:
// the transport under fltlib's Filter Manager functions, for the few callers
// below fltlib (the shadow-copy stand-in asks the capture daemon to hold a
// volume's writes). AF_UNIX SOCK_SEQPACKET, one datagram a message.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Where the daemon serves: the control socket of a filter and a port's
// socket. One daemon serves one filter: the capture filter "vaze" answers on
// "fltports/FilterManager", any other on "fltports/FilterManager.<name>"
// (empty for a name that cannot be a file name).
std::string filter_manager_socket(std::string_view filter_name = "vaze");
// Empty for a name that is not "\Name" with a plain Name.
std::string filter_port_socket(std::u16string_view port_name);

// A daemon's listening AF_UNIX socket of the type (SOCK_STREAM,
// SOCK_SEQPACKET) at path, replacing a stale one, 0600 from the start; the
// path appears only once the socket listens. -1 with the reason.
int listen_unix(const std::string& path, int type, std::string* why);
int listen_seqpacket(const std::string& path, std::string* why);
// A socket connected to path, or -1 with *err (an errno).
int connect_seqpacket(const std::string& path, int* err);
// One request and its answer (at most 1 MiB), which must come within wait_ms;
// false with *err (ETIMEDOUT when it did not come). The answer's descriptor,
// when one came, goes to *fd_out (when given and still -1), else it is closed.
bool seqpacket_exchange(int fd, const void* in, size_t in_size, std::vector<unsigned char>* answer, int* fd_out,
                        int* err, int wait_ms);

}  // namespace plat
