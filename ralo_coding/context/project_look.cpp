#include "ralo_coding/context/project_look.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace ralo_coding::project_look {

namespace fs = std::filesystem;
using open_entry::Entry;
using open_entry::Opened;

namespace {

// The folders of the working directory, the root first: those above it as
// the system holds them, the working directory itself with the links its
// name led through on its way. `named` is the way the name was walked.
std::vector<Folder> chain_of(const fs::path& cwd, open_entry::Way& named_way) {
    auto named = open_entry::open_dir(cwd);
    if (!named) return {};
    ralo_runtime::Fd fd(::fcntl(named->fd.get(), F_DUPFD_CLOEXEC, 0));
    auto folders = lineage::of(std::move(fd), cwd.native());
    if (!folders) return {};
    // Whoever owns a link the name passed chose the folder.
    std::vector<open_entry::Step> links;
    for (const auto* n = named->way.last(); n; n = n->before.get()) {
        if (n->step.is_link()) links.push_back(n->step);
    }
    Entry& here = folders->back();
    for (auto it = links.rbegin(); it != links.rend(); ++it) here.way.push(std::move(*it));
    here.own_from = here.way.size();
    std::vector<Folder> chain;
    chain.reserve(folders->size());
    for (auto& e : *folders) {
        std::string path = e.path;
        chain.push_back(Folder{std::move(path), std::move(e)});
    }
    named_way = std::move(named->way);
    return chain;
}

}  // namespace

ProjectLook ProjectLook::take(const fs::path& cwd) {
    ProjectLook look;
    look.cwd_ = cwd;
    open_entry::Way named_way;
    look.chain_ = chain_of(cwd, named_way);
    if (look.chain_.empty()) {
        look.chain_.push_back(Folder{cwd.native(), std::nullopt});
        return look;
    }
    const std::size_t n = look.chain_.size();
    std::vector<const Entry*> folders;
    folders.reserve(n);
    for (const Folder& f : look.chain_) folders.push_back(&*f.dir);
    look.bounds_ = checkout::Bounds::of(folders);
    // Above the checkout, a folder or link of an owner the user namespace
    // does not map is the system's.
    for (std::size_t i = 0; i < look.checkout(); ++i) look.rule_.above_checkout(look.chain_[i].dir->st);
    look.rule_.above_checkout_links(named_way);

    const Entry& here = *look.chain_.back().dir;
    look.ralo_ = open_entry::open_dir_in(here, ".ralo");
    look.mcp_json_ = open_entry::open_in(here, ".mcp.json");

    // The skills scan's walk: from the working directory up to the first
    // folder holding ".git" (of any kind, links followed).
    for (std::size_t i = n; i-- > 0;) {
        const Entry& folder = *look.chain_[i].dir;
        // The home folder's own ".agents/skills" is a global folder.
        if (!look.bounds_.is_home(i)) {
            if (auto agents = open_entry::open_dir_in(folder, ".agents")) {
                if (auto skills = open_entry::open_dir_in(*agents, "skills")) {
                    look.agents_skills_.push_back(AgentsSkills{i, std::move(*agents), std::move(*skills)});
                }
            }
        }
        if (look.bounds_.holds_git(i)) break;
    }
    return look;
}

bool ProjectLook::admits_untrusted(const Entry& file, std::size_t folder,
                                   std::span<const std::string_view> names) const {
    return bounds_.admits(file, folder, names);
}

void ProjectLook::admit(std::optional<std::size_t> trusted, planted_files::PlantedRule::OptIns opt_ins) {
    if (trusted && *trusted < chain_.size() && chain_[*trusted].dir) rule_.trust_owner_within(*chain_[*trusted].dir);
    rule_.opt_ins(std::move(opt_ins));
    ralo_usable_.reset();
}

const Entry* ProjectLook::ralo() const {
    if (!ralo_) return nullptr;
    if (!ralo_usable_) ralo_usable_ = rule_.usable(*ralo_);
    return *ralo_usable_ ? &*ralo_ : nullptr;
}

bool ProjectLook::has_project_resources() const noexcept {
    return ralo_.has_value() || mcp_json_.present() || !agents_skills_.empty();
}

bool ProjectLook::others_may_write_cwd() const {
    const Folder& here = cwd_folder();
    return here.dir && rule_.others_may_write(*here.dir);
}

Opened ProjectLook::open_in_ralo(std::string_view name) const {
    const Entry* folder = ralo();
    if (!folder) return {};
    Opened opened = open_entry::open_in(*folder, name);
    if (opened.entry && !rule_.usable(*opened.entry)) return {};
    return opened;
}

std::optional<std::string> ProjectLook::ralo_text(std::string_view name, std::uint64_t max_bytes) const {
    const Opened opened = open_in_ralo(name);
    if (!opened.entry) return std::nullopt;
    return open_entry::read_text(*opened.entry, max_bytes);
}

std::optional<ralo_runtime::Fd> ProjectLook::open_mcp_file(const fs::path& relative) const {
    const Opened* opened = &mcp_json_;
    Opened in_ralo;
    if (relative != ".mcp.json") {
        in_ralo = open_in_ralo(relative.filename().string());
        opened = &in_ralo;
    } else if (mcp_json_.entry && !rule_.usable(*mcp_json_.entry)) {
        return std::nullopt;
    }
    if (opened->error) throw *opened->error;
    if (!opened->entry) return std::nullopt;
    ralo_runtime::Fd fd(::fcntl(opened->entry->fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) throw ralo_runtime::os_error(errno);
    if (opened->entry->is_regular() && ::lseek(fd.get(), 0, SEEK_SET) < 0) throw ralo_runtime::os_error(errno);
    return fd;
}

}  // namespace ralo_coding::project_look
