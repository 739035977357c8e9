// The folds of whole-file digests, for digests computed elsewhere than
// md5_hash64_fd (many files side by side): an MD5 folded to 64 bits, and a
// file's digest from its 1 MiB chunks' folds.
#pragma once
#include <cstdint>
#include <vector>

// Bytes 0-7 of an MD5 exclusive-or bytes 8-15, read as one big-endian number.
uint64_t md5_fold64(const unsigned char digest[16]);
// Appends a chunk's fold as eight big-endian bytes.
void md5_add_fold(std::vector<unsigned char>& folds, uint64_t fold);
// A file's digest from its chunks' folds: 0 for none, one as it stands,
// several folded again.
uint64_t md5_fold_of_folds(const std::vector<unsigned char>& folds);
