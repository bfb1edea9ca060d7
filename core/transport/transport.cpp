#include "core/transport/transport.h"

#include "core/transport/args.h"
#include "core/util/log.h"

namespace kivo_core::transport {
namespace {

constexpr std::string_view kTarget = "kivo_core::transport";

using Map = std::unordered_map<std::string, TransportEntry>;

TransportError no_such_session(const std::string& key) {
    return TransportError{TransportError::Kind::NoSuchSession, key};
}

}  // namespace

// How one replacing operation differs from the others.
struct Transport::Replace {
    std::function<void(store::SessionSpec&)> change;  // applied to the stored spec
    // Checks the new value before anything starts (the start would refuse it anyway, but
    // then only after the resume warning).
    std::function<std::expected<void, TransportError>()> validate = [] {
        return std::expected<void, TransportError>{};
    };
    bool count_restart = false;
    // Resume respawns continue the agent's conversation; the others start it afresh.
    bool resume = false;
    std::string_view no_session_warning{};
};

Transport::Transport(std::unique_ptr<AgentBackend> backend) : backend_(std::move(backend)) {}

std::expected<SessionHandle, TransportError> Transport::handle(const std::string& key) const {
    return with_sessions([&](const Map& m) -> std::expected<SessionHandle, TransportError> {
        auto it = m.find(key);
        if (it == m.end()) return std::unexpected(no_such_session(key));
        return it->second.handle;
    });
}

std::expected<StoredSpec, TransportError> Transport::spec_of(const std::string& key) const {
    return with_sessions([&](const Map& m) -> std::expected<StoredSpec, TransportError> {
        auto it = m.find(key);
        if (it == m.end()) return std::unexpected(no_such_session(key));
        return StoredSpec{it->second.spec, it->second.session_id};
    });
}

std::optional<uint32_t> Transport::pid_of(const std::string& key) const {
    return with_sessions([&](const Map& m) -> std::optional<uint32_t> {
        auto it = m.find(key);
        if (it == m.end()) return std::nullopt;
        return it->second.handle.pid;
    });
}

std::optional<std::filesystem::path> Transport::dir_of(const std::string& key) const {
    return with_sessions([&](const Map& m) -> std::optional<std::filesystem::path> {
        auto it = m.find(key);
        if (it == m.end()) return std::nullopt;
        return it->second.spec.dir;
    });
}

std::optional<SessionStats> Transport::stats_of(const std::string& key) const {
    return with_sessions([&](const Map& m) -> std::optional<SessionStats> {
        auto it = m.find(key);
        if (it == m.end() || !it->second.handle.stats) return std::nullopt;
        return it->second.handle.stats->get();
    });
}

std::vector<std::string> Transport::session_keys() const {
    return with_sessions([](const Map& m) {
        std::vector<std::string> keys;
        keys.reserve(m.size());
        for (const auto& [key, entry] : m) keys.push_back(key);
        return keys;
    });
}

void Transport::set_session_id(const std::string& key, std::string id) {
    with_sessions([&](Map& m) {
        if (auto it = m.find(key); it != m.end()) it->second.session_id = std::move(id);
    });
}

void Transport::set_gate_pending(const std::string& key, bool pending) {
    with_sessions([&](Map& m) {
        auto it = m.find(key);
        if (it != m.end() && it->second.handle.stats) it->second.handle.stats->set_gate_pending(pending);
    });
}

std::optional<std::string> Transport::set_permission_mode(const std::string& key,
                                                          std::string_view mode) {
    auto canonical = parse_permission_mode(mode);
    if (!canonical) return std::nullopt;
    with_sessions([&](Map& m) {
        if (auto it = m.find(key); it != m.end()) it->second.spec.permission_mode = *canonical;
    });
    return canonical;
}

std::expected<SpawnedSession, TransportError> Transport::spawn(const store::SessionSpec& spec) {
    auto started = backend_->spawn(spec);
    if (!started) return started;
    SessionHandle replaced;  // dropped after the lock is released
    with_sessions([&](Map& m) {
        auto it = m.find(spec.key);
        uint32_t restarts = it == m.end() ? 0 : it->second.restarts;
        started->handle.stats->set_restarts(restarts);
        if (it == m.end()) {
            m.emplace(spec.key, TransportEntry{spec, std::nullopt, started->handle, restarts});
        } else {
            replaced = std::move(it->second.handle);
            it->second = TransportEntry{spec, std::nullopt, started->handle, restarts};
        }
    });
    return started;
}

std::expected<SpawnedSession, TransportError> Transport::replace(const std::string& key,
                                                                 const Replace& how) {
    auto stored = spec_of(key);
    if (!stored) return std::unexpected(stored.error());
    if (auto ok = how.validate(); !ok) return std::unexpected(ok.error());
    store::SessionSpec launch = stored->spec;
    how.change(launch);
    if (how.resume) {
        launch.resume_session_id = stored->session_id;
        if (!stored->session_id) log::warn(kTarget, how.no_session_warning, {{"key", key}});
    }

    auto started = backend_->spawn(launch);
    // A failed start leaves the entry as it was, spec included: a bad value must not be
    // stored, or every later restart of the key would fail the same way.
    if (!started) return started;

    SessionHandle replaced;  // dropped after the lock is released
    with_sessions([&](Map& m) {
        auto it = m.find(key);
        if (it == m.end()) return;  // entries are never removed
        TransportEntry& entry = it->second;
        how.change(entry.spec);
        if (how.count_restart) ++entry.restarts;
        started->handle.stats->set_restarts(entry.restarts);
        entry.session_id = how.resume ? stored->session_id : std::nullopt;
        replaced = std::move(entry.handle);
        entry.handle = started->handle;
    });
    return started;
}

std::expected<SpawnedSession, TransportError> Transport::restart(const std::string& key) {
    return replace(key, Replace{.change = [](store::SessionSpec&) {}, .count_restart = true});
}

std::expected<SpawnedSession, TransportError> Transport::respawn_with_prompt(const std::string& key,
                                                                             std::string prompt) {
    return replace(key, Replace{.change = [&](store::SessionSpec& s) { s.prompt = prompt; }});
}

std::expected<SpawnedSession, TransportError> Transport::respawn_with_permission_mode(
    const std::string& key, std::string mode) {
    return replace(
        key, Replace{.change = [&](store::SessionSpec& s) { s.permission_mode = mode; },
                     .resume = true,
                     .no_session_warning = "resume-respawn (permission_mode) без session_id — "
                                           "--resume опущен, процесс стартует без контекста "
                                           "(TOVRA-1313)"});
}

std::expected<SpawnedSession, TransportError> Transport::respawn_with_effort(const std::string& key,
                                                                             std::string effort) {
    return replace(key,
                   Replace{.change = [&](store::SessionSpec& s) { s.effort = effort; },
                           .validate = [&]() -> std::expected<void, TransportError> {
                               if (auto ok = map_effort(effort); !ok) {
                                   return std::unexpected(ok.error());
                               }
                               return {};
                           },
                           .resume = true,
                           .no_session_warning = "resume-respawn без session_id — --resume "
                                                 "опущен, процесс стартует без контекста "
                                                 "(TOVRA-1313)"});
}

std::expected<SpawnedSession, TransportError> Transport::respawn_with_model(const std::string& key,
                                                                            std::string model) {
    return replace(key,
                   Replace{.change = [&](store::SessionSpec& s) { s.model = model; },
                           .validate = [&]() -> std::expected<void, TransportError> {
                               if (auto ok = resolve_model_alias(model); !ok) {
                                   return std::unexpected(ok.error());
                               }
                               return {};
                           },
                           .resume = true,
                           .no_session_warning = "resume-respawn (model) без session_id — "
                                                 "--resume опущен, процесс стартует без "
                                                 "контекста (TOVRA-1313)"});
}

}  // namespace kivo_core::transport
