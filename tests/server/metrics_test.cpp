// SPDX-License-Identifier: GPL-3.0-or-later
// The operator's counters: what they count, the exposition format they are shown in, the
// health answer and who may read them.
#include "server/ops/metrics.h"
#include "server/service.h"
#include "tests/server/exposition_check.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace server;
using servertest::Exposition;
using servertest::parseExposition;
using servertest::valueOf;

// A well-formed text has to pass first, since a checker that finds fault with everything would
// satisfy the loop below.
TEST(ExpositionChecker, RefusesWhatTheFormatForbids)
{
    EXPECT_EQ(parseExposition("# TYPE a counter\na 1\n").fault, "");
    // The histogram cases rest on the buckets being cumulative: a larger bound includes what the
    // smaller ones hold, so counts cannot fall, and the +Inf bucket has to equal the _count value.
    const char* broken[] = {
        "a 1",                                             // no final line end
        "# TYPE a counter\na{b=\"c\" 1\n",                 // unclosed labels
        "# TYPE a counter\na{b=c} 1\n",                    // unquoted label value
        "# TYPE a counter\na one\n",                       // not a number
        "# TYPE a counter\n# TYPE a gauge\na 1\n",         // second TYPE
        "a 1\n# TYPE a counter\n",                         // TYPE after its samples
        "# TYPE a counter\na 1\nb 1\na{x=\"y\"} 2\n",      // split family
        "# TYPE a counter\na 1\na 2\n",                    // the same series twice
        "# TYPE a counter\na{__x=\"y\"} 1\n",              // reserved label
        "# TYPE 1a counter\n1a 1\n",                       // bad name
        "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_sum 1\nh_count 2\n",                       // no +Inf
        "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",  // falling
        "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n",                      // count differs
    };
    for (const char* text : broken)
        EXPECT_NE(parseExposition(text).fault, "") << text;
}

// valueOf gives -1 for a series that is not there, so comparing with 0 also shows that a counter
// is written out before anything was counted.
TEST(Metrics, AFreshServiceShowsEveryFamilyInTheExpositionFormat)
{
    Metrics m;
    // Set by hand so that the start time shown at the end can be compared with a known number.
    m.startUnixSeconds = 1797000000;
    const Exposition e = parseExposition(renderMetrics(m, "1.1.0"));
    ASSERT_EQ(e.fault, "");
    // Series are looked up in the form the parser gives them: a comma after every label, and empty
    // braces when there are none.
    EXPECT_EQ(valueOf(e, "sumsprint_uploads_total{outcome=\"saved\",}"), 0);
    EXPECT_EQ(valueOf(e, "sumsprint_upload_refusals_total{reason=\"points_for_time\",}"), 0);
    EXPECT_EQ(valueOf(e, "sumsprint_open_connections{}"), 0);
    EXPECT_EQ(valueOf(e, "sumsprint_database_errors_total{}"), 0);
    EXPECT_EQ(valueOf(e, "sumsprint_rate_limit_hits_total{}"), 0);
    EXPECT_EQ(valueOf(e, "sumsprint_block_hits_total{kind=\"address\",}"), 0);
    // The version is carried by the label; the value itself is just 1.
    EXPECT_EQ(valueOf(e, "sumsprint_build_info{version=\"1.1.0\",}"), 1);
    EXPECT_EQ(valueOf(e, "process_start_time_seconds{}"), 1797000000);
}

