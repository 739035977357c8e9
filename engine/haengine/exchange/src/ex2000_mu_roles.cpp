// The organisation roles of an Exchange 2000/2003 server moved to its
// replica: address books, recipient update services, the routing group's
// master, and the home public stores of the mailbox stores, with their way
// back.
#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

#include "authentication/ad_util.h"
#include "directory/directory.h"
#include "exchange/ex2000_mu.h"
#include "exchange/ex2k_info.h"
#include "tlog/zktr.h"
#include "utl/message.h"
#include "utl/string_list.h"

namespace ads = plat::ads;

namespace {

// Compares the text without regard to case, which suits directory names, but does not normalise
// it: two spellings that differ in blanks or escapes count as different.
bool roles_same_dn(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The result is copied into a std::string before the local stream is destroyed. When no text is
// found for the code, the caller gets an empty string.
std::string roles_ad_error(int32_t hr) {
  utl_stream_c text;
  return ad_util_c::get_ADSI_error_message(hr, text) ? text.c_str() : "";
}

// Adds to what err already holds; the parameters are inserted in the order given.
void roles_message(utl_stream_c& err, const char* id, std::initializer_list<const char*> parameters) {
  message_c m(id);
  for (const char* p : parameters) m << p;
  err << m.text();
}

// One role object: its kind in the traces, the attribute that names the
// server, and a second attribute put without its result checked.
struct roles_change_s {
  // This and the other plain pointers are not owned, so they must outlive the call; the callers
  // pass string literals. The names and values read from the directory are held as copies.
  const char* kind;      // "OAB", "RUS", "Routing Group"
  const char* role;      // the success line's role name
  const char* attribute;
  // The object that is changed, while value is what its attribute will hold afterwards, here the
  // target server's distinguished name.
  std::string dn;
  std::string value;
  // Null means there is no second attribute, and then extra_value is not used.
  const char* extra_attribute = nullptr;
  std::string extra_value;
};

// R1 to R4: bind, load, put, commit. Failures are traced with what err
// holds, which is emptied after each.
bool roles_switch_object(ad_util_c& ad, const roles_change_s& c, const ex2k_ad_info_c& source,
                         const ex2k_ad_info_c& target, utl_stream_c& err, string_list_c* servers, bool print) {
  // Callers get only the bool, as the reason for a failure goes to the trace. Every early return
  // comes before the commit or from the commit's own failure, so an unsuccessful bind, load or put
  // writes nothing to the directory.
  ZKTR_ENTRY("ex2000_mng::_switch_role_object");
  ads::object_t object;
  if (ad.attach_to_object(c.dn.c_str(), &object, err, servers, true) < 0 || !object) {
    ZKTR_PRINT(TR_ERROR, "Unable to attach to %s %s. %s\n", c.kind, c.dn.c_str(), err.c_str());
    err.truncate(0);
    return false;
  }
  // Fills the object's local property cache. It has to come before the puts, because loading
  // afterwards would overwrite the values waiting to be committed.
  int32_t hr = object->get_info();
  if (hr < 0) {
    err << roles_ad_error(hr).c_str();
    ZKTR_PRINT(TR_ERROR, "Unable to receive info from %s %s. %s\n", c.kind, c.dn.c_str(), err.c_str());
    err.truncate(0);
    return false;
  }
  hr = object->put(c.attribute, {c.value});
  if (hr < 0) {
    err << roles_ad_error(hr).c_str();
    ZKTR_PRINT(TR_ERROR, "Unable to Put %s property to %s %s. %s\n", c.attribute, c.kind, c.dn.c_str(), err.c_str());
    err.truncate(0);
    return false;
  }
  // Goes into the same commit as the server attribute. If this put fails, the server attribute is
  // still saved.
  if (c.extra_attribute) object->put(c.extra_attribute, {c.extra_value});
  // Until this point the new values exist only in the local cache; this call sends them to the
  // directory.
  hr = ad_util_c::set_info_with_attempt(object);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to save changed %s %s : 0x%x\n", c.kind, c.dn.c_str(), static_cast<unsigned>(hr));
    err.truncate(0);
    return false;
  }
  char line[1024];
  std::snprintf(line, sizeof line, "'%s' switched successfully from %s to %s for %s %s\n", c.role,
                source.cn_name.c_str(), target.cn_name.c_str(), c.kind, c.dn.c_str());
  if (print) std::fputs(line, stdout);
  // The finished line is passed as an argument to "%s", so a percent sign in a distinguished name
  // is not read as a format. Very long names are cut to fit the buffer.
  ZKTR_PRINT(TR_LOG, "%s", line);
  return true;
}

// Walks the whole map instead of using its own lookup, so that names differing only in case still
// match. The pointer returned refers into the map and is valid only as long as that entry exists;
// null means no match.
const pub_db_pair_s* roles_pair_of(const ex2k_pub_db_map_t& map, const std::string& source_dn) {
  for (const auto& [name, pair] : map)
    if (roles_same_dn(name, source_dn)) return &pair;
  return nullptr;
}

// The mailbox store's home public store as the directory holds it.
std::string roles_home_of(const std::string& mailbox_dn, string_list_c* servers) {
  // A failed bind, a failed read and a missing value all give an empty string, and the error text
  // is dropped. The caller compares the result with a store's name, so "unknown" counts as "not
  // moved".
  ad_util_c ad;
  utl_stream_c scratch;
  ads::object_t object;
  ads::values_t v;
  if (ad.attach_to_object(mailbox_dn.c_str(), &object, scratch, servers, true) < 0 || !object ||
      object->get("msExchHomePublicMDB", &v) < 0 || v.empty())
    return std::string();
  return v.front();
}

}  // namespace

