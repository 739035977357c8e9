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
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utl/stream.h"
#include "utl/string_list.h"

class ex2k_ad_info_c;
class xml_document_c;
class xml_node_c;

namespace plat::ads {
class object_c;
}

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
// objects: the mailbox users of each store to the paired store on the target,
// and the Exchange service principal names between the computer accounts.
//
//   utl_stream_c err;
//   bool move_names = true;
//   for (each storage group g)
//     if (!switch_ex2k_users::switch_users(err, source, target, &dcs, 0, nullptr, &move_names, g)) ...
//
// Every operation is static; source and target were filled by
// ex2k_ad_info_c::init. Failures append message texts to err.
class switch_ex2k_users {
 public:
  // One planned change of one user: its DN and the new value of each
  // attribute, "homeMDB", "homeMTA", "msExchHomeServerName" in that order
  // (names are the list's names, the values owned copies).
  struct sw_user_s {
    sw_user_s();
    ~sw_user_s();
    sw_user_s(const sw_user_s&) = delete;
    sw_user_s& operator=(const sw_user_s&) = delete;
    void add_change(const char* attribute, const char* value);

    utl_stream_c user;
    ptr_string_list_ct<char> changes;
  };
  // Owns its records; the newest first, so a walk from the first undoes in
  // the reverse order of the switching.
  class undo_list_c : public ptr_string_list_ct<sw_user_s> {
   public:
    ~undo_list_c() override;
  };

  // A DN's leaf value, unescaped: what the path parser of the back-links
  // gives for a user's name.
  class path_parser_c {
   public:
    // False for a DN that does not parse.
    bool set(const char* dn);
    // The leaf ("CN=value") with its value unescaped; false before a set.
    bool retrieve_leaf(std::string* out) const;

   private:
    std::string _leaf;
    bool _set = false;
  };

  // Back-links read per range, and the bound on a store's users read in all
  // (a directory that never says "no more" ends there with an error).
  static constexpr int users_range_size = 500;
  static constexpr size_t max_store_users = 1000000;

  virtual ~switch_ex2k_users();

  // Moves the mailbox users of the source's mailbox stores (of storage_group
  // only, when given) to the paired stores of the target. On the first
  // failure every user attempted is switched back, newest first, and the
  // result is false. Then, when *move_names (absent: true), the Exchange
  // names move too; their success clears *move_names. A mailbox document
  // receives the list of moved mailboxes. user_filter: a wildcard pattern on
  // the users' names (any case). dcs receives the controllers bound to.
  static bool switch_users(utl_stream_c& err, ex2k_ad_info_c& source, const ex2k_ad_info_c& target,
                           string_list_c* dcs, int verbose, const char* user_filter = nullptr,
                           bool* move_names = nullptr, const char* storage_group = nullptr,
                           xml_document_c* mailbox_doc = nullptr);
  // Applies one record to its user object: each attribute that the user
  // has is rewritten (an absent one stays absent). A mailbox record gets the
  // user's display name, mail address and account name.
  static bool _switch_user(sw_user_s* record, string_list_c* dcs, utl_stream_c& err, exch_mailbox_c* mailbox);
  // Appends the DNs of the mailbox users of one store (its "homeMDBBL"
  // back-links, read in ranges), system mailboxes and names outside the
  // filter left out. store_name is for messages.
  static bool users_from_db(utl_stream_c& err, const std::shared_ptr<plat::ads::object_c>& store,
                            const char* store_name, ptr_string_list_c& users, int verbose = 0,
                            const char* user_filter = nullptr);
  // One back-link value: true when it was appended as a user to move. A
  // null parser reads the name as text.
  static bool _parse_user_info(const char16_t* user_dn, path_parser_c* parser, ptr_string_list_c& users,
                               const char* user_filter);
  // Moves the Exchange names from the source's computer account to the
  // target's. apply false only checks that both domains can be bound.
  // verbosity 2 prints the changes.
  static bool switch_exch_spn(const ex2k_ad_info_c& source, const ex2k_ad_info_c& target, string_list_c* dcs,
                              int verbosity, bool apply);
  // What a names' move does with the two accounts' names: add goes onto the
  // target, remove off the source; back (the source holds names of the
  // target, as after an earlier switch) removes first. Every name removed is
  // on the target afterwards.
  struct spn_move_s {
    std::vector<std::string> add;
    std::vector<std::string> remove;
    bool back = false;
  };
  static spn_move_s _plan_spn_move(const std::vector<std::string>& source_names,
                                   const std::vector<std::string>& target_names, const ex2k_ad_info_c& source,
                                   const ex2k_ad_info_c& target);
  // Whether the Exchange names ("exchange...", "SMTPSVC...", "SMTP...",
  // "HTTP...") on first's computer account belong to first and to second;
  // with remove_second, second's are deleted from the account and the result
  // is that deletion's. Both hosts fully qualified ("SF00086" when not). An
  // account not found (a clustered virtual server) is true, the outputs
  // unchanged.
  static bool is_ex2k_spn_present(const char* first, const char* second, bool& first_present, bool& second_present,
                                  utl_stream_c& err, bool remove_second = false);
  // Removes the server's own Exchange names from its computer account;
  // *removed tells whether anything was deleted. No account: true.
  static bool remove_ex2k_spn(const char* server, string_list_c* dcs, bool* removed = nullptr);
};