TEST(Metrics, CountsWhatWasDone)
{
    using std::chrono::microseconds;
    Metrics m;
    countRequest(m, Route::upload, 200, microseconds(100));  // on the bound: in le="0.0001"
    // One nanosecond over the first bound, so it is counted from le="0.00025" on. Together with
    // the 100 microseconds before it, this shows that a bound belongs to its own bucket.
    countRequest(m, Route::upload, 200, std::chrono::nanoseconds(100001));
    // 3 ms lies above 0.0025 and below 0.005, so the upload buckets go 1, 2, 2, 3 over the bounds
    // checked below.
    countRequest(m, Route::upload, 400, microseconds(3000));
    countRequest(m, Route::topList, 200, microseconds(20));
    countRequest(m, Route::other, 404, std::chrono::seconds(11));  // beyond the last bucket
    countRequest(m, Route::other, 999, microseconds(1));            // no real status
    // Without a duration the request is counted by status but stays out of the histogram. That is
    // why the three requests of the route `other` give a +Inf bucket of 2.
    countRequest(m, Route::other, 400, std::nullopt);                // refused before the routing
    countUpload(m, UploadOutcome::saved);
    countUpload(m, UploadOutcome::saved);
    countUpload(m, UploadOutcome::replay);
    // Counted under the second, finer reason, so reason="points" stays at 0.
    countRefusal(m, "points", "points_for_time");
    countRefusal(m, "key");
    // Not one of the known reasons, so it shows up as unknown_key. The three refusals also make up
    // outcome="refused", although countUpload is not called for them.
    countRefusal(m, "color");
    countDatabaseError(m);
    countRateLimitHit(m);
    countRateLimitHit(m);
    countBlockHit(m, BlockKind::name);
    // Two opened and one closed leave the gauge at 1.
    connectionOpened(m);
    connectionOpened(m);
    connectionClosed(m);

    const Exposition e = parseExposition(renderMetrics(m, "1.1.0"));
    ASSERT_EQ(e.fault, "");
    // A value of -1 stands for a series that must be absent. The sum of the upload durations is
    // 0.0001 + 0.000100001 + 0.003 = 0.003200001 seconds.
    const std::pair<const char*, double> expected[] = {
        {"sumsprint_http_requests_total{route=\"upload\",status=\"200\",}", 2},
        {"sumsprint_http_requests_total{route=\"upload\",status=\"400\",}", 1},
        {"sumsprint_http_requests_total{route=\"top_list\",status=\"200\",}", 1},
        {"sumsprint_http_requests_total{route=\"other\",status=\"404\",}", 1},
        {"sumsprint_http_requests_total{route=\"other\",status=\"other\",}", 1},
        {"sumsprint_http_requests_total{route=\"other\",status=\"400\",}", 1},
        {"sumsprint_http_requests_total{route=\"index\",status=\"200\",}", -1},  // never asked: not shown
        {"sumsprint_http_request_duration_seconds_bucket{le=\"0.0001\",route=\"upload\",}", 1},
        {"sumsprint_http_request_duration_seconds_bucket{le=\"0.00025\",route=\"upload\",}", 2},
        {"sumsprint_http_request_duration_seconds_bucket{le=\"0.0025\",route=\"upload\",}", 2},
        {"sumsprint_http_request_duration_seconds_bucket{le=\"0.005\",route=\"upload\",}", 3},
        {"sumsprint_http_request_duration_seconds_bucket{le=\"+Inf\",route=\"upload\",}", 3},
        {"sumsprint_http_request_duration_seconds_count{route=\"upload\",}", 3},
        {"sumsprint_http_request_duration_seconds_sum{route=\"upload\",}", 0.003200001},
        {"sumsprint_http_request_duration_seconds_bucket{le=\"10\",route=\"other\",}", 1},
        {"sumsprint_http_request_duration_seconds_bucket{le=\"+Inf\",route=\"other\",}", 2},
        {"sumsprint_uploads_total{outcome=\"saved\",}", 2},
        {"sumsprint_uploads_total{outcome=\"replay\",}", 1},
        {"sumsprint_uploads_total{outcome=\"refused\",}", 3},
        {"sumsprint_upload_refusals_total{reason=\"points_for_time\",}", 1},
        {"sumsprint_upload_refusals_total{reason=\"key\",}", 1},
        {"sumsprint_upload_refusals_total{reason=\"points\",}", 0},
        {"sumsprint_upload_refusals_total{reason=\"unknown_key\",}", 1},
        {"sumsprint_database_errors_total{}", 1},
        {"sumsprint_rate_limit_hits_total{}", 2},
        {"sumsprint_block_hits_total{kind=\"name\",}", 1},
        {"sumsprint_block_hits_total{kind=\"address\",}", 0},
        {"sumsprint_open_connections{}", 1},
    };
    // Compares with a small rounding tolerance, which the sum of durations needs; whole counts
    // come out exact.
    for (const auto& [series, count] : expected)
        EXPECT_DOUBLE_EQ(valueOf(e, series), count) << series;
}

