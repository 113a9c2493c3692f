/*
 * Plays scripted transfers against a Progress with a hand-driven clock and compares the statistics
 * with numbers worked out in advance. A script is a list of steps that run applies in order; only
 * At moves time, so results are exact and no test sleeps. The cases cover the current rate over a
 * three-second window, the average since prepare, the clamping of sent bytes, freezing and the
 * JSON form. The clock must outlive the Progress that reads it.
 */
#include "base/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace std::chrono_literals;
using progress::Progress;
using progress::Statistics;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A clock that only moves when the test says so.
struct TestClock {
    // Starting far from zero makes a forgotten subtraction visible: a clock reading used directly
    // as elapsed time would be off by 1000 hours.
    progress::Instant origin = progress::Instant{} + 1000h;
    progress::Instant now = origin;

    progress::Clock clock() {
        // The callback keeps a pointer to this object, so the TestClock must stay in place as long
        // as a Progress uses it.
        return [this] { return now; };
    }
    // Times are absolute from the origin and do not add up: At{100} followed by At{150} stands at
    // 150 ms.
    void at(std::chrono::milliseconds ms) { now = origin + ms; }
};

// One step of a scripted transfer; `At` sets the clock in ms since the record was made.
struct At {
    std::int64_t ms;
};
struct Prepare {
    std::uint64_t total;
    std::uint64_t files;
};
struct Begin {
    std::string name;
};
struct Update {
    std::uint64_t done;
};
struct Freeze {};
using Step = std::variant<At, Prepare, Begin, Update, Freeze>;

// A Step holds one alternative, so just one of these tests matches. The clock stays where the last
// At put it, and that is the moment at which the statistics are read afterwards.
void run(Progress& p, TestClock& clock, const std::vector<Step>& script) {
    for (const Step& step : script) {
        if (auto* s = std::get_if<At>(&step)) clock.at(std::chrono::milliseconds{s->ms});
        if (auto* s = std::get_if<Prepare>(&step)) p.prepare(s->total, s->files);
        if (auto* s = std::get_if<Begin>(&step)) p.begin_file(s->name);
        if (auto* s = std::get_if<Update>(&step)) p.update(s->done);
        if (std::get_if<Freeze>(&step)) p.freeze();
    }
}

struct StatisticsCase {
    std::string name;
    std::vector<Step> script;  // statistics are read at the end
    // The rate over the window, while average below covers the whole time since prepare.
    double bytes_per_second;
    double average;
    double elapsed;
    // Empty when no estimate is possible: the rate is zero, or nothing is left to send.
    std::optional<double> remaining;
    // Rows that leave out the last two fields expect no current file and a total of one file.
    std::string current_file = "";
    std::uint64_t files_total = 1;
};

