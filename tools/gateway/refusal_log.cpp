/*
 * Counts refused input and logs it at most once a minute for each source it remembers, so that one
 * noisy source can't fill the log. refuse() asks note() whether to write, and the lines held back
 * are counted and told in the next one written.
 */
#include "input.h"
#include "mvregion/mvregion_runtime.h"
#include "visible_text.h"

namespace zarpelt::gateway {

// Returns true when this refusal is to be logged, and only then sets suppressed.
bool RefusalLog::note(const std::string& source, uint64_t& suppressed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    auto now = std::chrono::steady_clock::now();
    auto [it, fresh] = sources_.try_emplace(source);
    Source& s = it->second;
    // A source's first refusal is logged at once. If it is followed by five more within the minute
    // and one at 70 s, the five are only counted, and the one at 70 s is logged with suppressed =
    // 5.
    if (!fresh && now - s.logged < std::chrono::minutes(1)) {
        ++s.unlogged;
        return false;
    }
    suppressed = s.unlogged;
    s.unlogged = 0;
    s.logged = now;
    // The sources seen stay bounded: those quiet for a minute are forgotten.
    if (sources_.size() > 1024)
        for (auto i = sources_.begin(); i != sources_.end();)
            i = now - i->second.logged >= std::chrono::minutes(1) ? sources_.erase(i) : std::next(i);
    return true;
}

void RefusalLog::refuse(const std::string& source, const std::string& why, const std::string& what)
{
    uint64_t suppressed = 0;
    if (!note(source, suppressed)) return;
    // The source and the refused text pass through visible() before they reach the log; why is
    // written as given.
    std::string text = what_ + (what.empty() ? "" : " " + zarpelt::visible(what)) + " from " +
                       zarpelt::visible(source) + " refused: " + why;
    if (suppressed) text += " (and " + std::to_string(suppressed) + " more in the last minute)";
    text += "; more from it this minute are counted, not logged";
    MVRegionLog(MVREGION_LOG_WARNING, text.c_str());
}

uint64_t RefusalLog::count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

}  // namespace zarpelt::gateway
