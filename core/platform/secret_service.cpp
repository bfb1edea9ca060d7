#include "core/platform/secret_service.h"

#include <libsecret/secret.h>

#include <memory>

namespace kivo_core::platform {
namespace {

using secret_store::BackendFailure;

// Frees each GLib/libsecret type the way that library asks.
struct GFree {
    void operator()(GError* p) const { g_error_free(p); }
    void operator()(SecretService* p) const { g_object_unref(p); }
    void operator()(SecretCollection* p) const { g_object_unref(p); }
    void operator()(GList* p) const { g_list_free_full(p, g_object_unref); }
    void operator()(SecretValue* p) const { secret_value_unref(p); }
    void operator()(GHashTable* p) const { g_hash_table_unref(p); }
};

template <class T>
using GPtr = std::unique_ptr<T, GFree>;
using ErrorPtr = GPtr<GError>;

std::unexpected<BackendFailure> failure(BackendFailure::Stage stage, std::string message) {
    return std::unexpected(BackendFailure{stage, std::move(message)});
}

std::string message_of(const ErrorPtr& error, const char* fallback) {
    return error && error->message != nullptr ? std::string(error->message) : std::string(fallback);
}

const SecretSchema kSchema = {
    "kivo.GenericPassword",
    // Items stored by other tools with the same attributes (secret-tool) match too.
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

std::expected<std::optional<std::string>, BackendFailure> SecretServiceBackend::find_generic_password(
    const std::string& /*home*/, std::string_view service, std::string_view account) {
    using Stage = BackendFailure::Stage;
    GError* raw = nullptr;

    // A fresh proxy per call: nothing is shared between lookups, and a restarted keyring
    // daemon is found again.
    GPtr<SecretService> secret_service((secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &raw)));
    ErrorPtr error(raw);
    if (!secret_service) return failure(Stage::open, message_of(error, "Secret Service unavailable"));

    raw = nullptr;
    GPtr<SecretCollection> collection((secret_collection_for_alias_sync(
        secret_service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw)));
    error.reset(raw);
    if (error) return failure(Stage::lookup, message_of(error, "default collection unavailable"));
    if (!collection) return failure(Stage::lookup, "the Secret Service has no default collection");
    if (secret_collection_get_locked(collection.get())) {
        return failure(Stage::lookup, "the default collection is locked");
    }

    std::string service_text(service);
    std::string account_text(account);
    GPtr<GHashTable> attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), service_text.data());
    g_hash_table_insert(attributes.get(), const_cast<char*>("account"), account_text.data());

    raw = nullptr;
    GPtr<GList> items(secret_collection_search_sync(collection.get(), &kSchema, attributes.get(),
                                                SECRET_SEARCH_LOAD_SECRETS, nullptr, &raw));
    error.reset(raw);
    if (error) return failure(Stage::lookup, message_of(error, "search failed"));
    if (!items) return std::optional<std::string>();

    auto* item = static_cast<SecretItem*>(items->data);
    GPtr<SecretValue> value(secret_item_get_secret(item));
    if (!value) return failure(Stage::lookup, "the item's secret cannot be read (locked item)");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
}

}  // namespace kivo_core::platform
