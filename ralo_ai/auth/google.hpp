#pragma once

// A Google OAuth access token for Vertex AI from the gcloud command line,
// using the user's application default credentials.

#include <string>

#include "ralo_runtime/task.hpp"

namespace ralo_ai::auth {

// Runs "gcloud auth application-default print-access-token" (found through
// PATH) on every call and returns "vertex-oauth:" followed by the trimmed
// token. Errors: "run gcloud for Google Application Default Credentials"
// over the OS error, "gcloud could not create a Google access token",
// "gcloud returned an empty Google access token", or the UTF-8 error.
ralo_runtime::Task<std::string> google_application_access_token();

}  // namespace ralo_ai::auth
