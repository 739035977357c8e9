// One service principal name moved between the computer accounts of two
// hosts in the directory, as the SQL Server and IIS moves after a fail-over
// do it: the receiving account gets the name before the giving one loses it,
// so that a failure never leaves the service without its name.
//
//   ad_spn_host_s from = ad_spn_host("master1.corp.example"), to = ad_spn_host("NODE1");
//   ad_spn_account_c a, b;
//   if (a.bind(from, dcs, err) && a.read(from, dcs, err, "MSSQL") == ad_spn_account_c::read_ok && ...)
//     ad_spn_move(a, from, b, to, "MSSQLSvc/master1.corp.example:1433", 0, err);
#pragma once
#include <string>

#include "authentication/ad_util.h"
#include "platform/accounts.h"
#include "utl/string_list.h"

class utl_stream_c;

struct ad_spn_host_s {
  std::string domain, short_name, full_name;
};

// This computer's name in the format; empty when it cannot be read.
std::string ad_spn_computer_name(plat::computer_name_format_t format);
// A name with a '.' is its own full name; a short one joins this computer's
// domain. The short name is upper-cased.
ad_spn_host_s ad_spn_host(const std::string& text);

// One computer account as bound in its domain, with its names when read.
class ad_spn_account_c {
 public:
  enum read_e { read_ok, read_failed, read_not_found };

  bool bind(const ad_spn_host_s& host, string_list_c* dcs, utl_stream_c& err);
  // kind names the application in the trace of an account not found.
  read_e read(const ad_spn_host_s& host, string_list_c* dcs, utl_stream_c& err, const char* kind);
  // The directory compares names ignoring case; exact asks for the one spelling.
  bool has(const std::string& spn, bool exact = false);
  bool put(int control, const std::string& spn, utl_stream_c& err);

  ad_util_c ad;
  ad_util_c::object_t nc, account;
  bool found = false;
  string_list_c spns;
};

// Appends spn to to, then deletes it from from; when the delete fails the
// name is taken off to again, so that it stays where it was. verbosity 2
// prints each change on standard output.
bool ad_spn_move(ad_spn_account_c& from, const ad_spn_host_s& from_host, ad_spn_account_c& to,
                 const ad_spn_host_s& to_host, const std::string& spn, int verbosity, utl_stream_c& err);
