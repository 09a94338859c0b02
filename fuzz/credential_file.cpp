// The credential file reader: any file content reads as a credential map
// (empty when it is not one) that writes and reads back the same.

#include "ralo_ai/auth/auth_file.hpp"

#include "ralo_runtime/json/json.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

// The file each input is written to, removed when the fuzzer exits.
struct InputFile {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("ralo-fuzz-auth-" + std::to_string(::getpid()) + ".json");
    ~InputFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

const std::filesystem::path& input_path() {
    static const InputFile file;
    return file.path;
}

void put(const std::string& bytes) {
    std::ofstream out(input_path(), std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    put(std::string(reinterpret_cast<const char*>(data), size));
    const auto file = ralo_ai::auth::read_auth_file_at(input_path());
    if (file.empty()) return 0;
    put(ralo_runtime::json::to_pretty(ralo_ai::auth::to_json(file)));
    if (ralo_ai::auth::read_auth_file_at(input_path()) != file) std::abort();
    return 0;
}
