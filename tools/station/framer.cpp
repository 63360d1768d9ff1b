/*
 * Builds each line in one buffer and swaps it out at the LF, so the finished line stays readable
 * while the next one grows.
 */
#include "framer.h"

namespace station {

bool LineFramer::push(char c)
{
    if (c != '\n') {
        if (partial_.size() < kMaxLine + 1) partial_ += c;  // +1: room for a CR before the LF
        else partial_overlong_ = true;
        return false;
    }
    line_.swap(partial_);
    partial_.clear();
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    // 1025 characters with no CR at the end are overlong too.
    overlong_ = partial_overlong_ || line_.size() > kMaxLine;
    if (line_.size() > kMaxLine) line_.resize(kMaxLine);
    partial_overlong_ = false;
    return true;
}

void LineFramer::reset()
{
    partial_.clear();
    partial_overlong_ = false;
}

}  // namespace station
