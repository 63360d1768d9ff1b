/*
 * Collects samples as finished text lines grouped by family and prints them as one page. family()
 * registers a name and its place in order_, add() formats a sample and appends it to its family,
 * and text() walks order_. A family therefore has to be declared before its samples can show up in
 * the text.
 */
#include "metrics.h"

#include <cmath>
#include <cstdio>

namespace zarpelt::gateway {
namespace {

std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string number(double value)
{
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    if (std::isnan(value)) return "NaN";
    char text[32];
    // Seventeen significant digits read back as the same double: 42 stays 42, 0.1 becomes
    // 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

}  // namespace

void Metrics::family(const std::string& name, const std::string& type, const std::string& help)
{
    // The first declaration wins; a repeated one leaves the samples collected so far in place.
    if (families_.count(name)) return;
    order_.push_back(name);
    families_[name] = Family{type, help, {}};
}

void Metrics::add(const std::string& family, const std::string& sample, const Labels& labels, double value)
{
    std::string line = sample;
    if (!labels.empty()) {
        line += '{';
        for (size_t i = 0; i < labels.size(); ++i)
            line += (i ? "," : "") + labels[i].first + "=\"" + escaped(labels[i].second) + '"';
        line += '}';
    }
    families_[family].samples.push_back(line + ' ' + number(value));
}

std::string Metrics::text() const
{
    std::string out;
    for (const std::string& name : order_) {
        const Family& f = families_.at(name);
        out += "# HELP " + name + ' ' + f.help + '\n';
        out += "# TYPE " + name + ' ' + f.type + '\n';
        for (const std::string& s : f.samples) out += s + '\n';
    }
    return out;
}

}  // namespace zarpelt::gateway
