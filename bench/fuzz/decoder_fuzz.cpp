// libFuzzer target for the agent stream decoder. The first byte picks a read
// size; the rest is the stream. Fed whole and fed in reads of that size, the
// decoder must give the same packets and end the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonio.h"
#include "hdc/screen/protocol.h"

namespace {

using namespace hdc::screen_protocol;

// Drains the decoder into `out`; false once it has failed.
bool drain(Decoder& decoder, std::vector<std::string>& out) {
    for (;;) {
        auto packet = decoder.next();
        if (!packet) {
            out.push_back("fault");
            return false;
        }
        if (!*packet) return true;
        if (auto* value = std::get_if<model::Json>(&**packet))
            out.push_back("json " + jsonio::dump(*value));
        else
            out.push_back("jpeg " + std::get<Jpeg>(**packet).bytes);
    }
}

std::vector<std::string> decode(std::string_view stream, std::size_t step) {
    Decoder decoder;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        auto piece = stream.substr(at, step);
        if (decoder.size() + piece.size() > kMaxBuffer) {
            out.push_back("fault");
            return out;
        }
        decoder.append(piece);
        if (!drain(decoder, out)) return out;
    }
    return out;
}

}  // namespace

#ifdef FUZZ_FAULT_MAKE
// The one function of the model the decoder calls, without the rest of base/.
model::Fault model::Fault::make(std::string code, std::string message) {
    return Fault{std::move(code), std::move(message), false};
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t step = data[0] % 97 + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    auto whole = decode(stream, stream.size() + 1);
    auto pieces = decode(stream, step);
    if (whole != pieces) std::abort();
    return 0;
}
