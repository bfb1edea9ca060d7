/*
 * Runs read_secret over a table of environments and backend answers, with a fake backend in place
 * of the keychain. For each row it checks the result, whether the backend was asked and with what
 * arguments, and the exact warning or an empty log. It also checks that no row's password shows up
 * in the log.
 */
#include "core/platform/secret_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"

namespace kivo_core::secret_store {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr const char* kDegraded =
    "WARN kivo_core::secret_store: keychain недоступен — секрет не прочитан (degraded) e=";

class FakeBackend final : public SecretBackend {
public:
    // Starts as a successful lookup that found no item.
    std::expected<std::optional<std::string>, BackendFailure> answer = std::optional<std::string>();
    int calls = 0;
    // Owned copies of the last call's arguments, since the views passed in need not outlive the
    // call.
    std::string home, service, account;

    std::expected<std::optional<std::string>, BackendFailure> find_generic_password(
        const std::string& h, std::string_view s, std::string_view a) override {
        ++calls;
        home = h;
        service = s;
        account = a;
        return answer;
    }
};

struct Case {
    const char* name;
    std::optional<std::string> skip;
    std::optional<std::string> home;
    std::expected<std::optional<std::string>, BackendFailure> answer;
    std::optional<std::string> result;
    // False for rows that must be decided by the environment alone, before any keychain access.
    bool asks_backend;
    std::optional<std::string> warning;  // the `e` field, when one WARN is expected
};

TEST(ReadSecret, EveryRowOfTheFailureTable) {
    using Stage = BackendFailure::Stage;
    using Value = std::optional<std::string>;
    // Yields std::unexpected, which converts to the failure side of the `answer` field.
    auto fail = [](Stage s, const char* m) { return std::unexpected(BackendFailure{s, m}); };
    const Case cases[] = {
        {"skip switch", "1", "/home/u", Value("s3cr3t"), std::nullopt, false, std::nullopt},
        {"skip needs exactly 1: true", "true", "/home/u", Value("s3cr3t"), "s3cr3t", true, std::nullopt},
        {"skip needs exactly 1: yes", "yes", "/home/u", Value("s3cr3t"), "s3cr3t", true, std::nullopt},
        {"skip needs exactly 1: blank", " 1", "/home/u", Value("s3cr3t"), "s3cr3t", true, std::nullopt},
        {"found", std::nullopt, "/home/u", Value("s3cr3t"), "s3cr3t", true, std::nullopt},
        {"empty password", std::nullopt, "/home/u", Value(""), "", true, std::nullopt},
        {"no such item", std::nullopt, "/home/u", Value(), std::nullopt, true, std::nullopt},
        {"HOME missing", std::nullopt, std::nullopt, Value("s3cr3t"), std::nullopt, false,
         "keychain entry 'kivo:proxy:url': HOME: environment variable not found"},
        {"HOME not text", std::nullopt, "/home/\xff", Value("s3cr3t"), std::nullopt, false,
         "keychain entry 'kivo:proxy:url': HOME: environment variable was not valid unicode"},
        {"cannot open", std::nullopt, "/home/u", fail(Stage::open, "Cannot autolaunch D-Bus"), std::nullopt,
         true, "keychain entry 'kivo:proxy:url': Cannot autolaunch D-Bus"},
        {"locked", std::nullopt, "/home/u", fail(Stage::lookup, "the default collection is locked"),
         std::nullopt, true, "keychain get 'kivo:proxy:url': the default collection is locked"},
        {"not UTF-8", std::nullopt, "/home/u", Value("s3\xff\xfe"), std::nullopt, true,
         "keychain get 'kivo:proxy:url': password is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        // Declared inside the loop, so one row's environment objects, backend and log capture are
        // destroyed before the next row sets up its own.
        kivo_test::ScopedEnv skip;
    skip.set("KIVO_SKIP_KEYCHAIN", c.skip);
        kivo_test::ScopedEnv home;
    home.set("HOME", c.home);
        FakeBackend backend;
        backend.answer = c.answer;
        kivo_test::LogCapture log;

        EXPECT_EQ(read_secret("kivo:proxy:url", backend), c.result) << c.name;
        EXPECT_EQ(backend.calls, c.asks_backend ? 1 : 0) << c.name;
        if (c.asks_backend) {
            // Dereferencing `home` relies on the table: each row that asks the backend gives a
            // home directory.
            EXPECT_EQ(backend.home, *c.home) << c.name;
            EXPECT_EQ(backend.service, "kivo") << c.name;
            EXPECT_EQ(backend.account, "kivo:proxy:url") << c.name;
        }
        if (c.warning) {
            auto lines = log.lines_with("WARN");
            // Fatal, because lines[0] is read next; a wrong count ends the whole test, later rows
            // included.
            ASSERT_THAT(lines, SizeIs(1)) << c.name;
            EXPECT_NE(lines[0].find(std::string(kDegraded) + "\"" + *c.warning + "\""), std::string::npos)
                << lines[0];
        } else {
            // Without an expected warning the whole captured log must be empty, not just free of
            // WARN lines.
            EXPECT_THAT(log.text(), IsEmpty()) << c.name;
        }
        // Each non-empty password in the table begins with "s3", so this also catches a partly
        // printed one, such as the row that is not UTF-8.
        EXPECT_EQ(log.text().find("s3"), std::string::npos) << "a secret reached the log: " << c.name;
    }
}

}  // namespace
}  // namespace kivo_core::secret_store
