/*
 * Reads a whole file in binary mode, so its bytes arrive without newline translation; the
 * error_code overload turns a failed file check into none instead of an exception.
 */
#include "ralo_ai/file_text.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace ralo_ai {

std::optional<std::string> read_file_text(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace ralo_ai
