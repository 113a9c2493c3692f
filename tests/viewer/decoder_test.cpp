// The H.264 decoder: start-code splitting, parameter sets, recovery and the
// bound on pictures in flight against a recording session; then the real
// libavcodec session against streams made by ffmpeg with libx264.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/md5.h>
}

#include "av_session.h"
#include "video_decoder.h"
#include "viewer_support.h"

namespace {

using decoder_session::Bytes;
using video_decoder::annexB;
using video_decoder::VideoDecoder;

// A session that records what it is given and completes units when the test
// says so, on the test's thread.
struct Recorder {
    // The parameter sets a session was made with, without start codes.
    struct Made {
        Bytes sps, pps;
    };
    // Guards the members below, since a test may decode on a second thread while it completes
    // units on its own.
    std::mutex lock;
    std::vector<Made> made;
    std::vector<Bytes> submitted;
    // Accepted units that have not completed, oldest first. Each entry keeps its own copy of the
    // completion, so a unit can still complete after the decoder has replaced the session it went
    // to.
    std::deque<std::pair<decoder_session::Context, decoder_session::Completion>> pending;
    int refuse = 0;  // the next submissions that fail

    // Each call is noted in `made`, so its size is the number of sessions asked for. The sessions
    // refer back to this recorder, which therefore has to outlive the decoder.
    decoder_session::Factory factory() {
        return [this](const Bytes& sps, const Bytes& pps, decoder_session::Completion completion)
                   -> std::expected<std::unique_ptr<decoder_session::Session>, viewer::Error> {
            std::lock_guard guard(lock);
            made.push_back({sps, pps});
            return std::make_unique<Session>(*this, std::move(completion));
        };
    }
    // Completes the oldest pending unit with a status and a picture of 4 × 8.
    bool complete(int status) {
        std::unique_lock guard(lock);
        if (pending.empty()) return false;
        // The unit is taken out under the lock, but its completion runs without it: the completion
        // enters the decoder, and submitting a unit or making a session from there would take the
        // same lock again and deadlock.
        auto [context, completion] = std::move(pending.front());
        pending.pop_front();
        guard.unlock();
        completion(context, status, viewer::Picture{4, 8, nullptr});
        return true;
    }

