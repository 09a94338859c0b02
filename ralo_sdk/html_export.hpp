#pragma once

// The conversation of a session as one self-contained HTML page.

#include "ralo_coding/session_runner.hpp"

#include <span>
#include <string>
#include <string_view>

namespace ralo_sdk::session {

// & < > and " replaced by their entities (the ampersand first); every other
// character, the apostrophe included, kept.
std::string escape_html(std::string_view text);

// The whole page: the fixed head, then one section per message.
std::string html_page(std::span<const ralo_coding::session_runner::AgentMessage> messages);

}  // namespace ralo_sdk::session
