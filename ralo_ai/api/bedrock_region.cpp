/*
 * Works out the AWS region for a model and the endpoint that belongs to it. bedrock_region tries
 * its sources in a fixed order: the ARN in the model id, two environment variables, the region in
 * the base URL, then a default. endpoint_region reads a region out of a Bedrock Runtime host, and
 * regional_endpoint goes the other way and builds the URL from a region.
 * should_use_catalog_endpoint decides whether the model's own base URL is to be used.
 */
#include "ralo_ai/api/bedrock.hpp"

#include "ralo_ai/auth/env.hpp"
#include "ralo_ai/aws/sigv4.hpp"
#include "ralo_ai/hosts.hpp"

#include <cstdlib>

namespace ralo_ai::api::bedrock {
namespace {

// The host of a URL without user information and port; none for a text
// that has no "scheme://" or no host.
std::optional<std::string> url_hostname(std::string_view url) {
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
    }
    std::string host = aws::url_host(url);  // lower-cased, port kept
    // An IPv6 host has colons of its own, so the cut is made after the bracket: "[::1]:8080" gives
    // "[::1]".
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = host.substr(0, close + 1);
    } else if (const std::size_t port = host.rfind(':'); port != std::string::npos) {
        host.resize(port);
    }
    if (host.empty()) return std::nullopt;
    return host;
}

// A variable that is set to empty text counts as set.
bool env_set(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

std::string bedrock_region(const model::Model& model) {
    // "arn:{partition}:bedrock:{region}:..."
    std::vector<std::string_view> fields;
    // Splits at every colon; the last field is whatever remains. "arn:aws:bedrock:eu-west-1:x"
    // gives "eu-west-1" as field 3, while "model-v1:0" has only two fields and falls through to
    // the environment.
    std::string_view id = model.id;
    while (true) {
        const std::size_t colon = id.find(':');
        fields.push_back(id.substr(0, colon));
        if (colon == std::string_view::npos) break;
        id.remove_prefix(colon + 1);
    }
    if (fields.size() >= 4 && fields[0] == "arn" && fields[2] == "bedrock") return std::string(fields[3]);
    if (auto r = auth::provider_env("amazon-bedrock", "AWS_REGION")) return *r;
    if (auto r = auth::provider_env("amazon-bedrock", "AWS_DEFAULT_REGION")) return *r;
    if (auto r = endpoint_region(model.base_url)) return *r;
    return "us-east-1";
}

// Strips a known prefix and a known domain from the host, and what is left between them is the
// region. A host that lacks either one, such as a proxy, gives none.
std::optional<std::string> endpoint_region(std::string_view base_url) {
    auto host = url_hostname(base_url);
    if (!host) return std::nullopt;
    std::string_view rest = *host;
    if (rest.size() < hosts::AMAZON_BEDROCK_RUNTIME_PREFIX.size()) return std::nullopt;
    if (rest.starts_with(hosts::AMAZON_BEDROCK_RUNTIME_PREFIX)) {
        rest.remove_prefix(hosts::AMAZON_BEDROCK_RUNTIME_PREFIX.size());
    } else if (rest.starts_with(hosts::AMAZON_BEDROCK_FIPS_PREFIX)) {
        rest.remove_prefix(hosts::AMAZON_BEDROCK_FIPS_PREFIX.size());
    } else {
        return std::nullopt;
    }
    if (rest.ends_with(hosts::AWS_STANDARD_DOMAIN)) {
        rest.remove_suffix(hosts::AWS_STANDARD_DOMAIN.size());
    } else if (rest.ends_with(hosts::AWS_CHINA_DOMAIN)) {
        rest.remove_suffix(hosts::AWS_CHINA_DOMAIN.size());
    } else {
        return std::nullopt;
    }
    return std::string(rest);
}

// A base URL without an AWS region in its host is a custom endpoint and is always kept. One with a
// region gives way as soon as the environment names a region or a profile, since a profile can
// carry a region too.
bool should_use_catalog_endpoint(const model::Model& model) {
    if (!endpoint_region(model.base_url)) return true;
    return !(env_set("AWS_REGION") || env_set("AWS_DEFAULT_REGION") || env_set("AWS_PROFILE"));
}

std::string regional_endpoint(std::string_view region) {
    // The regions in China, such as "cn-north-1", are served under a domain of their own.
    const std::string_view domain = region.starts_with("cn-") ? hosts::AWS_CHINA_DOMAIN : hosts::AWS_STANDARD_DOMAIN;
    std::string url = "https://";
    url += hosts::AMAZON_BEDROCK_RUNTIME_PREFIX;
    url += region;
    url += domain;
    return url;
}

}  // namespace ralo_ai::api::bedrock
