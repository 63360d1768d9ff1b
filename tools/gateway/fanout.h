// One line's values and station states, handed to everything that takes
// them (the MQTT link, the Sparkplug node, the history), in that order.
#pragma once

#include <vector>

#include "line.h"

namespace zarpelt::gateway {

class Fanout : public LineSink {
public:
    void add(LineSink* sink)
    {
        if (sink) sinks_.push_back(sink);
    }
    void value(const ValueEvent& event) override
    {
        for (LineSink* s : sinks_) s->value(event);
    }
    void refresh(const ValueEvent& event) override
    {
        for (LineSink* s : sinks_) s->refresh(event);
    }
    void status(const json& payload) override
    {
        for (LineSink* s : sinks_) s->status(payload);
    }

private:
    std::vector<LineSink*> sinks_;
};

}  // namespace zarpelt::gateway
