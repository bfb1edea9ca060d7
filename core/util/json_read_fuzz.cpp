// libFuzzer target for the strict reader: any bytes must give a value or an error, never a
// crash, and whatever reads must read back the same after being written. The record nests
// records in every way a member can hold one, so that their keys are read while the outer
// record still holds the key that named the member.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/util/json_record.h"

namespace {

enum class Mode { off, safe, all };
KIVO_ENUM(Mode, {Mode::off, "off", "Off"}, {Mode::safe, "safe", "Safe"}, {Mode::all, "all", "All"});

struct Inner {
    std::string name;
    std::optional<std::int32_t> n;
    bool operator==(const Inner&) const = default;
};
KIVO_RECORD_FIELDS(Inner, KIVO_FIELD(name).or_default(), KIVO_FIELD(n));

struct Outer {
    std::string key;
    std::uint32_t count = 0;
    std::optional<std::uint64_t> big;
    std::optional<Mode> mode;
    std::optional<Inner> inner;
    std::vector<Inner> items;
    std::map<std::string, Inner> named;
    std::map<std::string, std::int64_t> totals;
    nlohmann::json raw;
    bool operator==(const Outer&) const = default;
};
KIVO_RECORD_FIELDS(Outer, KIVO_FIELD(key), KIVO_FIELD(count), KIVO_FIELD(big),
                   KIVO_FIELD(mode).omit_when_absent(), KIVO_FIELD(inner).omit_when_absent(),
                   KIVO_FIELD(items).or_default(), KIVO_FIELD(named).or_default(),
                   KIVO_FIELD(totals).or_default(), KIVO_FIELD(raw).or_default());

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace kivo_core::util::json;

    if (auto rec = from_text<Outer>(text)) {
        auto again = from_text<Outer>(to_compact(*rec));
        check(again && *again == *rec);
    }

    kivo_core::util::json::Reader r(text);
    nlohmann::json raw;
    if (r.read_raw(raw) && r.finish()) {
        std::string compact = dump_compact(raw);
        kivo_core::util::json::Reader back(compact);
        nlohmann::json reread;
        check(back.read_raw(reread) && back.finish() && reread == raw);
    }
    return 0;
}
