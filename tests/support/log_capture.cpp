#include "tests/support/log_capture.h"

#include "core/util/log.h"

namespace kivo_test {

LogCapture::LogCapture() {
    kivo_core::log::init({.filter = "trace", .color = false, .out = &out_});
}

LogCapture::~LogCapture() {
    kivo_core::log::init({.filter = "info", .color = false, .out = nullptr});
}

std::vector<std::string> LogCapture::lines_with(std::string_view needle) const {
    std::vector<std::string> found;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
}

}  // namespace kivo_test
