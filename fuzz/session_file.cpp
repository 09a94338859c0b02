// Session files on any bytes: each line reads as the header or an entry, or
// fails with a ReadError; whatever reads writes a line that reads back equal.
// The entries that read form a session tree whose context, names and totals
// are built without failing, and the listing's peek at the file as a whole
// never fails otherwise.

#include "ralo_coding/session/entry.hpp"
#include "ralo_coding/session/manager.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace rj = ralo_runtime::json;
using namespace ralo_coding::session;
using manager::SessionManager;

template <class Record>
std::optional<Record> reads_back(std::string_view line) {
    std::optional<Record> out;
    try {
        out = Record::parse_line(line);
    } catch (const rj::ReadError&) {
        return std::nullopt;
    }
    const std::string written = out->to_line();
    if (written.find('\n') != std::string::npos) std::abort();
    if (!(Record::parse_line(written) == *out)) std::abort();
    return out;
}

const ralo_runtime::TempDir& scratch() {
    static const ralo_runtime::TempDir dir = ralo_runtime::TempDir::create("ralo-fuzz-session-");
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<entry::SessionEntry> entries;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        (void)reads_back<entry::SessionHeader>(line);
        if (auto e = reads_back<entry::SessionEntry>(line)) entries.push_back(std::move(*e));
        start = end + 1;
    }

    try {
        const auto m = SessionManager::in_memory_with_entries(scratch().path(), std::move(entries));
        (void)m.build_session_context();
        (void)m.session_name();
        (void)m.usage_totals();
        (void)m.children(std::nullopt);
        for (const auto* e : m.branch_entries()) (void)m.get_entry(e->id());
    } catch (const ralo_runtime::Error&) {
    }

    const auto path = scratch().path() / "session.jsonl";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    try {
        (void)SessionManager::peek(path);
    } catch (const ralo_runtime::Error&) {
    }
    return 0;
}
