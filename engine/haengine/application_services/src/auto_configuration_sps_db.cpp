// SharePoint: the SQL Server side of a replica's preparation: the farm's
// databases reachable, a single server's instance enabled and started, and
// what is left of an earlier configuration database cleared away.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "application_db/sqlmng.h"
#include "application_db/wsql_wrapper.h"
#include "application_services/auto_configuration.h"
#include "network_services/service_mng.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/scm.h"
#include "platform/volumes.h"
#include "tlog/zktr.h"

namespace {

// Appends to the stream, so texts already in the message stay.
void autocfg_sps_db_message(utl_stream_c& message, const char* id, std::initializer_list<std::string> arguments) {
  message_c m(id);
  for (const std::string& a : arguments) m << a.c_str();
  message << m.text();
}

// One plain name: it can only name a file in the directory it is joined to.
bool autocfg_sps_db_plain_name(const std::string& name) {
  // Any ".." is refused, even inside a name: "a..b" fails while "SharePoint_Config" passes.
  if (name.empty() || name == "." || name == ".." || name.find("..") != std::string::npos) return false;
  for (char c : name)
    if (c == '\\' || c == '/' || c == ':' || c == '\0') return false;
  return true;
}

}  // namespace

// Opens a connection just to learn whether the database answers; the object is local and gone on
// return. An empty server name means there is nothing to check and counts as success.
bool auto_configuration_sps_c::_check_sp_db_connection(const std::string& server, const std::string& database,
                                                       utl_stream_c& message) {
  ZKTR_ENTRY("auto_configuration_sps_c::_check_sp_db_connection");
  if (server.empty()) return true;
  const std::string db = database.empty() ? std::string("master") : database;
  const size_t slash = server.find('\\');
  // "SRV1\SP" gives the host "SRV1" and passes the whole name as the instance. Without a
  // backslash, the host is the full text and the instance is empty.
  const std::string host = server.substr(0, slash);
  wsql_connection_c connection(nullptr, nullptr, db.c_str(), host.c_str(),
                               slash == std::string::npos ? "" : server.c_str(), true, true);
  if (connection.initiate()) return true;
  autocfg_sps_db_message(message, "ER00635", {server, message_c("IG00222").text()});
  ZKTR_PRINT(TR_ERROR, "error for the conn initialization:%s\n", connection.get_last_error());
  return false;
}

// Checks from cheap to costly: the service exists and may be started, TCP/IP is enabled, and only
// then is the service started. Each refusal has its own message.
bool auto_configuration_sps_c::_check_config_db_status(const std::string& db_inst, utl_stream_c& message) {
  ZKTR_ENTRY("auto_configuration_sps_c::_check_config_db_status");
  const size_t slash = db_inst.find('\\');
  const std::string instance = slash == std::string::npos ? std::string() : db_inst.substr(slash + 1);
  // "SRV2\SP" gives the service "MSSQL$SP" and the label "SP"; a plain "SRV2" gives "MSSQLSERVER"
  // and the text of IG00600 as its label.
  const std::string service = instance.empty() ? std::string("MSSQLSERVER") : "MSSQL$" + instance;
  const std::string label = instance.empty() ? std::string(message_c("IG00600").text()) : instance;
  service_mng_c services;
  utl_stream_c err;
  bool failed = false;
  uint32_t start_type = 0;  // stays 0 for a service that is not there
  // The result and the failed flag are not used: start_type alone decides below.
  services.is_auto_start(service.c_str(), &failed, err, &start_type);
  const bool missing = start_type == 0;
  // Automatic and manual start are both accepted. A missing service gets ER00630, one with another
  // start type, such as disabled, ER00631.
  if (missing || (start_type != plat::scm::SERVICE_AUTO_START && start_type != plat::scm::SERVICE_DEMAND_START)) {
    const char* id = missing ? "ER00630" : "ER00631";
    autocfg_sps_db_message(message, id, {label});
    ZKTR_PRINT(TR_ERROR, "SQL instance [%s] disabled or not found. Reason: %s\n", label.c_str(),
               message_c(id).text());
    return false;
  }
  bool unread = false;  // an unreadable protocol list is no refusal
  if (!sql_mng_c::is_tcp_enabled_for_instance(db_inst.c_str(), &unread)) {
    ZKTR_PRINT(TR_ERROR, "TCP/IP is disabled for SQL Server instance [%s].\n", db_inst.c_str());
    autocfg_sps_db_message(message, "ER01474", {db_inst});
    return false;
  }
  bool timed_out = false;
  // The service manager's deadline is a time of the engine's one clock.
  const int64_t deadline = plat::clock().wall_ms() / 1000 + 30;
  // Both conditions must hold: a start that reports success but ran past the 30 seconds still
  // counts as failed.
  if (services.start_service(service.c_str(), err, deadline, &timed_out) && !timed_out) return true;
  ZKTR_PRINT(TR_ERROR, "Failed to start service of SQL [%s] instance.\n", label.c_str());
  autocfg_sps_db_message(message, "ER00632", {label});
  return false;
}

