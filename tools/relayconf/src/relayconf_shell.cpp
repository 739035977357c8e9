/*
 * Supplies the "nat." commands for proxy and NAT host settings and the shell that hosts them.
 * Static registrars put the commands into the registry before main; those that change something
 * load a nat_mng_c, alter it and save it to XML. apply_settings() then tells the engine over a
 * logged-on management connection to update its settings, and both "nat.apply" and quitting the
 * shell go through it. mask_password() replays the way nat.setproxy reads its arguments in order
 * to find the password in a line, so a change to one needs the same change in the other.
 * set_nat_host_from_command_line() adds a host from the program's own options, without the shell.
 */
#include "relayconf/relayconf_shell.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <vector>

#include "authentication/auth_server.h"
#include "net_app/net_app.h"
#include "platform/sspi.h"
#include "scenario_conf/host_index.h"
#include "service/settings_mng.h"
#include "service/z_sender_client.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_receiver.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/cmd_line.h"
#include "utl/config.h"
#include "utl/utl_n.h"

namespace {

// Green only where a terminal shows it, never into files or the capture.
class console_colour_c {
 public:
  // The terminal test is made once and kept in _on, so the destructor sends the reset code exactly
  // when the constructor sent green.
  explicit console_colour_c(multi_ascii_write_c& out) : _on(::isatty(STDOUT_FILENO) == 1) {
    if (_on) std::fputs("\033[32m", stdout);
  }
  ~console_colour_c() {
    if (_on) std::fputs("\033[0m", stdout);
  }

 private:
  bool _on;
};

class nat_command_c : public tdx_test_c {
 public:
  // name and help are kept as pointers and must outlive the command; the subclasses pass string
  // literals. The full name is built here, so "l" becomes "nat.l".
  nat_command_c(const char* name, const char* help) : _name(name), _full(std::string("nat.") + name), _help(help) {}
  const char* group_name() const override { return "nat"; }
  const char* command_name() const override { return _name; }
  const char* full_name() const override { return _full.c_str(); }
  const char* help_text() const override { return _help; }

