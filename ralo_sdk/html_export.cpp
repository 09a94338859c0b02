#include "ralo_sdk/html_export.hpp"
#include "ralo_sdk/session.hpp"

#include "ralo_runtime/fs.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace ralo_sdk::session {

namespace {

using ralo_coding::session_runner::AgentMessage;

constexpr std::string_view kHtmlHead =
    "<!doctype html><meta charset=\"utf-8\"><title>RALO session</title><style>body{max-width:60rem;margin:2rem "
    "auto;font:16px system-ui}pre{white-space:pre-wrap;background:#f5f5f5;padding:1rem}</style><h1>RALO "
    "session</h1>";

void html_append_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
}

// Heading and body of one message's section.
std::pair<std::string_view, std::string> html_section(const AgentMessage& m) {
    if (const auto* u = m.get_if<AgentMessage::User>()) return {"user", u->content.as_text()};
    if (const auto* a = m.get_if<AgentMessage::Assistant>()) return {"assistant", a->text()};
    if (const auto* r = m.get_if<AgentMessage::ToolResult>()) {
        std::string body;
        bool first = true;
        for (const auto& block : r->content) {
            if (const auto* t = block.get_if<ralo_ai::types::ContentBlock::Text>()) {
                if (!first) body += '\n';
                body += t->text;
                first = false;
            }
        }
        return {"tool", std::move(body)};
    }
    return {m.role(), std::string(m.role())};
}

std::string html_os_error(int err) { return ralo_runtime::os_error_text(err); }

}  // namespace

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    html_append_escaped(out, text);
    return out;
}

std::string html_page(std::span<const AgentMessage> messages) {
    std::string page(kHtmlHead);
    for (const auto& m : messages) {
        const auto [heading, body] = html_section(m);
        page += "<section><h2>";
        html_append_escaped(page, heading);
        page += "</h2><pre>";
        html_append_escaped(page, body);
        page += "</pre></section>\n";
    }
    return page;
}

std::filesystem::path Session::export_path(const std::optional<std::string>& output_path) {
    if (output_path) return std::filesystem::path(*output_path);
    const auto file = agent_->with_current_manager([](auto& store) { return store.file_path(); });
    if (file) {
        auto page = *file;
        page.replace_extension("html");
        return page;
    }
    return std::filesystem::path(cwd_) / "ralo-session.html";
}

std::optional<std::string> Session::export_html(const std::filesystem::path& output_path) {
    try {
        ralo_runtime::refuse_nul(output_path.native());  // before anything is created
    } catch (const ralo_runtime::Error& e) {
        return "write: " + e.message();
    }
    const auto all = messages();
    const std::string page = html_page(all);
    const auto parent = output_path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return "create " + ralo_runtime::path_text(parent) + ": " + html_os_error(ec.value());
    }
    const auto failed = [&output_path](const std::string& why) {
        return "write " + ralo_runtime::path_text(output_path) + ": " + why;
    };
    // The page replaces the name at the path and is never written through
    // it: the default paths lie in the working directory or beside a session
    // file, folders a cloned checkout fills, and a link shipped there as
    // "ralo-session.html" would have the page overwrite whatever it names.
    // A page exported before keeps permissions narrowed since; a new one
    // gets those of any new file (0666 less the umask).
    mode_t mode = 0666;
    struct stat st {};
    if (::lstat(output_path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return failed(html_os_error(EISDIR));
        if (S_ISREG(st.st_mode)) {
            mode &= st.st_mode;
        } else if (!S_ISLNK(st.st_mode)) {
            // A FIFO or device is left alone rather than replaced.
            return failed("not a regular file");
        }
    } else if (errno != ENOENT) {
        return failed(html_os_error(errno));
    }
    try {
        ralo_runtime::write_file_atomic(output_path, page, mode, ralo_runtime::Durability::Synced,
                                        ralo_runtime::Umask::apply);
    } catch (const ralo_runtime::Error& e) {
        // The system's reason, without the temporary file's name.
        const ralo_runtime::Error* innermost = &e;
        while (innermost->cause() != nullptr) innermost = innermost->cause();
        return failed(innermost->message());
    }
    return std::nullopt;
}

}  // namespace ralo_sdk::session
