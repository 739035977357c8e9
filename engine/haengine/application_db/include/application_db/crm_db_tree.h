// The SQL Server form of a Dynamics CRM database tree: the databases the CRM
// tree holds (its configuration and organisation databases, moved out of the
// SQL Server answer with their instance in "inst_name" and their name in
// "db_name") regrouped under their instances as SQL Server trees have them,
// for the checks that ask SQL Server about each instance.
//
//   db_conf_c sql;
//   if (build_crm_sql_tree(crm, sql)) ...   // db_root "SQL Server Instances" > dbinstance > database
#pragma once

class db_conf_c;

// False, the out tree left as it was, when the CRM tree holds no database
// with its instance and name.
bool build_crm_sql_tree(db_conf_c& crm_tree, db_conf_c& out);
