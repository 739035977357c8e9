// The Exchange service principal names of the two servers' computer
// accounts: moved at a switch-over, checked, and removed.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "authentication/ad_util.h"
#include "directory/directory.h"
#include "exchange/ex2k_info.h"
#include "exchange/ex2k_users.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/string_list.h"

namespace {

// A name the directory can be asked for: one dot at least, no white space,
// control character, slash or filter character.
bool exusers_host_ok(const char* host) {
  if (!host || !std::strchr(host, '.')) return false;
  const size_t n = std::strlen(host);
  // A leading dot would leave an empty account name when the text before the first dot is cut out.
  if (n > 255 || host[0] == '.') return false;
  for (size_t i = 0; i < n; ++i) {
    // Without the cast a byte of 0x80 or more could be negative and be refused as a control
    // character.
    const unsigned char c = static_cast<unsigned char>(host[i]);
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '*' || c == '(' || c == ')') return false;
  }
  return true;
}

bool exusers_starts_with(const char* s, const char* prefix) { return strncasecmp(s, prefix, std::strlen(prefix)) == 0; }

// A name "class/host[:port][/service]" whose host is the short or the full
// name: a suffix alone would take "exchangeMDB/MYEXCH1" for EXCH1's.
bool exusers_belongs(const std::string& spn, const std::string& host) {
  // For "exchangeMDB/EXCH1.corp.local:135" the slash is at 11 and the next ":" ends the host, so
  // named is "EXCH1.corp.local". A name without a slash belongs to nobody.
  const size_t slash = spn.find('/');
  if (slash == std::string::npos) return false;
  const size_t end = spn.find_first_of(":/", slash + 1);
  const std::string named = spn.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
  // A full host also matches by its first label: "EXCH1.corp.local" accepts "SMTP/EXCH1". The
  // reverse does not hold, since "EXCH1" does not accept "SMTP/EXCH1.corp.local"; that is why
  // exusers_belongs_to tries both the common name and the DNS name. An empty host matches nothing.
  return !host.empty() && (strcasecmp(named.c_str(), host.c_str()) == 0 ||
                           strcasecmp(named.c_str(), host.substr(0, host.find('.')).c_str()) == 0);
}

// Of a server: by its common name or its DNS host name.
bool exusers_belongs_to(const std::string& spn, const std::string& cn, const std::string& dns) {
  return exusers_belongs(spn, cn) || exusers_belongs(spn, dns);
}

bool exusers_exchange_name(const std::string& spn, bool with_http) {
  // These are prefixes compared without case, so "exchange" also takes "exchangeMDB/..." and
  // "exchangeRFR/...".
  for (const char* prefix : {"exchange", "SMTPSVC", "SMTP"})
    if (exusers_starts_with(spn.c_str(), prefix)) return true;
  return with_http && exusers_starts_with(spn.c_str(), "HTTP");
}

bool exusers_listed(const std::vector<std::string>& list, const std::string& name) {
  for (const std::string& s : list)
    if (strcasecmp(s.c_str(), name.c_str()) == 0) return true;
  return false;
}

std::vector<std::string> exusers_values(string_list_c& list) {
  std::vector<std::string> out;
  const uint64_t n = list.num_strings();
  uint64_t i = 0;
  // The walk is bounded by the count as well as by null, so it takes at most num_strings entries.
  for (const char* v = list.first_string(); v && i < n; v = list.next_string(), ++i) out.emplace_back(v);
  return out;
}

void exusers_to_list(const std::vector<std::string>& names, string_list_c& out) {
  for (const std::string& s : names) out.add_string(s.c_str());
}

void exusers_print_names(int verbosity, bool add, const std::string& account, const std::vector<std::string>& names) {
  // The names are printed at verbosity 2 exactly; a higher value prints none.
  if (verbosity != 2) return;
  if (add) std::printf("Add SPNs to %s : \n", account.c_str());
  else std::printf("Remove SPNs from %s : \n", account.c_str());
  for (const std::string& s : names) std::printf("  %s\n", s.c_str());
}

// One server's computer account found and its names read; false (traced)
// when not.
struct exusers_account_s {
  // Filled in steps: exusers_bind_domain sets ad and nc, exusers_read_account needs both and sets
  // account and names, and exusers_put needs ad and account. Names is the state at reading time
  // and is not updated by a put.
  ad_util_c ad;
  ad_util_c::object_t nc;
  ad_util_c::object_t account;
  std::vector<std::string> names;
};

