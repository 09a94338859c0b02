/*
 * Runs the export_html and get_tree commands against sessions built from hand-made entries, and
 * checks the page written to disk and the tree returned. Pages are read back by a strict parser
 * that undoes the escaping, so one comparison covers both the markup and the conversation. Other
 * tests cover where a page goes by default, what happens when a link already sits at that path,
 * and trees with several roots, missing parents, repeated ids or one chain of 20000 entries. Those
 * long chains are walked with loops, because recursion would go one level deeper per entry.
 */
#include "sdk_test_support.hpp"

#include "ralo_sdk/html_export.hpp"
#include "ralo_sdk/queries.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace ralo_sdk::export_tree_testing {

using namespace ralo_sdk::session;
using namespace ralo_sdk::test_support;
using ralo_agent::message::AgentMessage;
using ralo_ai::types::AssistantMessage;
using ralo_ai::types::ContentBlock;
using ralo_coding::session::entry::SessionEntry;
using Json = ralo_runtime::json::Value;

// The page's fixed opening, byte for byte. A session without messages exports to exactly this
// text, so several tests compare a whole page with it, and a change to the exporter's head must be
// repeated here.
constexpr std::string_view kExportHead =
    "<!doctype html><meta charset=\"utf-8\"><title>RALO session</title><style>body{max-width:60rem;margin:2rem "
    "auto;font:16px system-ui}pre{white-space:pre-wrap;background:#f5f5f5;padding:1rem}</style><h1>RALO "
    "session</h1>";

// A file that cannot be opened reads as an empty string, so it is the caller's comparison that
// fails.
std::string export_read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Makes one pass from left to right and does not look again at what it has put out, so "&amp;lt;"
// becomes "&lt;" and not "<". Decoding twice would hide a missing level of escaping.
std::string export_unescape(std::string_view s) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        bool matched = false;
        for (const auto& [entity, c] : kEntities) {
            if (s.substr(i, entity.size()) == entity) {
                out += c;
                i += entity.size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            // An ampersand that starts none of the four entities is reported and then copied, so
            // the result still shows the text around it.
            EXPECT_NE(s[i], '&') << "a bare ampersand at " << i;
            out += s[i++];
        }
    }
    return out;
}

// Reads the page back: after the fixed head, only well-formed sections with
// escaped text, no other tag. Returns (heading, body) pairs, unescaped.
std::vector<std::pair<std::string, std::string>> export_parse(const std::string& page) {
    std::vector<std::pair<std::string, std::string>> out;
    EXPECT_EQ(page.substr(0, kExportHead.size()), kExportHead);
    // The min keeps substr from throwing when the page is shorter than the head; what is left is
    // then empty.
    std::string_view rest = std::string_view(page).substr(std::min(page.size(), kExportHead.size()));
    // Consumes one expected piece of markup. On a mismatch it empties the remaining text, which
    // ends the section loop instead of letting it stumble on through a broken page.
    const auto take = [&](std::string_view literal) {
        if (rest.substr(0, literal.size()) != literal) {
            ADD_FAILURE() << "expected " << literal << " at " << rest.substr(0, 40);
            rest = {};
            return false;
        }
        rest.remove_prefix(literal.size());
        return true;
    };
    // Text up to the next '<', which must start `closing`.
    const auto text_until = [&](std::string_view closing) -> std::string {
        // Escaped text holds no '<', so the first one must belong to the closing markup. If there
        // is none, raw takes all that is left and the take below reports the missing end.
        const auto lt = rest.find('<');
        const std::string_view raw = rest.substr(0, lt);
        EXPECT_EQ(raw.find('>'), std::string_view::npos);
        EXPECT_EQ(raw.find('"'), std::string_view::npos);
        rest.remove_prefix(raw.size());
        // raw is a view into the page itself, so it remains usable after take has moved or emptied
        // rest.
        take(closing);
        return export_unescape(raw);
    };
    while (!rest.empty()) {
        if (!take("<section><h2>")) break;
        std::string heading = text_until("</h2><pre>");
        std::string body = text_until("</pre></section>\n");
        out.emplace_back(std::move(heading), std::move(body));
    }
    return out;
}