    struct Session : decoder_session::Session {
        Session(Recorder& r, decoder_session::Completion c)
            : recorder(r), completion(std::move(c)) {}
        std::expected<void, viewer::Error> submit(
            Bytes avcc, const decoder_session::Context& context) override {
            std::lock_guard guard(recorder.lock);
            // A refused unit reaches neither list, so it never completes; the error returned is
            // all the decoder hears of it.
            if (recorder.refuse > 0) {
                --recorder.refuse;
                return std::unexpected(viewer::Error{viewer::Error::Kind::corruptData, "refused"});
            }
            recorder.submitted.push_back(std::move(avcc));
            recorder.pending.emplace_back(context, completion);
            return {};
        }
        // Nothing to wait for: units complete only when a test calls complete().
        void finish() override {}
        Recorder& recorder;
        decoder_session::Completion completion;
    };
};

// The low five bits of the first byte are the H.264 unit type, by which the decoder tells units
// apart: 0x67 & 0x1f = 7 for a sequence parameter set, 8 for a picture parameter set, 5 for an IDR
// slice, 1 for another slice and 9 for a delimiter.
const Bytes sps = {0x67, 0x42, 0xc0, 0x1e, 0xda};
// Differs from `sps` in one byte, which is enough to count as a new configuration.
const Bytes sps2 = {0x67, 0x42, 0xc0, 0x28, 0xda};
const Bytes pps = {0x68, 0xce, 0x3c, 0x80};
const Bytes idr = {0x65, 0x88, 0x84, 0x00};
const Bytes slice = {0x41, 0x9a, 0x02};
const Bytes aud = {0x09, 0xf0};

// Joins units into one access unit as the decoder receives it, each behind a start code of three
// or four bytes.
Bytes annex(std::initializer_list<Bytes> units, bool fourByteCodes = true) {
    Bytes out;
    for (const auto& unit : units) {
        if (fourByteCodes) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// Builds the form a session is expected to receive: each unit behind its length in four bytes,
// highest byte first. The four bytes of `idr` become 00 00 00 04 65 88 84 00.
Bytes avcc(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const auto& unit : units) {
        auto n = static_cast<std::uint32_t>(unit.size());
        out.insert(out.end(),
                   {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// Copies each unit into Bytes of its own, so that the result compares with a list of expected
// units by content.
std::vector<Bytes> split(const Bytes& data) {
    std::vector<Bytes> units;
    for (auto unit : annexB(data)) units.emplace_back(unit.begin(), unit.end());
    return units;
}

// Checks both lengths of start code and the edges. In "mixed" the first zero of a four-byte code
// belongs to the code and must not stay at the end of the unit before it; in "mixed lengths" the
// last byte of `idr` is a zero with no code after it and has to be kept.
TEST(AnnexB, Splitting) {
    struct Case {
        const char* name;
        Bytes data;
        std::vector<Bytes> units;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"too short", {0, 1}, {}},
        {"no start code", {1, 2, 3, 4, 5}, {}},
        {"three-byte code", {0, 0, 1, 0x65, 7}, {{0x65, 7}}},
        {"four-byte code", {0, 0, 0, 1, 0x65, 7}, {{0x65, 7}}},
        {"leading garbage dropped", {9, 9, 0, 0, 1, 0x41, 2}, {{0x41, 2}}},
        {"back-to-back codes skip the empty unit", {0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},
        {"code at the very end", {0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
        {"mixed", annex({sps, pps}, true), {sps, pps}},
        {"mixed lengths", annex({sps, pps, idr}, false), {sps, pps, idr}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split(c.data), c.units);
    }
}

// Only the sequence number varies; the tests use it to tell which pictures came out.
ViewerWire::ScreenFrame frameNumber(std::uint64_t n) {
    return {n, 1, 1080, 2340, 1080, 2340, 30, 8};
}

// Runs the decoder against the recorder. `recorder` is declared first because the decoder is built
// from its factory, and so it is also destroyed after the decoder. A submitted unit stays in
// flight until the test completes it.
struct LogicFixture : ::testing::Test {
    Recorder recorder;
    VideoDecoder decoder{recorder.factory()};
    std::atomic<int> failures = 0;
    std::vector<std::uint64_t> shown;
    LogicFixture() {
        decoder.setFailure([this] { ++failures; });
        decoder.setOutput([this](viewer::Picture, const ViewerWire::ScreenFrame& f) {
            shown.push_back(f.sequence);
        });
    }
    // Success here means only that decode() returned no error. A unit dropped while the decoder
    // waits for an IDR picture passes too, so tests look at `submitted` to see what got through.
    void feed(const Bytes& unit, std::uint64_t n = 0) {
        ASSERT_TRUE(decoder.decode(unit, frameNumber(n)));
    }
    // Completes everything in flight with status 0, which frees all slots. Without it a test that
    // submits a fourth unit on its own thread would block for good.
    void settle() {
        while (recorder.complete(0)) {
        }
    }
    // With three pictures in flight, decoding picture `n` waits until one of
    // them completes, and then submits it.
    void expectNextWaitsForASlot(std::uint64_t n) {
        const std::size_t before = recorder.submitted.size();
        std::atomic<bool> done = false;
        std::thread next([&] {
            EXPECT_TRUE(decoder.decode(annex({slice}), frameNumber(n)));
            done = true;
        });
        // Gives a decode that wrongly does not wait the time to finish, so that `done` would show
        // it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done) << "picture " << n << " did not wait for a slot";
        // Completing one unit frees the slot the thread waits for. If nothing is in flight, no
        // completion can wake it, so the decoder is stopped to let join() return.
        if (!recorder.complete(0)) {
            ADD_FAILURE() << "nothing in flight";
            decoder.stop();
        }
        next.join();
        EXPECT_EQ(recorder.submitted.size(), before + 1);
    }
};

TEST_F(LogicFixture, ParameterSetsMakeTheSessionAndSlicesAreLengthPrefixed) {
    Bytes first = annex({sps, pps});
    // A three-byte code after two four-byte ones, so both lengths occur within one access unit.
    first.insert(first.end(), {0, 0, 1});
    first.insert(first.end(), idr.begin(), idr.end());
    feed(first);
    ASSERT_EQ(recorder.made.size(), 1u);
    EXPECT_EQ(recorder.made[0].sps, sps);
    EXPECT_EQ(recorder.made[0].pps, pps);
    // The parameter sets went into making the session and are not part of the submission.
    EXPECT_EQ(recorder.submitted, (std::vector<Bytes>{avcc({idr})}));

    feed(annex({aud, sps, pps, idr}));  // the same sets again: no new session
    feed(annex({aud, slice, slice}));   // delimiters never reach the session
    // Three units are in flight at this point; the next feed would wait forever for a slot if
    // these were not completed first.
    settle();
    EXPECT_EQ(recorder.made.size(), 1u);
    // Two slices of one access unit make one submission, each with its own length.
    EXPECT_EQ(recorder.submitted.back(), avcc({slice, slice}));
    EXPECT_EQ(recorder.submitted[1], avcc({idr}));

    feed(annex({sps2, pps, idr}));  // a new resolution
    ASSERT_EQ(recorder.made.size(), 2u);
    EXPECT_EQ(recorder.made[1].sps, sps2);
    EXPECT_EQ(failures, 0);
}

TEST_F(LogicFixture, ParameterSetsAloneConfigureAndSubmitNothing) {
    feed(annex({sps, pps}));
    EXPECT_EQ(recorder.made.size(), 1u);
    EXPECT_TRUE(recorder.submitted.empty());
    feed(annex({{0x06, 0x05, 0x01}}));  // SEI only: no coded slice, nothing submitted
    EXPECT_TRUE(recorder.submitted.empty());
    EXPECT_EQ(failures, 0);
}

TEST_F(LogicFixture, NoStartCodeIsCorruptData) {
    // Calls decode() directly, since feed() would fail the test on the expected error.
    auto got = decoder.decode(Bytes{1, 2, 3, 4}, frameNumber(0));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, viewer::Error::Kind::corruptData);
}

// The first slice finds no session, is dropped and reports the failure; the second falls into the
// same recovery and reports nothing. Parameter sets alone do not end the recovery, because a slice
// that is not an IDR refers to pictures the new session has never seen.
TEST_F(LogicFixture, SliceBeforeParameterSetsRecoversOnceUntilAnIdr) {
    feed(annex({slice}), 1);
    feed(annex({slice}), 2);
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(recorder.submitted.empty());
    feed(annex({sps, pps, slice}), 3);  // sets but no IDR: still dropped
    feed(annex({slice}), 4);            // each dropped unit makes a session anew
    EXPECT_EQ(recorder.made.size(), 2u);
    EXPECT_TRUE(recorder.submitted.empty());
    // This unit carries no parameter sets; the ones that came with picture 3 are remembered and
    // make the third session.
    feed(annex({idr}), 5);
    EXPECT_EQ(recorder.made.size(), 3u);
    EXPECT_EQ(recorder.submitted, (std::vector<Bytes>{avcc({idr})}));
    // The recovery is over, so an ordinary slice goes to the existing session.
    feed(annex({slice}), 6);
    EXPECT_EQ(recorder.made.size(), 3u);
    settle();
    EXPECT_EQ(shown, (std::vector<std::uint64_t>{5, 6}));
    EXPECT_EQ(failures, 1);
}

// After a failed unit, the pictures already in flight still complete but rest on a damaged
// reference, so they must stay hidden. The output resumes with the next IDR picture, and the
// failure callback runs once for each entry into recovery, not for each error.
TEST_F(LogicFixture, DecodingErrorReportsOnceAndHidesPicturesSubmittedBeforeIt) {
    feed(annex({sps, pps, idr}), 1);
    feed(annex({slice}), 2);
    feed(annex({slice}), 3);
    ASSERT_TRUE(recorder.complete(0));   // 1 shown
    ASSERT_TRUE(recorder.complete(-1));  // 2 fails
    ASSERT_TRUE(recorder.complete(0));   // 3 rests on 2: not shown
    feed(annex({slice}), 4);             // dropped until an IDR
    decoder.recover();                   // a second error in the same recovery
    EXPECT_EQ(failures, 1);
    // The IDR picture ends the recovery; its completion is shown although 2, 3 and 4 never were.
    feed(annex({sps, pps, idr}), 5);
    ASSERT_TRUE(recorder.complete(0));
    EXPECT_EQ(shown, (std::vector<std::uint64_t>{1, 5}));
    feed(annex({slice}), 6);
    ASSERT_TRUE(recorder.complete(-1));
    // Picture 6 was the last one pending, so there is nothing left to complete.
    EXPECT_FALSE(recorder.complete(0));
    EXPECT_EQ(failures, 2);  // a new entry into recovery
}

TEST_F(LogicFixture, AtMostThreePicturesInFlight) {
    // None of these three is completed, so they hold all the slots when picture 4 arrives.
    feed(annex({sps, pps, idr}), 1);
    feed(annex({slice}), 2);
    feed(annex({slice}), 3);
    expectNextWaitsForASlot(4);
}

TEST_F(LogicFixture, RefusedSubmissionsGiveTheirSlotBack) {
    feed(annex({sps, pps, idr}), 1);
    // More refusals than there are slots: picture 1 holds one, so if a refusal kept its slot, the
    // third attempt would hang.
    recorder.refuse = 5;
    for (int i = 0; i < 5; ++i) {
        auto got = decoder.decode(annex({slice}), frameNumber(2));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, viewer::Error::Kind::corruptData);
    }
    // Two slots are still free (one holds picture 1): these do not block.
    feed(annex({slice}), 3);
    feed(annex({slice}), 4);
    // Pictures 1, 3 and 4; the refused attempts left no entry.
    EXPECT_EQ(recorder.submitted.size(), 3u);
    // Nor was a slot given back twice: a fourth picture still waits.
    expectNextWaitsForASlot(5);
    // The check above completed picture 1 and let picture 5 in, so 3, 4 and 5 are in flight.
    int completed = 0;
    while (recorder.complete(0)) ++completed;
    EXPECT_EQ(completed, 3);
    EXPECT_EQ(shown, (std::vector<std::uint64_t>{1, 3, 4, 5}));
}

TEST_F(LogicFixture, StopReleasesADecodeWaitingForASlot) {
    feed(annex({sps, pps, idr}), 1);
    feed(annex({slice}), 2);
    feed(annex({slice}), 3);
    // Starts out as a success, so the check below passes only if the thread stored an error.
    std::expected<void, viewer::Error> got;
    std::thread fourth([&] { got = decoder.decode(annex({slice}), frameNumber(4)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // No unit is completed in this test, so stop() alone can wake the waiting thread; otherwise
    // join() would hang.
    decoder.stop();
    fourth.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, viewer::Error::Kind::cancelled);
}

// ---- the libavcodec session against ffmpeg's own decoding

std::string md5(const AVFrame& frame) {
    AVMD5* sum = av_md5_alloc();
    av_md5_init(sum);
    // Hashes the three planes of a planar 4:2:0 picture in order. The two chroma planes have half
    // the width and height, rounded up: a width of 5 gives 3.
    for (int plane = 0; plane < 3; ++plane) {
        int width = plane ? (frame.width + 1) / 2 : frame.width;
        int height = plane ? (frame.height + 1) / 2 : frame.height;
        // Row by row, because linesize can be larger than the width, and the padding bytes would
        // change the sum.
        for (int row = 0; row < height; ++row)
            av_md5_update(
                sum, frame.data[plane] + static_cast<std::ptrdiff_t>(row) * frame.linesize[plane],
                width);
    }
    std::uint8_t digest[16];
    av_md5_final(sum, digest);
    av_free(sum);
    char text[33];
    // Each call writes two digits and a terminating zero, which the next call overwrites; 16 × 2 +
    // 1 fills the 33 characters exactly.
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// Collects what a decoder delivers, in order of delivery. The output callback fills the three
// lists under the lock; the counters are atomic instead. The shared pointers in `frames` keep the
// pixels alive after the decoder is gone, for tests that compare them later.
struct Decoded {
    std::mutex lock;
    std::vector<std::pair<std::uint64_t, std::string>> pictures;  // sequence, md5
    std::vector<std::pair<int, int>> sizes;
    std::vector<std::shared_ptr<const AVFrame>> frames;
    std::atomic<int> failures = 0;
    std::atomic<int> sessions = 0;
};

// Feeds every access unit through a decoder on libavcodec and waits for
// the last session's pictures (a decoder ends its session without waiting).
void decodeAll(const std::vector<Bytes>& units, Decoded& out) {
    auto make = av_session::factory();
    // Does not own the session, which belongs to the decoder; it is used for the last time while
    // the decoder still exists.
    decoder_session::Session* latest = nullptr;
    VideoDecoder decoder([&](const Bytes& s, const Bytes& p, decoder_session::Completion c) {
        // Counted before the session is made, so an attempt that fails counts as well.
        ++out.sessions;
        auto session = make(s, p, std::move(c));
        if (session) latest = session->get();
        return session;
    });
    decoder.setFailure([&] { ++out.failures; });
    decoder.setOutput([&](viewer::Picture picture, const ViewerWire::ScreenFrame& frame) {
        std::lock_guard guard(out.lock);
        out.pictures.emplace_back(frame.sequence, md5(*picture.frame));
        out.sizes.emplace_back(picture.width, picture.height);
        out.frames.push_back(picture.frame);
    });
    std::uint64_t sequence = 0;
    for (const auto& unit : units) {
        // decode() returns an error without starting a recovery, so the caller has to do it. The
        // sequence number advances for failed units too and thus stays the index of the unit.
        if (auto got = decoder.decode(unit, frameNumber(sequence++)); !got) decoder.recover();
    }
    // Waits for pictures still being decoded; without it the last ones could be missing when the
    // test compares. No session means there is nothing to wait for.
    if (latest) latest->finish();
}

// Keeps the order of delivery, so comparing the result also checks that no picture is missing or
// out of place. It reads without the lock and is meant for use after decodeAll() has returned.
std::vector<std::string> sums(const Decoded& decoded) {
    std::vector<std::string> out;
    for (const auto& [sequence, sum] : decoded.pictures) out.push_back(sum);
    return out;
}

// One report, and exactly the pictures before the damaged one and those from
// the IDR picture where decoding resumed to the end, each equal to ffmpeg's.
void expectRecoveredAt(const Decoded& decoded, const std::vector<std::string>& expected,
                       std::uint64_t damaged, std::uint64_t resumed) {
    EXPECT_EQ(decoded.failures, 1);
    std::vector<std::uint64_t> sequences;
    for (const auto& [sequence, sum] : decoded.pictures) {
        sequences.push_back(sequence);
        EXPECT_EQ(sum, expected.at(sequence)) << "picture " << sequence;
    }
    // With 30 pictures, damage at 4 and decoding resumed at 10, this is 0 to 3 and 10 to 29.
    std::vector<std::uint64_t> wanted;
    for (std::uint64_t n = 0; n < damaged; ++n) wanted.push_back(n);
    for (std::uint64_t n = resumed; n < expected.size(); ++n) wanted.push_back(n);
    EXPECT_EQ(sequences, wanted);
}

// Gives each test a folder of its own for the streams it encodes. The cases within one test reuse
// the file name "stream", so each must be done with its file before the next one is encoded.
class LibavFixture : public ::testing::Test {
  protected:
    viewer_test::TempFolder folder;
};

TEST_F(LibavFixture, PicturesEqualFfmpegFrameForFrame) {
    struct Case {
        const char* name;
        std::string options;
    };
    const Case cases[] = {
        {"plain", "-g 10"},
        {"access unit delimiters", "-g 10 -x264-params aud=1"},
        {"many slices", "-g 10 -x264-params slices=8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = viewer_test::encode(folder.path, "stream", 320, 640, 24, c.options);
        auto units = viewer_test::accessUnits(file);
        // One access unit for each picture, also with delimiters or with eight slices to a
        // picture; this is what lets a unit's index serve as the picture's number.
        ASSERT_EQ(units.size(), 24u);
        Decoded decoded;
        decodeAll(units, decoded);
        EXPECT_EQ(decoded.failures, 0);
        // The stream has a key picture at least every 10 pictures, and these must not lead to a
        // new session while the parameter sets stay the same.
        EXPECT_EQ(decoded.sessions, 1);
        EXPECT_EQ(sums(decoded), viewer_test::frameMd5(file));
    }
}

TEST_F(LibavFixture, ResolutionChangeMakesASecondConfiguration) {
    auto small =
        viewer_test::accessUnits(viewer_test::encode(folder.path, "small", 160, 320, 6, "-g 30"));
    auto large =
        viewer_test::accessUnits(viewer_test::encode(folder.path, "large", 320, 640, 6, "-g 30"));
    std::vector<Bytes> units = small;
    // One continuous stream for the decoder: the parameter sets at the start of the larger part
    // are its only sign of the change.
    units.insert(units.end(), large.begin(), large.end());
    Decoded decoded;
    decodeAll(units, decoded);
    EXPECT_EQ(decoded.sessions, 2);
    EXPECT_EQ(decoded.failures, 0);
    // 6 + 6: the pictures of the first session must not get lost when the second one replaces it.
    ASSERT_EQ(decoded.sizes.size(), 12u);
    EXPECT_EQ(decoded.sizes.front(), (std::pair{160, 320}));
    EXPECT_EQ(decoded.sizes.back(), (std::pair{320, 640}));
}

TEST_F(LibavFixture, LoneParameterSetUnitConfiguresOnly) {
    auto units =
        viewer_test::accessUnits(viewer_test::encode(folder.path, "stream", 160, 320, 4, "-g 30"));
    // Move the parameter sets of the first unit into a unit of their own.
    auto nal = annexB(units[0]);
    Bytes sets, rest;
    for (auto unit : nal) {
        // Types 7 and 8 are the parameter sets; all other units, the IDR slice among them, stay
        // together in `rest`. The order within each group is kept.
        Bytes& into = (unit[0] & 0x1f) == 7 || (unit[0] & 0x1f) == 8 ? sets : rest;
        into.insert(into.end(), {0, 0, 0, 1});
        into.insert(into.end(), unit.begin(), unit.end());
    }
    // Five units for four pictures: the sets take sequence number 0 and the first picture gets 1.
    std::vector<Bytes> fed = {sets, rest};
    fed.insert(fed.end(), units.begin() + 1, units.end());
    Decoded decoded;
    decodeAll(fed, decoded);
    EXPECT_EQ(decoded.sessions, 1);
    EXPECT_EQ(decoded.failures, 0);
    EXPECT_EQ(decoded.pictures.size(), 4u);
    EXPECT_EQ(decoded.pictures.front().first, 1u);  // the sets' unit made no picture
}

TEST_F(LibavFixture, CorruptedPFrameRecoversAtTheNextIdr) {
    auto file = viewer_test::encode(folder.path, "stream", 320, 640, 30, "-g 10");
    auto clean = viewer_test::accessUnits(file);
    auto expected = viewer_test::frameMd5(file);
    ASSERT_EQ(clean.size(), 30u);
    auto units = clean;
    // Damage the slice data of picture 4 (a P picture) past its header.
    Bytes& damaged = units[4];
    // Index 4 is the first byte after a four-byte start code. The check makes sure that the unit
    // opens with a non-IDR slice, so the damage below does not fall on a delimiter or a parameter
    // set.
    ASSERT_EQ(damaged[4] & 0x1f, 1);
    // Changes every second byte from index 12 on and leaves the start code and the beginning of
    // the slice as they were. XOR with a value other than zero changes each byte it touches.
    for (std::size_t i = 12; i < damaged.size(); i += 2) damaged[i] ^= 0x5a;
    Decoded decoded;
    decodeAll(units, decoded);
    // With "-g 10" the next IDR picture after 4 is 10, so 5 to 9 are dropped although their own
    // data is intact.
    expectRecoveredAt(decoded, expected, 4, 10);
}

// The other slices of the damaged picture are intact, so a decoder could deliver a picture that is
// only partly right. The test demands that it is left out altogether, along with the pictures that
// follow it up to the next IDR picture.
TEST_F(LibavFixture, DamagedSliceOfAMultiSlicePictureIsNeverShown) {
    // libx264 cuts each picture into slices (one encoding thread, so that
    // their number does not follow the machine's); the first one is damaged.
    struct Case {
        const char* name;
        std::string options;
        std::size_t slices;
        std::size_t damaged;  // an IDR picture every 10
    };
    const Case cases[] = {
        {"four slices, CAVLC, the 11th unit (IDR)", "-g 10 -threads 1 -x264-params slices=4", 4,
         10},
        {"four slices, CAVLC, a P picture", "-g 10 -threads 1 -x264-params slices=4", 4, 13},
        {"eight slices, CABAC, a P picture",
         "-g 10 -preset veryfast -threads 1 -x264-params slices=8", 8, 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = viewer_test::encode(folder.path, "stream", 320, 640, 30, c.options);
        auto units = viewer_test::accessUnits(file);
        auto expected = viewer_test::frameMd5(file);
        ASSERT_EQ(units.size(), 30u);
        // The return value is compared with the number of slices asked for, so the case cannot
        // pass on a stream with fewer slices than its name says.
        ASSERT_EQ(viewer_test::damageFirstSlice(units[c.damaged]), c.slices);
        Decoded decoded;
        decodeAll(units, decoded);
        // Damage to picture 10, itself an IDR picture, cannot be mended before 20: shown are 0 to
        // 9 and 20 to 29. Damage to 13 also resumes at 20, after 0 to 12.
        expectRecoveredAt(decoded, expected, c.damaged, 20);
    }
}

// ffmpeg's own decoding of a file, converted to a raw pixel format.
Bytes ffmpegRaw(const std::filesystem::path& file, const std::string& pixelFormat) {
    auto raw = file.parent_path() / "raw.yuv";
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void. The
    // option -y lets a later case overwrite the raw file of the one before.
    EXPECT_TRUE(viewer_test::run("ffmpeg -nostdin -hide_banner -loglevel error -y -threads 1 -i '" +
                                 file.string() + "' -pix_fmt " + pixelFormat + " -f rawvideo '" +
                                 raw.string() + "'"));
    return viewer_test::readFile(raw);
}

// The mean absolute difference between a plane of a picture and the same
// plane of a raw planar 4:2:0 picture of 8 bits.
double planeDifference(const AVFrame& frame, int plane, const std::uint8_t* raw) {
    int width = plane ? (frame.width + 1) / 2 : frame.width;
    int height = plane ? (frame.height + 1) / 2 : frame.height;
    double sum = 0;
    // The two sides step differently: the frame by linesize, which may include padding, and the
    // raw picture by its width alone. The 8-bit samples become int before the subtraction, so
    // negative differences come out right.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            sum += std::abs(
                frame.data[plane][static_cast<std::ptrdiff_t>(y) * frame.linesize[plane] + x] -
                raw[static_cast<std::ptrdiff_t>(y) * width + x]);
    return sum / (static_cast<double>(width) * height);
}

// Whatever format a stream was encoded in, the decoder must deliver 8-bit 4:2:0 pictures of
// unchanged size. The colour range is not converted but must be carried along, which is why the
// full-range stream is compared with a full-range reference.
TEST_F(LibavFixture, OtherChromaFormatsAndDepthsArriveAs420At8Bits) {
    struct Case {
        const char* encoded;
        const char* comparedWith;  // ffmpeg's conversion to the same layout and range
        bool fullRange;
    };
    const Case cases[] = {
        {"yuv444p", "yuv420p", false},     {"yuvj444p", "yuvj420p", true},
        {"yuv422p", "yuv420p", false},     {"yuv420p10le", "yuv420p", false},
        {"yuv444p10le", "yuv420p", false},
    };
    constexpr int width = 320, height = 640;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        auto file = viewer_test::encode(folder.path, "stream", width, height, 6,
                                        std::string("-pix_fmt ") + c.encoded);
        Decoded decoded;
        decodeAll(viewer_test::accessUnits(file), decoded);
        EXPECT_EQ(decoded.failures, 0);
        Bytes raw = ffmpegRaw(file, c.comparedWith);
        // A full plane and two quarter planes: 320 × 640 × 3 / 2 = 307200 bytes.
        const std::size_t pictureBytes = width * height * 3 / 2;
        ASSERT_EQ(raw.size(), 6 * pictureBytes);
        ASSERT_EQ(decoded.frames.size(), 6u);
        for (std::size_t n = 0; n < decoded.frames.size(); ++n) {
            const AVFrame& frame = *decoded.frames[n];
            ASSERT_EQ(frame.format, AV_PIX_FMT_YUV420P);
            ASSERT_EQ(frame.width, width);
            ASSERT_EQ(frame.height, height);
            EXPECT_EQ(frame.color_range == AVCOL_RANGE_JPEG, c.fullRange);
            const std::uint8_t* picture = raw.data() + n * pictureBytes;
            // The first plane takes 204800 bytes and each chroma plane 51200, so the second starts
            // at 204800 and the third at 204800 × 5 / 4 = 256000.
            const std::uint8_t* planes[] = {picture, picture + width * height,
                                            picture + width * height * 5 / 4};
            // Compares by mean difference and not by checksum, since two conversions may round
            // differently; less than 2 of 255 steps on average still catches swapped planes or a
            // wrong range.
            for (int plane = 0; plane < 3; ++plane)
                EXPECT_LT(planeDifference(frame, plane, planes[plane]), 2.0)
                    << "picture " << n << ", plane " << plane;
        }
    }
}

}  // namespace
