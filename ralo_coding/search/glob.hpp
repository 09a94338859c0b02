#pragma once

// Glob patterns over paths, matched as bytes with "/" between components.
// Syntax: "?" one character, "*" any run, "**" as a whole component any
// number of directories, "[...]" a class ("[!...]" or "[^...]" negated,
// ranges with "-"), "{a,b}" alternatives (empty ones dropped, no nesting),
// "\" escapes the next character. Letters match their own case only.

#include <memory>
#include <string>
#include <string_view>

namespace ralo_coding::glob {

struct Options {
    // "*", "?" and classes never match "/"; only "**" crosses directories.
    bool literal_separator = false;
};

class Glob {
public:
    // Throws ralo_runtime::Error "error parsing glob '{glob}': {problem}".
    static Glob compile(std::string_view glob, Options options = {});

    bool matches(std::string_view path) const;
    const std::string& text() const noexcept { return text_; }

    struct Impl;

private:
    std::string text_;
    std::shared_ptr<const Impl> impl_;
};

}  // namespace ralo_coding::glob