// Eight threads change the same counters at once; a lost update would leave a total short of the
// exact numbers below.
TEST(Metrics, CountsFromManyThreadsAddUp)
{
    constexpr int threads = 8;
    constexpr int perThread = 20000;
    Metrics m;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&m, t] {
            for (int i = 0; i < perThread; ++i) {
                // Odd threads count uploads and even ones top lists: 4 threads * 20000 = 80000 for
                // each route.
                countRequest(m, t % 2 ? Route::upload : Route::topList, 200, std::chrono::microseconds(i % 3000));
                countUpload(m, UploadOutcome::saved);
                // Each opening is paired with a closing in the same thread, so the gauge has to
                // end at 0 however the threads interleave.
                connectionOpened(m);
                connectionClosed(m);
            }
        });
    // The totals are final only after the joins, so rendering has to wait for them.
    for (std::thread& w : workers)
        w.join();
    const Exposition e = parseExposition(renderMetrics(m, "1.1.0"));
    ASSERT_EQ(e.fault, "");
    EXPECT_EQ(valueOf(e, "sumsprint_uploads_total{outcome=\"saved\",}"), threads * perThread);
    EXPECT_EQ(valueOf(e, "sumsprint_http_request_duration_seconds_count{route=\"upload\",}"), threads / 2 * perThread);
    EXPECT_EQ(valueOf(e, "sumsprint_http_requests_total{route=\"top_list\",status=\"200\",}"), threads / 2 * perThread);
    EXPECT_EQ(valueOf(e, "sumsprint_open_connections{}"), 0);
}

// Uploads and the top list share the path /highmath.php, so the route depends on the query as
// well.
TEST(Metrics, RoutesByPathAndQuery)
{
    // A name of TOP| followed by a number means the top list, also when the bar is written as %7C.
    // A broken escape such as %ZZ falls to the upload route. Paths match whole: /metrics/ with its
    // slash is `other`.
    const std::tuple<const char*, const char*, Route> cases[] = {
        {"/highmath.php", "/highmath.php?points=97&name=Ann&right=5", Route::upload},
        {"/highmath.php", "/highmath.php?name=TOP|10&mode=1", Route::topList},
        {"/highmath.php", "/highmath.php?name=TOP%7C20&mode=5", Route::topList},
        {"/highmath.php", "/highmath.php?name=%ZZ", Route::upload},
        {"/", "/", Route::index},
        {"/api/top", "/api/top?mode=1", Route::apiTop},
        {"/healthz", "/healthz", Route::healthz},
        {"/metrics", "/metrics", Route::metrics},
        {"/metrics/", "/metrics/", Route::other},
        {"/x", "/x", Route::other},
    };
    for (const auto& [path, target, route] : cases)
        EXPECT_EQ(routeOf(path, target), route) << target;
}

TEST(OperatorPages, AnswerLoopbackAndTrustedProxiesUnlessPublic)
{
    TrustedProxies proxies;
    AddressRange r;
    std::string error;
    ASSERT_TRUE(parseAddressRange("10.0.0.0/8", r, error));
    proxies.ranges.push_back(r);
    const std::tuple<bool, const char*, bool> cases[] = {
        {false, "127.0.0.1", true},   {false, "::1", true},     {false, "127.9.9.9", true},
        {false, "10.1.2.3", true},    {false, "203.0.113.5", false}, {false, "2001:db8::1", false},
        {false, "not an address", false}, {false, "", false},
        {true, "203.0.113.5", true},  {true, "2001:db8::1", true},
    };
    for (const auto& [isPublic, client, allowed] : cases)
        EXPECT_EQ(mayReadOperatorPages(proxies, isPublic, client), allowed) << client << " public " << isPublic;
    // The same address without a proxy range is refused, so the table allowed it for the range and
    // not for being a private address.
    EXPECT_FALSE(mayReadOperatorPages({}, false, "10.1.2.3"));
}

// Both ways in which the store can fail give 503, so a monitor needs to look at the status only.
TEST(Health, OkWhileTheDatabaseAnswers)
{
    EXPECT_EQ(healthAnswer(StoreResult::ok).status, 200);
    EXPECT_EQ(healthAnswer(StoreResult::unavailable).status, 503);
    EXPECT_EQ(healthAnswer(StoreResult::failed).status, 503);
}