TEST(ProgressTest, StatisticsFollowTheSampleWindow) {
    // Samples are kept one per 200 ms step, and the window starts at the newest sample at least 3
    // s old. With readings at 100 and 150 ms the later replaces the earlier; read at 3120 ms, the
    // cutoff is 120 ms and the window falls back to the start: 1000 bytes in 3.12 s. With readings
    // at 150 and 200 ms both stay; read at 3180 ms, the window starts at 150 ms: 850 bytes in 3.03
    // s.
    const std::vector<StatisticsCase> cases = {
        {"new record", {At{2000}}, 0.0, 0.0, 2.0, std::nullopt, "", 0},
        {"first 100 ms after prepare",
         {At{5000}, Prepare{1000, 1}, Begin{"a"}, At{5099}, Update{500}},
         0.0,
         0.0,
         0.099,
         std::nullopt,
         "a"},
        {"100 ms after prepare",
         {At{5000}, Prepare{1000, 1}, Begin{"a"}, At{5100}, Update{500}},
         5000.0,
         5000.0,
         0.1,
         0.1,
         "a"},
        {"prepare restarts the meter but keeps sent",
         {Prepare{10000, 1}, Begin{"old"}, At{1000}, Update{700}, At{5000}, Prepare{10000, 3},
          At{6000}},
         700.0,
         700.0,
         1.0,
         9300.0 / 700.0,
         "",
         3},
        {"sent equals total",
         {Prepare{1000, 1}, At{1000}, Update{1000}},
         1000.0,
         1000.0,
         1.0,
         std::nullopt},
        {"first sample is never replaced",
         {Prepare{10000, 1}, At{50}, Update{500}, At{1000}, Update{1000}},
         1000.0,
         1000.0,
         1.0,
         9.0},
        {"newest reading within a 200 ms step wins",
         {Prepare{10000, 1}, At{100}, Update{100}, At{150}, Update{150}, At{1000}, Update{1000},
          At{3120}},
         1000.0 / 3.12,
         1000.0 / 3.12,
         3.12,
         9000.0 / (1000.0 / 3.12)},
        {"readings in different 200 ms steps are both kept",
         {Prepare{10000, 1}, At{150}, Update{150}, At{200}, Update{200}, At{1000}, Update{1000},
          At{3180}},
         850.0 / 3.03,
         1000.0 / 3.18,
         3.18,
         9000.0 / (850.0 / 3.03)},
        {"window starts at the newest sample at the cutoff",
         {Prepare{10000, 1}, At{1000}, Update{1000}, At{2000}, Update{5000}, At{4000}},
         4000.0 / 3.0,
         5000.0 / 4.0,
         4.0,
         5000.0 / (4000.0 / 3.0)},
        {"window keeps a sample just before the cutoff",
         {Prepare{10000, 1}, At{1000}, Update{1000}, At{2000}, Update{5000}, At{3999}},
         5000.0 / 3.999,
         5000.0 / 3.999,
         3.999,
         5000.0 / (5000.0 / 3.999)},
        {"stalled for over 3 s",
         {Prepare{10000, 1}, At{1000}, Update{1000}, At{2000}, Update{5000}, At{6000}},
         0.0,
         5000.0 / 6.0,
         6.0,
         std::nullopt},
        {"frozen record",
         {Prepare{10000, 1}, At{2000}, Update{4000}, Freeze{}, At{9000}},
         2000.0,
         2000.0,
         2.0,
         3.0},
        {"window newer than the frozen time",
         {Prepare{10000, 1}, At{500}, Update{50}, At{1000}, Freeze{}, At{4500}, Update{450},
          At{9000}, Update{900}},
         0.0,
         900.0,
         1.0,
         std::nullopt},
    };
    // Every row gets its own clock and Progress, so no samples carry over from one case to the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock clock;
        Progress p(clock.clock());
        run(p, clock, c.script);
        const Statistics s = p.statistics();
        EXPECT_DOUBLE_EQ(s.bytes_per_second, c.bytes_per_second);
        EXPECT_DOUBLE_EQ(s.average_bytes_per_second, c.average);
        EXPECT_DOUBLE_EQ(s.elapsed_seconds, c.elapsed);
        // Has to stop the test on a mismatch, because the next lines dereference the actual value
        // whenever one is expected.
        ASSERT_EQ(s.remaining_seconds.has_value(), c.remaining.has_value());
        if (c.remaining) {
            EXPECT_DOUBLE_EQ(*s.remaining_seconds, *c.remaining);
        }
        EXPECT_EQ(s.current_file, c.current_file);
        EXPECT_EQ(s.files_total, c.files_total);
    }
}

