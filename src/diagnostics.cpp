#include "diagnostics.h"

#include <chrono>
#include <thread>

#include <openssl/evp.h>
#include <turbojpeg.h>

#include <memory>

#include "base/jsonio.h"
#include "base/os.h"
#include "hdc/manager.h"
#include "mtp/mtp.h"

namespace diagnostics {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kCycles = 3;
constexpr auto kDiscoveryWait = 10s;
constexpr auto kDiscoveryPoll = 250ms;
constexpr auto kPause = 1s;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::unexpected<error::Error> failed(const model::Fault& fault) {
    return std::unexpected(error::Error::from(fault));
}

constexpr std::string_view kJpegUrl = "data:image/jpeg;base64,";
constexpr auto kStreamFor = 20s;
constexpr int kPlainFrames = 3;

Json member_or_null(const Json& result, const char* key) {
    return result.is_object() && result.contains(key) ? result[key] : Json();
}

// Standard Base64 text to bytes.
std::expected<std::string, error::Error> from_base64(std::string_view text) {
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::unique_ptr<EVP_ENCODE_CTX, void (*)(EVP_ENCODE_CTX*)> context(EVP_ENCODE_CTX_new(),
                                                                       EVP_ENCODE_CTX_free);
    if (!context) return std::unexpected(error::Error("Base64 decoder unavailable"));
    EVP_DecodeInit(context.get());
    int written = 0, last = 0;
    if (EVP_DecodeUpdate(context.get(), reinterpret_cast<unsigned char*>(bytes.data()), &written,
                         reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size())) < 0 ||
        EVP_DecodeFinal(context.get(), reinterpret_cast<unsigned char*>(bytes.data()) + written,
                        &last) < 0)
        return std::unexpected(error::Error("Invalid Base64 text"));
    bytes.resize(static_cast<std::size_t>(written + last));
    return bytes;
}

// Decodes the whole picture; a warning counts as a failure.
std::expected<void, error::Error> decode_jpeg(std::string_view bytes) {
    std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
    if (!decoder) return std::unexpected(error::Error(tjGetErrorStr2(nullptr)));
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    int width = 0, height = 0, subsampling = 0, colours = 0;
    if (tjDecompressHeader3(decoder.get(), data, bytes.size(), &width, &height, &subsampling,
                            &colours) != 0)
        return std::unexpected(error::Error(tjGetErrorStr2(decoder.get())));
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
    if (tjDecompress2(decoder.get(), data, bytes.size(), pixels.data(), width, 0, height, TJPF_RGB,
                      TJFLAG_STOPONWARNING) != 0)
        return std::unexpected(error::Error(tjGetErrorStr2(decoder.get())));
    return {};
}

}  // namespace

