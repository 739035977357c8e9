/*
 * Sends queued reports and notifications by mail, using settings read from the scenario
 * configuration. init copies the key first and then reads the settings, because the login and
 * proxy data are encrypted with it. notify opens one connection per call and passes the queue to
 * _process_reports, which sends a mail for each report, or to _process_notifications, which joins
 * the pending messages into one mail. Both send through _send_mail and mark a message with this
 * policy's bit once it is sent or given up; an unmarked message stays pending for a later call.
 * cancel sets a flag that the loops test between messages and aborts the transfer under way.
 */
#include "haengine_notifier/mail_notifier.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "haengine_notifier/report_xsl.h"
#include "platform/atomic_file.h"
#include "platform/volumes.h"
#include "platform/wall_clock.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/date_time.h"
#include "utl/file_manipulation.h"
#include "utl/file_prop_access.h"
#include "utl/message.h"
#include "utl/xml_document.h"

namespace {

constexpr int32_t assured_recovery_report = 4;

// Read once per process: -1 until then (any thread stores the same value).
std::atomic<int64_t> g_connect_timeout{-1};
std::atomic<int64_t> g_send_timeout{-1};

// Both slots read the same setting, so a configured 60 applies to connecting and to sending; only
// the fallbacks differ, 180 and 30. As the value is kept, a changed setting has no effect until
// the process restarts.
uint32_t once(std::atomic<int64_t>& slot, int64_t fallback) {
  int64_t v = slot.load();
  if (v < 0) {
    cfg_value_c* c = cfg_find_value("SendMailTimeout", nullptr);
    v = c ? c->as_uint() : fallback;
    slot.store(v);
  }
  return static_cast<uint32_t>(v);
}

// HTML is the default: only an explicit false setting turns the style sheet step off.
bool html_reports() {
  cfg_value_c* v = cfg_find_value("HTMLReportFormat", nullptr);
  return v ? v->as_bool() : true;
}

// The number of retries after the first try: 0 allows one mail attempt and 3 allows four. A
// negative value lifts the limit, and attempts are then not counted.
int max_try_send_mail() {
  cfg_value_c* v = cfg_find_value("MaxTrySendMailNumber", nullptr);
  return v ? v->as_int() : 0;
}

bool exists(const std::string& path) { return file_manipulation_n::if_exists(path.c_str()); }

// An engine path that cannot be mapped gives an empty string, which the callers treat as a
// failure.
std::string host_path_of(const std::string& path) {
  std::string host;
  return plat::map_engine_path(path, &host, false) ? host : std::string();
}

// A decrypted password is cleared before its memory is freed.
void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

}  // namespace

uint32_t mail_notifier_n::connect_timeout() { return once(g_connect_timeout, 180); }
uint32_t mail_notifier_n::send_timeout() { return once(g_send_timeout, 30); }

// The call fills the connect timeout slot now, so the first connection does not have to look the
// setting up.
mail_notifier_c::mail_notifier_c() : notify_policy_base_c(mail) { mail_notifier_n::connect_timeout(); }

// The key goes too, since it opens both passwords in the stored configuration.
mail_notifier_c::~mail_notifier_c() {
  wipe(_password);
  wipe(_proxy.password);
  std::memset(_key, 0, sizeof _key);
}

// Copies the full size of _key, so key must not be null and must point to at least that many
// bytes.
void mail_notifier_c::set_key(const unsigned char* key) { std::memcpy(_key, key, sizeof _key); }

