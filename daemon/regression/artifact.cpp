/*
 * Turns a finished run's record into pretty JSON on disk and reads such text back. Writing goes
 * from the run id check to the batch directory, then to a temporary file that is renamed into
 * place, so a reader never finds a half-written artifact under the final name. Reading follows the
 * record's field list, with hand-written codecs for the run mode and the wave counts, whose JSON
 * forms the general ones do not cover.
 */
#include "daemon/regression/artifact.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "core/util/atomic_file.h"
#include "core/util/debug_text.h"
#include "core/util/fatal.h"

namespace kivo_daemon::regression {
namespace {

namespace json = kivo_core::util::json;

std::string artifact_text(const RawRunArtifact& artifact) {
    try {
        auto value = json::write<nlohmann::ordered_json>(artifact);
        // The key already exists, so the assignment replaces its value in place and the version
        // stays the first line of the file.
        value["artifact_version"] = kRunArtifactVersion;
        return json::dump_pretty(value);
    } catch (const nlohmann::json::exception&) {
        // The writer replaces bad UTF-8 instead of failing, so nothing here can throw.
        kivo_core::util::fatal("артефакт сериализуем");
    }
}

}  // namespace

std::optional<RunMode> parse_run_mode(std::string_view text) {
    for (const auto& e : kivo_core::util::describe<RunMode>().names) {
        if (e.json == text) return e.value;
    }
    return std::nullopt;
}

std::expected<RawRunArtifact, json::JsonError> RawRunArtifact::deserialize(std::string_view text) {
    return json::from_text<RawRunArtifact>(text);
}

std::expected<void, std::string> check_run_id_file_name(std::string_view run) {
    // No separators, no hidden or relative names.
    const bool usable = !run.empty() && run.front() != '.' && std::ranges::all_of(run, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-' || c == '.' || c == '_';
    });
    if (!usable) {
        return std::unexpected(
            fmt::format("run id {} не годится в имя файла", kivo_core::util::debug_quote(run)));
    }
    return {};
}

std::expected<std::filesystem::path, std::string> write_run_artifact(
    const std::filesystem::path& reports, std::string_view batch, const RawRunArtifact& artifact) {
    const std::string& run = artifact.run.run_id;
    if (auto ok = check_run_id_file_name(run); !ok) return std::unexpected(std::move(ok.error()));
    std::filesystem::path dir = reports / batch;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", dir.native(), ec.message()));

    // The temporary file sits in the same directory so that the rename stays within one file
    // system. Its leading dot keeps it apart from other runs' files, since no accepted run id
    // starts with one.
    std::filesystem::path path = dir / (run + ".json");
    auto written = kivo_core::util::write_file_atomic(path, artifact_text(artifact) + "\n",
                                                      dir / ("." + run + ".json.tmp"));
    if (!written) return std::unexpected(std::move(written.error()));
    return path;
}

}  // namespace kivo_daemon::regression

namespace kivo_core::util::json {
namespace {

using kivo_daemon::regression::parse_run_mode;
using kivo_daemon::regression::RunMode;

bool read_mode_name(Reader& r, const std::string& name, RunMode& out) {
    if (auto mode = parse_run_mode(name)) {
        out = *mode;
        return true;
    }
    // The message has room for two names, so a third mode needs a longer format here.
    static constexpr auto names = describe<RunMode>().names;
    return r.fail(fmt::format("unknown variant `{}`, expected `{}` or `{}`", name, names[0].json,
                              names[1].json));
}

// A wave number as the writer spells it: decimal digits, no sign, no leading zero.
std::optional<std::uint32_t> parse_wave_number(std::string_view text) {
    // "0" itself passes, while "010" is refused, so one wave has one spelling and cannot arrive
    // under two different keys.
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint32_t wave = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), wave);
    // Digits alone do not prove the range: 4294967296 is all digits but one above the u32 maximum,
    // and from_chars reports it here.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return wave;
}

}  // namespace

bool Codec<RunMode>::read(Reader& r, RunMode& out) {
    static constexpr std::string_view expecting = describe<RunMode>().expecting;
    Token t = r.peek();
    if (t == Token::string) {
        std::string name;
        return r.read_string(name, expecting) && read_mode_name(r, name, out);
    }
    if (t != Token::object) return r.invalid_type(expecting);

    // Only an object with one key names a mode; count its keys on a copy first, so that any
    // other object is refused whole as the wrong type.
    Reader scan = r;
    std::size_t keys = 0;
    if (scan.begin_object(expecting)) {
        std::string_view key;
        while (scan.next_key(key) && scan.skip_value()) ++keys;
    }
    // Broken JSON inside the object is found by the copy. Handing its state to r keeps that error
    // and its place instead of a misleading wrong-type message.
    if (scan.failed()) {
        r = std::move(scan);
        return false;
    }
    if (keys != 1) return r.invalid_type(expecting);

    std::string_view key;
    if (!r.begin_object(expecting) || !r.next_key(key)) return false;
    // The name is checked before its value, so an object with a wrong name and a wrong value is
    // reported for the name.
    if (!read_mode_name(r, std::string(key), out) || !r.read_null("unit variant")) return false;
    // One more next_key is needed to step past the closing brace. It also returns false on an
    // error, which is why failed() is asked as well.
    return !r.next_key(key) && !r.failed();
}

bool Codec<kivo_daemon::regression::WaveCounts>::read(Reader& r,
                                                     kivo_daemon::regression::WaveCounts& out) {
    if (!r.begin_object("a map")) return false;
    out.clear();
    std::string_view key;
    while (r.next_key(key)) {
        auto wave = parse_wave_number(key);
        if (!wave) {
            return r.fail(fmt::format("invalid value: string {}, expected a u32 wave number",
                                      debug_quote(key)));
        }
        std::uint32_t count = 0;
        if (!json::read(r, count)) return false;
        out.insert_or_assign(*wave, count);
    }
    // next_key ends the loop both at the closing brace and on broken input; only failed() tells
    // them apart.
    return !r.failed();
}

}  // namespace kivo_core::util::json
