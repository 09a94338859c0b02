// The settings files on any bytes: the input up to its first NUL byte is the
// global file, the rest the project file. Loading layers them and never
// fails; the strict reader of one document fails only with a ReadError, and
// loading the same files twice gives the same settings.

#include "ralo_coding/settings/settings.hpp"

#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace {

namespace fs = std::filesystem;
namespace rj = ralo_runtime::json;
using ralo_coding::settings::Settings;
using ralo_coding::settings::Unusable;

struct Dirs {
    ralo_runtime::TempDir root = ralo_runtime::TempDir::create("ralo-fuzz-settings-");
    fs::path global = root.path() / "home" / ".ralo" / "agent" / "settings.json";
    fs::path cwd = root.path() / "work";
    fs::path project = cwd / ".ralo" / "settings.json";
    Dirs() {
        fs::create_directories(global.parent_path());
        fs::create_directories(project.parent_path());
        ::setenv("HOME", (root.path() / "home").c_str(), 1);
    }
};

const Dirs& dirs() {
    static const Dirs d;
    return d;
}

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = text.find('\0');
    const std::string_view global = text.substr(0, cut);
    const std::string_view project = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);

    try {
        (void)Settings::from_json(rj::parse(global));
    } catch (const rj::ReadError&) {
    }

    const Dirs& d = dirs();
    write_file(d.global, global);
    write_file(d.project, project);
    const Settings first = Settings::load(d.cwd, true, Unusable::quiet);
    if (!(Settings::load(d.cwd, true, Unusable::quiet) == first)) std::abort();
    (void)Settings::load(d.cwd, false, Unusable::quiet);
    return 0;
}
