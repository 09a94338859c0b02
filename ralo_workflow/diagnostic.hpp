#pragma once

// The error record of the workflow-language front end: one message, an
// optional help line and the 1-based position (columns count characters).

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace ralo_workflow::diagnostic {

struct Diagnostic {
    std::string message;
    std::optional<std::string> help;
    std::uint32_t line = 1;
    std::uint32_t column = 1;

    Diagnostic() = default;
    Diagnostic(std::string message_, std::uint32_t line_, std::uint32_t column_)
        : message(std::move(message_)), line(line_), column(column_) {}

    // Sets (or replaces) the help text.
    Diagnostic with_help(std::string text) &&;
    Diagnostic with_help(std::string text) const&;

    // The text shown to whoever wrote the script: a header naming the
    // position, the offending line with a caret under the column, the
    // message and the help. No trailing line feed.
    std::string render(std::string_view source) const;

    bool operator==(const Diagnostic&) const = default;
};

// Carries a diagnostic out of the front end's recursive stages; the entry
// points catch it and return the diagnostic as their result.
struct DiagnosticError : std::exception {
    Diagnostic diagnostic;
    explicit DiagnosticError(Diagnostic d) : diagnostic(std::move(d)) {}
    const char* what() const noexcept override { return diagnostic.message.c_str(); }
};

}  // namespace ralo_workflow::diagnostic
