// The libfdisk calls of the disk layer reach the library through these
// stand-ins, which load it on the first call: an engine that never opens a
// disk image (a file server's scenario) maps neither libfdisk nor the libblkid
// and libuuid it brings. A library that cannot be loaded answers as one that
// cannot make a context (null), or with -ENOSYS.
#include <libfdisk.h>

#include <cerrno>

#include "platform/dynlib.h"

namespace {

plat::library_on_demand_c& fdisk_library() {
  static plat::library_on_demand_c library(HA_LIBFDISK_LIBRARY);
  return library;
}

#define HA_FDISK(name) static auto* const call = fdisk_library().function<decltype(::name)>(#name)
// Kept apart from the code an engine runs (the cold text): a file server's
// engine never calls them, and placed among its functions they would only
// spread what it does run over more pages.
#define HA_FDISK_STAND_IN __attribute__((cold))

}  // namespace

extern "C" {

HA_FDISK_STAND_IN int fdisk_add_partition(struct fdisk_context *cxt, struct fdisk_partition *pa, size_t *partno) {
  HA_FDISK(fdisk_add_partition);
  return call ? call(cxt, pa, partno) : -ENOSYS;
}
HA_FDISK_STAND_IN int fdisk_assign_device(struct fdisk_context *cxt, const char *fname, int readonly) {
  HA_FDISK(fdisk_assign_device);
  return call ? call(cxt, fname, readonly) : -ENOSYS;
}
HA_FDISK_STAND_IN int fdisk_create_disklabel(struct fdisk_context *cxt, const char *name) {
  HA_FDISK(fdisk_create_disklabel);
  return call ? call(cxt, name) : -ENOSYS;
}
HA_FDISK_STAND_IN int fdisk_deassign_device(struct fdisk_context *cxt, int nosync) {
  HA_FDISK(fdisk_deassign_device);
  return call ? call(cxt, nosync) : -ENOSYS;
}
HA_FDISK_STAND_IN int fdisk_disable_dialogs(struct fdisk_context *cxt, int disable) {
  HA_FDISK(fdisk_disable_dialogs);
  return call ? call(cxt, disable) : -ENOSYS;
}
HA_FDISK_STAND_IN int fdisk_enable_listonly(struct fdisk_context *cxt, int enable) {
  HA_FDISK(fdisk_enable_listonly);
  return call ? call(cxt, enable) : -ENOSYS;
}
// Without the library `*id` is not written, so a caller may read it only after checking the
// result.
HA_FDISK_STAND_IN int fdisk_get_disklabel_id(struct fdisk_context *cxt, char **id) {
  HA_FDISK(fdisk_get_disklabel_id);
  return call ? call(cxt, id) : -ENOSYS;
}
// A sector number has no room for an error code, so the fallback is 0, which a caller cannot tell
// from an answer of 0 by the library.
HA_FDISK_STAND_IN fdisk_sector_t fdisk_get_first_lba(struct fdisk_context *cxt) {
  HA_FDISK(fdisk_get_first_lba);
  return call ? call(cxt) : 0;
}
HA_FDISK_STAND_IN struct fdisk_label *fdisk_get_label(struct fdisk_context *cxt, const char *name) {
  HA_FDISK(fdisk_get_label);
  return call ? call(cxt, name) : nullptr;
}
HA_FDISK_STAND_IN fdisk_sector_t fdisk_get_last_lba(struct fdisk_context *cxt) {
  HA_FDISK(fdisk_get_last_lba);
  return call ? call(cxt) : 0;
}
// Falling back to 0 makes a loop over the partitions run no rounds.
HA_FDISK_STAND_IN size_t fdisk_get_npartitions(struct fdisk_context *cxt) {
  HA_FDISK(fdisk_get_npartitions);
  return call ? call(cxt) : 0;
}
// On -ENOSYS `*tb` keeps what the caller put there; a pointer that starts as null can still go to
// fdisk_unref_table, which does nothing without the library.
HA_FDISK_STAND_IN int fdisk_get_partitions(struct fdisk_context *cxt, struct fdisk_table **tb) {
  HA_FDISK(fdisk_get_partitions);
  return call ? call(cxt, tb) : -ENOSYS;
}
// `*attrs` is left as it was when the library is missing, so the result has to be tested before
// the value is used.
HA_FDISK_STAND_IN int fdisk_gpt_get_partition_attrs(struct fdisk_context *cxt, size_t partnum, uint64_t *attrs) {
  HA_FDISK(fdisk_gpt_get_partition_attrs);
  return call ? call(cxt, partnum, attrs) : -ENOSYS;
}
HA_FDISK_STAND_IN int fdisk_gpt_set_npartitions(struct fdisk_context *cxt, uint32_t nents) {
  HA_FDISK(fdisk_gpt_set_npartitions);
  return call ? call(cxt, nents) : -ENOSYS;
}
HA_FDISK_STAND_IN int fdisk_gpt_set_partition_attrs(struct fdisk_context *cxt, size_t partnum, uint64_t attrs) {
  HA_FDISK(fdisk_gpt_set_partition_attrs);
  return call ? call(cxt, partnum, attrs) : -ENOSYS;
}
// The fallback is nonzero and so does not read as "no label". With the library missing,
// fdisk_new_context has already answered null and there is no context to ask about.
HA_FDISK_STAND_IN int fdisk_has_label(struct fdisk_context *cxt) {
  HA_FDISK(fdisk_has_label);
  return call ? call(cxt) : -ENOSYS;
}
HA_FDISK_STAND_IN int fdisk_is_labeltype(struct fdisk_context *cxt, enum fdisk_labeltype id) {
  HA_FDISK(fdisk_is_labeltype);
  return call ? call(cxt, id) : -ENOSYS;
}
HA_FDISK_STAND_IN struct fdisk_parttype *fdisk_label_get_parttype_from_code(const struct fdisk_label *lb,
                                                                        unsigned int code) {
  HA_FDISK(fdisk_label_get_parttype_from_code);
  return call ? call(lb, code) : nullptr;
}
HA_FDISK_STAND_IN struct fdisk_parttype *fdisk_label_parse_parttype(const struct fdisk_label *lb, const char *str) {
  HA_FDISK(fdisk_label_parse_parttype);
  return call ? call(lb, str) : nullptr;
}
// Disk work starts here, so this null is where a caller first meets a missing library. It takes
// the same path as a context that could not be allocated, and the calls that need a context are
// then not reached.
HA_FDISK_STAND_IN struct fdisk_context *fdisk_new_context(void) {
  HA_FDISK(fdisk_new_context);
  return call ? call() : nullptr;
}
// Null stands for a failed allocation as well as for a missing library; the caller handles both
// alike.
HA_FDISK_STAND_IN struct fdisk_partition *fdisk_new_partition(void) {
  HA_FDISK(fdisk_new_partition);
  return call ? call() : nullptr;
}
HA_FDISK_STAND_IN struct fdisk_parttype *fdisk_new_unknown_parttype(unsigned int code, const char *typestr) {
  HA_FDISK(fdisk_new_unknown_parttype);
  return call ? call(code, typestr) : nullptr;
}
// The text belongs to the partition object, so it must not be freed and must not be used after the
// partition is released.
HA_FDISK_STAND_IN const char *fdisk_partition_get_name(struct fdisk_partition *pa) {
  HA_FDISK(fdisk_partition_get_name);
  return call ? call(pa) : nullptr;
}
// Partition numbers count from 0, so the fallback looks like the first partition. Whether a number
// is set at all is the question for fdisk_partition_has_partno.
HA_FDISK_STAND_IN size_t fdisk_partition_get_partno(struct fdisk_partition *pa) {
  HA_FDISK(fdisk_partition_get_partno);
  return call ? call(pa) : 0;
}
// A size of 0 is the fallback too; fdisk_partition_has_size tells whether one was set.
HA_FDISK_STAND_IN fdisk_sector_t fdisk_partition_get_size(struct fdisk_partition *pa) {
  HA_FDISK(fdisk_partition_get_size);
  return call ? call(pa) : 0;
}
HA_FDISK_STAND_IN fdisk_sector_t fdisk_partition_get_start(struct fdisk_partition *pa) {
  HA_FDISK(fdisk_partition_get_start);
  return call ? call(pa) : 0;
}
HA_FDISK_STAND_IN struct fdisk_parttype *fdisk_partition_get_type(struct fdisk_partition *pa) {
  HA_FDISK(fdisk_partition_get_type);
  return call ? call(pa) : nullptr;
}
HA_FDISK_STAND_IN const char *fdisk_partition_get_uuid(struct fdisk_partition *pa) {
  HA_FDISK(fdisk_partition_get_uuid);
  return call ? call(pa) : nullptr;
}
// The has and is queries answer with an int, which leaves room for a negative error beside yes and
// no.
HA_FDISK_STAND_IN int fdisk_partition_has_partno(struct fdisk_partition *pa) {
  HA_FDISK(fdisk_partition_has_partno);
  return call ? call(pa) : -ENOSYS;
}
HA_FDISK_STAND_IN int fdisk_partition_has_size(struct fdisk_partition *pa) {
  HA_FDISK(fdisk_partition_has_size);
  return call ? call(pa) : -ENOSYS;
}
HA_FDISK_STAND_IN int fdisk_partition_has_start(struct fdisk_partition *pa) {
  HA_FDISK(fdisk_partition_has_start);
  return call ? call(pa) : -ENOSYS;
}
HA_FDISK_STAND_IN int fdisk_partition_is_bootable(struct fdisk_partition *pa) {
  HA_FDISK(fdisk_partition_is_bootable);
  return call ? call(pa) : -ENOSYS;
}
HA_FDISK_STAND_IN int fdisk_partition_is_container(struct fdisk_partition *pa) {
  HA_FDISK(fdisk_partition_is_container);
  return call ? call(pa) : -ENOSYS;
}
HA_FDISK_STAND_IN int fdisk_partition_set_name(struct fdisk_partition *pa, const char *name) {
  HA_FDISK(fdisk_partition_set_name);
  return call ? call(pa, name) : -ENOSYS;
}
HA_FDISK_STAND_IN int fdisk_partition_set_partno(struct fdisk_partition *pa, size_t num) {
  HA_FDISK(fdisk_partition_set_partno);
  return call ? call(pa, num) : -ENOSYS;
}
HA_FDISK_STAND_IN int fdisk_partition_set_size(struct fdisk_partition *pa, uint64_t sz) {
  HA_FDISK(fdisk_partition_set_size);
  return call ? call(pa, sz) : -ENOSYS;
}
HA_FDISK_STAND_IN int fdisk_partition_set_start(struct fdisk_partition *pa, uint64_t off) {
  HA_FDISK(fdisk_partition_set_start);
  return call ? call(pa, off) : -ENOSYS;
}
HA_FDISK_STAND_IN int fdisk_partition_set_type(struct fdisk_partition *pa, struct fdisk_parttype *type) {
  HA_FDISK(fdisk_partition_set_type);
  return call ? call(pa, type) : -ENOSYS;
}
HA_FDISK_STAND_IN int fdisk_partition_set_uuid(struct fdisk_partition *pa, const char *uuid) {
  HA_FDISK(fdisk_partition_set_uuid);
  return call ? call(pa, uuid) : -ENOSYS;
}
// Code 0 is the fallback, the value that marks an unused entry in an MBR table.
HA_FDISK_STAND_IN unsigned int fdisk_parttype_get_code(const struct fdisk_parttype *t) {
  HA_FDISK(fdisk_parttype_get_code);
  return call ? call(t) : 0;
}
HA_FDISK_STAND_IN const char *fdisk_parttype_get_string(const struct fdisk_parttype *t) {
  HA_FDISK(fdisk_parttype_get_string);
  return call ? call(t) : nullptr;
}
HA_FDISK_STAND_IN int fdisk_save_user_grain(struct fdisk_context *cxt, unsigned long grain) {
  HA_FDISK(fdisk_save_user_grain);
  return call ? call(cxt, grain) : -ENOSYS;
}
HA_FDISK_STAND_IN int fdisk_save_user_sector_size(struct fdisk_context *cxt, unsigned int phy, unsigned int log) {
  HA_FDISK(fdisk_save_user_sector_size);
  return call ? call(cxt, phy, log) : -ENOSYS;
}
HA_FDISK_STAND_IN int fdisk_set_disklabel_id_from_string(struct fdisk_context *cxt, const char *str) {
  HA_FDISK(fdisk_set_disklabel_id_from_string);
  return call ? call(cxt, str) : -ENOSYS;
}
// A count of 0 keeps a caller from going on to fdisk_table_get_partition.
HA_FDISK_STAND_IN size_t fdisk_table_get_nents(struct fdisk_table *tb) {
  HA_FDISK(fdisk_table_get_nents);
  return call ? call(tb) : 0;
}
// Null is also libfdisk's answer for an index past the end, so a caller's existing test covers the
// fallback.
HA_FDISK_STAND_IN struct fdisk_partition *fdisk_table_get_partition(struct fdisk_table *tb, size_t n) {
  HA_FDISK(fdisk_table_get_partition);
  return call ? call(tb, n) : nullptr;
}
HA_FDISK_STAND_IN int fdisk_toggle_partition_flag(struct fdisk_context *cxt, size_t partnum, unsigned long flag) {
  HA_FDISK(fdisk_toggle_partition_flag);
  return call ? call(cxt, partnum, flag) : -ENOSYS;
}
HA_FDISK_STAND_IN void fdisk_unref_context(struct fdisk_context *cxt) {
  HA_FDISK(fdisk_unref_context);
  if (call) call(cxt);
}
HA_FDISK_STAND_IN void fdisk_unref_partition(struct fdisk_partition *pa) {
  HA_FDISK(fdisk_unref_partition);
  if (call) call(pa);
}
HA_FDISK_STAND_IN void fdisk_unref_parttype(struct fdisk_parttype *t) {
  HA_FDISK(fdisk_unref_parttype);
  if (call) call(t);
}
HA_FDISK_STAND_IN void fdisk_unref_table(struct fdisk_table *tb) {
  HA_FDISK(fdisk_unref_table);
  if (call) call(tb);
}
// The negative fallback matters most here: a caller must not take a label for written when nothing
// reached the disk.
HA_FDISK_STAND_IN int fdisk_write_disklabel(struct fdisk_context *cxt) {
  HA_FDISK(fdisk_write_disklabel);
  return call ? call(cxt) : -ENOSYS;
}

}  // extern "C"
