// The credential file: its forms, the exact text written, file modes, the
// cache, the refusal to replace an unreadable file, and the lock between
// processes.

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <thread>

#include "env_home.hpp"
#include "ralo_ai/auth/auth_file.hpp"
#include "ralo_runtime/error.hpp"

namespace auth_file_test {
namespace {

using namespace ralo_ai::auth;
using ralo_ai::testing::file_mode;
using ralo_ai::testing::read_file;
using ralo_ai::testing::TempHome;

class AuthFileTest : public ::testing::Test {
protected:
    // Replaces the fixture's credential file with the text and reads it back. Bad text gives an
    // empty map, not an exception, so callers check the contents.
    AuthFile read_text(const std::string& text) {
        home.write(".ralo/agent/auth.json", text);
        return read_auth_file_at(home.auth_json());
    }
    TempHome home;
};

TEST_F(AuthFileTest, ReadsTheThreeForms) {
    const AuthFile file = read_text(R"({
      "openai": "sk-plain",
      "google-vertex": {"key": "google-application-default-credentials", "env": {"GOOGLE_CLOUD_PROJECT": "p"}},
      "both": {"key": "k", "type": "oauth", "access": "a", "refresh": "r", "expires": 5},
      "anthropic": {"type": "oauth", "access": "acc", "refresh": "ref", "expires": 1700000000000,
                    "clientId": null, "availableModelIds": [], "unknown": {"x": 1}},
      "array": ["oauth", "a", "r", 7, "acct"],
      "openai": "sk-later"
    })");
    // Six members but five entries: openai appears twice and the later value wins.
    ASSERT_EQ(file.size(), 5u);
    EXPECT_EQ(file.at("openai"), (AuthEntry{AuthEntry::ApiKey{"sk-later"}}));
    EXPECT_EQ(file.at("google-vertex"),
              (AuthEntry{AuthEntry::Detailed{"google-application-default-credentials", {{"GOOGLE_CLOUD_PROJECT", "p"}}}}));
    // A key member decides the form, so the OAuth members beside it are ignored.
    EXPECT_EQ(file.at("both"), (AuthEntry{AuthEntry::Detailed{"k", {}}}));
    const auto& oauth = std::get<OAuthCredential>(file.at("anthropic").value);
    // A missing accountId reads as an empty string and a null clientId as absent, while an empty
    // model list stays a list, distinct from none at all.
    EXPECT_EQ(oauth.account_id, "");
    EXPECT_FALSE(oauth.client_id);
    ASSERT_TRUE(oauth.available_model_ids);
    EXPECT_TRUE(oauth.available_model_ids->empty());
    // The array form goes by position: the word "oauth", access, refresh, expiry, account id.
    const auto& array = std::get<OAuthCredential>(file.at("array").value);
    EXPECT_EQ(array.expires, 7);
    EXPECT_EQ(array.account_id, "acct");
}

TEST_F(AuthFileTest, AnyBadEntryEmptiesTheWholeFile) {
    // Nearly all of these carry a good entry "a" that must vanish along with the bad one. Note the
    // finer rules: accountId may be left out but not null, and a member repeated inside an OAuth
    // entry is refused although a repeated provider is not. The last text is not valid UTF-8.
    for (const std::string text : {
             R"({"a": "k", "b": {"type": "oauth", "access": "a", "refresh": "r", "expires": 1.5}})",
             R"({"a": "k", "b": {"key": "k", "env": {"X": 1}}})",
             R"({"a": "k", "b": {"type": "oauth", "access": "a", "refresh": "r"}})",
             R"({"a": "k", "b": {"type": "oauth", "access": "a", "refresh": "r", "expires": 1, "accountId": null}})",
             R"({"a": "k", "b": {"type": "oauth", "access": "a", "access": "b", "refresh": "r", "expires": 1}})",
             R"({"a": "k", "b": 5})",
             R"(["k"])",
             R"({"a": "k"} extra)",
             "not json",
             "{\"a\": \"\xff\"}",
         }) {
        EXPECT_TRUE(read_text(text).empty()) << text;
    }
    EXPECT_TRUE(read_auth_file_at(home.path() / "missing.json").empty());
}

TEST_F(AuthFileTest, WritesTheExactLayoutWithMode0600) {
    AuthFile file;
    // The quote has to be escaped in the output, while the accented letter is written as plain
    // UTF-8.
    file["zeta"] = AuthEntry{AuthEntry::ApiKey{"k\"ey\u00e9"}};
    file["alpha"] = AuthEntry{AuthEntry::Detailed{"key", {{"B", "2"}, {"A", "1"}}}};
    file["empty-env"] = AuthEntry{AuthEntry::Detailed{"key", {}}};
    OAuthCredential oauth;
    oauth.access = "acc";
    oauth.refresh = "ref";
    // A negative expiry is odd but legal and must come out unchanged.
    oauth.expires = -3;
    oauth.available_model_ids = std::vector<std::string>{};
    file["mid"] = AuthEntry{oauth};
    // The entry "mid" already holds its own copy, so these changes reach "oauth2" alone. Between
    // them the two show clientId left out and written, and an empty and a filled list.
    oauth.client_id = "client";
    oauth.available_model_ids = std::vector<std::string>{"m1", "m2"};
    file["oauth2"] = AuthEntry{oauth};

    write_auth_file_at(home.auth_json(), file);
    // Providers and env names come out sorted, whatever order they were added in. An empty env is
    // left out, but an empty accountId is written.
    EXPECT_EQ(read_file(home.auth_json()),
              "{\n"
              "  \"alpha\": {\n"
              "    \"key\": \"key\",\n"
              "    \"env\": {\n"
              "      \"A\": \"1\",\n"
              "      \"B\": \"2\"\n"
              "    }\n"
              "  },\n"
              "  \"empty-env\": {\n"
              "    \"key\": \"key\"\n"
              "  },\n"
              "  \"mid\": {\n"
              "    \"type\": \"oauth\",\n"
              "    \"access\": \"acc\",\n"
              "    \"refresh\": \"ref\",\n"
              "    \"expires\": -3,\n"
              "    \"accountId\": \"\",\n"
              "    \"availableModelIds\": []\n"
              "  },\n"
              "  \"oauth2\": {\n"
              "    \"type\": \"oauth\",\n"
              "    \"access\": \"acc\",\n"
              "    \"refresh\": \"ref\",\n"
              "    \"expires\": -3,\n"
              "    \"accountId\": \"\",\n"
              "    \"clientId\": \"client\",\n"
              "    \"availableModelIds\": [\n"
              "      \"m1\",\n"
              "      \"m2\"\n"
              "    ]\n"
              "  },\n"
              "  \"zeta\": \"k\\\"ey\u00e9\"\n"
              "}\n");
    EXPECT_EQ(file_mode(home.auth_json()), 0600u);
    // The files hold secrets, so the directories above them are closed to other users as well.
    EXPECT_EQ(file_mode(home.agent_dir()), 0700u);
    EXPECT_EQ(file_mode(home.path() / ".ralo"), 0700u);
    // Nothing but the file itself is left in the directory.
    std::vector<std::string> names;
    // A leftover temporary file would show up here. There is no lock file either, since this write
    // was made without with_auth_file_lock.
    for (const auto& e : std::filesystem::directory_iterator(home.agent_dir())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"auth.json"});
    EXPECT_EQ(read_auth_file_at(home.auth_json()), file);

