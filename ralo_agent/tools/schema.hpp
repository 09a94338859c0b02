#pragma once

// Small builders for the tools' JSON Schemas.

#include "ralo_runtime/json/value.hpp"

namespace ralo_agent::tools::schema {

using Json = ralo_runtime::json::Value;

// {"type": type, "description": description}
inline Json property(const char* type, const char* description) {
    Json p = Json::object();
    p["type"] = type;
    p["description"] = description;
    return p;
}

}  // namespace ralo_agent::tools::schema