bool mail_notifier_c::init(int32_t scenario_id, scenario_conf_c& conf, uint64_t host_index, bool is_report) {
  ZKTR_ENTRY("mail_notifier_c::init");
  _is_group = false;
  _scenario_id = scenario_id;
  _host_index = host_index;
  _is_report = is_report;
  // Reading the settings only ever switches these two on, so they must be off beforehand;
  // otherwise a second init could keep a login or proxy that the configuration no longer has.
  _auth_on = false;
  _proxy_on = false;
  set_key(conf.key());
  if (!_get_conf_settings(conf, is_report)) return false;
  // Later code takes _recipients.front() without a check, so an empty list has to be refused here.
  if (_server.empty() || _recipients.empty() || _sender.empty()) return false;
  ZKTR_PRINT(TR_NOTE, "%s mail policy initialized in scenario %u: mail server %s\n",
             is_report ? "Report " : "Notification ", static_cast<unsigned>(scenario_id), _server.c_str());
  return true;
}

bool mail_notifier_c::init_group(int32_t group_id, scenario_conf_c&, bool) {
  ZKTR_ENTRY("mail_notifier_c::init_group");
  // The configuration has no group rows for mail, and a group has no key for
  // protected values: a group sends no mail.
  _set_group(group_id);
  _auth_on = false;
  _proxy_on = false;
  ZKTR_PRINT(TR_NOTE, "Group %u has no mail settings this host can read; it sends no mail\n",
             static_cast<unsigned>(group_id));
  return false;
}

// Reports and notifications have separate rows for the same five settings, and is_report picks the
// set. A failed lookup of server, recipients or sender ends the read with false; port and advanced
// settings are optional.
bool mail_notifier_c::_get_conf_settings(scenario_conf_c& conf, bool is_report) {
  ZKTR_ENTRY("mail_notifier_c::_get_conf_settings");
  using notif_policy_n::host_value;
  const uint64_t h = _host_index;
  const uint32_t server_row = is_report ? host_row::report_notify_email_mail_server : host_row::notify_by_email_mail_server;
  const uint32_t to_row =
      is_report ? host_row::report_notify_email_email_address_to : host_row::notify_by_email_email_address_to;
  const uint32_t from_row =
      is_report ? host_row::report_notify_email_email_address_from : host_row::notify_by_email_email_address_from;
  const uint32_t port_row =
      is_report ? host_row::report_notify_email_mail_server_port : host_row::notify_by_email_mail_server_port;
  const uint32_t advanced_row =
      is_report ? host_row::report_notify_email_mail_advanced_settings : host_row::notify_by_email_mail_advanced_settings;
  if (!host_value(conf, server_row, h, false, &_server)) return false;
  vkf_value_c to;
  conf.get_host_data(to_row, h, to);
  // A failed lookup is told apart from an empty value: the empty one passes here and is turned
  // down by init.
  if (to.lookup_failed()) return false;
  _recipients.clear();
  // The row may hold an array or a single text. Null and empty array entries are dropped, so each
  // recipient kept is a non-empty string.
  if (const vkf_string_array_c* list = to.string_array()) {
    for (size_t i = 0; i < list->count(); ++i)
      if (list->at(i) && *list->at(i)) _recipients.push_back(list->at(i));
  } else if (const char* one = to.as_text(); one && *one) {
    _recipients.push_back(one);
  }
  if (!host_value(conf, from_row, h, false, &_sender)) return false;
  // Reports have no such setting, so the flag is left alone for them.
  if (!is_report) _errors_only = notif_policy_n::host_flag(conf, host_row::notify_by_email_on_error_only, h, false);
  const char* name = conf.get_scenario_name();
  _scenario_name = name ? name : "";
  std::string text;
  // A port of 0, above 65535 or not a number leaves _port at the value it had.
  if (host_value(conf, port_row, h, false, &text) && !text.empty()) {
    const unsigned long port = std::strtoul(text.c_str(), nullptr, 10);
    if (port > 0 && port <= 65535) _port = static_cast<uint16_t>(port);
  }
  // The result is not checked: if these settings cannot be read, the policy still works, but
  // without the login or proxy they describe.
  if (host_value(conf, advanced_row, h, false, &text) && !text.empty()) _get_auth_settings(text);
  wipe(text);
  return true;
}

