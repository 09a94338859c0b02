#pragma once

// Write access may be granted by a POSIX access control list as well as by
// the mode bits: with a list, the mode's group bits show only its mask, and
// named users and groups may write although the mode says nobody else does.
// The list is read from an opened descriptor, never from a path.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ralo_coding::access_list {

// One entry of a list, as the kernel stores it.
struct AclEntry {
    // The kinds of entry.
    static constexpr std::uint16_t kUserObj = 0x01;   // the owner
    static constexpr std::uint16_t kUser = 0x02;      // a named user
    static constexpr std::uint16_t kGroupObj = 0x04;  // the owning group
    static constexpr std::uint16_t kGroup = 0x08;     // a named group
    static constexpr std::uint16_t kMask = 0x10;      // the most a named entry or the owning group gets
    static constexpr std::uint16_t kOther = 0x20;     // everybody else
    static constexpr std::uint16_t kWrite = 0x02;

    std::uint16_t tag = 0;
    std::uint16_t perm = 0;
    std::uint32_t id = 0;  // the uid or gid of a named entry

    bool writes() const noexcept { return (perm & kWrite) != 0; }
};

struct AccessList {
    enum class State {
        None,        // no list: the mode bits say who may write
        Entries,     // `entries` say it
        Unreadable,  // there may be one, but it could not be read
    };
    State state = State::None;
    std::vector<AclEntry> entries;
};

// The list of the file or folder open at `fd` (a descriptor opened only to
// name it, O_PATH, too). A file system without lists has none.
AccessList read(int fd);

// The entries of the extended attribute "system.posix_acl_access" (a
// little-endian version 2 header, then tag, permissions and id per entry);
// none when the bytes are not such a list.
std::optional<std::vector<AclEntry>> parse(std::string_view bytes);

}  // namespace ralo_coding::access_list