TEST(ProgressTest, SentCountsFromTheFileStartAndStaysWithinTotal) {
    struct Case {
        std::string name;
        std::uint64_t total;
        std::uint64_t first_file;   // bytes reported for the first file
        std::uint64_t second_file;  // bytes reported so far for the second
        std::uint64_t sent;
    };
    // Reported bytes count from the start of the current file: 300 for the first and 200 for the
    // second make 500. In the saturating rows plain addition of kMax - 10 and 100 would wrap round
    // to 89; the sum must stop at kMax and then be limited to the total.
    const std::vector<Case> cases = {
        {"adds to the file base", 1000, 300, 200, 500},
        {"clamped at total", 1000, 300, 900, 1000},
        {"first file past total", 1000, 1500, 0, 1000},
        {"addition saturates", kMax, kMax - 10, 100, kMax},
        {"saturated sum clamped at total", kMax - 1, kMax - 10, 100, kMax - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock clock;
        Progress p(clock.clock());
        run(p, clock,
            {Prepare{c.total, 2}, Begin{"a"}, Update{c.first_file}, Begin{"b"},
             Update{c.second_file}});
        // The base of the second file is what had been sent when it began, already limited to the
        // total: 1500 reported of 1000 gives a base of 1000.
        EXPECT_EQ(p.file_base, std::min(c.total, c.first_file));
        EXPECT_EQ(p.sent, c.sent);
    }
}

TEST(ProgressTest, SteadyRateIsMeasuredOverTheLastThreeSeconds) {
    TestClock clock;
    Progress p(clock.clock());
    p.prepare(1'000'000'000'000, 1);
    p.begin_file("big");

    std::uint64_t done = 0;
    std::int64_t ms = 0;
    // Advances in steps of 50 ms up to an absolute time, reporting after each one. Time and byte
    // count carry over between calls, so a later call continues the same file at another speed.
    auto transfer = [&](std::int64_t until_ms, std::uint64_t bytes_per_50ms) {
        while (ms < until_ms) {
            ms += 50;
            done += bytes_per_50ms;
            clock.at(std::chrono::milliseconds{ms});
            p.update(done);
        }
    };

    // 200 steps of 500,000 bytes send 100,000,000 bytes in 10 s. That is the 1e8 taken from the
    // total in the expected remaining time.
    transfer(10'000, 500'000);  // 10 MB/s
    Statistics s = p.statistics();
    EXPECT_NEAR(s.bytes_per_second, 10'000'000.0, 1.0);
    EXPECT_NEAR(s.average_bytes_per_second, 10'000'000.0, 1.0);
    ASSERT_TRUE(s.remaining_seconds);
    EXPECT_NEAR(*s.remaining_seconds, (1e12 - 1e8) / 1e7, 1e-3);

    // Drop to 5 MB/s: just under 3 s later the old rate still counts, 3.2 s later it is gone.
    transfer(12'950, 250'000);
    // The window runs from 9950 to 12950 ms and still holds one fast step: 500,000 + 14,750,000
    // bytes in 3 s, about 5.08 MB/s. At 13200 ms it starts at the sample of 10150 ms, after the
    // drop, and the rate is exactly the new one.
    EXPECT_GT(p.statistics().bytes_per_second, 5'050'000.0);
    transfer(13'200, 250'000);
    EXPECT_NEAR(p.statistics().bytes_per_second, 5'000'000.0, 1.0);
}

TEST(ProgressTest, FrozenStatisticsDoNotMove) {
    TestClock clock;
    Progress p(clock.clock());
    run(p, clock,
        {Prepare{100'000, 4}, Begin{"a"}, At{700}, Update{3000}, At{4300}, Update{40'000}, At{4321},
         Freeze{}});
    // A plain field that the caller sets; neither begin_file nor freeze counts completed files. It
    // is set before the first reading so that both sides of the comparison include it.
    p.files_completed = 2;

    const nlohmann::json first = p.statistics().to_json();
    EXPECT_DOUBLE_EQ(first["elapsedSeconds"].get<double>(), 4.321);
    // The first time is the moment of the freeze itself, the others lie after it. The elapsed time
    // must stay at 4.321 s throughout.
    for (auto later : {4321ms, 5000ms, 60000ms}) {
        clock.at(later);
        EXPECT_EQ(p.statistics().to_json(), first);
    }
}

TEST(ProgressTest, JsonForm) {
    struct Case {
        std::string name;
        std::vector<Step> script;
        std::uint64_t files_completed;
        std::string json;
    };
    // In the second row 500 bytes in 2 s give 250 per second, and the 500 bytes left need another
    // 2 s. In the first row only 50 ms have passed, so the rates are zero and the remaining time
    // is null.
    const std::vector<Case> cases = {
        {"nothing measured yet",
         {Prepare{1000, 2}, At{50}},
         0,
         R"({"averageBytesPerSecond":0.0,"bytesPerSecond":0.0,"currentFile":"",)"
         R"("elapsedSeconds":0.05,"filesCompleted":0,"filesTotal":2,"remainingSeconds":null})"},
        {"under way",
         {Prepare{1000, 2}, Begin{"DCIM/a.jpg"}, At{2000}, Update{500}},
         1,
         R"({"averageBytesPerSecond":250.0,"bytesPerSecond":250.0,"currentFile":"DCIM/a.jpg",)"
         R"("elapsedSeconds":2.0,"filesCompleted":1,"filesTotal":2,"remainingSeconds":2.0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock clock;
        Progress p(clock.clock());
        run(p, clock, c.script);
        p.files_completed = c.files_completed;
        const nlohmann::json json = p.statistics().to_json();
        EXPECT_EQ(json.dump(), c.json);
        // A rate of zero must stay a float, written 0.0 and not 0, so that the type of the field
        // does not change with its value. The file counts are unsigned integers.
        for (const char* key : {"bytesPerSecond", "averageBytesPerSecond", "elapsedSeconds"})
            EXPECT_TRUE(json[key].is_number_float()) << key;
        EXPECT_TRUE(json["filesCompleted"].is_number_unsigned());
        EXPECT_TRUE(json["filesTotal"].is_number_unsigned());
    }
}

}  // namespace
