// The engine's side of peer authentication: the target names a client needs
// (query "Type" 2) and the steps of the "Negotiate" logon exchange ("Type" 0
// start, 1 continue), keyed by the client's exchange number "auth_id" on its
// connection. Unfinished exchanges expire after the authentication command's
// time-out; the registry holds a bounded number of them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>


class z_c;

// The domain-controller services the start-up registration uses. Each
// returns 0 or a Windows error.
class dc_services_c {
 public:
  virtual ~dc_services_c() = default;
  virtual bool is_comp_joined_to_domain() = 0;
  // Finds a domain controller and binds to it; *dc_name its name ("\\dc...").
  virtual uint32_t bind_dc(std::string* dc_name) = 0;
  // The DN of the account the SPN belongs to; false (traced) when none.
  virtual bool make_account_dn(std::string* dn) = 0;
  // Adds the SPN to that account on the bound controller (no duplicate).
  virtual uint32_t write_account_spn(const char* account_dn, const char* spn) = 0;
  virtual void unbind() = 0;
  // Asks the controller to replicate "defaultNamingContext", waiting at most ms.
  virtual void async_sync_dc_context(const char* dc_name, uint32_t ms) = 0;
};

namespace auth_manager_n {

// At most this many exchanges wait for their next step.
inline constexpr size_t max_pending = 256;

// Start-up registration with the listening port.
void init(int port);
// The DN of the account that carries the engine's SPN: the computer object
// when running as LocalSystem, else the service user's account.
bool _make_account_spn(std::string* dn);
bool _is_iam_local_system();
// One request; *level is 0 unless a step completes the exchange. connection
// names the peer's connection (0: none), so that no other connection can
// continue its exchange.
bool authorize(uint64_t auth_id, int* level, z_c& request, z_c& reply, uintptr_t connection = 0);

// The engine's SPN and NetBIOS name as set by init.
const char* spn_text();
const char* netbios_name();
size_t pending_count();

// Seam: the domain-controller services (null: the built-in one over the
// directory). Expiry reads the one clock (platform/clock.h).
void set_dc_services(std::shared_ptr<dc_services_c> services);
// Drops the unfinished exchanges of a connection that ends: no connection
// that later gets its number may continue them.
void forget_connection(uintptr_t connection);
// Drops every pending exchange and the start-up facts.
void reset();

}  // namespace auth_manager_n
