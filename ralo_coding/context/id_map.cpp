#include "ralo_coding/context/id_map.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

namespace ralo_coding::id_map {

namespace {

struct Sources {
    std::string uid_map = "/proc/self/uid_map";
    std::string overflow_uid = "/proc/sys/kernel/overflowuid";
};

std::mutex& sources_lock() {
    static std::mutex m;
    return m;
}

Sources& sources() {
    static Sources s;
    return s;
}

}  // namespace

IdMap IdMap::current() {
    Sources from;
    {
        const std::lock_guard lock(sources_lock());
        from = sources();
    }
    IdMap out;
    std::ifstream overflow(from.overflow_uid);
    std::uint64_t id = 0;
    if (!(overflow >> id)) return out;
    std::ifstream map(from.uid_map);
    if (!map) return out;
    out.overflow_ = static_cast<uid_t>(id);
    std::string line;
    while (std::getline(map, line)) {
        std::istringstream fields(line);
        std::uint64_t inside = 0, outside = 0, count = 0;
        if (fields >> inside >> outside >> count) out.mapped_.emplace_back(inside, count);
    }
    out.known_ = true;
    return out;
}

bool IdMap::unmapped(uid_t uid) const noexcept {
    if (!known_ || uid != overflow_) return false;
    for (const auto& [first, count] : mapped_) {
        if (uid >= first && uid - first < count) return false;
    }
    return true;
}

namespace testing {

void set_sources(std::string uid_map, std::string overflow_uid) {
    const std::lock_guard lock(sources_lock());
    sources() = Sources{std::move(uid_map), std::move(overflow_uid)};
}

void reset() {
    const std::lock_guard lock(sources_lock());
    sources() = Sources{};
}

}  // namespace testing

}  // namespace ralo_coding::id_map
