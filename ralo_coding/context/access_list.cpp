/*
 * Reads a file's POSIX access control list from its extended attribute, through a descriptor, and
 * decodes the binary form. read fetches the bytes with get_attribute, uses errno to tell a missing
 * list from a failed read, and hands the bytes to parse. A value that parse refuses makes the
 * result Unreadable, so a caller never gets part of a list.
 */
#include "ralo_coding/context/access_list.hpp"

#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string>

namespace ralo_coding::access_list {

namespace {

constexpr const char* kAttribute = "system.posix_acl_access";
constexpr std::uint32_t kVersion = 2;
// The value is a 4-byte version followed by 8-byte entries: tag in 2 bytes, permissions in 2, id
// in 4. No count is stored, so the number of entries follows from the size.
constexpr std::size_t kHeaderBytes = 4;
constexpr std::size_t kEntryBytes = 8;
// A list holds at most a few thousand entries; the kernel caps its size.
constexpr std::size_t kMaxBytes = 65536;

// Works from the highest byte down, so 02 00 00 00 gives 2 whatever the host's byte order. The
// caller must have checked the length, and a width above 4 would not fit the result.
std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint32_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// The attribute's value: its size first, then the value, again while it
// grows in between. A descriptor opened with O_PATH cannot be asked
// directly; its /proc name reaches the same file.
ssize_t get_attribute(int fd, std::string& value) {
    const auto get = [fd](void* buf, std::size_t size) {
        ssize_t n = ::fgetxattr(fd, kAttribute, buf, size);
        if (n < 0 && errno == EBADF) {
            const std::string name = "/proc/self/fd/" + std::to_string(fd);
            n = ::getxattr(name.c_str(), kAttribute, buf, size);
        }
        return n;
    };
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = get(nullptr, 0);
        if (size < 0) return size;
        if (static_cast<std::size_t>(size) > kMaxBytes) {
            errno = E2BIG;
            return -1;
        }
        value.assign(static_cast<std::size_t>(size), '\0');
        const ssize_t n = get(value.data(), value.size());
        if (n >= 0) {
            // The value may have shrunk since its size was asked, so the unused tail is cut off;
            // parse depends on the exact length.
            value.resize(static_cast<std::size_t>(n));
            return n;
        }
        // ERANGE means the value outgrew the buffer, so its size is asked again. Other errors
        // return at once, with errno left for read to examine.
        if (errno != ERANGE) return n;
    }
    errno = ERANGE;
    return -1;
}

}  // namespace

std::optional<std::vector<AclEntry>> parse(std::string_view bytes) {
    // Sizes 4, 12 and 20 pass; 16 leaves 12 bytes after the header, one and a half entries, and is
    // refused. A bare header gives an empty list, not a failure.
    if (bytes.size() < kHeaderBytes || (bytes.size() - kHeaderBytes) % kEntryBytes != 0) return std::nullopt;
    if (little_endian(bytes, 0, 4) != kVersion) return std::nullopt;
    std::vector<AclEntry> out;
    for (std::size_t at = kHeaderBytes; at < bytes.size(); at += kEntryBytes) {
        AclEntry e;
        e.tag = static_cast<std::uint16_t>(little_endian(bytes, at, 2));
        e.perm = static_cast<std::uint16_t>(little_endian(bytes, at + 2, 2));
        e.id = little_endian(bytes, at + 4, 4);
        switch (e.tag) {
            case AclEntry::kUserObj:
            case AclEntry::kUser:
            case AclEntry::kGroupObj:
            case AclEntry::kGroup:
            case AclEntry::kMask:
            case AclEntry::kOther: break;
            default: return std::nullopt;
        }
        out.push_back(e);
    }
    return out;
}

AccessList read(int fd) {
    AccessList out;
    std::string value;
    // errno must still be the one get_attribute left, so no other call belongs between the two
    // tests.
    if (get_attribute(fd, value) < 0) {
        // No list, or a file system that keeps none.
        if (errno == ENODATA || errno == ENOTSUP) return out;
        out.state = AccessList::State::Unreadable;
        return out;
    }
    auto entries = parse(value);
    if (!entries) {
        out.state = AccessList::State::Unreadable;
        return out;
    }
    out.state = AccessList::State::Entries;
    out.entries = std::move(*entries);
    return out;
}

}  // namespace ralo_coding::access_list
