/*
 * Guards the entry to remote compaction: it refuses unsupported models and missing credentials,
 * resolves the endpoint, then hands everything to compact_at_url, which does the exchange.
 */
#include "ralo_ai/api/openai_compaction.hpp"

#include "ralo_ai/api/openai_responses.hpp"
#include "ralo_ai/api/request.hpp"
#include "ralo_runtime/error.hpp"

namespace ralo_ai::api::openai_compaction {

ralo_runtime::Task<RemoteCompactionResult> compact(model::Model model, types::Context context,
                                                   stream::StreamOptions options) {
    if (!supports_remote_compaction(model)) {
        throw ralo_runtime::Error("remote compaction is not supported for this model");
    }
    const std::optional<std::string> secret = stream::call_secret(options);
    if (!secret) throw ralo_runtime::Error("OpenAI remote compaction needs an API key");
    // The resolved base has to be stored in the model before response_url runs, since the endpoint
    // is derived from it; compact_at_url then receives this same changed model.
    model.base_url = provider_base_url(model, *secret);
    auto url = openai_responses::response_url(model);
    if (!url.url) throw ralo_runtime::Error(std::move(url.error));
    auto run = compact_at_url(std::move(*url.url), std::move(model), std::move(context), std::move(options));
    co_return co_await std::move(run);
}

}  // namespace ralo_ai::api::openai_compaction
