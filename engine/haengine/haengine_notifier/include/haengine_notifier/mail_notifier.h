// The mail policy: one mail per pass for all pending notification messages,
// one mail per report with the report attached (made HTML by its style sheet
// when it can be, else the XML with its companion files), sent through one
// SMTP connection per pass, optionally through an HTTP CONNECT proxy and with
// authentication from the scenario's encrypted advanced mail settings.
//
//   mail_notifier_c p;
//   if (p.init(12, conf, 2, false)) p.notify(entry_queue);
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "haengine_notifier/notify_policy.h"
#include "storage_utilities/mail.h"
#include "utl/proxy_setting.h"

class mail_notifier_c : public notify_policy_base_c {
 public:
  // Failed deliveries after which a report is given up.
  static constexpr uint32_t max_report_attempts = 5;
  // Connection failures in a row between two "ER00566" notices, less one.
  static constexpr uint32_t failures_between_notices = 30;
  static constexpr const char* const (&companion_files)[5] = notif_policy_n::report_companions;

  mail_notifier_c();
  ~mail_notifier_c() override;
  bool init(int32_t scenario_id, scenario_conf_c& conf, uint64_t host_index, bool is_report) override;
  bool init_group(int32_t group_id, scenario_conf_c& conf, bool is_report) override;
  bool notify(notif_queue_s& queue) override;
  bool differ(const notify_policy_base_c& other) const override;
  bool cancel() override;
  void clear() override;

  const std::string& mail_server() const { return _server; }
  uint16_t port() const { return _port; }
  const std::vector<std::string>& recipients() const { return _recipients; }
  const std::string& sender() const { return _sender; }
  bool errors_only() const { return _errors_only; }
  bool authentication_on() const { return _auth_on; }
  bool proxy_on() const { return _proxy_on; }
  const std::string& account() const { return _account; }
  const zknet_proxy_setting_s& proxy() const { return _proxy; }

  // Decrypts and reads the advanced settings with the policy's key; false
  // when there are none or they cannot be read.
  bool _get_auth_settings(const std::string& protected_text);
  // Reads the plain advanced-settings document (the decrypted form).
  bool _read_auth_document(const std::string& plain);
  // The subject and this message's part of the body, as the pass builds them.
  void _compose_subject(const notif_message_base_c& m, std::string& text) const;
  void _compose_body(const notif_message_base_c& m, std::string& text) const;
  // The report made HTML by its style sheet, written beside it; the files to
  // attach are appended to attachments.
  bool _transform_report_by_xsl(report_message_c& report, std::vector<std::string>& attachments,
                                std::string* html_path);
  // Replaces the bytes 0x05 of the report by ':' (the file is replaced whole).
  static bool _sanity_report_xml(const std::string& path);
  // The report path cut at its first ".xml" (else ".html"), with ".html".
  static std::string html_path_of(const std::string& report_path);
  // For tests: the key protected values are decrypted with.
  void set_key(const unsigned char* key);

 private:
  bool _get_conf_settings(scenario_conf_c& conf, bool is_report);
  bool _process_reports(notif_queue_s& queue);
  bool _process_notifications(notif_queue_s& queue);
  bool _send_mail(const std::string& subject, const std::string& body, const std::vector<std::string>& attachments);
  bool _decrypt(const char* protected_text, std::string* plain) const;

  failure_notices_c _connect_notices{failures_between_notices};
  mail_c _mail;
  std::string _server;
  std::vector<std::string> _recipients;
  std::string _sender;
  bool _errors_only = false;
  uint16_t _port = 25;
  bool _is_report = false;
  bool _auth_on = false;
  std::string _account;
  std::string _password;
  bool _proxy_on = false;
  zknet_proxy_setting_s _proxy;
  unsigned char _key[32] = {};
};

namespace mail_notifier_n {
// The two waits of the mail policy ("SendMailTimeout"), each read once per
// process: the greeting wait (default 180 s) and the send time-out (30 s).
uint32_t connect_timeout();
uint32_t send_timeout();
}  // namespace mail_notifier_n