// Points each offline address book of the source at the target server and, where the map knows a
// counterpart, at the replica of its public store. One book's failure does not stop the others and
// does not change the result, which is true; it shows only in the trace.
bool ex2000_mng::switch_oal_role_db_map(utl_stream_c& err, const ex2k_ad_info_c& source, const ex2k_ad_info_c& target,
                                        ad_util_c& ad, const ex2k_pub_db_map_t& map, string_list_c* servers,
                                        bool print) {
  ZKTR_ENTRY("ex2000_mng::switch_oal_role_db_map");
  for (const auto& [book, store] : source.oabs) {
    roles_change_s c{"OAB", "Offline address list server", "offLineABServer", book, target.distinguished_name, nullptr, {}};
    // "Unavailable" is a marker and not a store name, so for such a book only the server attribute
    // is changed and no mismatch is traced.
    if (strcasecmp(store.c_str(), "Unavailable") != 0) {
      // A store without a counterpart does not hold the book back: extra_attribute stays null and
      // the server attribute is switched all the same.
      if (const pub_db_pair_s* pair = roles_pair_of(map, store); pair && pair->replica) {
        c.extra_attribute = "siteFolderServer";
        c.extra_value = pair->replica->distinguished_name;
      } else {
        ZKTR_PRINT(TR_ERROR, "Unable to match from source OAB public DB %s to target public DB\n", book.c_str());
      }
    }
    roles_switch_object(ad, c, source, target, err, servers, print);
  }
  return true;
}

// The result is true whether or not the single services could be switched; failures are found in
// the trace.
bool ex2000_mng::switch_rus_role(utl_stream_c& err, const ex2k_ad_info_c& source, const ex2k_ad_info_c& target,
                                 string_list_c* servers, bool print, const char* dc) {
  ZKTR_ENTRY("ex2000_mng::switch_rus_role");
  // Recipient update services exist up to 2003 only.
  if (target.get_exchange_version_class() >= 2) return true;
  ad_util_c ad;
  // With a null or empty dc the helper keeps its own choice of directory server.
  if (dc && *dc) ad.init(dc);
  for (const std::string& service : source.rus)
    roles_switch_object(ad,
                        {"RUS", "Recipient Update Service (RUS)", "msExchAddressListServiceLink", service,
                         target.distinguished_name, nullptr, {}},
                        source, target, err, servers, print);
  return true;
}

bool ex2000_mng::switch_routing_group_role(utl_stream_c& err, const ex2k_ad_info_c& source,
                                           const ex2k_ad_info_c& target, string_list_c* servers, bool print,
                                           const char* dc) {
  ZKTR_ENTRY("ex2000_mng::switch_routing_group_role");
  if (target.get_exchange_version_class() >= 2) return true;
  ad_util_c ad;
  if (dc && *dc) ad.init(dc);
  // The role moves only if both servers are in the same routing group and the source is its master
  // now. Otherwise the master is left alone and the call counts as a success, so repeating it
  // after a successful switch does no harm once source is read again.
  if (!roles_same_dn(source.routing_group, target.routing_group) ||
      !roles_same_dn(source.distinguished_name, source.routing_group_master))
    return true;  // nothing to move
  // Here a failed switch is returned to the caller, unlike the address book and update service
  // roles.
  return roles_switch_object(ad,
                             {"Routing Group", "Routing Group Master", "msExchRoutingMasterDN", source.routing_group,
                              target.distinguished_name, nullptr, {}},
                             source, target, err, servers, print);
}