// Returns true when the name is free as far as can be told, which includes an empty server or
// database name. A registered database is dropped through SQL Server; files are removed directly
// only when no such database is registered.
bool auto_configuration_sps_c::_delete_sp_db_if_exist(const std::string& server, const std::string& database,
                                                      utl_stream_c& message) {
  ZKTR_ENTRY("auto_configuration_sps_c::_delete_sp_db_if_exist");
  if (server.empty() || database.empty()) return true;
  // Must come before any use of the name, since it later becomes part of file names in the data
  // directory. The message carries an empty text in place of the refused name.
  if (!autocfg_sps_db_plain_name(database)) {
    ZKTR_PRINT(TR_ERROR, "The database name from the relation map is no plain name: nothing is deleted\n");
    autocfg_sps_db_message(message, "ER00633", {"", server});
    return false;
  }
  bool exists = false;
  // Files of a database that may still be there are never deleted.
  if (!sql_mng_c::check_db_existance(database.c_str(), server.c_str(), &exists)) {
    ZKTR_PRINT(TR_ERROR, "Whether database [%s] is in SQL [%s] cannot be told: nothing is deleted\n",
               database.c_str(), server.c_str());
    autocfg_sps_db_message(message, "ER00633", {database, server});
    return false;
  }
  if (exists) {
    if (!sql_mng_c::delete_db_from_inst(database.c_str(), server.c_str(), true)) {
      ZKTR_PRINT(TR_ERROR, "Unable to delete database [%s] in SQL [%s] ...\n", database.c_str(), server.c_str());
      autocfg_sps_db_message(message, "ER00633", {database, server});
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Succussfully deleted database [%s] in SQL [%s].\n", database.c_str(), server.c_str());
    // After a successful drop, the search for leftover files is skipped.
    return true;
  }
  utl_stream_c data_path;
  std::string dir;
  // If the data directory cannot be determined or mapped to a local path, leftovers are not looked
  // for, and this is no failure.
  if (!sql_mng_c::get_inst_default_data_path(server.c_str(), data_path) ||
      !plat::map_engine_path(data_path.c_str(), &dir, false))
    return true;
  // The files are looked for in that directory alone, never through a link.
  const int dirfd = plat::fs().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (dirfd < 0) return true;
  bool ok = true;
  // For traces and messages only, in the form the server reports: "D:\Data" gets a closing
  // backslash, "D:\Data\" stays. File access goes through dirfd instead.
  const std::string shown = std::string(data_path.c_str()) +
                            (data_path.length() && (data_path.last_char() == '\\' || data_path.last_char() == '/')
                                 ? ""
                                 : "\\");
  // For a database "Farm" these are "Farm.mdf" and "Farm_log.LDF"; no other file is touched.
  for (const std::string& file : {database + ".mdf", database + "_log.LDF"}) {
    struct stat st;
    // Looks at the entry itself and not at what a link points to. A file that cannot be found is
    // skipped.
    if (::fstatat(dirfd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string full = shown + file;
    ZKTR_PRINT(TR_DEBUG, "Same DB file [%s] found. Try to delete it ...\n", full.c_str());
    // Only a regular file is deleted; a directory or a link under that name is reported as a
    // failure and left in place.
    if (!S_ISREG(st.st_mode) || ::unlinkat(dirfd, file.c_str(), 0) != 0) {
      ZKTR_PRINT(TR_ERROR, "Unable to delete the existing same DB file [%s].\n", full.c_str());
      autocfg_sps_db_message(message, "ER00633", {full, server});
      ok = false;
      // Leaves the loop instead of returning, so that the directory handle is still closed below.
      break;
    }
    ZKTR_PRINT(TR_DEBUG, "The existing same DB file [%s] is deleted successfully.\n", full.c_str());
  }
  ::close(dirfd);
  return ok;
}
