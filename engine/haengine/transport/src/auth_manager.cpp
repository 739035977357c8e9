// Server side of peer authentication.
#include "transport/auth_manager.h"

#include <strings.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "authentication/ad_util.h"
#include "authentication/auth_server.h"
#include "authentication/net_info.h"
#include "authentication/ntdsapi.h"
#include "directory/directory.h"
#include "platform/accounts.h"
#include "platform/last_error.h"
#include "platform/sspi.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_message.h"
#include "transport/zknet_clock.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/sys_info.h"

using zknet_clock_n::now_ms;

namespace {

// Serves in this file only to look up the time-out that limits how long an unfinished exchange is
// kept.
constexpr int32_t auth_command = 28;


// The Windows error behind a failed directory call.
uint32_t win_error_of(plat::ads::hresult_t hr) {
  // Callers pass 0 when the failed call reported only true or false. That skips the first test and
  // gives the last directory error or 8341, so write_account_spn does not return 0, its success
  // value, for such a failure.
  const uint32_t u = static_cast<uint32_t>(hr);
  // An HRESULT of the Win32 facility carries the Windows code in its low 16 bits: 0x80070005 gives
  // 5.
  if ((u & 0xFFFF0000u) == 0x80070000u) return u & 0xFFFFu;
  uint32_t code = 0;
  std::string text, provider;
  if (plat::ads::last_error(&code, &text, &provider) && code) return code;
  return 8341;  // ERROR_DS_GENERIC_ERROR
}

// Case is ignored so that an SPN already registered in another spelling counts as present and is
// not added again.
bool same_text(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// The domain controller services over the directory.
class directory_dc_c : public dc_services_c {
 public:
  bool is_comp_joined_to_domain() override { return ntdsapi_c::is_comp_joined_to_domain(); }
  uint32_t bind_dc(std::string* dc_name) override {
    utl_stream_c name;
    if (!ntdsapi_c::get_dc_name_4_bind(name, true, nullptr)) return plat::ERROR_NO_SUCH_DOMAIN;
    if (uint32_t e = plat::ads::ds_bind(name.c_str())) return e;
    *dc_name = name.c_str();
    // "\\DC1" is kept as "DC1" for ad_util_c, while the caller gets the name as it was found.
    _dc = dc_name->rfind("\\\\", 0) == 0 ? dc_name->substr(2) : *dc_name;
    return 0;
  }
  bool make_account_dn(std::string* dn) override { return auth_manager_n::_make_account_spn(dn); }
  // Reads the account's present SPNs first and writes only when none matches, so repeated starts
  // of the engine leave one value. An SPN found in place is a success, as is a completed write;
  // other results are Windows error codes.
  uint32_t write_account_spn(const char* account_dn, const char* spn) override {
    ad_util_c ad;
    ad.init(_dc.empty() ? nullptr : _dc.c_str(), nullptr, nullptr);
    ad_util_c::object_t account;
    utl_stream_c err;
    const plat::ads::hresult_t hr = ad.attach_to_object(account_dn, &account, err, nullptr, true);
    if (hr < 0) return win_error_of(hr);
    string_list_c present;
    if (!ad.get_str_multi_value(account, "servicePrincipalName", present, err)) return win_error_of(0);
    const size_t n = present.num_strings();
    size_t i = 0;
    // The count ends the loop too, so it does not depend on what next_string gives after the last
    // value.
    for (const char* v = present.first_string(); v && i < n; v = present.next_string(), ++i)
      if (same_text(spn, v)) return 0;
    string_list_c add;
    // Only the new value goes into the list: the append operation leaves the account's other SPNs
    // as they are.
    add.add_string(spn);
    if (!ad.put_str_multi_value(plat::ads::ADS_PROPERTY_APPEND, account, "servicePrincipalName", add, err))
      return win_error_of(0);
    return 0;
  }
  void unbind() override { _dc.clear(); }
  void async_sync_dc_context(const char* dc_name, uint32_t ms) override {
    ntdsapi_c::async_sync_dc_context(ms, "defaultNamingContext", dc_name);
  }

 private:
  std::string _dc;  // the bound controller's name without its backslashes
};

// An exchange that waits for the peer's next message. The deadline is on the clock of now_ms and
// is set anew each time the exchange is filed.
struct pending_s {
  std::unique_ptr<authentication_server_c> server;
  int64_t deadline_ms = 0;
};

struct state_s {
  std::mutex lock;  // guards everything below; never held across a step
  // The key is connection, then exchange id. The same id on two connections therefore names two
  // exchanges, and the entries of one connection lie side by side, which forget_connection relies
  // on.
  std::map<std::pair<uintptr_t, uint64_t>, pending_s> pending;
  std::shared_ptr<dc_services_c> dc;
  std::string spn, netbios;
};

// The object is never deleted, so threads still running while the process destroys its statics can
// go on using it.
state_s& state() {
  static state_s* s = new state_s;
  return *s;
}

// A time-out of zero or less falls back to 120 s, that is 120000 ms. The cast comes before the
// multiplication, so a large number of seconds does not overflow 32 bits.
int64_t lifetime_ms() {
  const int32_t t = z_command_c::timeout_by_type(auth_command);
  return static_cast<int64_t>(t > 0 ? t : 120) * 1000;
}

// The result is false in every case, so a caller can return the call itself. A null message skips
// the trace but still goes into the reply with the code.
bool error_reply(z_c& reply, uint32_t code, const char* message) {
  ZKTR_ENTRY("auth_manager_n::error_reply");
  if (message) ZKTR_PRINT(TR_ERROR, "%s", message);
  authentication_server_c::_reply_error(reply.data(), code, message);
  return false;
}

// Runs one step outside the registry's lock and files the object again
// when the exchange goes on.
bool run_step(std::pair<uintptr_t, uint64_t> key, std::unique_ptr<authentication_server_c> server, int* level,
              z_c& request, z_c& reply) {
  bool more = false;
  // The registry has no entry for this server now, so the step has it to itself without holding
  // the lock.
  const bool result = server->authorize(&more, request.data(), reply.data());
  *level = server->permission_level();
  // When no further step follows, the server object is destroyed on return and its permission
  // level stands. Otherwise the level goes back to 0: an unfinished exchange grants nothing.
  if (!more) return result;
  *level = 0;
  state_s& s = state();
  const int64_t deadline = now_ms() + lifetime_ms();
  std::lock_guard<std::mutex> l(s.lock);
  s.pending[key] = pending_s{std::move(server), deadline};
  return result;
}

// Drops expired exchanges; the caller holds the lock.
void expire(state_s& s, int64_t now) {
  // No timer calls this; it runs when a message of type 0 or 1 arrives. Until then expired entries
  // stay in the map and pending_count still counts them. A deadline equal to now has expired.
  for (auto it = s.pending.begin(); it != s.pending.end();) {
    if (it->second.deadline_ms <= now) it = s.pending.erase(it);
    else ++it;
  }
}

}  // namespace

namespace auth_manager_n {

// An init already under way holds its own shared pointer and finishes with the old services. After
// a null, the next init creates directory_dc_c again.
void set_dc_services(std::shared_ptr<dc_services_c> services) {
  std::lock_guard<std::mutex> l(state().lock);
  state().dc = std::move(services);
}

// The domain controller services stay as set; only the exchanges and the published names go.
void reset() {
  std::lock_guard<std::mutex> l(state().lock);
  state().pending.clear();
  state().spn.clear();
  state().netbios.clear();
}

void forget_connection(uintptr_t connection) {
  if (!connection) return;
  // Declared outside the locked block, so the server objects are destroyed after the lock is
  // released.
  std::vector<std::unique_ptr<authentication_server_c>> gone;
  {
    std::lock_guard<std::mutex> l(state().lock);
    auto& pending = state().pending;
    // Id 0 is the lowest possible, so lower_bound lands on the connection's first entry and the
    // loop ends at the first entry of another one.
    for (auto it = pending.lower_bound({connection, 0}); it != pending.end() && it->first.first == connection;) {
      gone.push_back(std::move(it->second.server));
      it = pending.erase(it);
    }
  }
}

const char* spn_text() { return state().spn.c_str(); }
const char* netbios_name() { return state().netbios.c_str(); }

size_t pending_count() {
  std::lock_guard<std::mutex> l(state().lock);
  return state().pending.size();
}

// Prepares the names that authorize hands out for type 2. A computer outside a domain publishes
// its NetBIOS name; a domain member registers its SPN with a controller and publishes that. Each
// failure is only logged or passed over and leaves the stored names unchanged, so the engine runs
// on without them.
void init(int port) {
  ZKTR_ENTRY("auth_manager_n::init");
  state_s& s = state();
  std::shared_ptr<dc_services_c> dc;
  {
    std::lock_guard<std::mutex> l(s.lock);
    if (!s.dc) s.dc = std::make_shared<directory_dc_c>();
    // The pointer is copied under the lock so that the directory calls below, which may be slow,
    // run without it.
    dc = s.dc;
  }
  if (!dc->is_comp_joined_to_domain()) {
    utl_stream_c name;
    if (net_names_c::get_computer_name(plat::ComputerNameNetBIOS, name)) {
      std::lock_guard<std::mutex> l(s.lock);
      s.netbios = name.c_str();
    }
    ZKTR_PRINT(TR_DEBUG, "Computer NetBIOS Name %s.\n", name.c_str());
    return;
  }
  const std::string spn = plat::engine_spn(static_cast<uint16_t>(port));
  if (spn.empty()) {
    ZKTR_PRINT(TR_DEBUG, "Unable to make service SPN. %s.\n", "no DNS host name");
    return;
  }
  std::string dc_name;
  if (uint32_t e = dc->bind_dc(&dc_name)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to bind to DC. %s.\n", plat::win_error_text(e).c_str());
    return;
  }
  std::string account;
  // From the successful bind onwards every path calls unbind, this early return included.
  if (!dc->make_account_dn(&account)) {
    dc->unbind();
    return;
  }
  const uint32_t e = dc->write_account_spn(account.c_str(), spn.c_str());
  dc->unbind();
  if (e) {
    ZKTR_PRINT(TR_DEBUG, "Unable to Write service Spn. %s.\n", plat::win_error_text(e).c_str());
    return;
  }
  {
    // Reached only when the directory took the SPN or already had it, so a refused SPN is not
    // announced to peers.
    std::lock_guard<std::mutex> l(s.lock);
    s.spn = spn;
  }
  ZKTR_PRINT(TR_DEBUG, "Security attributes are written down on DC %s successfully.\n", dc_name.c_str());
  const std::string bare = dc_name.rfind("\\\\", 0) == 0 ? dc_name.substr(2) : dc_name;
  dc->async_sync_dc_context(bare.c_str(), 5000);
}

bool _is_iam_local_system() { return ad_util_c::is_iam_local_system(); }

// Gives the distinguished name of the account the engine runs as, which is where its SPN belongs:
// the computer's account for Local System, otherwise the service user's. On false, dn is left
// untouched.
bool _make_account_spn(std::string* dn) {
  ZKTR_ENTRY("auth_manager_n::_make_account_spn");
  if (!_is_iam_local_system()) {
    // The service user's account: the directory entry carrying the token's SID.
    ad_util_c ad;
    utl_stream_c user_dn, guid;
    if (!ad._get_currenr_user_DN_and_guid(user_dn, guid) || user_dn.length() == 0) return false;
    *dn = user_dn.c_str();
    return true;
  }
  utl_stream_c computer;
  ad_util_c ad;
  ad_util_c::object_t nc, account;
  utl_stream_c err;
  uint32_t e = 0;
  bool found = false;
  if (!net_names_c::get_computer_name(plat::ComputerNameNetBIOS, computer)) {
    e = plat::last_error();
  } else if (const plat::ads::hresult_t hr = ad.attach_to_DomainNamingContext(&nc, err, nullptr); hr < 0) {
    e = win_error_of(hr);
  } else if (!ad.find_computer_account(computer.c_str(), nc, &account, err, &found, nullptr) || !account) {
    // A search that found nothing gives ERROR_NONE_MAPPED; one that found an entry but could not
    // open it gives the directory's own error.
    e = found ? win_error_of(0) : plat::ERROR_NONE_MAPPED;
  }
  if (e || !account) {
    ZKTR_PRINT(TR_DEBUG, "Unable to Get Computer Object DN. %s.\n",
               plat::win_error_text(e ? e : plat::ERROR_NONE_MAPPED).c_str());
    return false;
  }
  *dn = account->dn();
  return true;
}

// Handles one message of an exchange: type 2 asks for this host's names, 0 starts an exchange and
// 1 continues it. The level is 0 unless a step completes the exchange. The lock is held only
// around the registry, not while a server object works.
bool authorize(uint64_t auth_id, int* level, z_c& request, z_c& reply, uintptr_t connection) {
  ZKTR_ENTRY("auth_manager_n::authorize");
  *level = 0;
  int type = 0;
  request.data()->get_generic_value("Type", type);
  const auto key = std::make_pair(connection, auth_id);
  state_s& s = state();
  if (type == 2) {
    const int32_t os = sys_info_n::os_ver();
    reply.data()->add_generic_value("ID", static_cast<unsigned int>(os));
    // For a version outside these ranges the reply carries the ID alone, and the call still
    // succeeds.
    if ((os >= 3 && os <= 16) || (os >= 1000 && os <= 1099)) {
      std::string spn, netbios;
      {
        std::lock_guard<std::mutex> l(s.lock);
        spn = s.spn;
        netbios = s.netbios;
      }
      reply.data()->add_generic_value("permissions", 0);
      ZKTR_PRINT(TR_ERROR, "_spn_string is: %s\n", spn.c_str());
      reply.data()->add_generic_value("spn_string", spn.c_str());
      reply.data()->add_generic_value("domain_name", netbios.c_str());
    }
    return true;
  }
  if (type == 0) {
    auto server = std::make_unique<authentication_server_c>();
    if (!server->initialize())
      return error_reply(reply, server->usable() ? 31 : 317, "Unable to initialize authentication server\n");
    const int64_t now = now_ms();
    {
      std::lock_guard<std::mutex> l(s.lock);
      // Expired entries and the one being replaced go first, so they do not count against
      // max_pending.
      expire(s, now);
      s.pending.erase(key);  // a new start replaces an unfinished one
      // The new exchange is not in the map yet: run_step files it only if another step follows, so
      // one that ends in a single step takes no place.
      if (s.pending.size() >= max_pending)
        return error_reply(reply, 31, "Too many authentication exchanges in progress\n");
    }
    return run_step(key, std::move(server), level, request, reply);
  }
  if (type == 1) {
    std::unique_ptr<authentication_server_c> server;
    const int64_t now = now_ms();
    {
      std::lock_guard<std::mutex> l(s.lock);
      expire(s, now);
      auto it = s.pending.find(key);
      if (it != s.pending.end()) {
        // Taking the object out gives this thread sole ownership. A second message with the same
        // key that arrives during the step finds nothing and is refused.
        server = std::move(it->second.server);
        s.pending.erase(it);
      }
    }
    // Also the answer for an exchange that has expired or that was started on another connection.
    if (!server) return error_reply(reply, 31, "Unable to find authentication server\n");
    return run_step(key, std::move(server), level, request, reply);
  }
  // Any other type is refused without a trace line.
  return error_reply(reply, 31, nullptr);
}

}  // namespace auth_manager_n
