#include "storage_utilities/mail.h"

#include <poll.h>

#include <atomic>
#include <cstring>

#include "authentication/net_info.h"
#include "platform/clock.h"
#include "platform/hex.h"
#include "tlog/zktr.h"
#include "transport/ssl_utility.h"
#include "transport/zknet_server.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/mmap.h"
#include "utl/mono_clock.h"
#include "utl/path.h"

namespace {

std::atomic<uint32_t> g_send_timeout{0};

// Fixed waits (seconds).
constexpr uint32_t command_send_timeout = 300;
constexpr uint32_t min_rcpt_reply_timeout = 120;
constexpr uint32_t data_end_reply_timeout = 180;
// One send or receive call moves at most this much, so that time-outs and
// aborts are looked at between calls.
constexpr size_t io_unit = 65536;
// Longest wait between two looks at the clock and the connection's state.
constexpr int64_t poll_ms = 200;

const char* const boundary = "Troop_of_Baboons_440_000";

int64_t now_ms() { return mono_clock_n::now_ms(); }

// A wait on the connection's socket for at most ms of the one clock; a test's
// clock ends it when moved past. 0 when the time passed.
int wait_socket(zk_socket_t h, bool write, int64_t ms) {
  return plat::clock().wait_fd(h, write ? POLLOUT : POLLIN, now_ms() + ms);
}

std::string base64_of(const std::string& bytes) {
  utl_stream_c out;
  base64_encode_block(bytes.data(), bytes.size(), out);
  return std::string(out.c_str(), out.length());
}

// An address goes between "<" and ">" of a command line and into a header.
bool is_safe_address(const char* a) { return a && *a && !std::strpbrk(a, "\r\n<>"); }

// A file name for the attachment headers.
std::string header_file_name(const char* path) {
  std::string name;
  for (const char* p = path_n::file_from_path(path); *p; ++p)
    if (*p != '"' && *p != '\r' && *p != '\n') name += *p;
  return name;
}

// Whether a text part holds a line that would end it at the boundary.
bool holds_boundary_line(const char* body) {
  if (!body) return false;
  const std::string delimiter = std::string("--") + boundary;
  const std::string text(body);
  for (size_t at = text.find(delimiter); at != std::string::npos; at = text.find(delimiter, at + 1))
    if (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r') return true;
  return false;
}

}  // namespace

const char* mail_c::step_name(step_t step) {
  switch (step) {
    case step_greeting: return "greeting";
    case step_ehlo: return "EHLO";
    case step_starttls: return "STARTTLS";
    case step_auth_login: return "AUTH LOGIN";
    case step_user: return "USER";
    case step_password: return "PASSWORD";
    case step_auth_plain: return "AUTH PLAIN";
    case step_auth_cram_md5: return "AUTH CRAM-MD5";
    case step_mail_from: return "MAIL FROM:";
    case step_rcpt_to: return "RCPT TO";
    case step_data: return "DATA";
    case step_data_end: return "DATAEND";
  }
  return "";
}

int mail_c::expected_code(step_t step) {
  switch (step) {
    case step_greeting: case step_starttls: return 220;
    case step_auth_login: case step_user: case step_auth_cram_md5: return 334;
    case step_password: case step_auth_plain: return 235;
    case step_data: return 354;
    default: return 250;
  }
}

void mail_c::set_send_timeout(uint32_t seconds) { g_send_timeout.store(seconds); }
uint32_t mail_c::send_timeout() { return g_send_timeout.load(); }

mail_c::mail_c() = default;

mail_c::~mail_c() {
  if (_connected || _connection()) disconnect();
}

std::shared_ptr<zknet_socket_c> mail_c::_connection() const {
  std::lock_guard<std::mutex> lock(_conn_lock);
  return _conn;
}

void mail_c::_fail(const std::string& text) {
  _last_error.truncate(0);
  _last_error << text.c_str();
}

bool mail_c::connect(const char* server, uint32_t port, uint32_t wait_seconds, const zknet_proxy_setting_s* proxy,
                     bool implicit_tls) {
  ZKTR_ENTRY("mail_c::connect");
  if (!server || !*server) {
    ZKTR_PRINT(TR_ERROR, "Invalid Empty mail server name.");
    return false;
  }
  _server.truncate(0);
  _server << server;
  _port = port;
  const std::string where = std::string(server) + ":" + std::to_string(port);
  if (_connected) {
    ZKTR_PRINT(TR_TRACE, "You are already connected to %s (%lu)\n", server, static_cast<unsigned long>(port));
    ZKTR_PRINT(TR_TRACE, "Use disconnect() first !!!\n");
    _fail(" Already connected to " + where + " ");
    return false;
  }
  if (_connection()) disconnect();  // a connection left by a refused greeting
  int32_t code = zknet_unknown_address;
  zknet_socket_c* conn = nullptr;
  if (const uint32_t ip = net_app_n::hostname_to_ip(server))
    conn = zknet_client_c::connect_socket(&code, ip, static_cast<uint16_t>(port), proxy);
  if (!conn) {
    ZKTR_PRINT(TR_ERROR, "Can't connect to %s(%lu) %s", server, static_cast<unsigned long>(port),
               zknet_n::status_text(code));
    _fail("Unable to connect to " + where + " (" + zknet_n::status_text(code) + ")");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(_conn_lock);
    _conn.reset(conn);
  }
  if (implicit_tls) {
    ssl_init_once();
    if (!_tls_handshake()) return false;
  }
  const int reply = _get_response_ex(wait_seconds);
  if (reply == 220) {
    _connected = true;
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Got negative response code when connected to %s (%lu)( resp code=%lu)\n", server,
             static_cast<unsigned long>(port), static_cast<unsigned long>(reply));
  _fail("SMTP protocol error occurred while talking to " + where + " (No OK greeting during connection phase)");
  _connected = false;
  return false;
}

bool mail_c::send_request(const std::string& bytes, uint32_t timeout) {
  ZKTR_ENTRY("mail_c::send_request");
  std::shared_ptr<zknet_socket_c> conn = _connection();
  if (!conn || !conn->single_stream()) return false;
  const int64_t start = now_ms();
  size_t done = 0;
  while (done < bytes.size()) {
    const int64_t left = int64_t(timeout) * 1000 - (now_ms() - start);
    if (left < 0) {
      ZKTR_PRINT(TR_NOTE, "socket sent timeout,total size = %d timeout=%u", static_cast<int>(bytes.size()), timeout);
      // Part of a command or message is out: nothing more can follow it,
      // QUIT included, which would wait on the same full window.
      conn->set_error(zknet_timeout);
      return false;
    }
    int32_t state = zknet_ok;
    if (conn->get_error(&state) && state != zknet_ok) return false;
    // Room first, so that the send itself does not wait past the time-out.
    const zk_socket_t h = conn->single_stream()->handle();
    if (h == zk_invalid_socket) return false;
    if (wait_socket(h, true, left < poll_ms ? left : poll_ms) == 0) continue;
    const size_t rest = bytes.size() - done;
    uint64_t n = rest < io_unit ? rest : io_unit;
    const int32_t rc = conn->send_single(&n, bytes.data() + done);
    if (rc == zknet_timeout) {
      ZKTR_PRINT(TR_NOTE, "socket sent timeout,total size = %d,need to send=%d", static_cast<int>(bytes.size()),
                 static_cast<int>(rest));
      continue;
    }
    if (rc != zknet_ok) return false;
    ZKTR_PRINT(TR_USER3, "sent size = %d", static_cast<int>(n));
    done += n;
  }
  return true;
}

int mail_c::_get_response_ex(uint32_t timeout) {
  ZKTR_ENTRY("mail_c::_get_response_ex");
  _reply.clear();
  std::shared_ptr<zknet_socket_c> conn = _connection();
  if (!conn || !conn->single_stream()) return -1;
  const int64_t start = now_ms();
  char buffer[1024];
  for (;;) {
    const int64_t left = int64_t(timeout) * 1000 - (now_ms() - start);
    if (left < 0) {
      ZKTR_PRINT(TR_ERROR, "No reply from SMTP server %s within %u seconds\n", _server.c_str(), timeout);
      return -1;
    }
    uint64_t n = sizeof buffer;
    const int32_t rc = conn->single_stream()->recv_now(&n, buffer);
    if (rc == zknet_timeout) {
      const zk_socket_t h = conn->single_stream()->handle();
      if (h != zk_invalid_socket) wait_socket(h, false, left < poll_ms ? left : poll_ms);
      continue;
    }
    if (rc != zknet_ok) {
      ZKTR_PRINT(TR_NOTE, "Fail to recv SMTP response from server %s, error=%s\n", _server.c_str(),
                 zknet_n::status_text(rc));
      return -1;
    }
    const int code = _reply.feed(buffer, static_cast<size_t>(n));
    if (code >= 0) return code;
    if (code == smtp_reply_c::too_long) {
      ZKTR_PRINT(TR_ERROR, "SMTP server %s sent %zu bytes without the end of a reply\n", _server.c_str(),
                 smtp_reply_c::max_length);
      return -1;
    }
  }
}

bool mail_c::_recieve_response(step_t step, uint32_t timeout) {
  ZKTR_ENTRY("mail_c::_recieve_response");
  const int code = _get_response_ex(timeout);
  const int expected = expected_code(step);
  if (code == expected) return true;
  ZKTR_PRINT(TR_NOTE, "Got negative response code on %s cmd from %s( resp code=%lu expected code=%lu)\n",
             step_name(step), _server.c_str(), static_cast<unsigned long>(code), static_cast<unsigned long>(expected));
  ZKTR_PRINT(TR_NOTE, "Server response [%s]\n", _reply.text().c_str());
  _fail("Got negative response(" + std::to_string(code) + ") for " + step_name(step) + "command while talking to" +
        _server.c_str());
  ZKTR_PRINT(TR_ERROR, "Server response [%lu] for smtp command %s.", static_cast<unsigned long>(code),
             step_name(step));
  return false;
}

bool mail_c::_send_hello_resp(uint32_t timeout, bool extended) {
  ZKTR_ENTRY("mail_c::_send_hello_resp");
  if (!send_request(extended ? "EHLO FerrovaMailAgent\r\n" : "HELO FerrovaMailAgent\r\n", command_send_timeout)) {
    ZKTR_PRINT(TR_NOTE, "Error while sending HELO to %s\n", _server.c_str());
    _fail(std::string("Unable to send HELLO command while talking to ") + _server.c_str());
    return false;
  }
  return _recieve_response(step_ehlo, timeout);
}

bool mail_c::_has_keyword(const std::string& reply, const char* keyword) {
  const size_t k = std::strlen(keyword);
  if (k == 0) return false;
  for (size_t pos = 1; pos + k <= reply.size(); ++pos) {
    if (strncasecmp(reply.data() + pos, keyword, k) != 0) continue;
    const char before = reply[pos - 1];
    if (before != ' ' && before != '-' && before != '=') continue;
    const size_t after = pos + k;
    if (after < reply.size() && (reply[after] == ' ' || reply[after] == '=')) return true;
    if (reply.compare(after, 2, "\r\n") == 0) return true;
  }
  return false;
}

bool mail_c::_send_auth_step(const std::string& line, step_t step, const char* trace, uint32_t timeout) {
  ZKTR_ENTRY("mail_c::_send_auth_step");
  if (!send_request(line, timeout)) {
    ZKTR_PRINT(TR_DEBUG, trace, _server.c_str());
    _fail(std::string("Unable to send LOGIN command while talking to ") + _server.c_str());
    return false;
  }
  return _recieve_response(step, timeout);
}

// The server's challenge ("334 " and its Base64 text) answered as RFC 2195 asks.
std::string mail_c::_cram_md5_answer(const std::string& reply, const std::string& user, const std::string& password) {
  if (reply.size() < 4) return {};
  // The challenge's Base64 text ends with the first line.
  const size_t end = reply.find("\r\n", 4);
  utl_stream_c encoded(reply.c_str() + 4, (end == std::string::npos ? reply.size() : end) - 4);
  std::string challenge(base64_c::decoded_size_max(encoded.length()) + 1, '\0');
  size_t length = challenge.size();
  if (!base64_c::decode(encoded, challenge.data(), &length)) length = 0;
  challenge.resize(length);
  // HMAC-MD5 with the password as key (RFC 2104).
  unsigned char key[64] = {};
  if (password.size() > 64) md5_digest(password.data(), password.size(), key);
  else std::memcpy(key, password.data(), password.size());
  std::string inner(64, '\0'), outer(64, '\0');
  for (int i = 0; i < 64; ++i) {
    inner[i] = static_cast<char>(key[i] ^ 0x36);
    outer[i] = static_cast<char>(key[i] ^ 0x5c);
  }
  unsigned char digest[16];
  inner += challenge;
  md5_digest(inner.data(), inner.size(), digest);
  outer.append(reinterpret_cast<const char*>(digest), sizeof digest);
  md5_digest(outer.data(), outer.size(), digest);
  return user + " " + plat::hex_of(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool mail_c::_send_auth_resp(const mail_auth_s* auth, bool over_tls, uint32_t timeout) {
  ZKTR_ENTRY("mail_c::_send_auth_resp");
  if (!auth || !auth->enabled) return true;
  const std::string offer = _reply.text();
  const std::string user(auth->user.c_str(), auth->user.length());
  const std::string password(auth->password.c_str(), auth->password.length());
  const bool login = _has_keyword(offer, "LOGIN"), plain = _has_keyword(offer, "PLAIN");
  // A password travels, even encoded, only inside TLS.
  if (over_tls && login) {
    return _send_auth_step("AUTH LOGIN\r\n", step_auth_login, "Error while sending LOGIN to %s", timeout) &&
           _send_auth_step(base64_of(user) + "\r\n", step_user, "Error while sending LOGIN UserName to %s",
                           timeout) &&
           _send_auth_step(base64_of(password) + "\r\n", step_password,
                           "Error while sending PASSWORD UserName to %s", timeout);
  }
  if (over_tls && plain) {
    const std::string token = std::string(1, '\0') + user + std::string(1, '\0') + password;
    return _send_auth_step("AUTH PLAIN " + base64_of(token) + "\r\n", step_auth_plain,
                           "Error while sending PASSWORD UserName to %s", timeout);
  }
  if (_has_keyword(offer, "CRAM-MD5")) {
    if (!_send_auth_step("AUTH CRAM-MD5\r\n", step_auth_cram_md5, "Error while sending CRAM-MD5 to %s", timeout))
      return false;
    if (_reply.text().size() < 4) {
      ZKTR_PRINT(TR_DEBUG, "Error while received response CRAM-MD5's len < 4 ");
      return false;
    }
    const std::string answer = _cram_md5_answer(_reply.text(), user, password);
    return _send_auth_step(base64_of(answer) + "\r\n", step_password, "Error while sending CRAM-MD5 to %s", timeout);
  }
  if (login || plain) {
    ZKTR_PRINT(TR_ERROR, "SMTP server %s offers only LOGIN or PLAIN, and the connection has no TLS",
               _server.c_str());
    _fail(std::string("The server offers no authentication without TLS while talking to ") + _server.c_str());
    return false;
  }
  ZKTR_PRINT(TR_NOTE,
             "Fail to Find the supported Authentication Type from server %s for SMTP Authentication "
             "method:LOGIN, PLAIN, CRAM-MD5.",
             _server.c_str());
  return true;
}

bool mail_c::_add_recipient_ex(const char* address, uint32_t timeout) {
  ZKTR_ENTRY("mail_c::_add_recipient_ex");
  if (!send_request(std::string("rcpt to:<") + address + ">\r\n", command_send_timeout)) {
    ZKTR_PRINT(TR_NOTE, "Error while sending RCPT TO to %s\n", _server.c_str());
    _fail(std::string("Unable to send RCPT TO command while talking to ") + _server.c_str());
    return false;
  }
  const int code = _get_response_ex(timeout < min_rcpt_reply_timeout ? min_rcpt_reply_timeout : timeout);
  if (code == 250) return true;
  ZKTR_PRINT(TR_NOTE, "Got negative response code on RCPT TO cmd from %s( resp code=%lu)", _server.c_str(),
             static_cast<unsigned long>(code));
  ZKTR_PRINT(TR_NOTE, "Server response [%s]\n", _reply.text().c_str());
  _fail("Got negative response(" + std::to_string(code) + ") for RCPT TO command while talking to " +
        _server.c_str());
  return false;
}

bool mail_c::_tls_handshake() {
  ZKTR_ENTRY("mail_c::_tls_handshake");
  std::shared_ptr<zknet_socket_c> conn = _connection();
  if (!conn || !conn->single_stream()) return false;
  const int32_t rc = conn->single_stream()->ssl_connect(nullptr, false, _server.c_str());
  if (rc == zknet_ok) return true;
  ZKTR_PRINT(TR_ERROR, "Establish SSL connection with mail server %s error = %s", _server.c_str(),
             zknet_n::status_text(rc));
  _fail(std::string("Unable to establish a verified TLS connection while talking to ") + _server.c_str() + " (" +
        zknet_n::status_text(rc) + ")");
  return false;
}

std::string mail_c::_transparent(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 64 + 2);
  bool line_start = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = false;
  }
  return out;
}

bool mail_c::_build_message(const char* sender, ptr_list_ct<char>& recipients, const char* subject,
                            const char* body, ptr_list_ct<char>& attachments, std::string* out) {
  ZKTR_ENTRY("mail_c::_build_message");
  int limit_mib = 10;
  if (cfg_value_c* v = cfg_find_value("EmailAttachmentLimit", nullptr)) limit_mib = v->as_int();
  bool encode_subject = true;
  if (cfg_value_c* v = cfg_find_value("EncodeEMailHeader", nullptr)) encode_subject = v->as_bool();
  const bool with_attachments = attachments.num() > 0;
  std::string& m = *out;
  m = "MIME-Version: 1.0 \r\n";
  if (with_attachments) m += std::string("Content-Type: multipart/mixed; boundary=\"") + boundary + "\" \r\n";
  else m += "Content-Type: text/plain; charset=\"UTF-8\"\r\n";
  if (!encode_subject) {
    m += "X-Mailer: Keldrane TDX built in mailer \r\n";
    m += std::string("Subject:") + subject + "\r\n";
  } else {
    m += "X-Mailer: built in mailer \r\n";
    m += "Subject: =?UTF-8?B?" + base64_of(subject) + "?=\r\n";
  }
  m += "To:";
  bool first = true;
  for (char* r = recipients.first(); r; r = recipients.next()) {
    if (!first) m += ",";
    m += r;
    first = false;
  }
  m += std::string("\r\nFrom:") + sender + "\r\n";
  if (with_attachments) m += std::string("\r\n\r\n--") + boundary + "\r\nContent-Type: TEXT/plain; charset=\"UTF-8\"\r\n";
  m += "Content-Transfer-Encoding: 8bit\r\nContent-Disposition: inline\r\n\r\n";
  m += body ? body : "";
  const int64_t limit = int64_t(limit_mib) * 1048576;
  for (char* path = attachments.first(); path; path = attachments.next()) {
    mmap_c map;
    const char* bytes = static_cast<const char*>(map.open_and_map_whole_file_for_read(path));
    if (!bytes) {
      ZKTR_PRINT(TR_NOTE, "Unable to map attachment file %s\n", path);
      _fail(std::string("Unable to  map attachment file ") + path);
      return false;
    }
    if (map.size() > limit) {
      ZKTR_PRINT(TR_DEBUG, "Report attachment size is > %dMB and skipping to attach in email", limit_mib);
      m += "The size of the attachment is more than the " + std::to_string(limit_mib) +
           "MB limit and cannot be sent in this email. You can find the attachment at this location " + path + "\n";
      break;
    }
    const std::string name = header_file_name(path);
    m += std::string("\r\n\r\n--") + boundary + "\r\nContent-Type: application/octet-stream; name=" + name +
         ";\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment;filename=\"" + name +
         "\"\r\n\r\n";
    utl_stream_c encoded;
    if (!base64_c::encode(bytes, static_cast<size_t>(map.size()), encoded)) {
      ZKTR_PRINT(TR_NOTE, "Unable to  encode(base64) file %s\n", path);
      _fail(std::string("Unable to  encode(base64) file ") + path);
      return false;
    }
    m.append(encoded.c_str(), encoded.length());
  }
  if (with_attachments) m += std::string("\r\n\r\n--") + boundary + "--\r\n";
  return true;
}

bool mail_c::send_mail_ex(const char* sender, ptr_list_ct<char>& recipients, const char* subject, const char* body,
                          ptr_list_ct<char>& attachments, const mail_auth_s* auth) {
  ZKTR_ENTRY("mail_c::send_mail_ex");
  if (!_connection() || !_connected) {
    ZKTR_PRINT(TR_ERROR, "The Socket is in the disconnect state or not initialized to Send Mail.");
    return false;
  }
  const uint32_t timeout = send_timeout();
  if (!sender || !*sender || recipients.num() == 0 || !subject || !*subject || timeout == 0) return false;
  bool encode_subject = true;
  if (cfg_value_c* v = cfg_find_value("EncodeEMailHeader", nullptr)) encode_subject = v->as_bool();
  // Addresses and a raw subject come partly from other hosts: nothing of them
  // may end a command line or a header early.
  bool safe = is_safe_address(sender) && (encode_subject || !std::strpbrk(subject, "\r\n"));
  for (char* r = recipients.first(); safe && r; r = recipients.next()) safe = is_safe_address(r);
  if (!safe) {
    ZKTR_PRINT(TR_ERROR, "Refused to send a mail whose sender, recipients or subject hold line breaks or brackets");
    _fail("Invalid sender, recipient or subject: line breaks and angle brackets are not allowed");
    return false;
  }
  // The body carries texts of other hosts too: beside attachments, a line of
  // it must not end the text part and begin a part of its own.
  if (attachments.num() > 0 && holds_boundary_line(body)) {
    ZKTR_PRINT(TR_ERROR, "Refused to send a mail whose body holds the boundary line of its parts");
    _fail("Invalid body: a line of it is the boundary of the mail's parts");
    return false;
  }
  ZKTR_PRINT(TR_TRACE, "Sending mail from %s, to %s \n", sender, recipients.first());
  // Built before the transaction begins: an attachment that cannot be read
  // fails the mail before the server is in the middle of the data.
  std::string message;
  if (!_build_message(sender, recipients, subject, body, attachments, &message)) return false;
  const bool authenticating = auth && auth->enabled;
  const int32_t security = authenticating ? auth->security : 0;
  bool over_tls = false;
  if (security == mail_auth_s::tls_from_greeting || security == mail_auth_s::starttls) ssl_init_once();
  if (security == mail_auth_s::tls_from_greeting) {
    std::shared_ptr<zknet_socket_c> conn = _connection();
    if (!conn->single_stream()->has_tls() && !_tls_handshake()) {
      ZKTR_PRINT(TR_ERROR, "Establish SSL connection with mail server %s", _server.c_str());
      return false;
    }
    over_tls = true;
  }
  if (!_send_hello_resp(timeout, authenticating)) return false;
  if (security == mail_auth_s::starttls) {
    if (_connection()->single_stream()->has_tls()) {
      over_tls = true;  // a second mail on the connection
    } else if (_has_keyword(_reply.text(), "STARTTLS")) {
      if (!send_request("STARTTLS\r\n", command_send_timeout)) {
        ZKTR_PRINT(TR_DEBUG, "Error while sending STARTTLS");
        _fail(std::string("Unable to send STARTTLS command while talking to ") + _server.c_str());
        return false;
      }
      if (!_recieve_response(step_starttls, timeout) || !_tls_handshake() || !_send_hello_resp(timeout, true))
        return false;
      over_tls = true;
    } else {
      ZKTR_PRINT(TR_ERROR, "Error the server does not support STARTTLS.");
      _fail(std::string("The server does not support STARTTLS while talking to ") + _server.c_str());
      return false;
    }
  }
  if (!_authenticated) {
    if (!_send_auth_resp(auth, over_tls, timeout)) return false;
    _authenticated = authenticating;
  }
  if (!send_request(std::string("mail from:<") + sender + ">\r\n", command_send_timeout)) {
    ZKTR_PRINT(TR_NOTE, "Error while sending MAIL FROM to %s\n", _server.c_str());
    _fail(std::string("Unable to send MAIL FROM command while talking to ") + _server.c_str());
    return false;
  }
  if (!_recieve_response(step_mail_from, timeout)) return false;
  int accepted = 0;
  for (char* r = recipients.first(); r; r = recipients.next()) {
    if (_add_recipient_ex(r, timeout)) ++accepted;
  }
  if (accepted == 0) return false;
  if (!send_request("data\r\n", command_send_timeout)) {
    ZKTR_PRINT(TR_NOTE, "Error while sending DATA to %s\n", _server.c_str());
    _fail(std::string("Unable to send DATA command while talking to ") + _server.c_str());
    return false;
  }
  if (!_recieve_response(step_data, timeout)) return false;
  ZKTR_PRINT(TR_TRACE, "Sending mail: <%s>\n", message.c_str());
  std::string wire = _transparent(message);
  if (!send_request(wire, timeout)) {
    ZKTR_PRINT(TR_NOTE, "Error while sending body\n");
    _fail(std::string("Internal error occurred while talking to   ") + _server.c_str());
    return false;
  }
  // A text that does not end its last line gets one before the end mark.
  const std::string end_mark = !wire.empty() && wire.back() != '\n' ? "\r\n.\r\n" : ".\r\n";
  if (!send_request(end_mark, timeout)) {
    ZKTR_PRINT(TR_NOTE, "Error while sending mail body to %s\n", _server.c_str());
    _fail(std::string("Internal error occurred while talking to   ") + _server.c_str());
    return false;
  }
  if (!_recieve_response(step_data_end, data_end_reply_timeout)) return false;
  _last_error.truncate(0);
  ZKTR_PRINT(TR_TRACE, "Successfully Send mail from %s, to %s \n", sender, recipients.first());
  return true;
}

bool mail_c::disconnect() {
  ZKTR_ENTRY("mail_c::disconnect");
  std::shared_ptr<zknet_socket_c> conn = _connection();
  if (conn) {
    int32_t code = zknet_ok;
    const bool closed = conn->get_error(&code);
    if (_connected && !closed && !send_request("quit\r\n", command_send_timeout))
      ZKTR_PRINT(TR_NOTE, "Error while sending QUIT command to %s(%lu)\n", _server.c_str(),
                 static_cast<unsigned long>(_port));
    conn->get_error(&code);
    conn->set_error(code);
    conn->wait_socket_closed();
    // The streams are deleted with the object, which an abort may still hold.
    conn->close_with_error(code);
    std::lock_guard<std::mutex> lock(_conn_lock);
    _conn.reset();
  }
  _connected = false;
  _authenticated = false;
  return true;
}

void mail_c::abort_sending() {
  ZKTR_ENTRY("mail_c::abort_sending");
  std::shared_ptr<zknet_socket_c> conn = _connection();
  if (!conn) return;
  conn->set_error(zknet_unexpected_error);
  conn->wait_socket_closed();
}