// Decodes base64 and then decrypts with _key. True can come with an empty result, so callers test
// for that separately. protected_text must not be null, as its length is taken at once.
bool mail_notifier_c::_decrypt(const char* protected_text, std::string* plain) const {
  utl_stream_c stored(protected_text, std::strlen(protected_text)), out;
  if (!stored.decrypt_from_base64(out, _key)) return false;
  plain->assign(out.c_str() ? out.c_str() : "", out.c_str() ? out.length() : 0);
  return true;
}

// Encryption is nested: the whole document is decrypted here, and each password inside it is
// decrypted once more with the same key in _read_auth_document.
bool mail_notifier_c::_get_auth_settings(const std::string& protected_text) {
  ZKTR_ENTRY("mail_notifier_c::_get_auth_settings");
  if (protected_text.empty()) {
    ZKTR_PRINT(TR_DEBUG, "There is not any advanced mail settings to mail server: %s for scenario %s.\n",
               _server.c_str(), _scenario_name.c_str());
    return false;
  }
  std::string plain;
  if (!_decrypt(protected_text.c_str(), &plain)) {
    ZKTR_PRINT(TR_ERROR, "Failed to Parse advanced mail settings to mail server %s for scenario %s.\n",
               _server.c_str(), _scenario_name.c_str());
    return false;
  }
  // Text that decrypts to nothing counts as having no advanced settings, not as an error.
  if (plain.empty()) return true;
  const bool ok = _read_auth_document(plain);
  // The document names accounts and servers in clear text, so it is wiped whether or not it could
  // be read.
  wipe(plain);
  return ok;
}

// Takes the login from "au" elements and the proxy from "px" elements, with names compared without
// regard to case. A faulty element is logged and skipped while the others are still read, so true
// means that the document parsed, not that a login was found; _auth_on and _proxy_on tell that.
bool mail_notifier_c::_read_auth_document(const std::string& plain) {
  ZKTR_ENTRY("mail_notifier_c::_read_auth_document");
  const char* server = _server.c_str();
  const char* scenario = _scenario_name.c_str();
  xml_document_c doc;
  if (!doc.load_from_str(plain.c_str(), xml_declared(plain.c_str()), true) || !doc.root()) {
    ZKTR_PRINT(TR_ERROR, "Failed to Parse advanced mail settings to mail server %s for scenario %s.\n", server,
               scenario);
    return false;
  }
  for (xml_node_c* n = doc.root()->first_child_node(); n; n = n->next_sibling_node()) {
    const char* en = n->get_attribute("en");
    // An element counts only when "en" starts with a non-zero number: "1" enables it, while "0",
    // "yes" or no attribute at all skips it.
    if (!n->name() || !en || std::strtol(en, nullptr, 10) == 0) continue;
    const char* act = n->get_attribute("act");
    const char* pwd = n->get_attribute("pwd");
    if (strcasecmp(n->name(), "au") == 0) {
      if (!act) {
        ZKTR_PRINT(TR_ERROR, "The account in advanced mail settings is empty to mail server: %s for scenario %s.\n",
                   server, scenario);
        continue;
      }
      _account = act;
      if (!pwd) {
        ZKTR_PRINT(TR_ERROR, "The password in advanced mail settings is empty to mail server: %s for scenario %s.\n",
                   server, scenario);
        continue;
      }
      std::string password;
      if (!_decrypt(pwd, &password) || password.empty()) {
        ZKTR_PRINT(TR_ERROR,
                   "The decoded password in advanced mail settings is empty to mail server: %s for scenario %s.\n",
                   server, scenario);
        continue;
      }
      // The old password is wiped before the move, which would otherwise release or overwrite it
      // without clearing. _auth_on comes last, so a login is used only when account and password
      // are both there.
      wipe(_password);
      _password = std::move(password);
      _auth_on = true;
    } else if (strcasecmp(n->name(), "px") == 0) {
      const char* svr = n->get_attribute("svr");
      const char* pot = n->get_attribute("pot");
      if (!act) {
        ZKTR_PRINT(TR_ERROR, "The account in advanced mail settings is empty to mail server: %s for scenario.\n",
                   server);
        continue;
      }
      if (!pwd) {
        ZKTR_PRINT(TR_ERROR, "The password in advanced mail settings is empty to mail server: %s for scenario.\n",
                   server);
        continue;
      }
      std::string password;
      if (!_decrypt(pwd, &password) || password.empty()) {
        ZKTR_PRINT(TR_ERROR,
                   "The proxy decoded password in advanced mail settings is empty to mail server: %s for scenario.\n",
                   server);
        continue;
      }
      // From here on the decrypted password is in a local string, so each early exit has to wipe
      // it.
      if (!svr) {
        ZKTR_PRINT(TR_ERROR, "The proxy server in advanced mail settings is empty to mail server: %s for scenario.\n",
                   server);
        wipe(password);
        continue;
      }
      const unsigned long port = pot ? std::strtoul(pot, nullptr, 10) : 0;
      if (!pot || port > 65535) {
        ZKTR_PRINT(TR_ERROR, "The proxy port in advanced mail settings is empty to mail server: %s for scenario.\n",
                   server);
        wipe(password);
        continue;
      }
      // Nothing in _proxy changes until every check has passed, so a bad element cannot leave a
      // mix of old and new values.
      _proxy.user = act;
      wipe(_proxy.password);
      _proxy.password = std::move(password);
      _proxy.host = svr;
      _proxy.port = static_cast<uint16_t>(port);
      _proxy_on = true;
    }
  }
  if (_proxy_on)
    ZKTR_PRINT(TR_DEBUG,
               "The proxy settings to mail server %s for scenario %s: proxy server:%s proxy port:%lu, account: %s.\n",
               server, scenario, _proxy.host.c_str(), static_cast<unsigned long>(_proxy.port), _proxy.user.c_str());
  return true;
}

