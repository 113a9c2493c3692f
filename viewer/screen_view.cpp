#include "screen_view.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace screen_view {

using nlohmann::json;

std::optional<std::string_view> keyName(KeyCode code) {
    switch (code) {
        case KeyCode::escape:
            return "back";
        case KeyCode::returnKey:
            return "enter";
        case KeyCode::backspace:
            return "backspace";
        case KeyCode::forwardDelete:
            return "delete";
        case KeyCode::tab:
            return "tab";
        case KeyCode::left:
            return "left";
        case KeyCode::right:
            return "right";
        case KeyCode::down:
            return "down";
        case KeyCode::up:
            return "up";
        case KeyCode::home:
            return "home";
        case KeyCode::other:
            break;
    }
    return std::nullopt;
}

namespace {

// Decodes one UTF-8 character at i; returns its code point and length, or
// U+FFFD with length 1 for a byte that does not start a valid sequence.
std::pair<char32_t, std::size_t> decodeUtf8(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = lead >= 0xf0 && lead <= 0xf4  ? 4
                         : lead >= 0xe0                ? 3
                         : lead >= 0xc2 && lead < 0xe0 ? 2
                                                       : 0;
    if (length == 0 || i + length > s.size()) return {0xfffd, 1};
    char32_t code = lead & (0xff >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return {0xfffd, 1};
        code = (code << 6) | (byte(i + k) & 0x3f);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return {0xfffd, 1};
    return {code, length};
}

bool refused(char32_t code) {
    return (code < 0x20 && code != '\t' && code != '\n') || (code >= 0x7f && code <= 0x9f);
}

}  // namespace

std::vector<std::string> textPieces(std::string_view text) {
    std::vector<std::string> pieces;
    std::string piece;
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i, 2) == "\r\n") {
            i += 1;  // the line feed follows
            continue;
        }
        auto [code, length] = decodeUtf8(text, i);
        std::string_view bytes = code == 0xfffd && length == 1 ? std::string_view("\xef\xbf\xbd")
                                                               : text.substr(i, length);
        i += length;
        if (refused(code)) continue;
        if (piece.size() + bytes.size() > maxTextBytes) pieces.push_back(std::exchange(piece, {}));
        piece.append(bytes);
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

ScreenView::ScreenView(Sink sink, Pasteboard pasteboard, double width, double height)
    : sink_(std::move(sink)),
      pasteboard_(std::move(pasteboard)),
      boundsWidth_(width),
      boundsHeight_(height) {}

void ScreenView::setBounds(double width, double height) {
    boundsWidth_ = width;
    boundsHeight_ = height;
}

Rect ScreenView::pictureRect() const {
    double scale = std::min(boundsWidth_ / displayWidth_, boundsHeight_ / displayHeight_);
    double width = displayWidth_ * scale, height = displayHeight_ * scale;
    return Rect{(boundsWidth_ - width) / 2, (boundsHeight_ - height) / 2, width, height};
}

void ScreenView::display(const viewer::Picture& picture, const ViewerWire::ScreenFrame& frame) {
    if (!frameInfo_ || frameInfo_->geometry != frame.geometry) releaseTouch();
    displayWidth_ = picture.width;
    displayHeight_ = picture.height;
    double shapes = (displayWidth_ / displayHeight_) /
                    (static_cast<double>(frame.width) / static_cast<double>(frame.height));
    if (std::abs(std::log(shapes)) < aspectTolerance) {
        frameInfo_ = frame;
    } else {
        releaseTouch();
        frameInfo_.reset();
    }
}

void ScreenView::setReadOnly(bool readOnly) {
    if (readOnly) releaseTouch();
    readOnly_ = readOnly;
}

std::optional<Point> ScreenView::point(double x, double y) const {
    if (readOnly_ || !frameInfo_) return std::nullopt;
    Rect r = pictureRect();
    if (!(r.width > 0 && r.height > 0)) return std::nullopt;
    if (!(x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height)) return std::nullopt;
    auto width = static_cast<double>(frameInfo_->width),
         height = static_cast<double>(frameInfo_->height);
    // Rounding can carry a point just inside the right or bottom edge onto it;
    // it stays on the last pixel.
    double px = std::clamp(std::floor((x - r.x) * width / r.width), 0.0, width - 1);
    double py = std::clamp(std::floor((y - r.y) * height / r.height), 0.0, height - 1);
    return Point{px, py};
}

void ScreenView::input(json object) {
    if (readOnly_ || !frameInfo_) return;
    sink_(json{{"event", "input"},
               {"sequence", frameInfo_->sequence},
               {"geometry", frameInfo_->geometry},
               {"input", std::move(object)}});
}

void ScreenView::touch(const char* kind, double x, double y) {
    input(json{
        {"kind", kind}, {"x", static_cast<std::int64_t>(x)}, {"y", static_cast<std::int64_t>(y)}});
}

void ScreenView::text(std::string_view text) {
    for (auto& piece : textPieces(text)) input(json{{"kind", "text"}, {"text", std::move(piece)}});
}

void ScreenView::releaseTouch() {
    wheelEnd_.reset();
    if (pressed_) {
        touch("touchUp", pressed_->x, pressed_->y);
        pressed_.reset();
    }
}

void ScreenView::mouseDown(double x, double y) {
    releaseTouch();
    if (auto p = point(x, y)) {
        pressed_ = *p;
        touch("touchDown", p->x, p->y);
    }
}

void ScreenView::mouseDragged(double x, double y) {
    if (!pressed_) return;
    if (auto p = point(x, y)) {
        pressed_ = *p;
        touch("touchMove", p->x, p->y);
    }
}

void ScreenView::mouseUp(double x, double y) {
    if (pressed_) {
        if (auto p = point(x, y)) pressed_ = *p;
    }
    releaseTouch();
}

void ScreenView::rightMouseUp() {
    input(json{{"kind", "key"}, {"key", "back"}});
}

void ScreenView::otherMouseUp(int button) {
    if (button == 2) input(json{{"kind", "key"}, {"key", "home"}});
}

void ScreenView::scrollWheel(double x, double y, double deltaX, double deltaY, bool precise,
                             Clock::time_point now) {
    auto p = point(x, y);
    if (!p) return;
    if (!pressed_) {
        pressed_ = *p;
        touch("touchDown", p->x, p->y);
    }
    double step = precise ? 3 : 30;
    auto width = static_cast<double>(frameInfo_->width),
         height = static_cast<double>(frameInfo_->height);
    double nx = std::max(std::min(pressed_->x + step * deltaX, width - 1), 0.0);
    double ny = std::max(std::min(pressed_->y + step * deltaY, height - 1), 0.0);
    pressed_ = Point{nx, ny};
    touch("touchMove", nx, ny);
    wheelEnd_ = now + wheelRelease;
}

void ScreenView::tick(Clock::time_point now) {
    if (wheelEnd_ && now >= *wheelEnd_) releaseTouch();
}

void ScreenView::keyDown(const KeyPress& key) {
    if (readOnly_) return;
    if (key.command) {
        if (key.charactersIgnoringModifiers == "v" && pasteboard_) {
            if (auto pasted = pasteboard_()) text(*pasted);
        }
        return;
    }
    if (auto name = keyName(key.code)) {
        input(json{{"kind", "key"}, {"key", *name}});
    } else if (!key.characters.empty()) {
        text(key.characters);
    }
}

}  // namespace screen_view
