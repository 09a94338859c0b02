#include "ralo_workflow/diagnostic.hpp"

#include <fmt/format.h>

namespace ralo_workflow::diagnostic {

Diagnostic Diagnostic::with_help(std::string text) && {
    help = std::move(text);
    return std::move(*this);
}

Diagnostic Diagnostic::with_help(std::string text) const& {
    Diagnostic copy = *this;
    copy.help = std::move(text);
    return copy;
}

namespace {

// The text of line `number` (1-based) without its line feed and without a
// carriage return right before it; nothing when the source has no such line.
// A final line feed does not start a further line.
std::optional<std::string_view> source_line(std::string_view source, std::uint32_t number) {
    if (number == 0) return std::nullopt;
    std::size_t start = 0;
    for (std::uint32_t n = 1; n < number; ++n) {
        const std::size_t lf = source.find('\n', start);
        if (lf == std::string_view::npos) return std::nullopt;
        start = lf + 1;
    }
    if (start >= source.size()) return std::nullopt;
    std::size_t end = source.find('\n', start);
    if (end == std::string_view::npos) end = source.size();
    std::string_view text = source.substr(start, end - start);
    if (end < source.size() && !text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

}  // namespace

std::string Diagnostic::render(std::string_view source) const {
    std::string out = fmt::format("workflow script error at line {}, column {}\n\n", line, column);
    if (const auto text = source_line(source, line)) {
        const std::string prefix = fmt::format("{:>4} | ", line);
        out += prefix;
        out += *text;
        out += '\n';
        out.append(prefix.size() + (column == 0 ? 0 : column - 1), ' ');
        out += "^\n";
    }
    out += message;
    if (help) {
        out += "\nhelp: ";
        out += *help;
    }
    return out;
}

}  // namespace ralo_workflow::diagnostic
