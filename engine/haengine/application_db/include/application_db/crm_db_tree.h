// The SQL Server form of a Dynamics CRM database tree: the databases the CRM
// tree holds (its configuration and organisation databases, moved out of the
// SQL Server answer with their instance in "inst_name" and their name in
// "db_name") regrouped under their instances as SQL Server trees have them,
// for the checks that ask SQL Server about each instance.
//
//   db_conf_c sql;
//   if (build_crm_sql_tree(crm, sql)) ...   // db_root "SQL Server Instances" > dbinstance > database
#pragma once
#include <string>
#include <vector>

class db_conf_c;

// False, the out tree left as it was, when the CRM tree holds no database
// with its instance and name.
bool build_crm_sql_tree(db_conf_c& crm_tree, db_conf_c& out);

// Readers of a Dynamics CRM tree: the checked items of a type, visited in
// pre-order below the root.

// The trimmed "rs_instance_name" of each checked "crm_rs_instance"; with
// only_local those whose "using_local_db" is exactly "1". False for no tree.
bool crm_get_checked_rs_instances(db_conf_c* tree, std::vector<std::string>& out, bool only_local);
// The "name" of each checked "dbinstance". False for no tree.
bool crm_get_checked_names(db_conf_c* tree, std::vector<std::string>& out);
// "rs_server_site_id" then "rs_manager_site_id" of each checked
// "crm_rs_instance", upper-cased, once each ignoring case.
bool crm_get_rs_site_ids(db_conf_c* tree, std::vector<std::string>& out);
// The upper-cased "name" of each checked "crm_web_site", once each ignoring case.
bool crm_get_web_site_names(db_conf_c* tree, std::vector<std::string>& out);
// The web sites, then the Reporting Services sites not among them.
bool crm_get_iis_sites(db_conf_c* tree, std::vector<std::string>& out);
// The CRM tree's first checked "crm_db_instances" branch copied whole into
// out as an SQL Server tree: its root "db_root" "SQL Server Instances",
// checked, over the branch's "dbinstance" items. False, out untouched, when
// there is no such branch.
bool crm_make_sql_tree(db_conf_c* tree, db_conf_c& out);