 private:
  const char* _name;
  std::string _full;
  const char* _help;
};

// A value of its flag, else the positional value after the cursor (the
// first one for the first argument).
bool flag_or_positional(cmd_parser_c& p, utl_stream_c& out, char flag, bool first_argument) {
  // A flag that is present settles where the value comes from: if it carries none, the call fails
  // and does not turn to the positional values.
  if (p.has_flag(flag)) return p.get_string(out, flag, true);
  return p.get_string(out, 0, first_argument);
}

// Always asks for the next positional value, never the first, so the argument that starts the
// positional list has to be read before this is called.
bool port_or_positional(cmd_parser_c& p, uint32_t& out, char flag) {
  if (p.has_flag(flag)) return p.get_uint(out, flag, true);
  return p.get_uint(out, 0, false);
}

class nat_l_c : public nat_command_c {
 public:
  nat_l_c() : nat_command_c("l", "\"list all the supported commands\"") {}
  bool run(cmd_parser_c&, multi_ascii_write_c& out) override {
    for (const auto& t : test_registry()) {
      // The colour codes go through stdio while the name goes through out. Flushing before and
      // after keeps the two in order on the terminal.
      std::fflush(stdout);
      console_colour_c green(out);
      out << t->full_name() << "\n";
      std::fflush(stdout);
    }
    return true;
  }
};

class nat_list_c : public nat_command_c {
 public:
  nat_list_c() : nat_command_c("list", "\"list the current settings\"") {}
  bool run(cmd_parser_c&, multi_ascii_write_c& out) override {
    nat_mng_c nat;
    // Listing fails when nothing can be loaded, whereas the commands that change settings carry on
    // and save what they were given.
    if (!nat.load()) {
      out << "Can't list the current settings, please set firstly!\n";
      return false;
    }
    out << "The proxy server information:\n\n";
    if (!nat.proxy.server.empty()) {
      out << "Server\t\t" << nat.proxy.server.c_str() << "\n";
      out << "Port\t\t" << nat.proxy.port << "\n";
      out << "User\t\t" << nat.proxy.user.c_str() << "\n";
      // The mask is printed for any configured server, so the listing does not tell whether a
      // password is set.
      out << "Password\t\t" << relayconf_n::password_mask << "\n";
    }
    out << "\nThe NAT hosts information:\n\n";
    for (const auto& h : nat.hosts.hosts) out << h->ip.c_str() << ":" << h->port << "\n";
    return true;
  }
};

class nat_setproxy_c : public nat_command_c {
 public:
  nat_setproxy_c()
      : nat_command_c("setproxy", "\"<http server> <port> <user name> <password> -- The Password will be encrypted\"") {}
  bool run(cmd_parser_c& p, multi_ascii_write_c& out) override {
    utl_stream_c server, user, password;
    uint32_t port = 0;  // none given: no port
    // The four reads must stay in this order, because each positional read moves the parser's
    // cursor on. In "nat.setproxy h 8080 bob pw" they yield h, 8080, bob and pw. In "nat.setproxy
    // h bob pw -p 8080" the port comes from its flag, and bob and pw move up.
    flag_or_positional(p, server, 's', true);
    port_or_positional(p, port, 'p');
    flag_or_positional(p, user, 'u', false);
    flag_or_positional(p, password, 'w', false);
    nat_mng_c nat;
    // Loading first keeps the stored hosts, since the save writes nat as a whole. The result is
    // not checked, so the command also works before any settings exist.
    nat.load();
    setting_proxy_s proxy;
    proxy.server = server.c_str();
    proxy.port = port;
    proxy.user = user.c_str();
    proxy.password.assign(password.c_str(), password.length());
    nat.set_proxy(proxy);
    // Clears the two local copies once set_proxy() has been given the password. explicit_bzero is
    // used because a plain memset on memory that is about to be freed may be optimised away.
    explicit_bzero(proxy.password.data(), proxy.password.size());
    explicit_bzero(const_cast<char*>(password.c_str()), password.length());
    if (!nat.save_to_xml()) {
      out << "Set proxy information failed!\n";
      return false;
    }
    out << "Set proxy information successfully!\n";
    return true;
  }
};

class nat_apply_c : public nat_command_c {
 public:
  nat_apply_c() : nat_command_c("apply", "\"Apply the changes.\"") {}
  // A failed apply is the command's failure: a batch's expectation sees it.
  bool run(cmd_parser_c&, multi_ascii_write_c&) override { return relayconf_n::apply_settings(); }
};

class nat_addhost_c : public nat_command_c {
 public:
  nat_addhost_c() : nat_command_c("addhost", "\"<ip> <port> - add a NAT host to the settings\"") {}
  bool run(cmd_parser_c& p, multi_ascii_write_c& out) override {
    utl_stream_c ip;
    uint32_t port = relayconf_n::default_host_port;
    flag_or_positional(p, ip, 's', true);
    // A failed read may have changed port, so the default is set again.
    if (!port_or_positional(p, port, 'p')) port = relayconf_n::default_host_port;
    // Checked before anything is loaded, so a bad address leaves the stored settings as they were.
    if (!utl_n::is_valid_ip_string(ip.c_str())) {
      out << "Please input valid IP address";
      return false;
    }
    nat_mng_c nat;
    nat.load();
    nat.add_host({ip.c_str(), port});
    if (!nat.save_to_xml()) {
      out << "Set NAT host information failed!\n";
      return false;
    }
    out << "Set NAT host information successfully!\n";
    return true;
  }
};

class nat_removeproxy_c : public nat_command_c {
 public:
  nat_removeproxy_c() : nat_command_c("removeproxy", "\"remove the proxy server information.\"") {}
  bool run(cmd_parser_c&, multi_ascii_write_c& out) override {
    nat_mng_c nat;
    nat.load();
    nat.clear_proxy();
    if (!nat.save_to_xml()) {
      out << "Remove the proxy server information failed!\n";
      return false;
    }
    out << "Remove the proxy server information successfully.\n";
    return true;
  }
};

class nat_removehost_c : public nat_command_c {
 public:
  nat_removehost_c() : nat_command_c("removehost", "\"<ip> -remove the NAT host from the settings\"") {}
  bool run(cmd_parser_c& p, multi_ascii_write_c& out) override {
    utl_stream_c ip;
    if (!p.get_string(ip, 0, true)) {
      out << "Please input the host ip.\n";
      return false;
    }
    nat_mng_c nat;
    nat.load();
    // The save runs only if the host was found and removed.
    if (!nat.remove_host(ip.c_str()) || !nat.save_to_xml()) {
      out << "Can't find the NAT host:" << ip.c_str() << "\n";
      return false;
    }
    out << "NAT host " << ip.c_str() << " been removed successfully.\n";
    return true;
  }
};

// Registered before main, in this order ("nat.l" lists them so).
tdx_test_registrar_ct<nat_l_c> register_l;
tdx_test_registrar_ct<nat_list_c> register_list;
tdx_test_registrar_ct<nat_setproxy_c> register_setproxy;
tdx_test_registrar_ct<nat_apply_c> register_apply;
tdx_test_registrar_ct<nat_addhost_c> register_addhost;
tdx_test_registrar_ct<nat_removeproxy_c> register_removeproxy;
tdx_test_registrar_ct<nat_removehost_c> register_removehost;

// The line's words with their places, split as the parser splits them.
struct word_s {
  std::string text;
  // Half-open byte range of the word in the line: from is its first character, to the position
  // just after it. mask_password() cuts the line at these two places.
  size_t from = 0, to = 0;
};

std::vector<word_s> words_of(const std::string& line) {
  std::vector<word_s> out;
  string_reader_c r;
  r.set_text(line.c_str(), line.size());
  utl_stream_c w;
  // get_word() is told whether this is the first word, so the command name is read in a different
  // mode from its arguments. from is taken after the white space, so it points at the word itself.
  for (bool first = true;; first = false) {
    r.skip_white();
    const size_t from = r.position();
    if (!r.get_word(w, !first)) break;
    out.push_back({std::string(w.c_str(), w.length()), from, r.position()});
  }
  return out;
}

}  // namespace