    // An empty map still gives a valid JSON object, not an empty file.
    write_auth_file_at(home.auth_json(), {});
    EXPECT_EQ(read_file(home.auth_json()), "{}\n");
}

TEST_F(AuthFileTest, RewriteDropsUnknownMembersAndOAuthMembersBesideAKey) {
    // The entry has a key, so it is read as the key form with an empty env, and the rewrite has
    // nothing but the key left to write. The tokens beside it are gone from the file for good.
    const AuthFile file = read_text(R"({"p": {"key": "k", "env": {}, "type": "oauth", "access": "a", "refresh": "r",
        "expires": 1, "junk": true}})");
    write_auth_file_at(home.auth_json(), file);
    EXPECT_EQ(read_file(home.auth_json()), "{\n  \"p\": {\n    \"key\": \"k\"\n  }\n}\n");
}

TEST_F(AuthFileTest, RefusesToReplaceAFileItCannotRead) {
    AuthFile file;
    file["openai"] = AuthEntry{AuthEntry::ApiKey{"sk-new"}};
    // Reading any of these gives an empty map. A writer that relied on that would take the file
    // for empty and wipe out what is in it, such as sk-old in the first text.
    for (const std::string text : {"{\"openai\": \"sk-old\", \"broken\": 5}", "garbage", "{\"a\": \"\xff\"}"}) {
        home.write(".ralo/agent/auth.json", text);
        try {
            write_auth_file_at(home.auth_json(), file);
            ADD_FAILURE() << "replaced " << text;
        } catch (const ralo_runtime::Error& e) {
            // The message has to name the file, so that a user knows which one to repair.
            EXPECT_NE(e.message().find(home.auth_json().string()), std::string::npos) << e.message();
        }
        // The refusal must leave the text exactly as it was, byte for byte.
        EXPECT_EQ(read_file(home.auth_json()), text);
    }
    // An empty file holds nothing that could be lost.
    home.write(".ralo/agent/auth.json", "\n");
    write_auth_file_at(home.auth_json(), file);
    EXPECT_EQ(read_auth_file_at(home.auth_json()), file);
}

