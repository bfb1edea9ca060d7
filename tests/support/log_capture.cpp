/*
 * Collects log output in memory: single characters and blocks both go into one locked string, and
 * a search runs on a copy, so logging can go on meanwhile.
 */
#include "tests/support/log_capture.h"

#include <sstream>

#include "core/util/log.h"

namespace kivo_test {

std::string SharedTextBuffer::text() const {
    kivo_core::util::MutexLock lock(mu_);
    return text_;
}

SharedTextBuffer::int_type SharedTextBuffer::overflow(int_type ch) {
    // An eof carries no character, so nothing is stored and a non-eof value reports success.
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    kivo_core::util::MutexLock lock(mu_);
    text_.push_back(traits_type::to_char_type(ch));
    return ch;
}

std::streamsize SharedTextBuffer::xsputn(const char* s, std::streamsize n) {
    kivo_core::util::MutexLock lock(mu_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
}

LogCapture::LogCapture() {
    kivo_core::log::init({.filter = "trace", .color = false, .out = &out_});
}

LogCapture::~LogCapture() {
    // Runs before out_ and buffer_ are destroyed, so the logger no longer points at them.
    kivo_core::log::init({.filter = "info", .color = false, .out = nullptr});
}

std::vector<std::string> LogCapture::lines_with(std::string_view needle) const {
    std::vector<std::string> found;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
}

}  // namespace kivo_test
