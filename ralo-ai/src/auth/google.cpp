/*
 * Runs gcloud to print an access token and turns its output into one credential string. The result
 * passes through four checks in turn: the program ran, it exited with success, its output is valid
 * UTF-8, and something is left after trimming. The first check that fails throws an error naming
 * that step.
 */
#include "ralo_ai/auth/google.hpp"

#include "ralo_ai/auth/subprocess.hpp"
#include "ralo_ai/unicode.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/utf8.hpp"

namespace ralo_ai::auth {
namespace {

// Leading and trailing Unicode white space removed.
std::string trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        // A length of 0 marks an ill-formed sequence; stopping there also keeps the loop from
        // running on without advancing.
        const std::size_t n = ralo_runtime::json::utf8_sequence_length(text, begin);
        if (n == 0 || !unicode::is_blank(text.substr(begin, n))) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back over continuation bytes (10xxxxxx) to the lead byte, so that a multi-byte
        // blank is tested and cut as a whole.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!unicode::is_blank(text.substr(start, end - start))) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace

ralo_runtime::Task<std::string> google_application_access_token() {
    ProgramOutput output;
    std::vector<std::string> args;
    for (const char* a : {"auth", "application-default", "print-access-token"}) args.emplace_back(a);
    try {
        output = co_await run_program(std::string("gcloud"), std::move(args));
    } catch (const ralo_runtime::Error& e) {
        throw ralo_runtime::Error("run gcloud for Google Application Default Credentials", e);
    }
    if (!output.status.success()) throw ralo_runtime::Error("gcloud could not create a Google access token");
    if (!ralo_runtime::json::is_valid_utf8(output.out))
        throw ralo_runtime::Error("gcloud printed an access token that is not valid UTF-8");
    const std::string token = trim_unicode(output.out);
    if (token.empty()) throw ralo_runtime::Error("gcloud returned an empty Google access token");
    // The prefix is part of the returned string, so a caller needing the bare token must remove
    // it.
    co_return "vertex-oauth:" + token;
}

}  // namespace ralo_ai::auth
