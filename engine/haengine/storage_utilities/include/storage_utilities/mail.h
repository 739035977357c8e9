// The engine's mail client: one SMTP server, reached directly or through an
// HTTP proxy, TLS right after the greeting or by STARTTLS (the server's chain
// and name verified against the system's store), AUTH LOGIN, PLAIN or
// CRAM-MD5 as the server offers, and one MIME message with a UTF-8 body and
// file attachments per send_mail_ex.
//
//   mail_c::set_send_timeout(120);           // process-wide, 0 refuses to send
//   mail_c mail;
//   if (mail.connect("smtp.example.org", 25, 30, nullptr) &&
//       mail.send_mail_ex("engine@example.org", to, "Subject", "Body", files, &auth)) ...
//   mail.disconnect();
//
// One thread connects, sends and disconnects; only abort_sending may come
// from another.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage_utilities/smtp_reply.h"
#include "utl/proxy_setting.h"
#include "utl/stream.h"
#include "utl/typed_list.h"

class zknet_socket_c;

// How send_mail_ex authenticates; the caller owns it.
struct mail_auth_s {
  static constexpr int32_t tls_from_greeting = 1;
  static constexpr int32_t starttls = 2;
  int32_t security = 0;  // 1, 2, or no TLS
  utl_stream_c user;
  utl_stream_c password;
  bool enabled = false;  // false: as if there were no record
};

// Owned copies of texts in the list form send_mail_ex takes (recipients,
// attachment paths).
struct mail_text_list_s {
  ptr_list_ct<char> list;
  explicit mail_text_list_s(const std::vector<std::string>& items) {
    for (const auto& s : items) {
      char* p = new char[s.size() + 1];
      std::memcpy(p, s.c_str(), s.size() + 1);
      list.append(p);
    }
  }
  ~mail_text_list_s() {
    for (char* p = list.first(); p; p = list.next()) delete[] p;
    list.clear();
  }
  mail_text_list_s(const mail_text_list_s&) = delete;
  mail_text_list_s& operator=(const mail_text_list_s&) = delete;
};

class mail_c {
 public:
  // The SMTP steps (their names appear in traces and last errors).
  enum step_t { step_greeting, step_ehlo, step_starttls, step_auth_login, step_user, step_password,
                step_auth_plain, step_auth_cram_md5, step_mail_from, step_rcpt_to, step_data, step_data_end };
  static const char* step_name(step_t step);
  static int expected_code(step_t step);

  mail_c();
  virtual ~mail_c();
  mail_c(const mail_c&) = delete;
  mail_c& operator=(const mail_c&) = delete;

  // Seconds for the waits the server's configuration does not fix; 0 until
  // set, and send_mail_ex refuses to send while it is 0.
  static void set_send_timeout(uint32_t seconds);
  static uint32_t send_timeout();

  // True after a 220 greeting within wait_seconds. With implicit_tls the
  // server speaks TLS from the first byte (a record of security 1 sends
  // through such a server); otherwise TLS starts in send_mail_ex.
  bool connect(const char* server, uint32_t port, uint32_t wait_seconds, const zknet_proxy_setting_s* proxy,
               bool implicit_tls = false);
  // One transaction from EHLO on; true once the server accepted the end of
  // the data. Attachments are file paths; auth may be null.
  bool send_mail_ex(const char* sender, ptr_list_ct<char>& recipients, const char* subject, const char* body,
                    ptr_list_ct<char>& attachments, const mail_auth_s* auth);
  // Always true; the object is ready for the next connect.
  bool disconnect();
  // Breaks a transfer another thread is running (it then fails).
  void abort_sending();
  const char* get_last_err_msg() const { return _last_error.c_str(); }
  bool is_connected() const { return _connected; }
  // The last reply, all its lines.
  const char* reply_text() const { return _reply.text().c_str(); }

  // Whether the reply offers the keyword (an extension or an AUTH mechanism),
  // ignoring case: after the first character, preceded by a space, "-" or
  // "=", followed by a space, "=" or CR LF.
  static bool _has_keyword(const std::string& reply, const char* keyword);
  // "user hex-digest" for a CRAM-MD5 challenge reply ("334 " and Base64).
  static std::string _cram_md5_answer(const std::string& reply, const std::string& user, const std::string& password);
  // The message text as it travels: bare CR and bare LF become CR LF, and a
  // line that begins with "." gets one more in front.
  static std::string _transparent(const std::string& text);

 private:
  bool send_request(const std::string& bytes, uint32_t timeout);
  int _get_response_ex(uint32_t timeout);
  bool _recieve_response(step_t step, uint32_t timeout);
  bool _send_hello_resp(uint32_t timeout, bool extended);
  bool _send_auth_resp(const mail_auth_s* auth, bool over_tls, uint32_t timeout);
  bool _add_recipient_ex(const char* address, uint32_t timeout);
  bool _tls_handshake();
  bool _build_message(const char* sender, ptr_list_ct<char>& recipients, const char* subject, const char* body,
                      ptr_list_ct<char>& attachments, std::string* out);
  bool _send_auth_step(const std::string& line, step_t step, const char* trace, uint32_t timeout);
  std::shared_ptr<zknet_socket_c> _connection() const;
  void _fail(const std::string& text);

  utl_stream_c _server;
  uint32_t _port = 0;
  bool _connected = false;
  bool _authenticated = false;  // on this connection: a server takes one AUTH only
  utl_stream_c _last_error;
  mutable std::mutex _conn_lock;  // the pointer only; never held across a wait
  std::shared_ptr<zknet_socket_c> _conn;
  smtp_reply_c _reply;
};
