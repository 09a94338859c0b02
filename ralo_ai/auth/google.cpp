/*
 * Gets a Google access token by running gcloud as a child process, with separate errors for a
 * failed start, a failed exit and unusable output.
 */
#include "ralo_ai/auth/google.hpp"

#include "ralo_ai/auth/subprocess.hpp"
#include "ralo_ai/unicode.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/utf8.hpp"

namespace ralo_ai::auth {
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
    // gcloud ends its output with a newline, which must not become part of the token.
    const std::string token(unicode::trim(output.out));
    // Tested after trimming, so that output of nothing but blanks counts as empty too.
    if (token.empty()) throw ralo_runtime::Error("gcloud returned an empty Google access token");
    co_return "vertex-oauth:" + token;
}

}  // namespace ralo_ai::auth
