#pragma once

// Helpers shared by the MCP client tests: a temporary home and working
// directory, writing files into them, and watching a process end.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/tests/support/proc_state.hpp"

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

// Whether process `pid` ends (is gone, or a zombie nobody reaps) within
// `limit`.
inline bool process_ends_within(int pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const char state = ralo_test::process_state(pid);
        if (state == '\0' || state == 'Z') return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