bool exusers_bind_domain(exusers_account_s& a, const std::string& domain, string_list_c* dcs) {
  utl_stream_c scratch;
  a.ad.init(domain.empty() ? nullptr : domain.c_str());
  // A negative result and an empty naming context both count as a failed bind, because the account
  // search needs nc.
  if (a.ad.attach_to_DomainNamingContext(&a.nc, scratch, dcs) < 0 || !a.nc) {
    ZKTR_ENTRY("switch_ex2k_users::switch_exch_spn");
    ZKTR_PRINT(TR_ERROR, "Unable to bind to domain %s: %s\n", domain.c_str(), scratch.c_str() ? scratch.c_str() : "");
    return false;
  }
  return true;
}

// *missing: no such account was found (a cluster's virtual server may have
// none), not that its names could not be read.
bool exusers_read_account(exusers_account_s& a, const std::string& cn, const std::string& domain, string_list_c* dcs,
                          bool* missing) {
  ZKTR_ENTRY("switch_ex2k_users::switch_exch_spn");
  utl_stream_c scratch;
  bool found = false, failed = false;
  *missing = false;
  if (!a.ad.find_computer_account(cn.c_str(), a.nc, &a.account, scratch, &found, dcs, &failed) || !found ||
      !a.account) {
    // Only a search that answered "no such account" means a cluster's server; a
    // directory that could not be searched is an error.
    *missing = !found && !failed;
    if (*missing)
      ZKTR_PRINT(TR_WARNING, "Unable to find Exchange computer account %s in DC %s. (Possible %s is cluster)\n",
                 cn.c_str(), domain.c_str(), cn.c_str());
    else
      ZKTR_PRINT(TR_ERROR, "Unable to look up the computer account %s in DC %s: %s\n", cn.c_str(), domain.c_str(),
                 scratch.c_str() ? scratch.c_str() : "");
    return false;
  }
  // From here on a failure leaves *missing false, as the account exists and only its names could
  // not be read.
  string_list_c values;
  if (!a.ad.get_str_multi_value(a.account, "servicePrincipalName", values, scratch)) {
    ZKTR_PRINT(TR_ERROR, "Unable to read the names of %s: %s\n", cn.c_str(), scratch.c_str() ? scratch.c_str() : "");
    return false;
  }
  a.names = exusers_values(values);
  return true;
}

bool exusers_put(exusers_account_s& a, int control, const std::vector<std::string>& names) {
  ZKTR_ENTRY("switch_ex2k_users::switch_exch_spn");
  // An empty list is a success without a write, so callers may pass on a plan that has nothing to
  // add or remove.
  if (names.empty()) return true;
  string_list_c list;
  exusers_to_list(names, list);
  utl_stream_c scratch;
  if (a.ad.put_str_multi_value(control, a.account, "servicePrincipalName", list, scratch)) return true;
  ZKTR_PRINT(TR_ERROR, "Unable to %s service principal names: %s\n",
             control == plat::ads::ADS_PROPERTY_APPEND ? "append" : "delete", scratch.c_str() ? scratch.c_str() : "");
  return false;
}

// Puts names back on an account after a later step failed; each name that
// cannot be put back is traced, for the administrator to mend.
void exusers_compensate(exusers_account_s& a, int control, const std::vector<std::string>& names, const char* account) {
  ZKTR_ENTRY("switch_ex2k_users::switch_exch_spn");
  // The names go in one call, so when it fails each name of the list is reported.
  if (exusers_put(a, control, names)) return;
  for (const std::string& s : names)
    ZKTR_PRINT(TR_ERROR, "The service principal name %s could not be put back on %s\n", s.c_str(), account);
}

}  // namespace

