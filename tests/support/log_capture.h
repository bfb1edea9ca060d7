#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_test {

// Sends every log event (all levels, no colour) to a buffer for the scope; restores standard
// output logging at info afterwards.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const { return out_.str(); }
    // The captured lines that contain `needle`.
    std::vector<std::string> lines_with(std::string_view needle) const;

private:
    std::ostringstream out_;
};

}  // namespace kivo_test