// A policy of another kind counts as different, and the null test comes first so that o is not
// followed in that case. The scenario is compared by name; its id and the host index play no part.
bool mail_notifier_c::differ(const notify_policy_base_c& other) const {
  const auto* o = dynamic_cast<const mail_notifier_c*>(&other);
  return !o || o->_server != _server || o->_sender != _sender || o->_scenario_name != _scenario_name ||
         o->_recipients != _recipients || o->_proxy_on != _proxy_on || o->_proxy.password != _proxy.password ||
         o->_proxy.user != _proxy.user || o->_proxy.host != _proxy.host || o->_proxy.port != _proxy.port ||
         o->_auth_on != _auth_on || o->_account != _account || o->_password != _password || o->_port != _port ||
         o->_errors_only != _errors_only;
}

void mail_notifier_c::clear() {
  _server.clear();
  _recipients.clear();
  _sender.clear();
  _errors_only = false;
  _scenario_name.clear();
}

bool mail_notifier_c::cancel() {
  ZKTR_ENTRY("mail_notifier_c::cancel");
  // The flag goes up before the abort: in the other order a loop could see the mail fail, find no
  // cancel and start on the next one. _wait_idle then waits for the busy scope that notify holds.
  _cancel = true;
  _mail.abort_sending();
  std::this_thread::yield();
  return _wait_idle();
}

bool mail_notifier_c::notify(notif_queue_s& queue) {
  ZKTR_ENTRY("mail_notifier_c::notify");
  bool report = false;
  // The message at the front decides the kind for the whole pass, reports or notifications. With
  // nothing pending there is no connection and the result is true.
  if (!notif_front(queue, &report)) return true;
  if (_cancelled()) return true;
  // Taken before the connection is touched, so that a cancel also waits for a connect in progress.
  busy_scope_c busy(*this);
  if (_mail.is_connected()) _mail.disconnect();
  if (_mail.connect(_server.c_str(), _port, mail_notifier_n::connect_timeout(), _proxy_on ? &_proxy : nullptr)) {
    // _connect_notices decides whether this success is worth a notice, as it does for failures
    // below, so the notices need not repeat on every pass.
    if (_connect_notices.succeeded()) _return_notice("IR00567", _server);
    const bool result = report ? _process_reports(queue) : _process_notifications(queue);
    _mail.disconnect();
    return result;
  }
  _mail.disconnect();
  if (_connect_notices.failed()) {
    ZKTR_PRINT(TR_ERROR, "Failed to connect to mail server %s\n", _server.c_str());
    _return_notice("ER00566", _server);
  }
  return false;
}

