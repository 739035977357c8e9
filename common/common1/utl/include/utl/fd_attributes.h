#pragma once

#include <sys/stat.h>

#include <cstdint>

// The Windows attribute word of an open entry, as zk_get_file_attributes reads
// it by path: the kept extended attribute and the mode of st (the entry's own
// fstat), never a link's.
uint32_t zk_fd_attributes(int fd, const struct stat& st);
// Sets that word on the open entry (read-only in the owner's write bit); false
// with the last error set.
bool zk_set_fd_attributes(int fd, const struct stat& st, uint32_t attributes);
// The kept extended attribute alone, 0 when there is none.
uint32_t zk_fd_kept_attributes(int fd);
bool zk_fd_is_sparse(int fd);
// Adds bits to the kept word; a file system without user attributes keeps none.
void zk_fd_add_kept_attributes(int fd, uint32_t bits);