std::expected<void, error::Error> screen(const std::vector<std::string>& arguments, bool stream,
                                         int out) {
    if (arguments.empty() || arguments.size() > 3)
        return std::unexpected(error::Error("用法：--check-screen /absolute/path/to/hdc [设备 ID] [保存目录]"));
    auto print = [out](const Json& line) { (void)os::write_all(out, jsonio::dump(line) + "\n"); };
    auto manager = std::make_shared<hdc::Manager>();
    auto call = [&](const std::string& method,
                    const Json& params) -> std::expected<Json, error::Error> {
        auto result = manager->call(method, params);
        if (!result) return failed(result.error());
        return *result;
    };

    auto tool = call("configure", {{"path", arguments[0]}});
    if (!tool) return std::unexpected(tool.error());
    print({{"stage", "tool"}, {"version", member_or_null(*tool, "version")}});
    auto devices = call("devices", Json::object());
    if (!devices) return std::unexpected(devices.error());
    Json target;
    if (arguments.size() >= 2) {
        target = arguments[1];
    } else {
        std::vector<Json> connected;
        const Json listed = member_or_null(*devices, "devices");
        if (listed.is_array())
            for (const auto& entry : listed)
                if (entry.is_object() && entry.value("state", Json()) == "Connected")
                    connected.push_back(member_or_null(entry, "id"));
        if (connected.size() != 1)
            return std::unexpected(error::Error(
                "需要恰好一台已授权 HDC 设备，或明确指定设备 ID。当前已连接 " +
                std::to_string(connected.size()) + " 台。"));
        target = connected.front();
    }
    auto opened = call("screenStart", {{"target", target}});
    if (!opened) return std::unexpected(opened.error());
    const Json session = member_or_null(*opened, "session");
    print({{"control", false},
           {"inputCapabilities", member_or_null(*opened, "inputCapabilities")},
           {"mode", member_or_null(*opened, "mode")},
           {"stage", "open"}});

    // From here on the session is stopped whatever happens.
    std::size_t decoded = 0;
    const auto began = Clock::now();
    auto checked = [&]() -> std::expected<void, error::Error> {
        auto printed = began;
        Json after = 0;
        for (int iteration = 0;; ++iteration) {
            if (stream ? Clock::now() - began >= kStreamFor : iteration >= kPlainFrames) break;
            auto frame = call("screenFrame", {{"session", session}, {"after", after}});
            if (!frame) return std::unexpected(frame.error());
            if (member_or_null(*frame, "unchanged") != true) {
                const Json url = member_or_null(*frame, "dataUrl");
                if (!url.is_string()) return std::unexpected(error::Error("Missing JPEG"));
                const std::string& text = url.get_ref<const std::string&>();
                if (text.size() < kJpegUrl.size() || !text.starts_with(kJpegUrl))
                    return std::unexpected(error::Error("Invalid JPEG URL"));
                auto bytes = from_base64(std::string_view(text).substr(kJpegUrl.size()));
                if (!bytes) return std::unexpected(bytes.error());
                if (auto picture = decode_jpeg(*bytes); !picture)
                    return std::unexpected(picture.error());
                ++decoded;
            }
            after = member_or_null(*frame, "sequence");
            if (stream && Clock::now() - printed < 1s) continue;
            Json line{{"sequence", after}, {"stage", "frame"}, {"uniqueFrames", decoded}};
            for (const char* key : {"frameAgeMs", "height", "mbps", "receivedFps", "width"})
                line[key] = member_or_null(*frame, key);
            print(line);
            printed = Clock::now();
        }
        if (arguments.size() == 3) {
            auto saved = call("screenSave", {{"session", session}, {"directory", arguments[2]}});
            if (!saved) return std::unexpected(saved.error());
            print({{"bytes", member_or_null(*saved, "bytes")},
                   {"path", member_or_null(*saved, "path")},
                   {"stage", "saved"}});
        }
        const double seconds = seconds_since(began);
        print({{"connectionPassed", decoded > 0},
               {"consumerFps", stream ? Json(static_cast<double>(decoded) / seconds) : Json()},
               {"decodedFrames", decoded},
               {"inputSent", false},
               {"performanceRequiresMovingScreen", true},
               {"seconds", seconds},
               {"uniqueFrames", decoded}});
        return {};
    }();
    auto stopped = call("screenStop", {{"session", session}});
    manager->stop();
    if (!checked) return checked;
    if (!stopped) return std::unexpected(stopped.error());
    // A check that saw no picture has not passed, whatever else went well.
    if (decoded == 0)
        return std::unexpected(error::Error("投屏检查未通过：没有收到可解码的手机画面。"));
    return {};
}

std::expected<void, error::Error> reconnect(int out) {
    auto print = [out](const Json& line) { (void)os::write_all(out, jsonio::dump(line) + "\n"); };
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        auto discovery = Clock::now();
        std::vector<model::DeviceInfo> devices;
        for (;;) {
            auto scanned = mtp::scan();
            if (!scanned) return failed(scanned.error());
            devices = std::move(*scanned);
            if (!devices.empty() || Clock::now() - discovery >= kDiscoveryWait) break;
            std::this_thread::sleep_for(kDiscoveryPoll);
        }
        if (devices.size() != 1)
            return std::unexpected(error::Error("重连验收需要恰好一台可用的 USB 文件传输设备，当前发现 " +
                                                std::to_string(devices.size()) + " 台。"));
        const model::DeviceInfo& device = devices.front();
        print({{"cycle", cycle},
               {"device", device.id},
               {"discoverySeconds", seconds_since(discovery)},
               {"stage", "opening"}});

        auto opening = Clock::now();
        auto opened = mtp::NativeDevice::open(device);
        if (!opened) return failed(opened.error());
        std::unique_ptr<mtp::NativeDevice> phone = std::move(*opened);
        auto storages = phone->storages();
        if (!storages) return failed(storages.error());
        if (storages->empty()) return std::unexpected(error::Error("设备没有返回存储位置。"));
        std::size_t root_entries = 0;
        for (const auto& storage : *storages) {
            auto entries = phone->list(storage.id, model::kRootFolder);
            if (!entries) return failed(entries.error());
            root_entries += entries->size();
        }
        print({{"cycle", cycle},
               {"rootEntries", root_entries},
               {"seconds", seconds_since(opening)},
               {"stage", "readable"},
               {"storages", storages->size()}});

        print({{"cycle", cycle}, {"stage", "closing"}});
        auto closing = Clock::now();
        phone.reset();
        print({{"cycle", cycle}, {"seconds", seconds_since(closing)}, {"stage", "closed"}});
        std::this_thread::sleep_for(kPause);
    }
    print({{"cycles", kCycles}, {"pass", true}, {"write", false}});
    return {};
}

}  // namespace diagnostics
