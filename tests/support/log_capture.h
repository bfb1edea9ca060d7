#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/mutex.h"
#include "core/util/thread_annotations.h"

namespace kivo_test {

// A stream buffer that keeps what is written to it and can be read while other threads
// still write: every write and every read holds one lock, so a reader never sees a buffer
// half grown.
class SharedTextBuffer : public std::streambuf {
public:
    // A copy of everything written so far.
    std::string text() const;

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    mutable kivo_core::util::Mutex mu_{"test log capture"};
    std::string text_ GUARDED_BY(mu_);
};

// Sends every log event (all levels, no colour) to a buffer for the scope; restores standard
// output logging at info afterwards. The capture may be read at any time from any thread.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const { return buffer_.text(); }
    // The captured lines that contain `needle`.
    std::vector<std::string> lines_with(std::string_view needle) const;

private:
    SharedTextBuffer buffer_;
    std::ostream out_{&buffer_};
};

}  // namespace kivo_test
