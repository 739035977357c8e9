// Mail queued on the organisation's other Exchange servers for this server's
// public stores, taken out of their SMTP queues.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "authentication/ad_util.h"
#include "directory/directory.h"
#include "exchange/ex2000_mu.h"
#include "exchange/ex2k_info.h"
#include "exstore/smtp_queue.h"
#include "platform/utf.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

namespace ads = plat::ads;

namespace {

std::string smtp_escaped(const char* value) {
  utl_stream_c s;
  s << value;
  ad_util_c::replace_special_symb_in_ldapquery_vals(s);
  return s.c_str();
}

const std::string* smtp_first(const ads::row_s& row, const char* name) {
  const ads::values_t* v = row.column(name);
  return v && !v->empty() ? &v->front() : nullptr;
}

bool smtp_listed(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
  return false;
}

}  // namespace

std::string ex2000_mng::_smtp_server_name(const char* host) {
  std::string name = host ? host : "";
  name = name.substr(0, name.find('.'));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

bool ex2000_mng::_search_for_smtp_srv(ad_util_c& ad, const char* server, const std::string& server_dn,
                                      std::vector<std::pair<std::string, std::string>>* list,
                                      std::vector<std::string>* names) {
  ZKTR_ENTRY("ex2000_mng::_search_for_smtp_srv");
  utl_stream_c err;
  ads::object_t object;
  int32_t hr = ad.attach_to_object(server_dn.c_str(), &object, err, nullptr, true);
  std::vector<ads::row_s> rows;
  if (hr >= 0 && object)
    hr = object->search("(objectClass=protocolCfgSMTPServer)", {"cn", "msExchSmtpFullyQualifiedDomainName"}, &rows);
  if (hr < 0 || !object) {
    ZKTR_PRINT(TR_ERROR, "Unable to search for SMTP servers for Exchange server %s. Error %x\n", server ? server : "",
               static_cast<unsigned>(hr));
    return false;
  }
  for (const ads::row_s& r : rows) {
    const std::string* cn = smtp_first(r, "cn");
    if (list) list->emplace_back(server ? server : "", cn ? *cn : std::string());
    const std::string* fqdn = smtp_first(r, "msExchSmtpFullyQualifiedDomainName");
    if (names) names->push_back(fqdn ? *fqdn : std::string());
  }
  return true;
}

bool ex2000_mng::_build_smtp_srv_list(const char* server, std::vector<std::pair<std::string, std::string>>& list) {
  ZKTR_ENTRY("ex2000_mng::_build_smtp_srv_list");
  if (!server) return false;
  ad_util_c ad;
  utl_stream_c err;
  ads::object_t config;
  if (ad.attach_to_configurationNamingContext(&config, err, nullptr) < 0 || !config) return false;
  std::vector<ads::row_s> rows;
  const int32_t hr = config->search(
      "(&(objectClass=msExchExchangeServer)(!(cn=" + smtp_escaped(server) + ")))", {"distinguishedName", "cn"}, &rows);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to search for Exchange servers %s. Error %x\n", server, static_cast<unsigned>(hr));
    return false;
  }
  for (const ads::row_s& r : rows) {
    const std::string* cn = smtp_first(r, "cn");
    if (r.dn.empty()) continue;
    if (!_search_for_smtp_srv(ad, cn ? cn->c_str() : "", r.dn, &list, nullptr))
      ZKTR_PRINT(TR_ERROR, "Unable to attach to Exchange server AD object %s.\n", r.dn.c_str());
  }
  return true;
}

bool ex2000_mng::_build_pubdb_mails_smtp_fqdns_for_srv(const char* server, std::vector<std::string>& mails,
                                                       std::vector<std::string>& names) {
  ZKTR_ENTRY("ex2000_mng::_build_pubdb_mails_smtp_fqdns_for_srv");
  if (!server) return false;
  ad_util_c ad;
  utl_stream_c err;
  ads::object_t config;
  if (ad.attach_to_configurationNamingContext(&config, err, nullptr) < 0 || !config) return false;
  std::vector<ads::row_s> rows;
  int32_t hr = config->search("(&(objectClass=msExchExchangeServer)(cn=" + smtp_escaped(server) + "))",
                              {"distinguishedName", "canonicalName"}, &rows);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to find Exchange server %s. Error %x\n", server, static_cast<unsigned>(hr));
    return false;
  }
  if (rows.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to find Exchange server %s.\n", server);
    return false;
  }
  const std::string dn = rows.front().dn;
  const std::string* canonical = smtp_first(rows.front(), "canonicalName");
  ZKTR_PRINT(TR_LOG, "Get: exch_canoncialName=%s\n", canonical ? canonical->c_str() : "");
  if (dn.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to receive Exchange server DN %s.\n", server);
    return false;
  }
  ads::object_t object;
  if (ad.attach_to_object(dn.c_str(), &object, err, nullptr, true) < 0 || !object) {
    ZKTR_PRINT(TR_ERROR, "Unable to attach to Exchange server AD object %s.\n", dn.c_str());
    return false;
  }
  std::vector<ads::row_s> stores;
  hr = object->search("(objectClass=msExchPublicMDB)", {"mail"}, &stores);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to search for PDB mails for Exchange server %s. Error %x\n", server,
               static_cast<unsigned>(hr));
    return false;
  }
  for (const ads::row_s& s : stores) {
    const std::string* mail = smtp_first(s, "mail");
    mails.push_back(mail ? *mail : std::string());
  }
  _search_for_smtp_srv(ad, server, dn, nullptr, &names);
  // A canonical name without "/" names no domain: the plain server name is
  // appended then, which queues named after the server alone still match.
  const std::string text = canonical ? *canonical : std::string();
  const size_t slash = text.find('/');
  const std::string fqdn = slash == std::string::npos ? std::string(server) : std::string(server) + "." + text.substr(0, slash);
  names.push_back(fqdn);
  ZKTR_PRINT(TR_LOG, "append a new fqdn, value:%s\n", fqdn.c_str());
  return true;
}

