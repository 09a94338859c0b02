#include "ralo_ai/aws/config.hpp"

#include "ralo_ai/auth/env.hpp"
#include "ralo_ai/file_text.hpp"

#include <cstdio>
#include <filesystem>

namespace ralo_ai::aws {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A FIFO or device at the path is not opened, nor is a file over the bound
// read; either is named in a warning and counts as empty.
std::string read_small_file(const std::filesystem::path& path) {
    return read_file_text(path, kMaxSharedFileBytes).value_or(std::string());
}

std::filesystem::path shared_file(std::string_view variable, std::string_view name) {
    if (auto set = auth::env_var(variable); set && !trim(*set).empty()) {
        std::string path = *set;
        if (path.starts_with("~/")) {
            if (auto home = auth::env_var("HOME")) path = *home + path.substr(1);
        }
        return path;
    }
    const auto home = auth::env_var("HOME");
    if (!home || home->empty()) return {};
    return std::filesystem::path(*home) / ".aws" / name;
}

std::optional<Credentials> keys_of(const std::map<std::string, std::string>& section) {
    const auto id = section.find("aws_access_key_id");
    const auto secret = section.find("aws_secret_access_key");
    if (id == section.end() || secret == section.end() || id->second.empty() || secret->second.empty()) {
        return std::nullopt;
    }
    Credentials c{id->second, secret->second, std::nullopt};
    if (const auto token = section.find("aws_session_token"); token != section.end() && !token->second.empty()) {
        c.session_token = token->second;
    }
    return c;
}

}  // namespace

IniFile parse_ini(std::string_view text) {
    IniFile out;
    std::map<std::string, std::string>* section = nullptr;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = trim(text.substr(0, lf));
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            section = close == std::string_view::npos ? nullptr : &out[std::string(trim(line.substr(1, close - 1)))];
            continue;
        }
        const std::size_t eq = line.find('=');
        if (section == nullptr || eq == std::string_view::npos) continue;
        std::string key(trim(line.substr(0, eq)));
        for (char& c : key) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        (*section)[key] = std::string(trim(line.substr(eq + 1)));
    }
    return out;
}

AwsConfig load_aws_config(std::string region, std::optional<std::string> profile) {
    AwsConfig config;
    config.region = std::move(region);
    if (!profile) {
        if (auto env = auth::env_var("AWS_PROFILE"); env && !trim(*env).empty()) profile = std::string(trim(*env));
    }
    config.profile = profile.value_or("default");

    const auto id = auth::env_var("AWS_ACCESS_KEY_ID");
    const auto secret = auth::env_var("AWS_SECRET_ACCESS_KEY");
    if (id && secret && !id->empty() && !secret->empty()) {
        Credentials c{*id, *secret, std::nullopt};
        if (auto token = auth::env_var("AWS_SESSION_TOKEN"); token && !token->empty()) c.session_token = *token;
        config.credentials = std::move(c);
        return config;
    }

    const IniFile credentials = parse_ini(read_small_file(shared_file("AWS_SHARED_CREDENTIALS_FILE", "credentials")));
    if (const auto it = credentials.find(config.profile); it != credentials.end()) {
        if (auto c = keys_of(it->second)) {
            config.credentials = std::move(c);
            return config;
        }
    }
    const IniFile settings = parse_ini(read_small_file(shared_file("AWS_CONFIG_FILE", "config")));
    auto it = settings.find("profile " + config.profile);
    if (it == settings.end() && config.profile == "default") it = settings.find("default");
    if (it != settings.end()) config.credentials = keys_of(it->second);
    return config;
}

}  // namespace ralo_ai::aws