bool ex2000_mng::switch_oal_role(utl_stream_c& err, ex2k_ad_info_c& source, const ex2k_ad_info_c& target,
                                 string_list_c* servers, bool print, const char* dc) {
  ZKTR_ENTRY("ex2000_mng::switch_oal_role");
  ad_util_c ad;
  if (dc && *dc) ad.init(dc);
  // Tested before the map is built, so a source without address books succeeds even if the public
  // stores of the two servers do not match.
  if (source.oabs.empty()) return true;
  ex2k_pub_db_map_t map;
  if (!source.make_pubdb_map(target, map)) {
    ZKTR_PRINT(TR_ERROR, "Source and target Exchange server configurations are not symmetric.\n");
    roles_message(err, "SF00072", {});
    return false;
  }
  return switch_oal_role_db_map(err, source, target, ad, map, servers, print);
}

bool ex2000_mng::switch_server_roles(utl_stream_c& err, ex2k_ad_info_c& source, const ex2k_ad_info_c& target,
                                     string_list_c* servers, bool print, const char* dc) {
  ZKTR_ENTRY("ex2000_mng::switch_server_roles");
  // The chain stops at the first false, so stores that cannot be paired keep the later roles from
  // being tried. Roles already switched by then are not put back here.
  return switch_oal_role(err, source, target, servers, print, dc) &&
         switch_rus_role(err, source, target, servers, print, dc) &&
         switch_routing_group_role(err, source, target, servers, print, dc);
}

bool ex2000_mng::switch_server_roles(utl_stream_c& err, const char* source, const char* target,
                                     string_list_c* servers, bool print) {
  ex2k_ad_info_c s, t;
  // The null tests come first, so neither init is given a null name. If a load fails, err keeps
  // its text for the caller.
  if (!source || !target || !s.init(source, false, err, nullptr) || !t.init(target, false, err, nullptr))
    return false;
  // Both loads succeeded, so anything they noted is removed and err carries only messages of the
  // switch itself.
  err.truncate(0);
  return switch_server_roles(err, s, t, servers, print, nullptr);
}

// Moves the mailbox stores from each source public store to its replica, and puts them back if one
// fails. Example: A and B have home P, whose replica is Q. A is switched and B fails while still
// on P; moved holds (A, P), A is set to P again and the result is false.
bool ex2000_mng::switch_home_pdbs(ex2k_ad_info_c& source, const ex2k_ad_info_c& target, string_list_c* servers,
                                  utl_stream_c& err, const char* group, bool print) {
  ZKTR_ENTRY("ex2000_mng::switch_home_pdbs");
  ex2k_pub_db_map_t map;
  if (!source.make_pubdb_map(target, map, group)) {
    ZKTR_PRINT(TR_ERROR, "Source and target Exchange server configurations are not symmetric.\n");
    roles_message(err, "SF00070", {});
    return false;
  }
  // (mailbox store, its source home) of every store that may have moved.
  std::vector<std::pair<std::string, std::string>> moved;
  bool failed = false;
  for (const auto& [name, pair] : map) {
    // A source store without a partner has nowhere to send its mailbox stores, so they stay where
    // they are.
    if (!pair.master || !pair.replica) continue;
    for (const std::string& mailbox : pair.master->home_mdbs_of_pdb) {
      if (_switch_home_pdb(mailbox.c_str(), pair.replica->distinguished_name.c_str(), err, servers)) {
        moved.emplace_back(mailbox, pair.master->distinguished_name);
        if (print) std::printf("Successfully changed Home Public DB for %s\n", mailbox.c_str());
        continue;
      }
      // Success is reported only if this is never set; even a complete revert ends in false,
      // because the requested switch did not happen.
      failed = true;
      // A commit that failed after the server took the change leaves the
      // store on the target: it goes back with the others.
      if (roles_same_dn(roles_home_of(mailbox, servers), pair.replica->distinguished_name))
        moved.emplace_back(mailbox, pair.master->distinguished_name);
      break;
    }
  }
  if (!failed) {
    if (print)
      std::printf("Successfully changed Home Public DBs from source Exchange Server %s to target %s\n",
                  source.cn_name.c_str(), target.cn_name.c_str());
    ZKTR_PRINT(TR_LOG, "Successfully changed Home Public DBs from source Exchange Server %s to target %s\n",
               source.cn_name.c_str(), target.cn_name.c_str());
    return true;
  }
  for (const auto& [mailbox, home] : moved) {
    // A separate stream for each revert, so that err keeps the message of the failure that started
    // it.
    utl_stream_c back;
    if (_switch_home_pdb(mailbox.c_str(), home.c_str(), back, servers)) {
      if (print) std::printf("Successfully reverted Home Public DB for %s\n", mailbox.c_str());
      continue;
    }
    ZKTR_PRINT(TR_ERROR, "Unable to revert Home Public DB for %s. %s\n", mailbox.c_str(), back.c_str());
    // Names the store that is still on the target. The loop goes on, so one failed revert does not
    // keep the remaining stores from going back.
    roles_message(err, "SF00065", {mailbox.c_str()});
  }
  return false;
}

