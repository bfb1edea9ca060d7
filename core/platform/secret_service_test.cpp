#include "core/platform/secret_service.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/util/subprocess.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// Set in the copy of this program that runs inside a private session bus.
constexpr const char* kInsideSession = "KIVO_SECRET_SERVICE_SESSION";

std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
    while (true) {
        size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

TEST(SecretService, NoSessionBusIsAnOpenFailure) {
    kivo_test::ScopedEnv bus;
    bus.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-test-bus");
    SecretServiceBackend backend;
    auto found = backend.find_generic_password("/home/u", "kivo", "kivo:linear:api_key");
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().stage, secret_store::BackendFailure::Stage::open);
    EXPECT_THAT(found.error().message, Not(IsEmpty()));

    kivo_test::LogCapture log;
    kivo_test::ScopedEnv skip;
    skip.set("KIVO_SKIP_KEYCHAIN", std::nullopt);
    EXPECT_EQ(secret_store::read_secret("kivo:linear:api_key"), std::nullopt);
    auto warns = log.lines_with("WARN");
    ASSERT_THAT(warns, SizeIs(1));
    EXPECT_THAT(warns[0], HasSubstr("e=\"keychain entry 'kivo:linear:api_key': "));
}

// Test-side schema with the backend's attributes, to store items as `secret-tool` would.
const SecretSchema kStoreSchema = {
    "kivo.Test",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bool name_on_bus(const char* name) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return owned == TRUE;
}

void store(const char* account, const void* bytes, size_t len) {
    GError* error = nullptr;
    SecretValue* value = secret_value_new(static_cast<const char*>(bytes), static_cast<gssize>(len),
                                          "application/octet-stream");
    gboolean ok = secret_password_store_binary_sync(&kStoreSchema, SECRET_COLLECTION_DEFAULT, "kivo test",
                                                    value, nullptr, &error, "service", "kivo", "account",
                                                    account, nullptr);
    secret_value_unref(value);
    ASSERT_TRUE(ok) << (error != nullptr ? error->message : "?");
}

void lock_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr);
    GList* objects = g_list_append(nullptr, collection);
    gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    ASSERT_EQ(locked, 1) << (error != nullptr ? error->message : "?");
}

// Stores and reads real items through gnome-keyring on a private session bus. The outer run
// starts this same test again under dbus-run-session; the inner run does the work.
TEST(SecretServiceLive, StoresAndReadsRealItems) {
    if (std::getenv(kInsideSession) == nullptr) {
        auto dbus = find_program("dbus-run-session");
        auto keyring = find_program("gnome-keyring-daemon");
        if (!dbus || !keyring) {
            GTEST_SKIP() << "needs dbus-run-session and gnome-keyring-daemon (Debian packages "
                            "dbus-daemon and gnome-keyring; scripts/install-deps installs them)";
        }
        kivo_test::TempDir tmp;
        std::filesystem::create_directories(tmp / "data");
        std::filesystem::create_directories(tmp / "run");
        ::chmod((tmp / "run").c_str(), 0700);
        util::EnvList env;
        for (auto& [k, v] : util::process_environment()) {
            if (k != "HOME" && k != "XDG_DATA_HOME" && k != "XDG_RUNTIME_DIR" && k != "ASAN_OPTIONS" &&
                k != "DBUS_SESSION_BUS_ADDRESS") {
                env.emplace_back(k, v);
            }
        }
        // The keyring and the bus live in the temporary home; GLib keeps process-wide caches
        // that leak checking would report at exit.
        env.insert(env.end(), {{"HOME", tmp.path()},
                               {"XDG_DATA_HOME", tmp / "data"},
                               {"XDG_RUNTIME_DIR", tmp / "run"},
                               {"ASAN_OPTIONS", "detect_leaks=0"},
                               {kInsideSession, "1"}});
        char self[4096];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        auto r = util::run({.program = *dbus,
                            .args = {"--", std::string(self, static_cast<size_t>(n)),
                                     "--gtest_filter=SecretServiceLive.StoresAndReadsRealItems"},
                            .env = env,
                            .out = util::Stdio::pipe,
                            .err = util::Stdio::pipe},
                           {.deadline = std::chrono::steady_clock::now() + 60s});
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_TRUE(r->status.success()) << r->out << r->err;
        EXPECT_THAT(r->out, HasSubstr("[       OK ] SecretServiceLive.StoresAndReadsRealItems"))
            << r->out << r->err;
        return;
    }

    // Inside the session: a keyring daemon whose login keyring is created unlocked with the
    // password given on its standard input.
    auto daemon = util::Subprocess::spawn({.program = "gnome-keyring-daemon",
                                           .args = {"--foreground", "--unlock", "--components=secrets"},
                                           .env = util::process_environment(),
                                           .in = util::Stdio::pipe});
    ASSERT_TRUE(daemon.has_value()) << daemon.error().text();
    ASSERT_EQ(util::write_all(daemon->stdin_pipe().get(), "kivo-test-password"), 0);
    daemon->stdin_pipe().reset();
    auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!name_on_bus("org.freedesktop.secrets") && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(name_on_bus("org.freedesktop.secrets"));

    SecretServiceBackend backend;
    const std::string home = std::getenv("HOME");
    auto none = backend.find_generic_password(home, "kivo", "kivo:linear:api_key");
    ASSERT_TRUE(none.has_value()) << none.error().message;
    EXPECT_EQ(*none, std::nullopt);

    const std::string url = "http://user:pa55@proxy.corp:3128";
    store("kivo:proxy:url", url.data(), url.size());
    store("kivo:empty", "", 0);
    store("kivo:binary", "\xff\xfe", 2);

    kivo_test::LogCapture log;
    kivo_test::ScopedEnv skip;
    skip.set("KIVO_SKIP_KEYCHAIN", std::nullopt);
    EXPECT_EQ(secret_store::read_secret("kivo:proxy:url"), url);
    EXPECT_EQ(secret_store::read_secret("kivo:empty"), "");
    EXPECT_EQ(secret_store::read_secret("kivo:linear:api_key"), std::nullopt);
    EXPECT_THAT(log.lines_with("WARN"), IsEmpty());
    EXPECT_EQ(secret_store::read_secret("kivo:binary"), std::nullopt);
    EXPECT_THAT(log.lines_with("keychain get 'kivo:binary': password is not valid UTF-8"), SizeIs(1));

    // Only the service and account select the item.
    auto other = backend.find_generic_password(home, "other", "kivo:proxy:url");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(*other, std::nullopt);

    lock_default_collection();
    auto locked = backend.find_generic_password(home, "kivo", "kivo:proxy:url");
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().stage, secret_store::BackendFailure::Stage::lookup);
    EXPECT_EQ(secret_store::read_secret("kivo:proxy:url"), std::nullopt);
    EXPECT_THAT(log.lines_with("e=\"keychain get 'kivo:proxy:url': "), SizeIs(1));
    EXPECT_EQ(log.text().find("pa55"), std::string::npos);
}

}  // namespace
}  // namespace kivo_core::platform
