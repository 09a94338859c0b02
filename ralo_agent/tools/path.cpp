/*
 * Builds the path a tool acts on by joining strings: a leading home mark is replaced first, and
 * whatever is still relative then goes under the working directory.
 */
#include "ralo_agent/tools/path.hpp"

#include "ralo_runtime/fs.hpp"

#include <string>

namespace ralo_agent::tools::path {

std::filesystem::path resolve(const std::filesystem::path& cwd, std::string_view path) {
    ralo_runtime::refuse_nul(path);
    std::string p(path);
    if (p == "~" || p.starts_with("~/")) {
        // With no home found, "~/x" stays as written and is joined to `cwd` below like any
        // relative path.
        if (auto home = ralo_runtime::home_dir()) {
            std::string h = home->string();
            std::string rest = p == "~" ? std::string() : p.substr(2);
            // The rest joined with exactly one separator.
            if (rest.empty()) p = h;
            else if (!h.empty() && h.back() == '/') p = h + rest;
            else p = h + "/" + rest;
        }
    }
    // Tested after the expansion, so that an absolute home directory is not put under `cwd`.
    if (!p.empty() && p.front() == '/') return std::filesystem::path(p);
    std::string base = cwd.string();
    if (p.empty()) return std::filesystem::path(base);
    if (base.empty()) return std::filesystem::path(p);
    // A `cwd` of "/" and "x" give "/x", not "//x".
    if (!base.empty() && base.back() == '/') return std::filesystem::path(base + p);
    return std::filesystem::path(base + "/" + p);
}

}  // namespace ralo_agent::tools::path
