#include "ralo_agent/tools/mutation_queue.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ralo_agent::tools::mutation_queue {

namespace {

struct Registry {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<ralo_runtime::AsyncMutex>> locks;
};

// Process-wide and never destroyed: guards may outlive static destruction.
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

// The path's components joined by single separators: repeated separators,
// "." components past the first and a trailing separator drop out.
std::string path_key(const std::string& p) {
    std::string key;
    if (!p.empty() && p.front() == '/') key = "/";
    std::size_t i = 0;
    bool first = true;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        const std::string_view comp(p.data() + i, j - i);
        if (!comp.empty() && (comp != "." || (first && key.empty()))) {
            if (!key.empty() && key.back() != '/') key += '/';
            key += comp;
        }
        if (!comp.empty()) first = false;
        i = j + 1;
    }
    return key;
}

}  // namespace

ralo_runtime::Task<PathGuard> lock_path(std::filesystem::path path) {
    std::shared_ptr<ralo_runtime::AsyncMutex> lock;
    {
        Registry& r = registry();
        std::lock_guard g(r.mu);
        // Entries that nobody but the registry holds are forgotten; a later
        // caller of that path simply gets a new lock.
        std::erase_if(r.locks, [](const auto& entry) { return entry.second.use_count() == 1; });
        auto& slot = r.locks[path_key(path.string())];
        if (!slot) slot = std::make_shared<ralo_runtime::AsyncMutex>();
        lock = slot;
    }
    co_return co_await ralo_runtime::AsyncMutex::lock_owned(std::move(lock));
}

std::size_t registry_size() {
    Registry& r = registry();
    std::lock_guard g(r.mu);
    return r.locks.size();
}

}  // namespace ralo_agent::tools::mutation_queue
