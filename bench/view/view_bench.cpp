// SPDX-License-Identifier: GPL-3.0-or-later
// The HTML view against the hostile pages of the tests: time from asking for a page to its
// first painted frame (cleaned, laid out and drawn on the view's worker), the longest pass
// of the window's thread meanwhile, and the view's cost per main-loop pass afterwards
// (events and a full repaint of the view), each beside the same figures for the service's
// normal top list of 30, measured in the same run; then the cleaner alone on the 1 MiB
// pages, beside a plain 1 MiB text page.
// Run: QT_QPA_PLATFORM=offscreen bin/view_bench [repeats]
//      bin/view_bench --write-pages DIR   writes the pages (and DIR/pages.txt, "file<TAB>name"
//      per line, the anchor first) for the whole-game run of bench/view/run.
#include "pages/pageclean.h"
#include "hostile_pages.h"
#include "platform/widgets/download.h"
#include "platform/widgets/topview.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int passesAfter = 122;            // two seconds of the game's passes
constexpr double passBudgetMs = 1000.0 / 61;
constexpr std::size_t uncleanedTables = 17;  // nested: about 4 s of Qt's layout

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Figures {
    double showMs = 0;    // median over the repeats
    double showMaxMs = 0;
    double layingOutPassMaxMs = 0;  // the longest pass while the page was laid out
    double passP50Ms = 0;
    double passP99Ms = 0;
    double passMaxMs = 0;
};

double at(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Runs the window thread's passes (events and a full repaint of the view) until the page
// asked for is on screen; returns the longest pass. Between passes it waits for events,
// woken at least every millisecond.
double passUntilShown(platform::TopListView& view)
{
    QTimer tick;
    tick.start(1);
    double longest = 0;
    const auto t0 = Clock::now();
    while (view.layingOut() && msSince(t0) < 10'000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const auto p0 = Clock::now();
        QCoreApplication::processEvents();
        view.viewport()->repaint();
        longest = std::max(longest, msSince(p0));
    }
    return longest;
}

Figures measure(platform::TopListView& view, const std::string& path, int repeats)
{
    std::vector<double> shows;
    std::vector<double> passes;
    double layingOutMax = 0;
    for (int r = 0; r < repeats; ++r) {
        view.showFile(QStringLiteral("about:blank"));
        passUntilShown(view);
        const auto t0 = Clock::now();
        view.showFile(QString::fromStdString(path));
        layingOutMax = std::max(layingOutMax, passUntilShown(view));
        view.viewport()->repaint();
        shows.push_back(msSince(t0));
        if (view.showsTooComplexPage())
            std::printf("(%s: the too-complex page)\n", path.c_str());
        for (int p = 0; p < passesAfter; ++p) {
            const auto p0 = Clock::now();
            QCoreApplication::processEvents();
            view.viewport()->repaint();
            passes.push_back(msSince(p0));
        }
    }
    Figures f;
    f.showMs = at(shows, 0.5);
    f.showMaxMs = *std::max_element(shows.begin(), shows.end());
    f.layingOutPassMaxMs = layingOutMax;
    f.passP50Ms = at(passes, 0.5);
    f.passP99Ms = at(passes, 0.99);
    f.passMaxMs = *std::max_element(passes.begin(), passes.end());
    return f;
}

// The median time of cleaning `bytes`, in milliseconds.
double cleanMs(const std::string& bytes, int repeats)
{
    std::vector<double> times;
    for (int r = 0; r < std::max(repeats, 3); ++r) {
        const auto t0 = Clock::now();
        const highscore::CleanPage page = highscore::cleanPage(bytes);
        times.push_back(msSince(t0));
        if (page.html.empty())
            std::abort();
    }
    return at(times, 0.5);
}

}  // namespace

