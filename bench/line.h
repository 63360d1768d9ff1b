// The line model of the benchmarks: a full-duplex line at 8N1 (10 bits per
// character in each direction) to a station that answers each request a
// fixed latency after its last character has arrived.
#pragma once

namespace bench {

struct LineModel {
    double baud = 0;
    double latency = 0;        // seconds
    double request_chars = 0;  // mean characters of a request, CR LF included
    double answer_chars = 0;   // mean characters of an answer

    double request_time() const { return request_chars * 10 / baud; }
    double answer_time() const { return answer_chars * 10 / baud; }
    double round_trip() const { return request_time() + latency + answer_time(); }
    // The most transactions per second the line allows with `window`
    // requests in flight: the window limits to window / round trip, each
    // direction of the line to one message per its character time.
    double ceiling(int window) const;
    // The line's own limit: the window as wide as the two-digit sequence
    // numbers allow (100 requests in flight), which no line here reaches.
    double line_ceiling() const { return ceiling(100); }
};

}  // namespace bench
