// Service components: one object per application service that starts,
// stops, provisions or unprovisions that service on this server. A composite
// applies one operation to all of its members; a component hands numbered
// commands, with named parameters where needed, to an implementation object
// that knows the installed product version.
//
//   component_params_c params;
//   params.append("typename", type_name);
//   impl->invoke(25, params, error);
#pragma once
#include <cstdint>
#include <string>

#include "utl/hash.h"
#include "utl/stream.h"

// The base of every component and composite. Operations answer true for
// success; a failing step leaves its reason in error.
class service_component_c {
 public:
  service_component_c() = default;
  virtual ~service_component_c() = default;
  service_component_c(const service_component_c&) = delete;
  service_component_c& operator=(const service_component_c&) = delete;

  virtual bool start(utl_stream_c& error) = 0;
  virtual bool stop(utl_stream_c& error) = 0;
  virtual bool start_after_failover(utl_stream_c& error) = 0;
  virtual bool provision(utl_stream_c& error) = 0;
  virtual bool unprovision(utl_stream_c& error) = 0;
  // The argument is passed on unchanged to members.
  virtual std::string compare(const void* argument) = 0;
  virtual bool configure(const void* first, const void* second) = 0;

  const std::string& name() const { return _name; }
  bool critical() const { return _critical; }
  bool alive() const { return _alive; }

 protected:
  // Derived levels append "::" and their own name, or replace it whole.
  std::string _name = "service_component";
  // A critical member's failure ends its composite's start or stop walk.
  bool _critical = false;
  bool _alive = false;
};

// The base of composites: every operation succeeds doing nothing, except
// start_after_failover, which stops and, only when that succeeds, starts.
class service_component_composite_c : public service_component_c {
 public:
  bool start(utl_stream_c& error) override;
  bool stop(utl_stream_c& error) override;
  bool start_after_failover(utl_stream_c& error) override;
  bool provision(utl_stream_c& error) override;
  bool unprovision(utl_stream_c& error) override;
  std::string compare(const void* argument) override;
  bool configure(const void* first, const void* second) override;
};

// Named parameters handed with one command. Owns nothing: each value points
// at data the caller keeps alive for the call, and the name fixes its type.
// Names are case-sensitive; a name may be appended more than once.
class component_params_c {
 public:
  component_params_c() : _entries(buckets, false, true) {}
  void append(const char* name, const void* value);
  // The first entry's value under the name, or null.
  const void* find(const char* name);

  static constexpr size_t buckets = 101;

 private:
  utl_hash_base_ct<ptr_string_list_c, const char*> _entries;
};

// Builds a new component owned by the caller; params may be null.
typedef service_component_c* (*component_creator_t)(component_params_c* params);

// Create functions keyed by the decimal text of their mask bit.
class varray {
 public:
  varray() : _creators(component_params_c::buckets, false, true) {}
  ~varray();
  varray(const varray&) = delete;
  varray& operator=(const varray&) = delete;
  void add_creator(component_creator_t creator, uint32_t bit);
  // Null when no function was added under the bit.
  component_creator_t get_creator(uint32_t bit);
  // The key a bit is stored under ("1024" for bit 1024).
  static std::string key_of(uint32_t bit);

 private:
  utl_hash_base_ct<ptr_string_list_c, const char*> _creators;
};

// What carries out a component's numbered commands.
class service_component_impl_c {
 public:
  service_component_impl_c() = default;
  virtual ~service_component_impl_c() = default;
  service_component_impl_c(const service_component_impl_c&) = delete;
  service_component_impl_c& operator=(const service_component_impl_c&) = delete;

  virtual bool invoke(int32_t command, component_params_c& params, utl_stream_c& error) = 0;
  virtual bool invoke(int32_t command, utl_stream_c& error) = 0;
};