// Stops at the first mail that fails and returns false; that report and those after it stay
// pending. A report that has used up max_report_attempts is marked as processed without being
// sent, so it cannot block the queue for good.
bool mail_notifier_c::_process_reports(notif_queue_s& queue) {
  ZKTR_ENTRY("mail_notifier_c::_process_reports");
  bool result = true;
  const std::string dir = notif_policy_n::program_dir() + "/xml/";
  for (notif_message_base_c* m : notif_pending(queue, _bit)) {
    if (_cancelled()) return true;
    auto* r = dynamic_cast<report_message_c*>(m);
    if (!r) continue;
    if (r->delivery_attempts() >= max_report_attempts) {
      r->add_processed_policy(_bit);
      continue;
    }
    std::string subject, body;
    _compose_subject(*r, subject);
    _compose_body(*r, body);
    const bool as_html = r->report_type() == assured_recovery_report && notif_policy_n::ar_reports_as_html();
    const char* ext = as_html ? ".html" : ".xml";
    // The file gets an extension before it is attached: "/r/a" becomes "/r/a.xml". The test looks
    // for the extension anywhere in the path. After a rename the message must carry the new path,
    // because the old one no longer exists; if the rename fails, the old path stays in use.
    if (r->file().find(ext) == std::string::npos) {
      const std::string moved = r->file() + ext;
      if (file_manipulation_n::rename_file(r->file().c_str(), moved.c_str()))
        r->set_file(moved);
      else
        ZKTR_PRINT(TR_ERROR, "Failed to move file %s to %s ; error: %s\n", r->file().c_str(), moved.c_str(),
                   std::strerror(errno));
    }
    std::vector<std::string> attachments;
    std::string html;
    const char* first = _recipients.front().c_str();
    // When HTML is switched off or the transform fails, control falls through to the plain report
    // file below, so a missing style sheet does not stop the mail.
    if (html_reports() && _transform_report_by_xsl(*r, attachments, &html)) {
      if (!_send_mail(subject, body, attachments)) {
        r->add_delivery_attempt();
        ZKTR_PRINT(TR_ERROR, "Failed to send mail to %s with transformed report file %s.\n", first, html.c_str());
        return false;
      }
      ZKTR_PRINT(TR_DEBUG, "Sent mail to %s with transformed report file %s.\n", first, html.c_str());
      r->add_processed_policy(_bit);
      continue;
    }
    // Assigned, not appended, so the list starts afresh with the report; companion files are added
    // only if they exist.
    attachments = {r->file()};
    for (const char* name : companion_files)
      if (exists(dir + name)) attachments.push_back(dir + name);
    if (!_send_mail(subject, body, attachments)) {
      r->add_delivery_attempt();
      ZKTR_PRINT(TR_ERROR, "Failed to send mail to %s with report file %s\n", first, r->file().c_str());
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Sent mail to %s with report file %s\n", first, r->file().c_str());
    r->add_processed_policy(_bit);
  }
  return result;
}

// All or nothing: the messages are marked only after the joint mail has gone out, so a failed send
// leaves every one of them pending.
bool mail_notifier_c::_process_notifications(notif_queue_s& queue) {
  ZKTR_ENTRY("mail_notifier_c::_process_notifications");
  if (_cancelled()) return true;
  const int max_tries = max_try_send_mail();
  std::string subject, body;
  std::vector<notif_message_base_c*> taken;
  for (notif_message_base_c* m : notif_pending(queue, _bit)) {
    if (auto* n = dynamic_cast<notif_message_c*>(m); n && max_tries >= 0) {
      // Checked before the attempt is counted. With a limit of 0 the first pass sees 0 and goes
      // on, and the second sees 1 and retires the message.
      if (n->mail_attempts() > static_cast<uint32_t>(max_tries)) {
        n->add_processed_policy(_bit);
        continue;
      }
      n->add_mail_attempt();
    }
    // The first message that is not retired supplies the subject for the whole mail.
    if (subject.empty()) _compose_subject(*m, subject);
    _compose_body(*m, body);
    // Messages that the errors-only filter kept out of the body are taken as well, and are marked
    // along with the rest once the mail is sent.
    taken.push_back(m);
  }
  if (_cancelled()) return true;
  // Empty when nothing was pending or the filter dropped every text. No mail goes out, and this is
  // not a failure.
  if (body.empty()) return true;
  if (!_send_mail(subject, body, {})) {
    ZKTR_PRINT(TR_ERROR, "Failed to send notification mail to %s from %s\n", _recipients.front().c_str(),
               _sender.c_str());
    return false;
  }
  for (notif_message_base_c* m : taken) m->add_processed_policy(_bit);
  return true;
}

// Appends to text, giving the group or scenario name, date and time, then the message text for the
// kind. For reports, a result of 1 or 2 adds the test outcome and other values add nothing.
void mail_notifier_c::_compose_subject(const notif_message_base_c& m, std::string& text) const {
  text += _is_group ? _group_name : _scenario_name;
  const date_time_c now(plat::wall_time_s());
  char date[128] = "", time[64] = "";
  now.as_string(date, sizeof date, 9);
  now.as_string(time, sizeof time, 0);
  text += std::string(" ") + date + " " + time + ", ";
  text += message_c(m.is_report() ? "IG03125" : "IG03126").text();
  if (!m.is_report()) return;
  // The cast is valid only because non-reports have already returned.
  const int32_t result = static_cast<const report_message_c&>(m).report_result();
  if (result == 1) text += ", AR Test Success";
  if (result == 2) text += ", AR Test Failure";
}

void mail_notifier_c::_compose_body(const notif_message_base_c& m, std::string& text) const {
  // rfind with position 0 looks at the first character alone: "ER00566" passes, while "IR00567"
  // and an empty id are left out.
  if (_errors_only && m.id().rfind('E', 0) != 0 && m.id().rfind('C', 0) != 0) return;
  std::string readable;
  m.to_string(readable);
  text += readable + "\r\n\r\n";
}

bool mail_notifier_c::_send_mail(const std::string& subject, const std::string& body,
                                 const std::vector<std::string>& attachments) {
  ZKTR_ENTRY("mail_notify_c::_send_mail");
  // Both lists are named objects because their list members are handed to the send call below and
  // must live until it returns.
  mail_text_list_s to(_recipients), files(attachments);
  ZKTR_PRINT(TR_DEBUG, "Sending mail to: %s, from: %s, mail server: %s\n", _recipients.front().c_str(),
             _sender.c_str(), _server.c_str());
  mail_auth_s auth;
  // A login is always paired with STARTTLS; without one, a null pointer is passed in place of
  // auth.
  if (_auth_on) {
    auth.security = mail_auth_s::starttls;
    auth.user << _account.c_str();
    auth.password << _password.c_str();
    auth.enabled = true;
  }
  mail_c::set_send_timeout(mail_notifier_n::send_timeout());
  const bool sent = _mail.send_mail_ex(_sender.c_str(), to.list, subject.c_str(), body.c_str(), files.list,
                                       _auth_on ? &auth : nullptr);
  if (!sent && *_mail.get_last_err_msg())
    ZKTR_PRINT(TR_ERROR, "Mail to %s not sent: %s\n", _recipients.front().c_str(), _mail.get_last_err_msg());
  return sent;
}

// Cuts at the first ".xml", or failing that the first ".html": "/r/a.xml" gives "/r/a.html", and a
// path ending in ".html" comes back unchanged. With neither, substr keeps the whole path and the
// extension is added.
std::string mail_notifier_c::html_path_of(const std::string& report_path) {
  size_t cut = report_path.find(".xml");
  if (cut == std::string::npos) cut = report_path.find(".html");
  return report_path.substr(0, cut) + ".html";
}

// Collects its files in a local list and adds them to attachments only at the end, so a false
// return leaves the caller's list and html_path untouched.
bool mail_notifier_c::_transform_report_by_xsl(report_message_c& report, std::vector<std::string>& attachments,
                                               std::string* html_path) {
  ZKTR_ENTRY("mail_notifier_c::_transform_report_by_xsl");
  const std::string dir = notif_policy_n::program_dir() + "/xml/";
  std::vector<std::string> files;
  std::string style;
  // Assured recovery reports have their own style sheet and bring two pictures, attached if
  // present.
  if (report.report_type() == assured_recovery_report) {
    style = dir + "ar_report.xsl";
    for (const char* picture : {"success.gif", "failure.gif"})
      if (exists(dir + picture)) files.push_back(dir + picture);
  } else {
    style = dir + "report.xsl";
  }
  if (!exists(style)) {
    ZKTR_PRINT(TR_ERROR, "XSL style sheet %s does not exist.\n", style.c_str());
    return false;
  }
  // Has to come before the transform: XML 1.0 does not allow the character 0x05, and a parser
  // rejects a document that contains it. The result is ignored, since an unreadable file makes the
  // transform fail anyway.
  _sanity_report_xml(report.file());
  const std::string report_host = host_path_of(report.file()), style_host = host_path_of(style);
  std::string output, why;
  // Empty output counts as a failure even when the transform reports success, so no blank page is
  // mailed.
  if (report_host.empty() || style_host.empty() || !report_xsl_n::transform(report_host, style_host, &output, &why) ||
      output.empty()) {
    ZKTR_PRINT(TR_ERROR, "Fail to transform the file %s by XSL style sheet %s error = 0x%08x. \n",
               report.file().c_str(), style.c_str(), 0x80004005u);
    ZKTR_PRINT(TR_ERROR, "Transformation of %s: %s\n", report.file().c_str(), why.c_str());
    return false;
  }
  const std::string html = html_path_of(report.file());
  const std::string html_host = host_path_of(html);
  if (html_host.empty() || !plat::write_file_atomic(html_host, output, 0644)) return false;
  ZKTR_PRINT(TR_DEBUG, "Succeed to write transformed html file %s.\n", html.c_str());
  files.push_back(html);
  attachments.insert(attachments.end(), files.begin(), files.end());
  if (html_path) *html_path = html;
  return true;
}

// Swaps each 0x05 byte for a colon, one for one, so the length stays the same. The file is
// rewritten only if such a byte was found; a clean report is read and left alone.
bool mail_notifier_c::_sanity_report_xml(const std::string& path) {
  ZKTR_ENTRY("mail_notifier_c::_sanity_report_xml");
  const std::string host = host_path_of(path);
  std::ifstream in(host, std::ios::binary);
  if (host.empty() || !in) {
    ZKTR_PRINT(TR_DEBUG, "Cannot open xml report file: %s\n", path.c_str());
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  if (text.find('\x05') != std::string::npos) {
    std::replace(text.begin(), text.end(), '\x05', ':');
    // Replaced whole: a crash leaves the old report or the new one.
    if (!plat::write_file_atomic(host, text, 0644)) {
      ZKTR_PRINT(TR_DEBUG, "Cannot create xml report file: %s\n", path.c_str());
      return false;
    }
  }
  ZKTR_PRINT(TR_DEBUG, "Successfully sanitized XML file: %s\n", path.c_str());
  return true;
}
