// The workflow-language front end: any bytes give a script or a diagnostic
// positioned inside the text (or just past its end), never a crash, and a
// diagnostic renders.

#include "ralo_workflow/script.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using ralo_workflow::diagnostic::Diagnostic;
using ralo_workflow::script::Script;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    auto result = Script::parse(source);
    if (const auto* d = std::get_if<Diagnostic>(&result)) {
        if (d->message.empty() || d->line == 0 || d->column == 0) std::abort();
        std::uint32_t lines = 1;
        for (char c : source) lines += c == '\n';
        if (d->line > lines) std::abort();
        (void)d->render(source);
        return 0;
    }
    const auto& script = *std::get<std::shared_ptr<const Script>>(result);
    if (script.meta.name.empty() || script.globals.size() != script.interner.size()) std::abort();
    return 0;
}
