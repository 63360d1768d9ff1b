/*
 * Reads a callgrind profile line by line and splits the instruction counts into an object's own
 * and those of the libraries it calls. Name lines set the current object and function, a calls
 * line marks the next cost line as a call's inclusive cost, and cost lines are added up
 * accordingly. Names are defined once and later given by id alone, so the lines must be taken in
 * file order.
 */
#include "callgrind_sum.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>

namespace bench {
namespace {

// A name line "key=(id) text" or "key=(id)" or "key=text": the name it means,
// with the compression table of its kind kept up to date.
std::string resolve(const std::string& value, std::map<std::string, std::string>& table)
{
    if (value.empty() || value[0] != '(') return value;
    size_t close = value.find(')');
    if (close == std::string::npos) return value;
    std::string id = value.substr(0, close + 1);
    if (close + 1 < value.size()) {
        // For example, "(3) main" stores main under "(3)", and a later bare "(3)" yields main
        // again.
        std::string name = value.substr(value.find_first_not_of(' ', close + 1));
        table[id] = name;
        return name;
    }
    return table[id];
}

std::string base_name(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The first event (Ir) of a cost line "position event...".
unsigned long long first_event(const std::string& line)
{
    // The position comes first and is skipped: "+3 120 7" gives 120, as stoull stops at the next
    // space.
    size_t space = line.find(' ');
    if (space == std::string::npos) return 0;
    return std::stoull(line.substr(space + 1));
}

}  // namespace

ObjectCost sum_callgrind(const std::string& path, const std::string& object, const std::vector<std::string>& host)
{
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::map<std::string, std::string> objects, functions;
    std::map<std::string, unsigned long long> per_function;
    std::string ob, fn, cob;
    bool in_object = false;
    bool call_pending = false;  // the next cost line is a call's inclusive cost
    bool call_counts = false;   // ... and it is a library call of the object
    ObjectCost cost;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const char c = line[0];
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '*') {
            // Outside the object the cost is dropped, but the line still uses up a pending call;
            // otherwise a later self cost would be taken for that call's.
            if (!in_object) {
                call_pending = false;
                continue;
            }
            unsigned long long ir = first_event(line);
            if (call_pending) {
                if (call_counts) {
                    cost.libraries += ir;
                    per_function[fn] += ir;
                }
                call_pending = false;
            } else {
                cost.self += ir;
                per_function[fn] += ir;
            }
            continue;
        }
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "ob") {
            ob = base_name(resolve(value, objects));
            cob.clear();
        } else if (key == "fn") {
            fn = resolve(value, functions);
            // Decided only here, so it relies on the ob line coming before its fn line.
            in_object = ob == object;
            cob.clear();
        } else if (key == "cob") {
            cob = base_name(resolve(value, objects));
        } else if (key == "cfn" || key == "cfi" || key == "cfl") {
            // The callee's name is not used, but this line may be the one that defines its id for
            // a later fn line.
            if (key == "cfn") resolve(value, functions);
        } else if (key == "calls") {
            // Without a cob line the callee is in the caller's own object. Such a call adds
            // nothing, since the callee's instructions are counted under its own fn line.
            const std::string callee = cob.empty() ? ob : cob;
            call_pending = true;
            call_counts = callee != object && std::find(host.begin(), host.end(), callee) == host.end();
            cob.clear();
        }
    }
    for (auto& [name, ir] : per_function) cost.functions.emplace_back(name, ir);
    std::sort(cost.functions.begin(), cost.functions.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    return cost;
}

}  // namespace bench
