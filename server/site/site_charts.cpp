// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/site/site_charts.h"

#include "server/site/site.h"
#include "server/site/site_text.h"
#include "server/site/site_web.h"

#include <algorithm>

namespace server::site {

std::string pointsChart(const PlayerChart& chart)
{
    constexpr int left = 52, right = 10, top = 24, bottom = 30;
    const int w = chartWidth - left - right, h = chartHeight - top - bottom;
    const int mode = chart.mode;
    std::vector<std::int64_t> points;
    points.reserve(chart.points.size());
    for (const Entry& e : chart.points)
        points.push_back(e.points);
    std::vector<const Entry*> rounds;  // the kept points, thinned again should there be more than a chart shows
    for (std::size_t i : chartSample(points))
        rounds.push_back(&chart.points[i]);
    const auto all = static_cast<std::size_t>(std::max<std::int64_t>(chart.rounds, 1));
    const std::int64_t every = chart.stretch * static_cast<std::int64_t>((chart.points.size() + rounds.size() - 1) / rounds.size());
    std::int64_t minT = rounds.front()->receivedMs, maxT = minT, maxP = 1;
    const Entry* best = rounds.front();
    for (const Entry* e : rounds) {
        minT = std::min(minT, e->receivedMs);
        maxT = std::max(maxT, e->receivedMs);
        maxP = std::max(maxP, e->points - 1);
        if (e->points > best->points)
            best = e;
    }
    auto x = [&](std::int64_t t) {
        return maxT == minT ? left + w / 2 : left + static_cast<int>((t - minT) * w / (maxT - minT));
    };
    auto y = [&](std::int64_t p) { return top + h - static_cast<int>(std::max<std::int64_t>(p, 0) * h / maxP); };
    const std::string id = "c" + std::to_string(mode);
    const bool thinned = every > 1;
    std::string svg = "<svg class=\"chart points\" viewBox=\"0 0 " + std::to_string(chartWidth) + " "
                      + std::to_string(chartHeight) + "\" role=\"img\" aria-labelledby=\"" + id + "t\">\n<title id=\"" + id
                      + "t\">Points of " + (thinned ? "the best of every " + std::to_string(every) + " of " : std::string("all "))
                      + counted(all, "round", "rounds") + " in " + modeName(mode) + ", oldest left; best "
                      + std::to_string(best->points - 1) + " points on " + dateOf(best->receivedMs) + "</title>\n";
    svg += "<line class=\"axis\" x1=\"" + std::to_string(left) + "\" y1=\"" + std::to_string(top + h) + "\" x2=\""
           + std::to_string(left + w) + "\" y2=\"" + std::to_string(top + h) + "\"/>\n";
    svg += "<line class=\"axis\" x1=\"" + std::to_string(left) + "\" y1=\"" + std::to_string(top) + "\" x2=\""
           + std::to_string(left) + "\" y2=\"" + std::to_string(top + h) + "\"/>\n";
    svg += "<text x=\"" + std::to_string(left - 5) + "\" y=\"" + std::to_string(top + 10) + "\" text-anchor=\"end\">"
           + std::to_string(maxP) + "</text>\n<text x=\"" + std::to_string(left - 5) + "\" y=\""
           + std::to_string(top + h) + "\" text-anchor=\"end\">0</text>\n";
    svg += "<text x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(chartHeight - 8) + "\">" + dateOf(minT)
           + "</text>\n<text x=\"" + std::to_string(left + w) + "\" y=\"" + std::to_string(chartHeight - 8)
           + "\" text-anchor=\"end\">" + dateOf(maxT) + "</text>\n";
    std::string line;
    std::string dots;
    for (const Entry* e : rounds) {
        const std::string px = std::to_string(x(e->receivedMs)), py = std::to_string(y(e->points - 1));
        line += px + "," + py + " ";
        dots += "<circle class=\"dot" + std::string(e == best ? " best" : "") + "\" cx=\"" + px + "\" cy=\"" + py
                + "\" r=\"" + (e == best ? "6" : "3") + "\"><title>" + std::to_string(e->points - 1) + " points, "
                + dateTimeOf(e->receivedMs) + " UTC" + (e == best ? ", the best" : "") + "</title></circle>\n";
    }
    if (rounds.size() > 1)
        svg += "<polyline class=\"line\" points=\"" + line + "\"/>\n";
    const int bx = x(best->receivedMs);
    svg += dots + "<text x=\"" + std::to_string(bx) + "\" y=\"" + std::to_string(top - 8) + "\" text-anchor=\""
           + (bx > left + w / 2 ? "end" : "start") + "\">best " + std::to_string(best->points - 1) + "</text>\n</svg>\n";
    return svg;
}

std::string histogramChart(int mode, const std::vector<HistogramBar>& bars, std::int64_t bestPoints)
{
    constexpr int left = 52, right = 10, top = 24, bottom = 30;
    const int w = chartWidth - left - right, h = chartHeight - top - bottom;
    const std::int64_t highest = std::max(bars.empty() ? 0 : bars.back().fromPoints, bestPoints);
    const std::int64_t buckets = highest / histogramBucketPoints + 1;
    const std::int64_t perBar = (buckets + histogramMaxBars - 1) / histogramMaxBars;  // buckets merged into one bar
    const std::int64_t barCount = (buckets + perBar - 1) / perBar;
    std::vector<std::int64_t> counts(static_cast<std::size_t>(barCount), 0);
    for (const HistogramBar& b : bars)
        counts[static_cast<std::size_t>(b.fromPoints / histogramBucketPoints / perBar)] += b.rounds;
    const std::int64_t maxCount = std::max<std::int64_t>(1, *std::max_element(counts.begin(), counts.end()));
    const std::int64_t bestBar = bestPoints / histogramBucketPoints / perBar;
    const std::int64_t barPoints = perBar * histogramBucketPoints;
    const std::string id = "h" + std::to_string(mode);
    std::string svg = "<svg class=\"chart histogram\" viewBox=\"0 0 " + std::to_string(chartWidth) + " "
                      + std::to_string(chartHeight) + "\" role=\"img\" aria-labelledby=\"" + id + "t\">\n<title id=\"" + id
                      + "t\">Rounds of all players in " + modeName(mode) + " per " + std::to_string(barPoints)
                      + " points; this player's best, " + std::to_string(bestPoints) + " points, marked</title>\n";
    svg += "<line class=\"axis\" x1=\"" + std::to_string(left) + "\" y1=\"" + std::to_string(top + h) + "\" x2=\""
           + std::to_string(left + w) + "\" y2=\"" + std::to_string(top + h) + "\"/>\n";
    svg += "<text x=\"" + std::to_string(left - 6) + "\" y=\"" + std::to_string(top + 10) + "\" text-anchor=\"end\">"
           + std::to_string(maxCount) + "</text>\n<text x=\"" + std::to_string(left - 6) + "\" y=\""
           + std::to_string(top + h) + "\" text-anchor=\"end\">0</text>\n";
    svg += "<text x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(chartHeight - 8) + "\">0</text>\n<text x=\""
           + std::to_string(left + w) + "\" y=\"" + std::to_string(chartHeight - 8) + "\" text-anchor=\"end\">"
           + std::to_string(barCount * barPoints) + " points</text>\n";
    const double slot = static_cast<double>(w) / static_cast<double>(barCount);
    for (std::int64_t i = 0; i < barCount; ++i) {
        const std::int64_t n = counts[static_cast<std::size_t>(i)];
        const int bh = static_cast<int>(n * h / maxCount);
        const int bx = left + static_cast<int>(static_cast<double>(i) * slot);
        const int bw = std::max(1, static_cast<int>(slot) - 1);
        svg += "<rect class=\"bar" + std::string(i == bestBar ? " best" : "") + "\" x=\"" + std::to_string(bx) + "\" y=\""
               + std::to_string(top + h - bh) + "\" width=\"" + std::to_string(bw) + "\" height=\"" + std::to_string(bh)
               + "\"><title>" + std::to_string(i * barPoints) + "\xe2\x80\x93" + std::to_string((i + 1) * barPoints - 1)
               + " points: " + std::to_string(n) + " rounds</title></rect>\n";
    }
    const int mx = left + static_cast<int>((static_cast<double>(bestPoints) / static_cast<double>(barPoints)) * slot);
    svg += "<line class=\"mark best\" x1=\"" + std::to_string(mx) + "\" y1=\"" + std::to_string(top - 4) + "\" x2=\""
           + std::to_string(mx) + "\" y2=\"" + std::to_string(top + h) + "\"/>\n<text x=\"" + std::to_string(mx)
           + "\" y=\"" + std::to_string(top - 8) + "\" text-anchor=\""
           + (mx > left + w / 2 ? "end" : "start") + "\">best " + std::to_string(bestPoints) + "</text>\n</svg>\n";
    return svg;
}

}  // namespace server::site
