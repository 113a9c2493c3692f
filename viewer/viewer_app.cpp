#include "viewer_app.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "video_decoder.h"

namespace viewer_app {

using nlohmann::json;
using ViewerWire::ScreenFrame;

namespace {

// A frame whose display size cannot place a picture or map a point.
bool usable(const ScreenFrame& frame) {
    return frame.width > 0 && frame.height > 0;
}

}  // namespace

Size fittedSize(const ScreenFrame& frame, std::optional<Size> visible) {
    Size screen = visible.value_or(Size{1000, 900});
    auto width = static_cast<double>(frame.width), height = static_cast<double>(frame.height);
    double scale = std::min({(screen.width - 100) / width, (screen.height - 100) / height,
                             820 / std::max(width, height)});
    return Size{width * scale, height * scale};
}

ViewerApp::ViewerApp(std::string deviceName, Window& window, screen_view::ScreenView& view,
                     main_queue::MainQueue& queue, Sink sink, Uptime uptime)
    : deviceName_(std::move(deviceName)),
      window_(window),
      view_(view),
      queue_(queue),
      sink_(std::move(sink)),
      uptime_(std::move(uptime)) {}

void ViewerApp::setTitle(std::string title) {
    title_ = std::move(title);
    window_.setTitle(title_);
}

void ViewerApp::didFinishLaunching() {
    setTitle(deviceName_ + connectingTitle);
    window_.setLoadingLabel(connectingLabel);
    window_.center();
    window_.focus();
}

void ViewerApp::receive(ViewerWire::Reader& reader, const decoder_session::Factory& decoders) {
    video_decoder::VideoDecoder decoder(decoders);
    decoder.setOutput([this](viewer::Picture picture, const ScreenFrame& frame) {
        present(std::move(picture), frame);
    });
    decoder.setFailure([this] { sink_(json{{"event", "decoderError"}}); });
    for (;;) {
        auto record = reader.read();
        if (!record) {
            if (record.error().kind != viewer::Error::Kind::cancelled)
                std::fprintf(stderr, "tamsel-screen: input: %s\n", record.error().text.c_str());
            break;
        }
        const auto& message = record->message;
        if (message.kind == "video" && message.frame) {
            if (auto decoded = decoder.decode(record->payload, *message.frame); !decoded) {
                std::fprintf(stderr, "tamsel-screen: video: %s\n", decoded.error().text.c_str());
                decoder.recover();
            }
            continue;
        }
        if (message.kind == "progress") {
            queue_.post([this, text = message.message] { progress(text); });
        } else if (message.kind == "focus") {
            queue_.post([this] { window_.focus(); });
        } else if (message.kind == "error") {
            queue_.post([this, text = message.message] { error(text); });
        } else if (message.kind == "close") {
            queue_.post([this] { window_.terminate(); });
            return;
        } else {
            std::fprintf(stderr, "tamsel-screen: input: unexpected record \"%s\"\n",
                         message.kind.c_str());
            break;
        }
    }
    queue_.post([this] { window_.terminate(); });
}

void ViewerApp::progress(const std::optional<std::string>& text) {
    if (announced_ || stopped_) return;
    std::string label = text.value_or(connectingLabel);
    window_.setLoadingLabel(label);
    setTitle(deviceName_ + " · " + label);
}

void ViewerApp::error(const std::optional<std::string>& text) {
    stopped_ = true;
    setTitle(text.value_or(endedTitle));
    view_.setReadOnly(true);
    window_.hideLoading();
    window_.showError(stoppedMessage, text.value_or(checkUsbText));
}

void ViewerApp::present(viewer::Picture picture, const ScreenFrame& frame) {
    bool wasScheduled = false;
    {
        std::lock_guard guard(pendingLock_);
        pending_.emplace(std::move(picture), frame);
        wasScheduled = std::exchange(scheduled_, true);
    }
    if (!wasScheduled) queue_.post([this] { presentPending(); });
}

void ViewerApp::presentPending() {
    std::optional<std::pair<viewer::Picture, ScreenFrame>> taken;
    {
        std::lock_guard guard(pendingLock_);
        taken.swap(pending_);
        scheduled_ = false;
    }
    if (!taken) return;
    auto& [picture, frame] = *taken;
    if (!usable(frame)) {
        std::fprintf(stderr, "tamsel-screen: frame %llu has no usable size\n",
                     static_cast<unsigned long long>(frame.sequence));
        return;
    }
    bool first = !geometry_;
    if (geometry_ != frame.geometry) {
        geometry_ = frame.geometry;
        if (!window_.isFullScreen()) {
            Size size = fittedSize(frame, window_.visibleFrame());
            window_.setContentSize(size);
            view_.setBounds(size.width, size.height);
            if (first) window_.center();
        }
    }
    view_.display(picture, frame);
    // Only a picture on the screen is announced and counted.
    if (!window_.show(picture, view_.pictureRect())) return;
    if (!announced_) {
        announced_ = true;
        window_.hideLoading();
        sink_(json{{"event", "presented"}});
    }
    double now = uptime_();
    samples_.push_back(now);
    while (!samples_.empty() && now - samples_.front() > 1.0) samples_.pop_front();
    if (stopped_) return;
    char rate[64];
    std::snprintf(rate, sizeof rate, "%zu fps · %.1f Mbps", samples_.size(), frame.mbps);
    setTitle(deviceName_ + " · " + rate);
}

void ViewerApp::toggleControl() {
    view_.setReadOnly(!view_.readOnly());
}

void ViewerApp::windowDidResignKey() {
    view_.releaseTouch();
}

void ViewerApp::windowWillClose() {
    view_.releaseTouch();
    window_.terminate();
}

void ViewerApp::willTerminate() {
    view_.releaseTouch();
}

}  // namespace viewer_app