// ----------------------------------------------------------- relayconf_shell_c

relayconf_shell_c::relayconf_shell_c() : shell_c("relayconf", nullptr) {}

relayconf_shell_c::~relayconf_shell_c() = default;

bool relayconf_shell_c::print_banner() {
  output() << "\n\tWelcome to " << name().c_str() << " Shell\n";
  output() << '"' << "nat.l" << '"' << " - " << " List all supported commands" << "\n";
  output() << "\"q\" - Quit the command line and apply the changes\n";
  output() << "\t flag -h is used uniformly for all commands to display \"help\"\n";
  return true;
}

// Settings are applied before the base class handles the quit. A failed apply is not looked at
// here, so it cannot keep the user in the shell. Any other index does nothing and counts as
// success.
bool relayconf_shell_c::run_builtin(uint32_t index) {
  if (index == 0) {
    relayconf_n::apply_settings();
    shell_c::run_builtin(0);
  }
  return true;
}

// The base shell calls this for echoes, history listings and stored results. The history itself
// keeps the raw line, so that a repeated command still has its password.
std::string relayconf_shell_c::shown_line(const std::string& line) const { return relayconf_n::mask_password(line); }

namespace relayconf_n {

// Returns the line unchanged unless it is a nat.setproxy with a password. The words are first
// grouped by flag as the parser groups them, then the command's reads are replayed on a cursor
// until the password's word is known.
std::string mask_password(const std::string& line) {
  const std::vector<word_s> words = words_of(line);
  if (words.empty() || strcasecmp(words[0].text.c_str(), "nat.setproxy") != 0) return line;
  // The groups as the parser makes them: word indexes by key.
  std::map<int, std::vector<size_t>> groups;
  int key = cmd_parser_c::positional;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    if (w.rfind("--", 0) == 0) {
      key = -1;  // a long option's values are no argument of the command
      continue;
    }
    // A two-character flag such as "-s" collects the words after it. A cluster such as "-su" marks
    // s and u as present without values, and the words after it are positional again. A lone "-"
    // is an ordinary value.
    if (w.rfind("-", 0) == 0 && w.size() >= 2) {
      for (size_t c = 1; c < w.size(); ++c) groups[static_cast<unsigned char>(w[c])];
      key = w.size() == 2 ? static_cast<unsigned char>(w[1]) : cmd_parser_c::positional;
      continue;
    }
    groups[key].push_back(i);
  }
  auto has = [&](int k) { return groups.count(k) != 0; };
  const std::vector<size_t>& pos = groups[cmd_parser_c::positional];
  // After the parse the cursor stands on the last positional value.
  size_t cursor = pos.empty() ? SIZE_MAX : pos.size() - 1;
  // Moves one step along the positional words and gives the word's index in the line, or SIZE_MAX
  // at the end, where the cursor stays put.
  auto next = [&]() -> size_t {
    const size_t at = cursor == SIZE_MAX ? 0 : cursor + 1;
    if (at >= pos.size()) return SIZE_MAX;
    cursor = at;
    return pos[at];
  };
  // Reading the server as the first argument puts the cursor back to the start. For "nat.setproxy
  // h 8080 bob pw" the cursor goes from 0 over the port at 1 and the user at 2, so the password is
  // the value at 3. With -s the cursor stays on the last value and no positional word is left for
  // the others.
  if (!has('s') && !pos.empty()) cursor = 0;
  if (!has('p')) next();
  if (!has('u')) next();
  size_t password = SIZE_MAX;
  if (has('w')) {
    if (!groups['w'].empty()) password = groups['w'].front();
  } else {
    password = next();
  }
  if (password == SIZE_MAX) return line;
  // Cutting by position leaves the rest of the line, spacing included, as it was typed.
  return line.substr(0, words[password].from) + password_mask + line.substr(words[password].to);
}

