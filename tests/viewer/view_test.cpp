// The view's placement and input mapping, as tables with the figures of a
// 1080 × 2340 phone shown in a 400 × 800 view.
#include <gtest/gtest.h>

#include <cmath>

#include "screen_view.h"

namespace {

using nlohmann::json;
using screen_view::KeyCode;
using screen_view::KeyPress;
using screen_view::ScreenView;

// The defaults, sequence 5 and geometry 2, are the numbers the tests expect in sent events; a test
// that needs a newer frame passes its own.
ViewerWire::ScreenFrame phone(std::uint64_t sequence = 5, std::uint64_t geometry = 2) {
    return {sequence, geometry, 1080, 2340, 1080, 2340, 60, 8};
}

// Collects what the view sends and lets a test set the pasteboard. Both members stand before view,
// so they are built before it and destroyed after it, and the callbacks that capture this find
// them alive. The second callback reads the member at the time of the call, so a test may change
// the pasteboard after construction.
struct ViewFixture : ::testing::Test {
    std::vector<json> events;
    std::optional<std::string> pasteboard;
    ScreenView view{[this](const json& e) { events.push_back(e); }, [this] { return pasteboard; },
                    400, 800};
    // Each test starts with an upright picture whose shape matches its frame.
    ViewFixture() { view.display(viewer::Picture{1080, 2340, nullptr}, phone()); }