// Loads both servers by name and hands over to the overload above. On a load failure err keeps the
// reason; after two good loads it is emptied, so what it holds later concerns the switch.
bool ex2000_mng::switch_home_pdbs(const char* source, const char* target, string_list_c* servers, utl_stream_c& err,
                                  const char* group, bool print) {
  ex2k_ad_info_c s, t;
  if (!source || !target || !s.init(source, false, err, nullptr) || !t.init(target, false, err, nullptr))
    return false;
  err.truncate(0);
  return switch_home_pdbs(s, t, servers, err, group, print);
}

// Sets every mailbox store listed under a source public store to that store, without first reading
// where it points now. It needs no record of an earlier switch, so it can be run on its own.
// Single failures are traced and skipped; false comes only from a map that could not be built.
bool ex2000_mng::revert_to_source_home_pdbs(ex2k_ad_info_c& source, const ex2k_ad_info_c& target,
                                            string_list_c* servers, utl_stream_c& err, const char* group,
                                            bool print) {
  ZKTR_ENTRY("ex2000_mng::revert_to_source_home_pdbs");
  ex2k_pub_db_map_t map;
  if (!source.make_pubdb_map(target, map, group)) {
    ZKTR_PRINT(TR_ERROR, "Source and target Exchange server configurations are not symmetric.\n");
    roles_message(err, "SF00070", {});
    return false;
  }
  for (const auto& [name, pair] : map) {
    // Only the source side matters here, so a pair without a replica is handled too.
    if (!pair.master) continue;
    for (const std::string& mailbox : pair.master->home_mdbs_of_pdb) {
      if (_switch_home_pdb(mailbox.c_str(), pair.master->distinguished_name.c_str(), err, servers)) {
        if (print) std::printf("Successfully reverted Home Public DB for %s\n", mailbox.c_str());
        ZKTR_PRINT(TR_LOG, "Successfully reverted Home Public DB for %s\n", mailbox.c_str());
      } else {
        ZKTR_PRINT(TR_ERROR, "Unable to revert Home Public DB for %s. %s\n", mailbox.c_str(), err.c_str());
      }
      // Emptied after each store, so a trace line shows only its own store's error. The caller
      // therefore finds no text about single stores in err.
      err.truncate(0);
    }
  }
  return true;
}

// Writes the name of a domain controller into each recipient update service. There is no return
// value and err is emptied after each service, so the trace is the only record of failures. A
// service that fails is skipped and the next one is tried.
void ex2000_mng::update_rus_to_my_dc(const std::vector<std::string>& services, utl_stream_c& err,
                                     string_list_c* servers) {
  ZKTR_ENTRY("ex2000_mng::update_rus_to_my_dc");
  ad_util_c ad;
  if (_directory_server.length() > 0) ad.init(_directory_server.c_str());
  for (const std::string& service : services) {
    ads::object_t object;
    if (ad.attach_to_object(service.c_str(), &object, err, servers, true) < 0 || !object) {
      ZKTR_PRINT(TR_ERROR, "Unable to attach to RUS %s. %s\n", service.c_str(), err.c_str());
      err.truncate(0);
      continue;
    }
    // Loaded before the put further down, as a later load would discard the uncommitted value.
    int32_t hr = object->get_info();
    if (hr < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to receive info from RUS %s. %s\n", service.c_str(), roles_ad_error(hr).c_str());
      err.truncate(0);
      continue;
    }
    utl_stream_c dc;
    // The configured directory server is preferred. If there is none to be had, the stream is
    // cleared of any partial text and the controller that served this object is used, which is why
    // the object has to be bound first.
    if (!directory_server(dc, 1)) {
      dc.truncate(0);
      ad_util_c::get_attached_dc_name(dc, object);
    }
    // Without this test an empty address would be committed over the one the service has.
    if (dc.length() == 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to receive DC name for RUS update %s. %s\n", service.c_str(), err.c_str());
      err.truncate(0);
      continue;
    }
    hr = object->put("msExchServer1NetworkAddress", {dc.c_str()});
    if (hr < 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to Put msExchServer1NetworkAddress property to RUS %s. %s\n", service.c_str(),
                 roles_ad_error(hr).c_str());
      err.truncate(0);
      continue;
    }
    hr = ad_util_c::set_info_with_attempt(object);
    if (hr < 0)
      ZKTR_PRINT(TR_ERROR, "Unable to save changed RUS DC %s : 0x%x\n", service.c_str(), static_cast<unsigned>(hr));
    else
      ZKTR_PRINT(TR_LOG, "'Recipient Update Service (RUS)' DC updated successfully to %s for RUS %s\n", dc.c_str(),
                 service.c_str());
    err.truncate(0);
  }
}