TEST_F(AuthFileTest, WriteErrors) {
    try {
        // A bare file name has no directory part, so there is no directory to create or to write
        // in.
        write_json_at("auth.json", ralo_runtime::json::Value::object());
        ADD_FAILURE();
    } catch (const ralo_runtime::Error& e) {
        EXPECT_EQ(e.chain(), "credential path has no parent");
    }
    // A file where the directory should be: no credential file is there to
    // protect, so the directory step is what fails.
    home.write("blocker", "x");
    // Both writers run into the same failure and must word it alike, the credential writer with
    // its extra check of the old file included.
    for (const bool credentials : {false, true}) {
        const auto target = home.path() / "blocker" / "auth.json";
        try {
            if (credentials) {
                write_auth_file_at(target, {});
            } else {
                write_json_at(target, ralo_runtime::json::Value::object());
            }
            ADD_FAILURE();
        } catch (const ralo_runtime::Error& e) {
            EXPECT_EQ(e.message(), "create credential directory " + (home.path() / "blocker").string());
            // The reason given by the system is kept as the cause, behind the message that names
            // the directory.
            ASSERT_NE(e.cause(), nullptr);
        }
    }
}

TEST_F(AuthFileTest, CacheFollowsTheFileStamp) {
    home.write(".ralo/agent/auth.json", R"({"openai": "one"})");
    EXPECT_EQ(read_auth_file().at("openai"), (AuthEntry{AuthEntry::ApiKey{"one"}}));

    // Same size and modification time: the cached map is returned unread.
    const auto mtime = std::filesystem::last_write_time(home.auth_json());
    home.write(".ralo/agent/auth.json", R"({"openai": "two"})");
    // "two" is as long as "one", so once the time is put back the stamp matches the cached one.
    std::filesystem::last_write_time(home.auth_json(), mtime);
    EXPECT_EQ(read_auth_file().at("openai"), (AuthEntry{AuthEntry::ApiKey{"one"}}));

    // Another process replaces the file: a new stamp shows the new contents.
    home.write(".ralo/agent/auth.json", R"({"openai": "three!"})");
    EXPECT_EQ(read_auth_file().at("openai"), (AuthEntry{AuthEntry::ApiKey{"three!"}}));

    // A write of ours refreshes the cache at once.
    AuthFile file;
    file["openai"] = AuthEntry{AuthEntry::ApiKey{"four"}};
    write_auth_file_at(home.auth_json(), file);
    EXPECT_EQ(read_auth_file(), file);

    std::filesystem::remove(home.auth_json());
    // A cached map must not outlive its file: with the file gone the result is empty, not the last
    // contents seen.
    EXPECT_TRUE(read_auth_file().empty());
}

