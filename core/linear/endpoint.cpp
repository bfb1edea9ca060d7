#include "core/linear/endpoint.h"

#include <unicode/uidna.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <vector>

#include "core/util/text.h"

// Boost.URL parses by RFC 3986. The URL standard differs in what matters here: it strips
// surrounding blanks and controls, drops tabs and line breaks, and for the special schemes
// percent-decodes the host, maps it through IDNA (which lower-cases it) and reads a host that
// ends in a number as an IPv4 address in any of its shorthand forms ("127.1", "0x7f.1", ...).
// Those host steps are done here on top of Boost's split of the URL. Anything Boost refuses
// but the standard would take (a backslash, say) is refused: refusing is always safe.
namespace kivo_core::linear {
namespace {

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// Leading and trailing C0 controls and spaces go, and so do tabs and line breaks anywhere.
std::string strip_input(std::string_view in) {
    while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
    while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

// UTS #46 ToASCII with the URL standard's options (no hyphen or DNS length checks).
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    static UIDNA* const idna = [] {
        UErrorCode ec = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &ec);
        return U_SUCCESS(ec) ? p : nullptr;
    }();
    if (idna == nullptr || domain.size() > 0x7fff'ffffU / 4) return std::nullopt;
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string out(domain.size() * 4 + 16, '\0');
    UErrorCode ec = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                             out.data(), static_cast<int32_t>(out.size()), &info,
                                             &ec);
    if (U_FAILURE(ec) || (info.errors & ~kIgnored) != 0 || n < 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
}

bool has_forbidden_domain_code_point(std::string_view s) {
    constexpr std::string_view kForbidden = " #/:<>?@[\\]^|%";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x1f || c == 0x7f || kForbidden.find(ch) != std::string_view::npos) return true;
    }
    return false;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// One part of an IPv4 host: decimal, "0x" hexadecimal or leading-zero octal.
std::optional<uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned base = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        base = 8;
    }
    uint64_t value = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        if (d >= base) return std::nullopt;
        value = value * base + d;
        if (value > 0xffff'ffffULL) value = 0x1'0000'0000ULL;  // too big either way; stop growing
    }
    return value;
}

bool ends_in_a_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
        return true;
    }
    return ipv4_number(last).has_value();
}

// The URL standard's IPv4 parser; none means the URL is invalid.
std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const uint64_t room = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= room) return std::nullopt;
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) +
           "." + std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// The host as the URL standard serialises it, or none when the standard calls it invalid.
std::optional<std::string> whatwg_host(const boost::urls::url_view& u, bool special) {
    switch (u.host_type()) {
        case boost::urls::host_type::ipv6:
            return "[" + u.host_ipv6_address().to_string() + "]";
        case boost::urls::host_type::ipv4:
            return u.host_ipv4_address().to_string();
        case boost::urls::host_type::name:
            break;
        default:
            return std::nullopt;
    }
    if (!special) return std::string(u.encoded_host());  // an opaque host is kept as written
    const std::string decoded = u.host();
    auto ascii = domain_to_ascii(decoded);
    if (!ascii || ascii->empty() || has_forbidden_domain_code_point(*ascii)) return std::nullopt;
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

std::optional<uint32_t> port_of(std::string_view text) {
    uint32_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<uint32_t>(c - '0');
        if (port > 65535) return std::nullopt;
    }
    return port;
}

}  // namespace

std::optional<Endpoint> check_endpoint(std::string_view configured) {
    const std::string input = strip_input(configured);
    auto parsed = boost::urls::parse_uri(input);
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    const boost::urls::url_view& u = *parsed;
    // Boost.URL 1.81 ends an IP host at the last character of the address and takes the rest
    // as the path: "http://127.0.0.1.evil.example/" reads as host 127.0.0.1, path
    // ".evil.example/". After an authority the path must be empty or begin with "/".
    if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/')) return std::nullopt;
    const std::string scheme = util::to_ascii_lower(u.scheme());
    const bool special = is_special(scheme);

    auto host = whatwg_host(u, special);
    if (!host) return std::nullopt;
    if (scheme == "file" && *host == "localhost") host->clear();
    if (host->empty()) return std::nullopt;

    const bool loopback = *host == "localhost" || *host == "127.0.0.1" || *host == "[::1]";
    const bool official = *host == kLinearApiHost && scheme == "https";
    if (!loopback && !official) return std::nullopt;

    std::string url = scheme + "://" + *host;
    if (u.has_port() && !u.port().empty()) {
        const auto port = port_of(u.port());
        if (!port) return std::nullopt;
        url += ":" + std::to_string(*port);
    }
    const std::string_view path = u.encoded_path();
    url += path.empty() && special ? "/" : std::string(path);
    if (u.has_query()) url += "?" + std::string(u.encoded_query());
    return Endpoint{.url = std::move(url), .loopback = loopback};
}

}  // namespace kivo_core::linear
