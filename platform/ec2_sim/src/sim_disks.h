// An EBS volume as a disk of the host an instance is: the volume's bytes are
// a sparse raw image under the endpoint's root, "<root>/ec2/volumes/<id>.img",
// and attaching the volume to an instance whose model names its host root
// ("host") links that image into the host's disk stand-in, where the host's
// engine finds it as a new disk; detaching takes it away again.
//
// The model is read as hostile: a host root is an absolute path of plain
// parts naming a directory (no link), a volume id a plain name, a size bounded.
#pragma once
#include <cstdint>
#include <string>

namespace ec2_sim {

// Whether text can be an instance's host root.
bool usable_host_root(const std::string& text);
// The volume's image (made sparse, of gib GiB, when missing) attached to the
// host; false with why.
bool attach_to_host(const std::string& root, const std::string& host, const std::string& volume, uint64_t gib,
                    std::string* why);
// The host's disk of the volume's image removed (nothing when it has none).
void detach_from_host(const std::string& root, const std::string& host, const std::string& volume);
// The volume's image removed with the volume.
void remove_volume_image(const std::string& root, const std::string& volume);
// A snapshot holds the bytes its volume's image had ("<root>/ec2/snapshots/
// <id>.img"), a volume made from it those bytes: copies, reflinks where the
// file system has them, holes kept. Nothing for a volume never given an image.
bool snapshot_image(const std::string& root, const std::string& volume, const std::string& snapshot);
bool volume_from_snapshot(const std::string& root, const std::string& snapshot, const std::string& volume);
void remove_snapshot_image(const std::string& root, const std::string& snapshot);

}  // namespace ec2_sim
