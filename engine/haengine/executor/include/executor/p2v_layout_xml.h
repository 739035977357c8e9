// The bare-metal restore's documents: the P2V disk information document (a
// protected machine's disks-information record as XML, root "disks_info"),
// the disk layout mapping document ("disk_layout_mapping_info": the source
// disks, this host's disks, the plan of each local disk and a copy of the
// source document) and the layout setting result. The readers take outside
// documents: nesting, counts and byte fields are bounded, numbers parsed
// strictly (a text that is no number reads as 0).
//
//   xml_tree_c doc;
//   if (doc.load_from_str(text) && p2v_layout_xml::read_p2v_disk_info(doc.root(), info, snapshot)) use(info);
#pragma once
#include <cstdint>
#include <string>

class p2v_bmr_restore_controller;
namespace p2v {
class p2v_disks_info;
struct vdisk_info;
}  // namespace p2v
class xml_item_c;
class xml_tree_c;

namespace p2v_layout_xml {

inline constexpr int max_depth = 32;

bool parse_u64(const char* text, uint64_t& out);
bool parse_i64(const char* text, int64_t& out);
// The element itself or the first of that name below it, depth first.
xml_item_c* find_named(xml_item_c* start, const char* name, int depth);
// A deep copy, nesting bounded.
xml_item_c* copy_tree(const xml_item_c* from, int depth = 0);
std::string render(xml_tree_c& doc);

// The record's attributes and children onto root ("disks_info"); the named
// snapshot's disks as "snapshot_record" when the record has it. Always true.
bool save_p2v_disk_info(xml_item_c* root, const p2v::p2v_disks_info& info, const std::u16string& snapshot);
void save_vdisk_info(const p2v::vdisk_info& disk, xml_item_c* parent);
// False without "disks_info" or its "system_info"; snapshot receives the
// "snapshot_record"'s id (empty without one).
bool read_p2v_disk_info(xml_item_c* top, p2v::p2v_disks_info& info, std::u16string& snapshot);
void read_vdisk_info(const xml_item_c* element, p2v::vdisk_info& disk);

std::string save_disk_layout_mapping(const p2v_bmr_restore_controller& c, const p2v::p2v_disks_info& source,
                                     const p2v::p2v_disks_info& local, const xml_item_c* source_root, bool exact);
// Into the controller's source disks, exact matches, plans and locked disks;
// source_node receives the copied source document's element.
bool read_layout_mapping(xml_item_c* top, p2v_bmr_restore_controller& c, xml_item_c** source_node);
bool read_disk_exact_match(xml_item_c* top, p2v_bmr_restore_controller& c);
std::string save_layout_setting_result(const p2v_bmr_restore_controller& c);

}  // namespace p2v_layout_xml
