// Cuts request lines out of the characters that arrive, one character at a
// time so that the caller can give each its own arrival time.
#pragma once

#include <cstddef>
#include <string>

namespace station {

class LineFramer {
public:
    // Longer lines are cut to this length and reported as overlong.
    static constexpr std::size_t kMaxLine = 1024;

    // Takes one character; true when it was the LF that ends a line.  The
    // line, without the LF and without one CR in front of it, is then line().
    bool push(char c);

    const std::string& line() const { return line_; }
    bool overlong() const { return overlong_; }

    // Forgets a partial line (a new client).
    void reset();

private:
    std::string partial_;
    std::string line_;
    bool partial_overlong_ = false;
    bool overlong_ = false;
};

}  // namespace station