bool apply_settings() {
  const uint32_t ip = net_app_n::local_ip();
  uint16_t port = default_engine_port;
  if (cfg_value_c* v = cfg_find_value("Port", nullptr)) port = static_cast<uint16_t>(v->as_uint());
  bool ok = false;
  if (ip) {
    // Declared before the sender, so it is destroyed after it and the network setup outlives the
    // connection.
    zknet_init_c network;
    z_connect_data_c cd;
    cd.prod = z_connect_data_c::prod_management;
    z_sender_c sender(1, 12, 1);
    if (sender.connect(ip, port, cd, nullptr, nullptr, true, false) == zknet_ok) {
      // The engine takes management commands only from a logged-on peer:
      // the running user's own ticket, as any management client.
      z_sender_n::logon_s logon{plat::engine_spn(port)};
      std::string why;
      // A logon that yields less than perm_super_user sends no command, and ok stays false.
      if (z_sender_n::log_on(sender, logon, why) >= perm_super_user) {
        z_command_c command(z_cmd::execute_action, 'R', 0);
        command.set_from_id(host_index_n::manager);
        command.data()->add_generic_value("action_name", "update_setting");
        z_command_c answer;
        int refused = 0;
        // Success needs a completed exchange and an answer that carries data. Only a ret_code of 5
        // turns such an answer into a failure; an absent one counts as accepted.
        ok = sender.send_command_sync(command, &answer) == zknet_ok && answer.data() &&
             !(answer.data()->get_generic_value("ret_code", refused) && refused == 5);
      }
      if (sender.duplex()) sender.duplex()->disconnect();
    }
  }
  // Goes to stdout and not to a shell's sinks, so "expect -o" cannot find this text. A batch can
  // test the returned value with "expect -r".
  std::fputs(ok ? "Apply the settings successfully!\n" : "Apply the settings failed!\n", stdout);
  std::fflush(stdout);
  return ok;
}

// Returns 0 both when a host was saved and when there is no -i, that is, nothing to do. An invalid
// address or a failed save gives -1.
int set_nat_host_from_command_line() {
  cfg_value_c* i = cmdl_find_option('i');
  if (!cmdl_has_option('i')) return 0;
  const std::string ip = i ? i->first_string() : std::string();
  if (!utl_n::is_valid_ip_string(ip.c_str())) {
    std::fputs("Invalid NAT host IP address\n", stdout);
    return -1;
  }
  // Without -p the port is one_shot_port, not the default_host_port that nat.addhost uses. A -p
  // without a value gives port 0.
  uint32_t port = one_shot_port;
  if (cmdl_has_option('p')) {
    cfg_value_c* p = cmdl_find_option('p');
    port = p ? p->as_uint() : 0;
  }
  nat_mng_c nat;
  nat.load();
  nat.add_host({ip, port});
  const bool saved = nat.save_to_xml();
  std::fputs(saved ? "Set NAT host information successfully!\n" : "Set NAT host information failed!\n", stdout);
  std::fflush(stdout);
  // A script must see a save that failed.
  return saved ? 0 : -1;
}

}  // namespace relayconf_n
