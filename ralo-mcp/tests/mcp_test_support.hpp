#pragma once

// Helpers shared by the MCP client tests: a temporary home and working
// directory, and writing files into them.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "ralo_runtime/fs.hpp"

namespace ralo_mcp::testing {

inline void write_text_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A temporary home and working directory, both inside one private directory.
struct TempDirs {
    ralo_runtime::TempDir root = ralo_runtime::TempDir::create("ralo-mcp-test-");
    std::filesystem::path home = root.path() / "home";
    std::filesystem::path cwd = root.path() / "work";
    TempDirs() {
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(cwd);
    }
};

}  // namespace ralo_mcp::testing