// Looks on the computer account of first for Exchange names of both servers. Both hosts must be
// dotted names. If the account does not exist the result is true and neither flag is written, so
// the caller has to set them beforehand. With remove_second, names of second that are found are
// deleted and first_present stays as it was.
bool switch_ex2k_users::is_ex2k_spn_present(const char* first, const char* second, bool& first_present,
                                            bool& second_present, utl_stream_c& err, bool remove_second) {
  ZKTR_ENTRY("switch_ex2k_users::is_ex2k_spn_present");
  if (!exusers_host_ok(first) || !exusers_host_ok(second)) {
    err << message_c("SF00086").text();
    return false;
  }
  const std::string one = first, two = second;
  // From "exch1.corp.local" this gives the domain "corp.local" and the account name "EXCH1"; only
  // ASCII letters are raised to upper case.
  const std::string domain = one.substr(one.find('.') + 1);
  std::string account_name = one.substr(0, one.find('.'));
  for (char& c : account_name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  ad_util_c ad;
  ad.init(domain.c_str(), nullptr, nullptr);
  ad_util_c::object_t nc, account;
  if (ad.attach_to_DomainNamingContext(&nc, err, nullptr) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to bind to domain %s\n", domain.c_str());
    return false;
  }
  // The search has its own error text, so that an account that is merely absent leaves err
  // untouched.
  utl_stream_c search_err;
  bool found = false, failed = false;
  if (!ad.find_computer_account(account_name.c_str(), nc, &account, search_err, &found, nullptr, &failed) ||
      !found) {
    // Found without an account, or a search that failed, is an error. Neither of the two means the
    // directory answered that there is no such account, which is accepted below.
    if (found || failed) {
      err << search_err.c_str();
      return false;
    }
    ZKTR_PRINT(TR_WARNING, "Unable to find Exchange computer account %s in DC %s. (Possible %s is cluster)\n",
               account_name.c_str(), domain.c_str(), account_name.c_str());
    return true;
  }
  string_list_c values;
  if (!ad.get_str_multi_value(account, "servicePrincipalName", values, err)) return false;
  std::vector<std::string> kept;
  const uint64_t n = values.num_strings();
  // The break after a match keeps a name from being taken twice: "SMTPSVC/EXCH1" matches both
  // "SMTPSVC" and "SMTP".
  uint64_t i = 0;
  for (const char* v = values.first_string(); v && i < n; v = values.next_string(), ++i)
    for (const char* prefix : {"exchange", "SMTPSVC", "SMTP", "HTTP"})
      if (exusers_starts_with(v, prefix)) {
        kept.emplace_back(v);
        break;
      }
  // Only Exchange and HTTP names are candidates for the delete; others on the account, such as
  // "HOST/...", were not kept.
  string_list_c seconds;
  for (const std::string& spn : kept)
    if (exusers_belongs(spn, two)) seconds.add_string(spn.c_str());
  second_present = seconds.num_strings() > 0;
  if (remove_second && second_present)
    return ad.put_str_multi_value(plat::ads::ADS_PROPERTY_DELETE, account, "servicePrincipalName", seconds, err);
  first_present = false;
  for (const std::string& spn : kept)
    if (exusers_belongs(spn, one)) first_present = true;
  return true;
}

// Moves the Exchange names between the two computer accounts. With apply false it only proves that
// both domains can be bound. Otherwise both accounts are read before the first write, so an
// unreadable or absent account fails the call with nothing changed. Here an absent account is an
// error, unlike in remove_ex2k_spn.
bool switch_ex2k_users::switch_exch_spn(const ex2k_ad_info_c& source, const ex2k_ad_info_c& target,
                                        string_list_c* dcs, int verbosity, bool apply) {
  ZKTR_ENTRY("switch_ex2k_users::switch_exch_spn");
  namespace ads = plat::ads;
  exusers_account_s from, to;
  bool missing = false;
  if (!exusers_bind_domain(from, source.dns_domain_name, dcs)) return false;
  if (apply && !exusers_read_account(from, source.cn_name, source.dns_domain_name, dcs, &missing)) return false;
  if (!exusers_bind_domain(to, target.dns_domain_name, dcs)) return false;
  if (!apply) return true;
  if (!exusers_read_account(to, target.cn_name, target.dns_domain_name, dcs, &missing)) return false;

  // An empty plan has back false and empty lists; both puts then succeed without a write and the
  // call returns true.
  const spn_move_s move = _plan_spn_move(from.names, to.names, source, target);
  if (move.back) {
    exusers_print_names(verbosity, false, source.cn_name, move.remove);
    // The names leave the source first here, whereas the forward move appends first. If this
    // delete fails nothing has been appended yet, so there is nothing to compensate.
    if (!exusers_put(from, ads::ADS_PROPERTY_DELETE, move.remove)) return false;
    exusers_print_names(verbosity, true, target.cn_name, move.add);
    if (!exusers_put(to, ads::ADS_PROPERTY_APPEND, move.add)) {
      // Not lost from both accounts: the deleted names are put back.
      exusers_compensate(from, ads::ADS_PROPERTY_APPEND, move.remove, source.cn_name.c_str());
      return false;
    }
    return true;
  }
  exusers_print_names(verbosity, true, target.cn_name, move.add);
  if (!exusers_put(to, ads::ADS_PROPERTY_APPEND, move.add)) return false;
  exusers_print_names(verbosity, false, source.cn_name, move.remove);
  // On a failure only move.add is taken off the target again. It leaves out the names the target
  // held before the call, so those survive.
  if (!exusers_put(from, ads::ADS_PROPERTY_DELETE, move.remove)) {
    // Not left on both accounts: the names appended go again.
    exusers_compensate(to, ads::ADS_PROPERTY_DELETE, move.add, target.cn_name.c_str());
    return false;
  }
  return true;
}

// Decides from the names read, without touching the directory, what is removed from the source and
// what is added to the target. Names of the target found on the source take precedence and make it
// a move back; otherwise the source's own names move forward. Names that belong to neither server
// stay where they are.
switch_ex2k_users::spn_move_s switch_ex2k_users::_plan_spn_move(const std::vector<std::string>& source_all,
                                                                const std::vector<std::string>& target_all,
                                                                const ex2k_ad_info_c& source,
                                                                const ex2k_ad_info_c& target) {
  spn_move_s move;
  std::vector<std::string> http, source_names, target_names;
  for (const std::string& n : source_all) {
    // HTTP names are kept apart because they do not decide whether there is a move; they only go
    // along with Exchange names.
    if (exusers_starts_with(n.c_str(), "HTTP")) http.push_back(n);
    else if (exusers_exchange_name(n, false)) source_names.push_back(n);
  }
  for (const std::string& n : target_all)
    if (exusers_exchange_name(n, false)) target_names.push_back(n);
  if (source_names.empty() && target_names.empty()) return move;

  std::vector<std::string> returned;
  for (const std::string& n : source_names)
    if (exusers_belongs_to(n, target.cn_name, target.dns_host_name)) returned.push_back(n);
  // Appending a name the account holds already would fail the whole change.
  const auto not_on_target = [&](const std::vector<std::string>& names) {
    // If the target holds "SMTP/EXCH1" and the names are "SMTP/EXCH1", "exchangeMDB/EXCH1" and
    // "EXCHANGEMDB/exch1", only "exchangeMDB/EXCH1" is left: the first is held already and the
    // third is a duplicate without case.
    std::vector<std::string> out;
    for (const std::string& n : names)
      if (!exusers_listed(target_all, n) && !exusers_listed(out, n)) out.push_back(n);
    return out;
  };
  if (!returned.empty()) {
    // The source holds names of the target (an earlier switch): they go back.
    returned.insert(returned.end(), http.begin(), http.end());
    move.back = true;
    move.remove = returned;
    move.add = not_on_target(returned);
    return move;
  }
  std::vector<std::string> moving;
  for (const std::string& n : source_names)
    if (exusers_belongs_to(n, source.cn_name, source.dns_host_name)) moving.push_back(n);
  // A source with HTTP names but no Exchange names of its own yields an empty plan.
  if (moving.empty()) return move;
  moving.insert(moving.end(), http.begin(), http.end());
  // Copied before the web name can be added below. With only "SMTP/EXCH1" on the source, remove is
  // that one name, while add also gets "HTTP/EXCH1.corp.local". Deleting a name the source does
  // not hold is avoided this way.
  move.remove = moving;
  // Without an HTTP name of its own the source's web name is registered on
  // the target; there is nothing HTTP to delete.
  if (http.empty() && !source.dns_host_name.empty()) moving.push_back("HTTP/" + source.dns_host_name);
  move.add = not_on_target(moving);
  return move;
}

// Deletes a server's own Exchange and HTTP names from its computer account. True with *removed
// false means there was nothing to delete: no such account, or no names of this server on it.
// *removed becomes true only after the delete succeeded.
bool switch_ex2k_users::remove_ex2k_spn(const char* server, string_list_c* dcs, bool* removed) {
  ZKTR_ENTRY("switch_ex2k_users::remove_ex2k_spn");
  if (removed) *removed = false;
  if (!server || !*server) return false;
  ex2k_ad_info_c info;
  utl_stream_c err;
  // The storage-group form first; a server of 2010 or later has only databases.
  if (!info.init(server, false, err, nullptr) &&
      !(info._clear(), info.init(ex2k_ad_info_c::databases_form, server, false, err, nullptr))) {
    ZKTR_PRINT(TR_ERROR, "Unable to init exchange server %s: %s\n", server, err.c_str() ? err.c_str() : "");
    return false;
  }
  // Checked before the account is bound: without a full host name, names registered under it could
  // not be recognised as this server's.
  if (info.dns_host_name.find('.') == std::string::npos) {
    ZKTR_PRINT(TR_ERROR, "Unable to detect DNS host name of exchange %s.\n", server);
    return false;
  }
  exusers_account_s a;
  if (!exusers_bind_domain(a, info.dns_domain_name, dcs)) return false;
  bool missing = false;
  // An account that does not exist has no names to remove, so missing turns this failure into a
  // success.
  if (!exusers_read_account(a, info.cn_name, info.dns_domain_name, dcs, &missing)) return missing;
  // HTTP names count here too, but each must name this server; names of another server that were
  // moved here stay.
  std::vector<std::string> own;
  for (const std::string& n : a.names)
    if (exusers_exchange_name(n, true) && exusers_belongs_to(n, info.cn_name, info.dns_host_name)) own.push_back(n);
  if (own.empty()) return true;
  if (!exusers_put(a, plat::ads::ADS_PROPERTY_DELETE, own)) return false;
  if (removed) *removed = true;
  return true;
}