    // The input objects sent, without the event's frame fields.
    std::vector<json> inputs() {
        std::vector<json> out;
        // On a const json, operator[] cannot add a missing key, so each collected event must have
        // an input member.
        for (const auto& e : events) out.push_back(e["input"]);
        return out;
    }
    static json touch(const char* kind, int x, int y) {
        return {{"kind", kind}, {"x", x}, {"y", y}};
    }
    static json key(const char* name) { return {{"kind", "key"}, {"key", name}}; }
    static json text(const char* t) { return {{"kind", "text"}, {"text", t}}; }
};

TEST_F(ViewFixture, PictureIsFittedAndCentred) {
    auto r = view.pictureRect();
    // The height limits the scale: 800 / 2340 ≈ 0.342 is smaller than 400 / 1080 ≈ 0.370. The
    // width becomes 1080 × 800 / 2340 ≈ 369.23, and half of the remaining 30.77 is left on either
    // side.
    EXPECT_NEAR(r.x, 15.38, 0.01);
    EXPECT_NEAR(r.y, 0, 1e-9);
    EXPECT_NEAR(r.width, 369.23, 0.01);
    EXPECT_NEAR(r.height, 800, 1e-9);
    view.setBounds(800, 400);  // a wide window: bars above and below
    r = view.pictureRect();
    EXPECT_NEAR(r.height, 400, 1e-9);
    // The height limits again: the width is about 184.6, and half of the remaining 615.4 puts x at
    // about 307.7.
    EXPECT_NEAR(r.x, (800 - 400 * 1080.0 / 2340) / 2, 1e-9);
}

// A device pixel is the offset inside the picture divided by the scale and rounded down: (100 -
// 15.38) / 0.3419 ≈ 247.5 gives 247, and 100 / 0.3419 ≈ 292.5 gives 292.
TEST_F(ViewFixture, PointMapping) {
    auto r = view.pictureRect();
    double right = r.x + r.width, bottom = r.y + r.height;
    struct Case {
        const char* name;
        double x, y;
        std::optional<std::pair<int, int>> device;
    };
    // The left and top edges count as inside, the right and bottom edges as outside. The edge
    // cases use the computed rectangle, not rounded figures, because nextafter moves by a single
    // step of a double; even there the result must not reach 1080 or 2340.
    const Case cases[] = {
        {"inside", 100, 100, std::pair{247, 292}},
        {"left bar", 10, 100, std::nullopt},
        {"left edge is inside", r.x, 0, std::pair{0, 0}},
        {"right edge is outside", right, 100, std::nullopt},
        {"bottom edge is outside", 100, bottom, std::nullopt},
        {"just inside the right edge stays on the last pixel", std::nextafter(right, 0.0), 100,
         std::pair{1079, 292}},
        {"just inside the bottom edge", 100, std::nextafter(bottom, 0.0), std::pair{247, 2339}},
        {"right bar", 390, 100, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = view.point(c.x, c.y);
        // A mismatch ends the test here, so below a value in p means that c.device has one too.
        ASSERT_EQ(p.has_value(), c.device.has_value());
        if (p) {
            EXPECT_EQ(p->x, c.device->first);
            EXPECT_EQ(p->y, c.device->second);
        }
    }
    view.mouseDown(100, 100);
    view.mouseUp(100, 100);
    view.mouseDown(10, 100);  // the bar: nothing
    view.mouseUp(10, 100);
    ASSERT_EQ(events.size(), 2u);
    // The outer parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro's arguments at the commas.
    EXPECT_EQ(events[0], (json{{"event", "input"},
                               {"sequence", 5},
                               {"geometry", 2},
                               {"input", touch("touchDown", 247, 292)}}));
    EXPECT_EQ(events[1]["input"], touch("touchUp", 247, 292));
}

TEST_F(ViewFixture, AspectTolerance) {
    view.mouseDown(100, 100);
    // Only the proportions are compared, not the size: 544 / 1168 ≈ 0.466 against 1080 / 2340 ≈
    // 0.462. The held touch therefore goes on.
    view.display(viewer::Picture{544, 1168, nullptr},
                 phone());  // |ln| ≈ 0.009: still the same shape
    EXPECT_TRUE(view.frameInfo());
    EXPECT_EQ(inputs(), (std::vector<json>{touch("touchDown", 247, 292)}));
    view.display(viewer::Picture{1170, 540, nullptr}, phone());  // |ln| ≈ 1.55: turned
    EXPECT_FALSE(view.frameInfo());
    EXPECT_EQ(inputs(),
              (std::vector<json>{touch("touchDown", 247, 292), touch("touchUp", 247, 292)}));
    view.mouseDown(200, 100);
    // A right release carries no point, so its silence shows that input as a whole is off, not
    // just that a point missed the picture.
    view.rightMouseUp();
    EXPECT_EQ(events.size(), 2u);  // input is off while the shapes differ
}

TEST_F(ViewFixture, GeometryChangeReleasesWithTheOldFrame) {
    view.mouseDown(100, 100);
    // The picture keeps its size and only the frame's numbers change. The release must go out
    // before the new frame is taken over, since its coordinates belong to geometry 2.
    view.display(viewer::Picture{1080, 2340, nullptr}, phone(9, 3));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["input"], touch("touchUp", 247, 292));
    EXPECT_EQ(events[1]["geometry"], 2);
    EXPECT_EQ(events[1]["sequence"], 5);
    view.rightMouseUp();
    EXPECT_EQ(events[2]["sequence"], 9);
}

// (201, 400) maps to (542, 1170), the last point inside, and the touchUp repeats it. The list is
// compared only at the end, so the test fixes where the touch ends, not which of the calls sends
// the touchUp.
TEST_F(ViewFixture, DragLeavingThePictureEndsAtTheLastInsidePoint) {
    view.mouseDown(100, 100);
    view.mouseDragged(201, 400);
    view.mouseDragged(5, 400);  // over the bar
    view.mouseDragged(395, 500);
    view.mouseUp(398, 500);
    view.mouseDragged(210, 400);  // no touch held: nothing
    EXPECT_EQ(inputs(),
              (std::vector<json>{touch("touchDown", 247, 292), touch("touchMove", 542, 1170),
                                 touch("touchUp", 542, 1170)}));
}

TEST_F(ViewFixture, WheelIsADragEndedByTheTimer) {
    using namespace std::chrono_literals;
    // The view is handed the time with each call, so the test needs no waiting and can check the
    // limit to the millisecond.
    auto t0 = screen_view::Clock::time_point{} + 100s;
    view.scrollWheel(100, 100, 0, -2, false, t0);       // wheel: 30 pixels per unit
    view.scrollWheel(100, 100, 1, 0, true, t0 + 50ms);  // touch surface: 3
    // Only 119 ms have passed since the second scroll, so there is a touchDown and two moves but
    // no touchUp. The first scroll is 169 ms old by now, which shows that each scroll restarts the
    // period of 120 ms.
    view.tick(t0 + 50ms + 119ms);
    EXPECT_EQ(events.size(), 3u);
    // This comes 100 ms after the scroll before it and so continues the same drag. The move would
    // be -1000 × 30 = -30000 pixels from y = 232 and is held at 0.
    view.scrollWheel(100, 100, 0, -1000, false, t0 + 150ms);  // stays on the display
    // Exactly 120 ms after the last scroll is already enough to end the drag.
    view.tick(t0 + 150ms + 120ms);
    EXPECT_EQ(inputs(),
              (std::vector<json>{touch("touchDown", 247, 292), touch("touchMove", 247, 232),
                                 touch("touchMove", 250, 232), touch("touchMove", 250, 0),
                                 touch("touchUp", 250, 0)}));
    EXPECT_FALSE(view.wheelEnd());
    events.clear();
    // The earlier drag is over, so this scroll sends a new touchDown at (247, 292) before its
    // move. Both directions run past the display and are held at its last pixel.
    view.scrollWheel(100, 100, 1000, 1000, false, t0 + 1s);
    EXPECT_EQ(events.back()["input"], touch("touchMove", 1079, 2339));
    view.scrollWheel(10, 100, 1, 1, false, t0 + 1s);  // over the bar: nothing
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(ViewFixture, OtherButtons) {
    view.rightMouseUp();  // no press needed
    view.otherMouseUp(2);
    view.otherMouseUp(3);
    view.otherMouseUp(4);
    // Buttons 3 and 4 add nothing to the list.
    EXPECT_EQ(inputs(), (std::vector<json>{key("back"), key("home")}));
}

TEST_F(ViewFixture, Keys) {
    struct Case {
        const char* name;
        KeyPress press;
        std::optional<std::string> pasteboard;
        std::vector<json> sent;
    };
    // The second member of a press marks a shortcut: escape sends back without it and nothing with
    // it. The cases that must stay silent despite a shortcut have "x" on the pasteboard, so the
    // silence cannot come from a lack of text.
    const Case cases[] = {
        {"escape", {KeyCode::escape, false, "", ""}, {}, {key("back")}},
        {"home", {KeyCode::home, false, "", ""}, {}, {key("home")}},
        {"return", {KeyCode::returnKey, false, "", ""}, {}, {key("enter")}},
        {"backspace", {KeyCode::backspace, false, "", ""}, {}, {key("backspace")}},
        {"forward delete", {KeyCode::forwardDelete, false, "", ""}, {}, {key("delete")}},
        {"tab", {KeyCode::tab, false, "", ""}, {}, {key("tab")}},
        {"arrows", {KeyCode::up, false, "", ""}, {}, {key("up")}},
        {"typed text", {KeyCode::other, false, "", "é"}, {}, {text("é")}},
        {"dead key", {KeyCode::other, false, "", ""}, {}, {}},
        {"paste", {KeyCode::other, true, "v", ""}, "第一行\n第二行", {text("第一行\n第二行")}},
        {"paste with shift is passed on", {KeyCode::other, true, "V", ""}, "x", {}},
        {"paste without text", {KeyCode::other, true, "v", ""}, std::nullopt, {}},
        {"other shortcut", {KeyCode::escape, true, "", ""}, "x", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        // Set before the key press, because the view fetches the text through the fixture's
        // callback while handling it.
        pasteboard = c.pasteboard;
        view.keyDown(c.press);
        EXPECT_EQ(inputs(), c.sent);
    }
}

TEST(TextPieces, OnlyTextTheMainProgramAccepts) {
    const std::string threeBytes = "界";
    // 1366 characters of three bytes make 4098 bytes. The limit of 4096 falls inside the last
    // character, as 1365 × 3 = 4095.
    std::string long4098;
    for (int i = 0; i < 1366; ++i) long4098 += threeBytes;
    struct Case {
        const char* name;
        std::string in;
        std::vector<std::string> out;
    };
    // The string with \0 is given its length of 9, since the literal would otherwise end at that
    // byte. The literals around \xff and \xbd are split because a following b would be read as a
    // further hex digit. Input that leaves no text gives an empty list, not a list with one empty
    // piece.
    const Case cases[] = {
        {"plain", "hello", {"hello"}},
        {"CR LF becomes LF", "a\r\nb\r\n", {"a\nb\n"}},
        {"lone CR dropped", "a\rb", {"ab"}},
        {"tab and LF kept", "a\tb\nc", {"a\tb\nc"}},
        {"C0, DEL and C1 dropped", std::string("x\x01\x1b\x7f\xc2\x85y\0z", 9), {"xyz"}},
        {"only controls", "\r\x02", {}},
        {"empty", "", {}},
        {"invalid UTF-8 replaced",
         "a\xff"
         "b",
         {"a\xef\xbf\xbd"
          "b"}},
        {"exactly 4096 bytes", std::string(4096, 'a'), {std::string(4096, 'a')}},
        {"4097 bytes", std::string(4097, 'a'), {std::string(4096, 'a'), "a"}},
        {"split at a character boundary", long4098, {long4098.substr(0, 4095), threeBytes}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(screen_view::textPieces(c.in), c.out);
    }
}

TEST_F(ViewFixture, LongPasteBecomesSeveralTextEvents) {
    // Dropping the CR leaves 9001 bytes, which make pieces of 4096, 4096 and 809 bytes; the last
    // holds 808 letters and the LF.
    pasteboard = std::string(9000, 'q') + "\r\n";
    view.keyDown({KeyCode::other, true, "v", ""});
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["input"]["text"].get<std::string>().size(), 4096u);
    EXPECT_EQ(events[2]["input"]["text"], std::string(9000 - 8192, 'q') + "\n");
}

TEST_F(ViewFixture, ViewOnlySendsNothing) {
    view.mouseDown(100, 100);
    view.setReadOnly(true);  // releases the touch first
    EXPECT_EQ(inputs(),
              (std::vector<json>{touch("touchDown", 247, 292), touch("touchUp", 247, 292)}));
    // From here on the list must stay empty, through a whole click with a drag, the buttons, the
    // wheel, keys, typed text and a paste that has text to send.
    events.clear();
    view.mouseDown(100, 100);
    view.mouseDragged(120, 100);
    view.mouseUp(120, 100);
    view.rightMouseUp();
    view.otherMouseUp(2);
    view.scrollWheel(100, 100, 0, 1, false, screen_view::Clock::now());
    view.keyDown({KeyCode::escape, false, "", ""});
    view.keyDown({KeyCode::other, false, "", "a"});
    pasteboard = "x";
    view.keyDown({KeyCode::other, true, "v", ""});
    EXPECT_TRUE(events.empty());
    view.setReadOnly(false);
    // Input works again at once, without a new picture or frame.
    view.rightMouseUp();
    EXPECT_EQ(inputs(), (std::vector<json>{key("back")}));
}

TEST_F(ViewFixture, LosingFocusReleasesTheTouch) {
    view.mouseDown(100, 100);
    view.resignFirstResponder();
    // The touch is already released, so the second call must not send another touchUp.
    view.resignFirstResponder();
    EXPECT_EQ(inputs(),
              (std::vector<json>{touch("touchDown", 247, 292), touch("touchUp", 247, 292)}));
}

}  // namespace
