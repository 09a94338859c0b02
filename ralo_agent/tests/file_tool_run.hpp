// Running a file tool to its end in a test, and reading and writing the
// files it works on.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "ralo_agent/tool.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/runtime.hpp"

namespace ralo_agent::tests {

// A tool call's result, or the error chain it ended with.
struct Outcome {
    std::optional<ralo_agent::tool::ToolResult> result;
    std::string error;

    // The first text block of the result, or nothing.
    std::string text() const {
        if (!result || result->content.empty()) return {};
        const auto* t = result->content.front().get_if<ralo_ai::types::ContentBlock::Text>();
        return t ? t->text : std::string();
    }
};

inline Outcome run_tool(const ralo_agent::tool::AgentTool& tool, ralo_agent::tool::Json args,
                        ralo_runtime::CancellationToken token = {}) {
    Outcome o;
    try {
        o.result = ralo_runtime::block_on(tool.execute("id", tool.prepare_arguments(std::move(args)), token, nullptr));
    } catch (const ralo_runtime::Error& e) {
        o.error = e.chain();
    }
    return o;
}

inline void put(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace ralo_agent::tests