bool ex2000_mng::_clear_smtp_queues(const std::vector<std::pair<std::string, std::string>>& servers,
                                    const std::vector<std::string>& mails, const std::vector<std::string>& names,
                                    bool print) {
  ZKTR_ENTRY("ex2000_mng::_clear_smtp_queues");
  std::unique_ptr<exstore::smtp_queue_admin_c> admin;
  int32_t hr = exstore::smtp_queue_admin_c::create(&admin);
  if (hr < 0 || !admin) {
    ZKTR_PRINT(TR_ERROR, "Unable to create  Queue Admin object. Error 0x%x\n", static_cast<unsigned>(hr));
    return false;
  }
  for (const auto& [exchange, instance] : servers) {
    const char* e = exchange.c_str();
    const char* v = instance.c_str();
    std::unique_ptr<exstore::smtp_virtual_server_c> vs;
    hr = admin->GetVirtualServerAdminITF(plat::utf8_to_utf16(exchange), plat::utf8_to_utf16(instance), &vs);
    if (hr < 0 || !vs) {
      ZKTR_PRINT(TR_ERROR, "Unable to receive  Queue Admin object for Exchange %s, SMTP server %s. Error 0x%x\n", e, v,
                 static_cast<unsigned>(hr));
      continue;
    }
    std::unique_ptr<exstore::smtp_link_c> link;
    while (vs->NextLink(&link) == exstore::S_OK && link) {
      uint32_t deleted = 0;
      exstore::smtp_link_info_s info;
      const std::string l = link->GetInfo(&info) >= 0 ? plat::utf16_to_utf8(info.name) : std::string();
      std::unique_ptr<exstore::smtp_queue_c> queue;
      while (link->NextQueue(&queue) == exstore::S_OK && queue) {
        exstore::smtp_queue_info_s q;
        hr = queue->GetInfo(&q);
        if (hr < 0) {
          ZKTR_PRINT(TR_ERROR, "Unable to receive  Queues Information for Exchange %s,SMTP server %s, Link %s. Error 0x%x\n",
                     e, v, l.c_str(), static_cast<unsigned>(hr));
          continue;
        }
        const std::string qn = plat::utf16_to_utf8(q.name);
        if (q.message_count == 0 || !smtp_listed(names, qn)) continue;
        for (const std::string& mail : mails) {
          if (mail.empty()) continue;  // an empty filter would select every message
          exstore::smtp_message_filter_s filter;
          filter.flags = exstore::smtp_filter_by_recipient;
          filter.recipient = plat::utf8_to_utf16(mail);
          uint32_t count = 0;
          hr = queue->ApplyActionToMessages(filter, exstore::smtp_action_delete, &count);
          if (hr < 0) {
            ZKTR_PRINT(TR_ERROR,
                       "Unable to delete messages for Exchange %s,SMTP server %s, Link %s, Queue %s, Recipient %s. Error 0x%x\n",
                       e, v, l.c_str(), qn.c_str(), mail.c_str(), static_cast<unsigned>(hr));
          } else if (hr != exstore::S_OK) {
            ZKTR_PRINT(TR_WARNING,
                       "Delete messages for Exchange %s,SMTP server %s, Link %s, Queue %s, Recipient %s. Error 0x%x\n", e,
                       v, l.c_str(), qn.c_str(), mail.c_str(), static_cast<unsigned>(hr));
          } else {
            deleted += count;
            char line[1024];
            std::snprintf(line, sizeof line,
                          "Successfully deleted %u messages for Exchange %s,SMTP server %s, Link %s, Queue %s, Recipient %s.\n",
                          count, e, v, l.c_str(), qn.c_str(), mail.c_str());
            ZKTR_PRINT(TR_LOG, "%s", line);
            if (print) std::fputs(line, stdout);
          }
        }
      }
      if (deleted == 0 || !(info.supported_actions & exstore::smtp_link_connect)) continue;
      hr = link->ApplyActionToLinks(exstore::smtp_link_connect);
      if (hr < 0)
        ZKTR_PRINT(TR_ERROR, "Unable to force connection for Exchange %s,SMTP server %s, Link %s, Error 0x%x.\n", e, v,
                   l.c_str(), static_cast<unsigned>(hr));
      else
        ZKTR_PRINT(TR_LOG, "Successfully forced connection for Exchange %s,SMTP server %s, Link %s.\n", e, v, l.c_str());
    }
  }
  return true;
}

bool ex2000_mng::clear_smtp_queues(const char* host, bool print) {
  ZKTR_ENTRY("ex2000_mng::clear_smtp_queues");
  if (get_exchange_is_version() >= 2) return true;
  const std::string server = _smtp_server_name(host);
  if (server.empty()) return false;
  std::vector<std::pair<std::string, std::string>> list;
  std::vector<std::string> mails, names;
  if (!_build_smtp_srv_list(server.c_str(), list) ||
      !_build_pubdb_mails_smtp_fqdns_for_srv(server.c_str(), mails, names))
    return false;
  return _clear_smtp_queues(list, mails, names, print);
}
