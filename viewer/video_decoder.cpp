#include "video_decoder.h"

namespace video_decoder {

using decoder_session::Bytes;
using viewer::Error;

namespace {

constexpr int nalType(std::span<const std::uint8_t> unit) {
    return unit.empty() ? -1 : unit[0] & 0x1f;
}

constexpr int typeIdr = 5, typeSps = 7, typePps = 8, typeDelimiter = 9;

std::unexpected<Error> corrupt(std::string text) {
    return std::unexpected(Error{Error::Kind::corruptData, std::move(text)});
}

// Stores a parameter set when it differs from the current one.
bool replace(Bytes& current, std::span<const std::uint8_t> unit) {
    if (current.size() == unit.size() && std::equal(unit.begin(), unit.end(), current.begin()))
        return false;
    current.assign(unit.begin(), unit.end());
    return true;
}

}  // namespace

std::vector<std::span<const std::uint8_t>> annexB(std::span<const std::uint8_t> data) {
    std::vector<std::span<const std::uint8_t>> units;
    const std::size_t n = data.size();
    if (n < 3) return units;
    bool found = false;
    std::size_t unitStart = 0;
    std::size_t i = 0;
    while (i + 2 < n) {
        std::size_t codeLength = 0;
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            codeLength = 3;
        } else if (i + 3 < n && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 &&
                   data[i + 3] == 1) {
            codeLength = 4;
        }
        if (codeLength == 0) {
            ++i;
            continue;
        }
        if (found && i > unitStart) units.push_back(data.subspan(unitStart, i - unitStart));
        found = true;
        i += codeLength;
        unitStart = i;
    }
    if (found && unitStart < n) units.push_back(data.subspan(unitStart));
    return units;
}

VideoDecoder::VideoDecoder(decoder_session::Factory factory) : factory_(std::move(factory)) {}

VideoDecoder::~VideoDecoder() {
    stop();
    session_.reset();
}

void VideoDecoder::stop() {
    {
        std::lock_guard guard(slotLock_);
        stopped_ = true;
    }
    slotFree_.notify_all();
}

bool VideoDecoder::takeSlot() {
    std::unique_lock lock(slotLock_);
    slotFree_.wait(lock, [&] { return slots_ > 0 || stopped_; });
    if (stopped_) return false;
    --slots_;
    return true;
}

void VideoDecoder::releaseSlot() {
    {
        std::lock_guard guard(slotLock_);
        ++slots_;
    }
    slotFree_.notify_one();
}

void VideoDecoder::recover() {
    bool entered = false;
    {
        std::lock_guard guard(recoveryLock_);
        entered = !needsKeyframe_;
        needsKeyframe_ = true;
        if (entered) ++epoch_;
    }
    if (entered && failure_) failure_();
}

std::expected<void, Error> VideoDecoder::decode(std::span<const std::uint8_t> accessUnit,
                                                const ViewerWire::ScreenFrame& frame) {
    auto units = annexB(accessUnit);
    if (units.empty()) return corrupt("access unit without a start code");

    bool wasRecovering = false;
    bool skipped = false;
    std::uint64_t epoch = 0;
    {
        std::lock_guard guard(recoveryLock_);
        epoch = epoch_;
        wasRecovering = needsKeyframe_;
        if (wasRecovering) {
            bool idr = std::any_of(units.begin(), units.end(),
                                   [](auto u) { return nalType(u) == typeIdr; });
            if (idr)
                needsKeyframe_ = false;
            else
                skipped = true;
        }
    }

    Bytes avcc;
    bool parametersChanged = false;
    bool hasSlice = false;
    for (auto unit : units) {
        int type = nalType(unit);
        if (type == typeSps) {
            parametersChanged |= replace(sps_, unit);
        } else if (type == typePps) {
            parametersChanged |= replace(pps_, unit);
        } else if (type == typeDelimiter) {
            continue;
        } else {
            hasSlice |= type >= 1 && type <= 5;
            auto length = static_cast<std::uint32_t>(unit.size());
            avcc.push_back(static_cast<std::uint8_t>(length >> 24));
            avcc.push_back(static_cast<std::uint8_t>(length >> 16));
            avcc.push_back(static_cast<std::uint8_t>(length >> 8));
            avcc.push_back(static_cast<std::uint8_t>(length));
            avcc.insert(avcc.end(), unit.begin(), unit.end());
        }
    }

    if (wasRecovering || parametersChanged) {
        if (auto configured = configure(); !configured) return configured;
    }
    if (skipped || !hasSlice) return {};
    if (avcc.empty() || !session_) {
        recover();
        return {};
    }
    if (!takeSlot()) return std::unexpected(Error{Error::Kind::cancelled, "decoder stopped"});
    auto submitted = session_->submit(std::move(avcc), decoder_session::Context{frame, epoch});
    if (!submitted) {
        releaseSlot();  // the session never completes a unit it refused
        return corrupt(submitted.error().text);
    }
    return {};
}

std::expected<void, Error> VideoDecoder::configure() {
    if (sps_.empty() || pps_.empty()) return {};
    if (session_) {
        session_->finish();
        session_.reset();
    }
    auto session = factory_(sps_, pps_,
                            [this](const decoder_session::Context& context, int status,
                                   std::optional<viewer::Picture> picture) {
                                completed(context, status, std::move(picture));
                            });
    if (!session) return std::unexpected(session.error());
    session_ = std::move(*session);
    return {};
}

void VideoDecoder::completed(const decoder_session::Context& context, int status,
                             std::optional<viewer::Picture> picture) {
    if (status != 0) {
        recover();
    } else if (picture && output_) {
        bool current = false;
        {
            std::lock_guard guard(recoveryLock_);
            current = context.epoch == epoch_;
        }
        if (current) output_(std::move(*picture), context.frame);
    }
    releaseSlot();
}

}  // namespace video_decoder