// Single quotes pass unchanged. Text that already looks escaped is escaped once more, "&amp;" to
// "&amp;amp;", so that a reader sees what was typed.
TEST(HtmlExport, EscapeTable) {
    static constexpr struct {
        std::string_view in, out;
    } kCases[] = {
        {"plain 'quoted'", "plain 'quoted'"},
        {"a&b<c>\"d\"", "a&amp;b&lt;c&gt;&quot;d&quot;"},
        {"&amp; &lt;", "&amp;amp; &amp;lt;"},
        {"</pre><script>alert(1)</script>", "&lt;/pre&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"", ""},
    };
    for (const auto& c : kCases) EXPECT_EQ(escape_html(c.in), c.out) << c.in;
}

TEST(HtmlExport, PageParsesBackToTheConversation) {
    MockBed bed;
    auto reply = AssistantMessage::empty("openai-completions", "mock", "mock-1");
    reply.content = {ContentBlock::text("one"), ralo_ai::types::ContentBlock::Thinking{"hidden", {}, false},
                     ContentBlock::text("two")};
    ralo_ai::types::ToolResultMessage result{
        "c", "read", {ContentBlock::text("r1"), ContentBlock::image("AA", "image/png"), ContentBlock::text("r2")},
        std::nullopt, std::nullopt, false, 3};
    ralo_agent::message::BashExecutionMessage bash{"rm -rf <x>", "out", 0, false, false, std::nullopt, false, 4};
    // Mixes closing tags, a script, quotes, an existing entity and an apostrophe, so a slip in
    // escaping either breaks the parse or changes the text read back.
    const std::string hostile = "</pre><script>alert(\"x\")</script> &amp; it's";
    auto s = bed.session_with({
        message_entry("e1", std::nullopt, AgentMessage::user(hostile, 1)),
        message_entry("e2", "e1", reply),
        message_entry("e3", "e2", result),
        message_entry("e4", "e3", bash),
    });
    // Neither "new" nor "dirs" exists yet; the export has to create the missing parents.
    const auto out = bed.home.dir.path() / "new" / "dirs" / "page.html";
    EXPECT_EQ(run_command_text(*s, R"({"type":"export_html","outputPath":")" + out.string() + R"("})"),
              R"({"type":"response","command":"export_html","success":true,"data":{"path":")" + out.string() +
                  R"("}})");
    const auto page = export_read(out);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("hidden"), std::string::npos);
    // Shows how each kind of message is flattened. The assistant's text blocks are joined with
    // nothing between them and the thinking is left out; the tool result's texts are joined by a
    // newline and its image is skipped. The bash entry shows its role name as the body, neither
    // the command nor its output.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"user", hostile}, {"assistant", "onetwo"}, {"tool", "r1\nr2"}, {"bashExecution", "bashExecution"}};
    EXPECT_EQ(export_parse(page), expected);

    // A directory in the way is a write failure.
    const auto dir = bed.home.dir.path() / "new";
    // Relies on the export above, which made "new" as a directory.
    const auto failed = run_command(*s, R"({"type":"export_html","outputPath":")" + dir.string() + R"("})");
    EXPECT_EQ(failed["error"], "write " + dir.string() + ": Is a directory (os error 21)");
}

TEST(HtmlExport, DefaultPaths) {
    MockBed bed;
    // This session has no file of its own, so its page goes to the working directory under the
    // fixed name.
    auto memory = bed.session();
    const auto r = run_command(*memory, R"({"type":"export_html"})");
    const auto expected = bed.provider.directory() / "work" / "ralo-session.html";
    EXPECT_EQ(r["data"]["path"], expected.string());
    EXPECT_EQ(export_read(expected), kExportHead);

    auto options = mock_options(bed.provider);
    options.session.value = options::SessionSource::Create{};
    options.session_dir = bed.home.dir.path() / "sessions";
    auto filed = Session::create(options);
    run_command(*filed, R"({"type":"set_session_name","name":"n"})");
    auto file = std::filesystem::path(run_command(*filed, R"({"type":"get_state"})")["data"]["sessionFile"].get<std::string>());
    ASSERT_EQ(file.extension(), ".jsonl");
    const auto page = run_command(*filed, R"({"type":"export_html"})")["data"]["path"].get<std::string>();
    // For a session kept in a file the page lies beside it with the extension swapped: x.jsonl
    // gives x.html. replace_extension changes file itself, so its old value is gone after this
    // line.
    EXPECT_EQ(page, file.replace_extension("html").string());
    EXPECT_TRUE(std::filesystem::exists(page));
}

// The permissions a new file gets here, whatever the umask of the run.
mode_t export_new_file_mode(const std::filesystem::path& dir) {
    const auto probe = dir / "probe";
    // Asks for 0666 and lets the kernel clear the umask bits: a umask of 022 leaves 0644. O_EXCL
    // makes the open fail if a probe is already there, whose mode would say nothing about new
    // files.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0);
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    std::filesystem::remove(probe);
    // The mask drops the file type bits, leaving permissions that can be compared with
    // export_mode.
    return st.st_mode & 07777;
}