int writePages(const std::string& dir)
{
    std::filesystem::create_directories(dir);
    std::ofstream list(dir + "/pages.txt");
    auto write = [&](int no, const std::string& name, const std::string& bytes) {
        const std::string file = "page" + std::to_string(no) + ".html";
        std::ofstream(dir + "/" + file, std::ios::binary) << bytes;
        list << file << '\t' << name << '\n';
    };
    write(0, "normal top list (anchor)", normalTopList());
    int no = 0;
    for (const HostilePage& p : hostilePages())
        write(++no, p.name, p.bytes);
    return list ? 0 : 1;
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--write-pages")
        return writePages(argv[2]);
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    QApplication app(argc, argv);
    std::string pattern = (std::filesystem::temp_directory_path() / "sumsprint-view-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return 1;
    setenv("XDG_CACHE_HOME", pattern.c_str(), 1);
    const std::string cache = platform::cacheFolder();
    auto put = [&](const std::string& bytes) {
        const std::string path = cache + "/page.html";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    };

    platform::TopListView view(nullptr);
    view.resize(450, 340);
    view.show();
    QCoreApplication::processEvents();

    const Figures anchor = measure(view, put(normalTopList()), repeats);
    std::printf("%d repeats; a pass is events and a full repaint of the view; %d passes after each page\n",
                repeats, passesAfter);
    std::printf("show: from asking for the page to its first painted frame; layout pass: the longest pass "
                "while the page was laid out\n");
    std::printf("%-26s %9s %9s %7s %9s %9s %9s %9s %7s\n", "page", "show ms", "max ms", "ratio", "layout",
                "pass p50", "pass p99", "pass max", "ratio");
    auto row = [&](const std::string& name, const Figures& f) {
        std::printf("%-26s %9.2f %9.2f %7.2f %9.3f %9.3f %9.3f %9.3f %7.2f\n", name.c_str(), f.showMs, f.showMaxMs,
                    f.showMs / anchor.showMs, f.layingOutPassMaxMs, f.passP50Ms, f.passP99Ms, f.passMaxMs,
                    f.passP99Ms / anchor.passP99Ms);
    };
    row("normal top list (anchor)", anchor);
    double worstShow = 0;
    double worstShowRatio = 0;
    double worstPass = 0;
    double worstLayingOutPass = anchor.layingOutPassMaxMs;
    for (const HostilePage& p : hostilePages()) {
        const Figures f = measure(view, put(p.bytes), repeats);
        row(p.name, f);
        worstShow = std::max(worstShow, f.showMaxMs);
        worstShowRatio = std::max(worstShowRatio, f.showMs / anchor.showMs);
        worstPass = std::max(worstPass, f.passMaxMs);
        worstLayingOutPass = std::max(worstLayingOutPass, f.layingOutPassMaxMs);
    }
    std::printf("worst show: median %.2f x anchor, longest %.1f ms (limit 1000 ms); worst pass while laid out "
                "%.2f ms, after %.2f ms (%.1f x anchor p99); a pass at 61/s has %.1f ms\n",
                worstShowRatio, worstShow, worstLayingOutPass, worstPass, worstPass / anchor.passP99Ms, passBudgetMs);

    // The last guard: a page the cleaner never saw, laid out as it is (Qt takes seconds on
    // it), once; its layout runs on to its end after the too-complex page showed.
    platform::setPagePreparerForTest([](std::string_view bytes) { return std::string(bytes); });
    {
        const auto t0 = Clock::now();
        view.showFile(QString::fromStdString(put(nestedTables(uncleanedTables))));
        const double longest = passUntilShown(view);
        const double ms = msSince(t0);
        const auto w0 = Clock::now();
        const bool ended = platform::finishPageWorkers(std::chrono::minutes(2));
        std::printf("%-26s %9.2f %9s %7.2f %9.3f   %s; its layout ended %.1f s later%s\n",
                    ("uncleaned, " + std::to_string(uncleanedTables) + " tables").c_str(), ms, "", ms / anchor.showMs,
                    longest, view.showsTooComplexPage() ? "the too-complex page" : "the page itself",
                    msSince(w0) / 1000, ended ? "" : " (still running)");
    }
    platform::setPagePreparerForTest({});

    const std::string plain = servicePage(repeated("word ", 210'000));
    const double plainMs = cleanMs(plain, repeats);
    std::printf("\nthe cleaner alone on 1 MiB pages, median of %d\n%-26s %9s %7s\n", std::max(repeats, 3), "page",
                "clean ms", "ratio");
    std::printf("%-26s %9.2f %7.2f\n", "plain 1 MiB text (anchor)", plainMs, 1.0);
    double worstClean = 0;
    for (const HostilePage& p : hostilePages()) {
        if (p.bytes.size() < 900 * 1024)
            continue;
        const double ms = cleanMs(p.bytes, repeats);
        std::printf("%-26s %9.2f %7.2f\n", p.name.c_str(), ms, ms / plainMs);
        worstClean = std::max(worstClean, ms);
    }
    std::printf("worst clean %.1f ms (%.2f x the plain page)\n", worstClean, worstClean / plainMs);
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    return 0;
}