TEST(OAuthExpiry, SixtySecondsEarly) {
    OAuthCredential c;
    const int64_t now = 1'700'000'000'000;
    // A token counts as expired from one minute before its real end. The bound belongs to the
    // expired side: 60000 ms left is too little, 60001 is enough.
    c.expires = now + 60000;
    EXPECT_TRUE(c.is_expired_at(now));
    c.expires = now + 60001;
    EXPECT_FALSE(c.is_expired_at(now));
    // 0 is also what an unreadable expiry becomes on import, and it reads as expired.
    c.expires = 0;
    EXPECT_TRUE(c.is_expired());
    // The largest value guards against overflow: adding the minute to it would wrap, so the margin
    // has to be applied in another way.
    c.expires = INT64_MAX;
    EXPECT_FALSE(c.is_expired());
}

// Whether another process could take the lock right now.
bool lock_is_free(const std::filesystem::path& lock_path) {
    // The child opens the file anew instead of using a descriptor it inherited. An inherited one
    // shares the parent's lock, so flock on it would succeed and prove nothing.
    const pid_t child = ::fork();
    if (child == 0) {
        // Without O_CREAT a lock file that does not exist counts as not free, rather than being
        // made by the probe.
        const int fd = ::open(lock_path.c_str(), O_RDWR);
        // LOCK_NB makes a held lock fail at once instead of blocking. A lock taken here ends with
        // the child, and _exit keeps the child from running the test program's exit handlers.
        _exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal also counts as not free.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(AuthFileTest, LockIsExclusiveAcrossProcesses) {
    const auto lock_path = home.agent_dir() / ".auth.json.lock";
    with_auth_file_lock([&] {
        // The lock file itself is created by the call, so its mode can first be checked in here.
        EXPECT_EQ(file_mode(lock_path), 0600u);
        EXPECT_FALSE(lock_is_free(lock_path));
    });
    EXPECT_TRUE(lock_is_free(lock_path));
    // If it were deleted, one process could hold the old file while another locked a new one of
    // the same name, and both would go ahead.
    EXPECT_TRUE(std::filesystem::exists(lock_path));  // never removed

    // A step's result comes back; a failing step releases the lock too.
    EXPECT_EQ(with_auth_file_lock([] { return 42; }), 42);
    // The return type is spelled out because the body has no return; without it the lambda would
    // be void and would not test the variant that returns a value.
    EXPECT_THROW(with_auth_file_lock([]() -> int { throw ralo_runtime::Error("step failed"); }),
                 ralo_runtime::Error);
    EXPECT_TRUE(lock_is_free(lock_path));
}

TEST_F(AuthFileTest, LockWaitsForAnotherProcess) {
    // Two pipes, one for each direction: the child reports on ready that it holds the lock, and
    // the parent tells it on go to finish.
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const auto marker = home.path() / "child-was-here";
    const pid_t child = ::fork();
    if (child == 0) {
        // Hold the lock until the parent says so, then leave a mark and go.
        int code = 0;
        // Nothing may escape from the child, or it would carry on as a second copy of the test
        // run. Its problems travel back as the exit code: 2 for the write, 3 for the read, 4 for
        // an exception.
        try {
            with_auth_file_lock([&] {
                char c = 'r';
                if (::write(ready[1], &c, 1) != 1) code = 2;
                if (::read(go[0], &c, 1) != 1) code = 3;
                // The stream is a temporary, closed at the end of this statement, so the marker is
                // in place before the lock is released.
                std::ofstream(marker) << "done";
            });
        } catch (...) {
            code = 4;
        }
        _exit(code);
    }
    char c = 0;
    // Blocks until the child is inside the lock; checking earlier could find it still free.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_FALSE(lock_is_free(home.agent_dir() / ".auth.json.lock"));

    std::atomic<bool> saw_marker{false};
    // Started before the child is told to finish, so it normally has to wait. However the threads
    // are scheduled, the step can't run before the child has left its mark, so the result does not
    // depend on timing.
    std::thread waiter([&] { with_auth_file_lock([&] { saw_marker = std::filesystem::exists(marker); }); });
    c = 'g';
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    // Joining comes before saw_marker is read, so the waiter's step is certain to have run by
    // then.
    waiter.join();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent's step ran only after the child let go.
    EXPECT_TRUE(saw_marker);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
}  // namespace auth_file_test
