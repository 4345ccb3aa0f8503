// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A checker of the Prometheus text exposition format, for the tests of /metrics.
#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace servertest {

// A checker of the Prometheus text exposition format (version 0.0.4): the line grammar,
// one TYPE and HELP per family before its samples, each family's samples together, no
// series twice, and histograms whose buckets rise to +Inf = _count. Gives every series
// ("name{a="b",...}" with the labels as written) and its value, or the first fault.
struct Exposition {
    // Keys have their labels sorted by name with a comma after each: labels b and a on x give
    // x{a="1",b="2",}, and a series without labels is x{}.
    std::map<std::string, double> series;
    // Empty when the text passed. With a fault set, series is left empty.
    std::string fault;
};

inline Exposition parseExposition(const std::string& text)
{
    static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) ((?:[^\\\n]|\\\\|\\n)*))");
    static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
    // Group 1 is the name, 3 the labels without braces, 4 the value and 5 an optional timestamp.
    // The value is matched loosely here and checked by its own pattern below, for a clearer fault.
    static const std::regex sampleLine(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{((?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\\\|\\"|\\n)*",?)*)\})? ([^ ]+)( -?[0-9]+)?)");
    static const std::regex labelPair(R"(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\\\|\\"|\\n)*)\")");
    static const std::regex value(R"([+-]?(Inf|NaN|[0-9]+(\.[0-9]*)?([eE][+-]?[0-9]+)?|\.[0-9]+([eE][+-]?[0-9]+)?))");

    Exposition out;
    if (!text.empty() && text.back() != '\n')
        return {{}, "the last line has no line end"};
    std::map<std::string, std::string> types;
    std::set<std::string> helped, finished;
    std::string current;  // the family whose lines come now
    bool currentHasSamples = false;
    struct Histogram {
        std::vector<std::pair<double, double>> buckets;  // le, count
        // -1 stands for a _count not yet seen.
        double count = -1;
        bool sum = false;
    };
    std::map<std::string, Histogram> histograms;  // by family and labels without le

    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const std::string at = "line " + std::to_string(number) + " \"" + line + "\": ";
        std::smatch m;
        if (line.empty())
            continue;
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            // The prefix test above leaves only H or T at this position.
            const bool isHelp = line[2] == 'H';
            if (!std::regex_match(line, m, isHelp ? help : type))
                return {{}, at + "malformed"};
            const std::string name = m[1];
            // A line of another family closes the current one for good; coming back to a name in
            // finished means its lines are split.
            if (current != name) {
                if (!current.empty())
                    finished.insert(current);
                if (finished.count(name))
                    return {{}, at + "family given twice"};
                current = name;
                currentHasSamples = false;
            }
            if (currentHasSamples && !isHelp)
                return {{}, at + "TYPE after the family's samples"};
            if (isHelp && !helped.insert(name).second)
                return {{}, at + "second HELP"};
            if (!isHelp && !types.emplace(name, m[2]).second)
                return {{}, at + "second TYPE"};
            continue;
        }
        if (line[0] == '#')
            continue;
        if (!std::regex_match(line, m, sampleLine))
            return {{}, at + "malformed sample"};
        const std::string name = m[1];
        const std::string labels = m[3];
        if (!std::regex_match(std::string(m[4]), value))
            return {{}, at + "malformed value"};
        // A suffix is cut off only when the rest was declared a histogram. So x_count belongs to x
        // if x has that type, and is otherwise a family of its own.
        std::string family = name;
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            const std::string s = suffix;
            if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
                const std::string base = name.substr(0, name.size() - s.size());
                // The count test comes first because types[base] would insert an empty type, and a
                // later TYPE line for that name would then be taken for a second one.
                if (types.count(base) && types[base] == "histogram")
                    family = base;
            }
        }
        if (family != current) {
            if (!current.empty())
                finished.insert(current);
            if (finished.count(family))
                return {{}, at + "the family's samples are split"};
            current = family;
        }
        currentHasSamples = true;
        std::map<std::string, std::string> pairs;
        for (auto it = std::sregex_iterator(labels.begin(), labels.end(), labelPair); it != std::sregex_iterator(); ++it) {
            // Prometheus reserves label names that start with two underscores for its own use.
            if ((*it)[1].str().rfind("__", 0) == 0)
                return {{}, at + "reserved label name"};
            if (!pairs.emplace((*it)[1], (*it)[2]).second)
                return {{}, at + "label given twice"};
        }
        // The map gives the labels in sorted order, so the same series written twice with its
        // labels in another order still yields one key and is caught as a repeat.
        std::string key = name + "{";
        for (const auto& [k, v] : pairs)
            key += k + "=\"" + v + "\",";
        key += "}";
        const double v = std::strtod(std::string(m[4]).c_str(), nullptr);
        if (!out.series.emplace(key, v).second)
            return {{}, at + "series given twice"};

        if (family != name || types[family] == "histogram") {
            if (family == name)
                return {{}, at + "a histogram's sample without _bucket, _sum or _count"};
            // The labels without le, so that the buckets, _sum and _count of one series all meet
            // in the same Histogram.
            std::string rest;
            for (const auto& [k, lv] : pairs)
                if (k != "le")
                    rest += k + "=\"" + lv + "\",";
            Histogram& h = histograms[family + "{" + rest + "}"];
            if (name == family + "_bucket") {
                if (!pairs.count("le") || !std::regex_match(pairs["le"], value))
                    return {{}, at + "bucket without a valid le"};
                const double le = std::strtod(pairs["le"].c_str(), nullptr);
                // Bounds must strictly rise, while the cumulative counts may stay level: after le
                // 0.1 with 2, le 0.5 with 2 passes and le 0.5 with 1 does not.
                if (!h.buckets.empty() && (le <= h.buckets.back().first || v < h.buckets.back().second))
                    return {{}, at + "buckets not rising"};
                h.buckets.emplace_back(le, v);
            } else if (name == family + "_count") {
                h.count = v;
            } else {
                h.sum = true;
            }
        }
    }
    // Checked after the last line, since _sum and _count may come in either order. If the +Inf
    // bucket holds 7, _count must be 7 as well.
    for (const auto& [series, h] : histograms) {
        if (h.buckets.empty() || !std::isinf(h.buckets.back().first) || h.buckets.back().second != h.count || !h.sum)
            return {{}, "histogram " + series + ": needs an +Inf bucket equal to _count, and _sum"};
    }
    return out;
}

// The value of one series as parseExposition names it, -1 when it is not there.
inline double valueOf(const Exposition& e, const std::string& series)
{
    // The name must be spelt as a key of series, with sorted labels, the comma after the last one,
    // and the braces even without labels.
    const auto it = e.series.find(series);
    return it == e.series.end() ? -1 : it->second;
}

}  // namespace servertest
