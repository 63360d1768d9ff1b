// Samples in the Prometheus text format (version 0.0.4): each family once,
// with its HELP and TYPE, its samples together whatever order they came in.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zarpelt::gateway {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Metrics {
public:
    // type: "counter", "gauge" or "histogram"; for a histogram, name the
    // family and give the samples their _bucket, _sum and _count suffixes.
    void family(const std::string& name, const std::string& type, const std::string& help);
    void add(const std::string& family, const std::string& sample, const Labels& labels, double value);
    void add(const std::string& family, const Labels& labels, double value) { add(family, family, labels, value); }
    std::string text() const;

private:
    struct Family {
        std::string type, help;
        std::vector<std::string> samples;
    };
    std::vector<std::string> order_;
    std::map<std::string, Family> families_;
};

}  // namespace zarpelt::gateway