mode_t export_mode(const std::filesystem::path& path) {
    struct stat st {};
    // lstat does not follow links, so a link still in place would show its own mode and not that
    // of the file it names.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A checkout can ship "ralo-session.html", or the name a session file
// opened from it exports to, as a link to one of the user's files. The page
// replaces the link; the file it names is never written, and a dangling
// link does not make its target appear.
TEST(HtmlExport, ReplacesALinkPlantedAtItsPathNeverWhatItNames) {
    namespace fs = std::filesystem;
    MockBed bed;
    const fs::path victim = bed.home.dir.path() / "victim";
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the mode is narrowed and the exports begin.
    std::ofstream(victim, std::ios::binary) << "precious";
    ::chmod(victim.c_str(), 0600);
    // Just a name: nothing creates this file, and the check after the loop expects that it still
    // does not exist.
    const fs::path absent = bed.home.dir.path() / "absent";

    auto memory = bed.session();
    auto options = mock_options(bed.provider);
    options.session.value = options::SessionSource::Create{};
    options.session_dir = bed.home.dir.path() / "checkout";
    auto filed = Session::create(options);
    run_command(*filed, R"({"type":"set_session_name","name":"n"})");
    auto beside = fs::path(run_command(*filed, R"({"type":"get_state"})")["data"]["sessionFile"].get<std::string>());
    beside.replace_extension("html");
    const fs::path default_page = bed.provider.directory() / "work" / "ralo-session.html";
    const fs::path named = bed.home.dir.path() / "out" / "named.html";
    // The link is planted before the export runs, so this directory cannot be left for the export
    // to create.
    fs::create_directories(named.parent_path());

    // The first case uses a relative link text, which is resolved from the link's own directory
    // and not from that of the process; the others use absolute paths.
    const struct {
        const char* what;
        std::shared_ptr<Session> session;
        fs::path page;
        std::string command;
        fs::path link_text;
    } cases[] = {
        {"default path in the working directory", memory, default_page, R"({"type":"export_html"})",
         fs::relative(victim, default_page.parent_path())},
        {"default path beside a session file", filed, beside, R"({"type":"export_html"})", victim},
        {"dangling link", memory, default_page, R"({"type":"export_html"})", absent},
        {"named output path", memory, named, R"({"type":"export_html","outputPath":")" + named.string() + R"("})",
         victim},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The dangling case reuses the default page written by the first one, and create_symlink
        // fails on an existing name. Removing a path that is not there is no error.
        fs::remove(c.page);
        fs::create_symlink(c.link_text, c.page);
        const auto r = run_command(*c.session, c.command);
        EXPECT_EQ(r["success"], true) << r.dump();
        EXPECT_EQ(r["data"]["path"], c.page.string());
        EXPECT_FALSE(fs::is_symlink(c.page));
        EXPECT_EQ(export_read(c.page), kExportHead);
        // The page must have the mode of a fresh file, not the victim's: under a umask of 022 that
        // is 0644 against 0600. The probe is made in the same directory and is gone again before
        // the listing below.
        EXPECT_EQ(export_mode(c.page), export_new_file_mode(c.page.parent_path()));
        // No file with ".tmp-" in its name may be left beside the page once the command has
        // succeeded.
        for (const auto& entry : fs::directory_iterator(c.page.parent_path()))
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
    // Checked after the loop, so one look covers what all the cases might have done to the victim.
    EXPECT_EQ(export_read(victim), "precious");
    EXPECT_EQ(export_mode(victim), 0600u);
    EXPECT_FALSE(fs::exists(absent));

    // A page exported before keeps the narrower permissions it was given.
    ::chmod(named.c_str(), 0600);
    // The last case left a regular file at this path, so here the export meets an existing page
    // and not a link.
    EXPECT_EQ(run_command(*memory, R"({"type":"export_html","outputPath":")" + named.string() + R"("})")["success"],
              true);
    EXPECT_EQ(export_mode(named), 0600u);
}

// A label is an entry of its own in the chain: parent says where it hangs, target which entry it
// names. Passing nullopt as the label takes an earlier one away.
SessionEntry export_label(std::string id, std::string parent, std::string target, std::optional<std::string> label) {
    return SessionEntry{{std::move(id), std::move(parent), "2026-01-01T00:00:00.000Z"},
                        SessionEntry::Label{std::move(target), std::move(label)}};
}

TEST(SessionTree, LabelsRootsAndUnreachableEntries) {
    MockBed bed;
    // Entry a has the children b and c, and the labels l1 to l3 hang in a row under b. r2 is a
    // second root, and the parent of orphan does not exist.
    auto s = bed.session_with({
        message_entry("a", std::nullopt, AgentMessage::user("a", 1)),
        message_entry("b", "a", AgentMessage::user("b", 1)),
        export_label("l1", "b", "a", "first"),
        export_label("l2", "l1", "a", std::nullopt),
        export_label("l3", "l2", "b", "bee"),
        message_entry("c", "a", AgentMessage::user("c", 1)),
        message_entry("r2", std::nullopt, AgentMessage::user("second root", 1)),
        message_entry("orphan", "missing", AgentMessage::user("nowhere", 1)),
    });
    const auto data = run_command(*s, R"({"type":"get_tree"})")["data"];
    // The leaf is the last entry added, even though the tree below does not reach it.
    EXPECT_EQ(data["leafId"], "orphan");
    const auto& tree = data["tree"];
    // The roots are a and r2. An entry whose parent is missing is left out and not raised to a
    // root.
    ASSERT_EQ(tree.size(), 2u);
    const auto& a = tree[0];
    EXPECT_EQ(a.begin().key(), "entry");
    EXPECT_EQ(a["entry"]["id"], "a");
    EXPECT_TRUE(a["label"].is_null());  // the later label entry removed it
    ASSERT_EQ(a["children"].size(), 2u);
    EXPECT_EQ(a["children"][0]["entry"]["id"], "b");
    EXPECT_EQ(a["children"][0]["label"], "bee");
    EXPECT_EQ(a["children"][0]["children"][0]["entry"]["type"], "label");
    EXPECT_EQ(a["children"][1]["entry"]["id"], "c");
    EXPECT_EQ(tree[1]["entry"]["id"], "r2");
    // The leafId field still holds "orphan", so the search is for an id followed by a parentId, as
    // it would appear inside an entry.
    EXPECT_EQ(ralo_runtime::json::to_compact(data).find("orphan\",\"parentId"), std::string::npos);
}

TEST(SessionTree, CircularAndRepeatedIdsEndTheWalk) {
    // The second a is a child of b and shares the id of the first, so following children by id
    // alone would go from a to b to a without end.
    auto store = ralo_coding::session::manager::SessionManager::in_memory_with_entries(
        "/w", {message_entry("a", std::nullopt, AgentMessage::user("a", 1)),
               message_entry("b", "a", AgentMessage::user("b", 1)),
               message_entry("a", "b", AgentMessage::user("a again", 1))});
    const auto tree = build_tree(store);
    // Each entry is placed once; the walk ends.
    std::size_t nodes = 0;
    // An explicit stack of child lists takes the place of recursion. The pointers stay good
    // because the tree is not changed during the walk.
    std::vector<const Json*> todo{&tree};
    while (!todo.empty()) {
        const Json* list = todo.back();
        todo.pop_back();
        for (const auto& n : *list) {
            ++nodes;
            todo.push_back(&n["children"]);
        }
    }
    // Both entries with the id a are placed, and b once: a repeated id neither drops an entry nor
    // doubles one.
    EXPECT_EQ(nodes, 3u);
}

TEST(SessionTree, TwentyThousandEntriesThroughTreeAndExport) {
    MockBed bed;
    constexpr std::size_t kEntries = 20000;
    std::vector<SessionEntry> entries;
    entries.reserve(kEntries);
    // Every entry is the child of the one before it, so the tree is as deep as it has entries. A
    // step that recursed per level would need 20000 nested calls.
    for (std::size_t i = 0; i < kEntries; ++i) {
        entries.push_back(message_entry("e" + std::to_string(i),
                                        i == 0 ? std::nullopt : std::optional<std::string>("e" + std::to_string(i - 1)),
                                        AgentMessage::user("m" + std::to_string(i), 1)));
    }
    auto s = bed.session_with(std::move(entries));
    // Moved out, not copied: copying a value recurses once per level.
    auto data = std::move(run_command(*s, R"({"type":"get_tree"})")["data"]);
    // Down the single chain without recursion.
    const Json* level = &data["tree"];
    std::size_t depth = 0;
    while (!level->empty()) {
        // Stops the test at the first level that does not hold exactly one node, before its
        // element 0 is read.
        ASSERT_EQ(level->size(), 1u);
        EXPECT_EQ((*level)[0]["entry"]["id"], "e" + std::to_string(depth));
        level = &(*level)[0]["children"];
        ++depth;
    }
    EXPECT_EQ(depth, kEntries);
    const std::string text = ralo_runtime::json::to_compact(data);
    // A rough floor of 50 characters per entry, one million in all, shows that the text was not
    // cut short.
    EXPECT_GT(text.size(), kEntries * 50);

    const auto out = bed.home.dir.path() / "long.html";
    ASSERT_EQ(run_command(*s, R"({"type":"export_html","outputPath":")" + out.string() + R"("})")["success"], true);
    const auto sections = export_parse(export_read(out));
    ASSERT_EQ(sections.size(), kEntries);
    // The last section must hold "m19999", which shows that the page reaches the end of the chain.
    EXPECT_EQ(sections.back().second, "m" + std::to_string(kEntries - 1));
}

}  // namespace ralo_sdk::export_tree_testing
