// The discoverer of one application type: asked by a management command
// whether the application is installed and what it consists of, it answers
// with the application's discovery tree as XML text (discovery_tree.h). A
// discoverer lives for one command on that command's thread.
//
//   std::unique_ptr<apps_discovery_c> d(create_apps_discovery(type));
//   if (!d) return fail();                     // no discoverer for that type
//   utl_stream_c tree;
//   bool ok = d->fetch_db_info(user, password, db, ip, product, is_ar, reg_synchro, tree);
#pragma once
#include <cstdint>

#include "utl/stream.h"

class apps_discovery_c {
 public:
  virtual ~apps_discovery_c() = default;
  // Runs the discovery: true with the tree in out_text; false with the
  // failure text (or nothing) in it. Each discoverer uses the inputs its
  // application needs and ignores the others.
  virtual bool fetch_db_info(const char* user_name, const char* password, const char* database_name, const char* ip,
                             int32_t product, bool it_is_ar, bool reg_synchro, utl_stream_c& out_text) = 0;
  // How the application spreads over hosts; a discoverer without its own
  // answers as fetch_db_info does.
  virtual bool fetch_db_topology(const char* user_name, const char* password, const char* database_name,
                                 const char* ip, int32_t product, bool it_is_ar, bool reg_synchro,
                                 utl_stream_c& out_text) {
    return fetch_db_info(user_name, password, database_name, ip, product, it_is_ar, reg_synchro, out_text);
  }
  // True when installed; when false, text says why.
  virtual bool is_appl_installed(utl_stream_c& text, int16_t& version) {
    text.truncate(0);
    version = 0;
    return true;
  }
};

// The discoverer of an application index (the scenario's Application value),
// owned by the caller; null for an index without one. Discoverers arrive one
// application at a time: an index whose discoverer this engine does not carry
// yet gives null as well.
apps_discovery_c* create_apps_discovery(int32_t application);

// The name of an application index ("SQL" for 4), "" outside the
// enumeration.
const char* apps_discovery_application_name(int32_t application);
