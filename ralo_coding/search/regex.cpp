#define PCRE2_CODE_UNIT_WIDTH 8
#include "ralo_coding/search/regex.hpp"

#include "ralo_runtime/error.hpp"

#include <pcre2.h>

#include <fmt/format.h>

namespace ralo_coding::regex {

struct Regex::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

namespace {

// The per-thread scratch of matching: match data, a match context with the
// limits and a JIT stack big enough for deep patterns.
struct Scratch {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
    pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);

    Scratch() {
        pcre2_set_match_limit(ctx, 10'000'000);
        pcre2_set_depth_limit(ctx, 100'000);
        pcre2_set_heap_limit(ctx, 64 * 1024);  // KiB
        if (stack) pcre2_jit_stack_assign(ctx, nullptr, stack);
    }
    ~Scratch() {
        pcre2_jit_stack_free(stack);
        pcre2_match_context_free(ctx);
        pcre2_match_data_free(data);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

std::string error_text(int code) {
    PCRE2_UCHAR buf[256];
    if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return fmt::format("error {}", code);
    return reinterpret_cast<const char*>(buf);
}

// The outcome of one match call: a start offset, none, or a limit.
int run(const pcre2_code* code, std::string_view subject, std::size_t start, std::size_t& at) {
    Scratch& s = scratch();
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, s.data,
                               s.ctx);
    if (rc >= 0) at = pcre2_get_ovector_pointer(s.data)[0];
    return rc;
}

}  // namespace

Regex Regex::compile(std::string_view pattern, Flags flags) {
    std::uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    // Unicode properties for \w, \d, \s and friends; a literal pattern has
    // no classes (and the engine refuses the two together).
    if (flags.literal) options |= PCRE2_LITERAL;
    else options |= PCRE2_UCP;
    if (flags.caseless) options |= PCRE2_CASELESS;
    // A literal has no anchors, and the engine refuses the two together.
    if (flags.multiline && !flags.literal) options |= PCRE2_MULTILINE;
    if (flags.anchored_full) options |= PCRE2_ANCHORED | PCRE2_ENDANCHORED;
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &offset, nullptr);
    if (code == nullptr) throw ralo_runtime::Error(fmt::format("{} at offset {}", error_text(err), offset));
    // Without JIT support the interpreter serves, only slower.
    (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    Regex r;
    auto c = std::make_shared<Code>();
    c->code = code;
    r.code_ = std::move(c);
    return r;
}

bool Regex::is_match(std::string_view subject) const {
    std::size_t at = 0;
    return run(code_->code, subject, 0, at) >= 0;
}

std::optional<std::size_t> Regex::find(std::string_view subject, std::size_t start) const {
    std::size_t at = 0;
    const int rc = run(code_->code, subject, start, at);
    if (rc >= 0) return at;
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    throw MatchLimitError{};
}

}  // namespace ralo_coding::regex
