// The mailboxes moved to the other server at a switch-over, each with its
// source and target database, and their XML form:
//
//   <exch_mailbox_list_root version="16.5" label="7">
//     <exch_mailbox_list>
//       <exch_mailbox displayName="..." mail="..." sAMAccountName="..." source_db="..." trg_db="..."/>
//
//   exch_mailbox_list_c list;
//   list.add(std::move(mailbox));
//   xml_document_c doc;
//   list.save(doc);
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

class utl_stream_c;
class xml_document_c;
class xml_node_c;

class exch_mailbox_c {
 public:
  exch_mailbox_c() = default;
  virtual ~exch_mailbox_c();
  std::string display_name;
  std::string mail;
  std::string sam_account_name;
  std::string source_db;
  std::string trg_db;
};

// The records under their account names, in the order added; two records of
// one account are both kept.
class exch_mailbox_list_c {
 public:
  typedef std::vector<std::pair<std::string, std::unique_ptr<exch_mailbox_c>>> list_t;

  exch_mailbox_list_c() = default;
  virtual ~exch_mailbox_list_c();
  exch_mailbox_list_c(const exch_mailbox_list_c&) = delete;
  exch_mailbox_list_c& operator=(const exch_mailbox_list_c&) = delete;

  // "exch_mailbox_list" below parent, one "exch_mailbox" per record.
  virtual bool write_list(xml_document_c& doc, xml_node_c* parent);
  // Replaces the records with those of the first "exch_mailbox_list" from
  // start; false (nothing changed) when there is none.
  virtual bool read_list(xml_document_c& doc, xml_node_c* start);
  // The whole document: declaration, root, list.
  virtual bool save(xml_document_c& doc);
  // False, the list unchanged, without a tree or its root element.
  virtual bool load(xml_document_c& doc);

  void add(std::unique_ptr<exch_mailbox_c> mailbox);
  const list_t& mailboxes() const { return _list; }

 private:
  list_t _list;
};

// What an Exchange switch-over moves between the two servers' directory
// objects: here the service principal names' check.
class switch_ex2k_users {
 public:
  switch_ex2k_users() = default;
  virtual ~switch_ex2k_users();

  // Whether the Exchange names ("exchange...", "SMTPSVC...", "SMTP...",
  // "HTTP...") on first's computer account belong to first and to second;
  // with remove_second, second's are deleted from the account and the result
  // is that deletion's. Both hosts fully qualified ("SF00086" when not). An
  // account not found (a clustered virtual server) is true, the outputs
  // unchanged.
  virtual bool is_ex2k_spn_present(const char* first, const char* second, bool& first_present,
                                   bool& second_present, utl_stream_c& err, bool remove_second = false);
};
