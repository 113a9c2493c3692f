// Request frames, the reply rule and the decoder of the agent's byte stream.
#include "hdc/screen/protocol.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/jsonio.h"
#include "hdc/screen/agent.h"
#include "shell.h"
#include "temp_folder.h"

namespace {

using Json = model::Json;
using namespace hdc::screen_protocol;
using namespace std::string_literals;

// Decoder cases all expect this one fault. Its first six characters are the "fault " that drain
// and length_of put before a fault's text, which is why the length table can cut them off with
// substr(6).
const std::string kInvalid = "fault screen.invalid_stream: 设备返回了无效的投屏数据，连接已停止。";

// Builds a frame by hand instead of calling request, so the decoder is not tested against the
// program's own encoder. The length always matches the payload; cases that need a false header
// write their own bytes. "{}" with id 7 gives 00 00 00 07 00 00 00 02 between head marker and
// payload.
std::string frame(std::string_view payload, std::uint32_t id = 7) {
    std::string out(kHeadMarker);
    // Highest byte first; the cast keeps the low eight bits of each shifted value. An id of 0x0102
    // becomes 00 00 01 02.
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(id >> shift));
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(n >> shift));
    return out + std::string(payload) + std::string(kTailMarker);
}

// A minimal well-formed image: SOI, a comment segment, a scan with `scan` as its data, EOI.
std::string tiny_jpeg(std::string_view scan = "\x12\x34"s) {
    // Two bytes of SOI, six of comment, four of scan header and two of EOI make 14 plus the scan,
    // so the default scan of two bytes gives the 16 seen in the tables. The s suffix is needed
    // because a plain literal would end at its first zero byte.
    return "\xFF\xD8"s + "\xFF\xFE\x00\x04hi"s + "\xFF\xDA\x00\x02"s + std::string(scan) +
           "\xFF\xD9"s;
}

// What one `next` after another gives, as text: "JSON|", "jpeg N|", then "none" or the fault.
std::string drain(Decoder& decoder) {
    std::string out;
    for (;;) {
        // The answer has three levels: a fault, no packet yet, or a packet. The loop ends on the
        // first two, and packets decoded before a fault stay in the text, so a case can check
        // both.
        auto packet = decoder.next();
        if (!packet) return out + "fault " + packet.error().text();
        if (!*packet) return out + "none";
        // The first star opens the result and the second the optional inside it; what remains is
        // the variant of JSON or image.
        if (auto* value = std::get_if<Json>(&**packet))
            out += jsonio::dump(*value) + "|";
        else
            out += "jpeg " + std::to_string(std::get<Jpeg>(**packet).bytes.size()) + "|";
    }
}

// With TAMSEL_DECODER_SEEDS naming a folder, the streams of the tables below
// are also written there as seeds of the decoder's fuzz target
// (bench/decoder_fuzz.sh): one file per stream and read size, its first byte
// picking the read size of 1, 7 or 64 bytes.
void write_seed(const std::string& name, const std::string& bytes) {
    // Without the variable nothing is written, so normal test runs leave no files behind.
    const char* folder = std::getenv("TAMSEL_DECODER_SEEDS");
    if (!folder) return;
    for (const int step : {1, 7, 64}) {
        const std::string path = std::string(folder) + "/" + name + "_" + std::to_string(step);
        std::ofstream out(path, std::ios::binary);
        // The read size is stored less one: 0, 6 and 63 stand for 1, 7 and 64.
        out << static_cast<char>(step - 1) << bytes;
        // Flushing here brings a write error to light, which the stream's destructor would
        // swallow. It also catches a folder that does not exist, as the stream then never opened.
        ASSERT_TRUE(out.flush()) << path;
    }
}

// Feeds the bytes in a single append. The split test uses this result as its reference for the
// same stream in pieces.
std::string decode(const std::string& bytes) {
    Decoder decoder;
    decoder.append(bytes);
    return drain(decoder);
}

// Asks the image scanner directly, without a decoder around it. The three outcomes become a fault
// text, "more" for an image that is still incomplete, or the length as a decimal number.
std::string length_of(const std::string& bytes) {
    auto outcome = jpeg_length(bytes);
    if (auto* fault = std::get_if<model::Fault>(&outcome)) return "fault " + fault->text();
    if (std::holds_alternative<JpegScan::NeedMore>(outcome)) return "more";
    return std::to_string(std::get<JpegScan::Complete>(outcome).length);
}

TEST(Request, GoldenBytesOfTheFirstRequest) {
    // The keys are listed in a different order from the expected payload, which has them sorted at
    // both levels. The test thus fixes the key order on the wire too.
    const Json object{
        {"request_id", "1"},
        {"params", {{"this", "Driver#0"}, {"api", "Driver.create"}, {"args", Json::array()}}},
        {"module", "com.ohos.devicetest.pellixApiHelper"},
        {"method", "callPellixApi"}};
    const std::string payload =
        R"({"method":"callPellixApi","module":"com.ohos.devicetest.pellixApiHelper",)"
        R"("params":{"api":"Driver.create","args":[],"this":"Driver#0"},"request_id":"1"})";
    // Below 256 the length fits in its last byte, which is what lets the expected header be
    // written as three zero bytes and one cast.
    ASSERT_LT(payload.size(), 256u);
    // The markers are spelled out instead of taken from the constants, so an accidental change to
    // a constant fails here.
    const std::string expected = "_uitestkit_rpc_message_head_"s + "\x00\x00\x00\x01"s +
                                 "\x00\x00\x00"s + static_cast<char>(payload.size()) + payload +
                                 "_uitestkit_rpc_message_tail_";
    EXPECT_EQ(request(object, 1), expected);
    // 64 is the fixed cost of a frame: 28 bytes of head marker, 4 of id, 4 of length and 28 of
    // tail marker.
    EXPECT_EQ(request(object, 1).size(), payload.size() + 64);
    // Big-endian id and length.
    const std::string high = request(Json::object(), 0x01020304);
    // Position 28 is just past the head marker. Four different id bytes show a swapped order,
    // which the id 1 above would only partly do; the length 2 is that of "{}".
    EXPECT_EQ(high.substr(28, 8), "\x01\x02\x03\x04\x00\x00\x00\x02"s);
}

// The name also becomes part of the seed's file name, so two cases of one table must not share it.
// The expected text is in the form drain gives.
struct DecodeCase {
    const char* name;
    std::string bytes;
    std::string expected;
};

// Without this GoogleTest would describe a case by its raw contents, which here can be binary or
// tens of thousands of bytes long.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

// Only the table runs with this parameter. The plain tests named Decode further down have no
// parameter and are not repeated for each case.
class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Table) {
    write_seed(std::string("decode_") + GetParam().name, GetParam().bytes);
    EXPECT_EQ(decode(GetParam().bytes), GetParam().expected);
}

// 65,534 letters and two quotes make 65,536 bytes, exactly 64 KiB; the next string is one byte
// over.
const std::string kJson64k = "\"" + std::string(65534, 'a') + "\"";
const std::string kJson64k1 = "\"" + std::string(65535, 'a') + "\"";
// An opened object of exactly 64 KiB with no line end. It still waits for more, and one further
// space makes it invalid.
const std::string kLong64k = "{" + std::string(65535, ' ');

// A reply whose result nests `levels` arrays, the reply object being one level more.
std::string nested_reply(std::size_t levels) {
    return R"({"result":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// Limits are tested on both sides: 65,536 bytes of JSON pass and 65,537 fail; 511 arrays inside
// the reply object make 512 levels and pass, 512 arrays fail. The oversized header announces
// 0x00200001 bytes, one over 2 MiB, and must fail at once although only "{}" has arrived. Streams
// that could still become valid, such as a lone "_" or FF, wait; one wrong byte in the head marker
// fails without waiting for the rest.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    ::testing::Values(
        DecodeCase{"only_cr_lf", "\r\n\n\r", "none"},
        DecodeCase{"framed_json", frame(R"({"result":1})"), R"({"result":1}|none)"},
        DecodeCase{"framed_any_json_value", frame("5") + frame(" [1] "), "5|[1]|none"},
        DecodeCase{"framed_length_zero", frame(""), kInvalid},
        DecodeCase{"framed_length_too_large",
                   std::string(kHeadMarker) + "\0\0\0\1\0\x20\0\1"s + "{}", kInvalid},
        DecodeCase{"framed_waits_for_header", std::string(kHeadMarker) + "\0\0\0\1\0"s, "none"},
        DecodeCase{"framed_waits_for_tail", frame("{}").substr(0, 65), "none"},
        DecodeCase{"framed_damaged_tail", [] {
                       // Changes only the last byte of the tail marker. Length and payload stay
                       // right, so the fault must come from checking the marker itself, to its
                       // end.
                       std::string f = frame("{}");
                       f.back() = 'X';
                       return f;
                   }(), kInvalid},
        DecodeCase{"framed_json_64k", frame(kJson64k), "\"" + std::string(65534, 'a') + "\"|none"},
        DecodeCase{"framed_json_64k_plus_one", frame(kJson64k1), kInvalid},
        DecodeCase{"framed_json_with_trailing_garbage", frame("{} x"), kInvalid},
        DecodeCase{"framed_two_values", frame("1 2"), kInvalid},
        DecodeCase{"framed_jpeg", frame(tiny_jpeg()), "jpeg 16|none"},
        DecodeCase{"framed_jpeg_with_one_byte_more", frame(tiny_jpeg() + "x"), kInvalid},
        DecodeCase{"framed_incomplete_jpeg", frame(tiny_jpeg().substr(0, 12)), kInvalid},
        DecodeCase{"raw_jpeg_then_more", tiny_jpeg() + "{\"a\":", "jpeg 16|none"},
        DecodeCase{"raw_jpeg_then_line", tiny_jpeg() + "\r\n{\"result\":1}\n",
                   R"(jpeg 16|{"result":1}|none)"},
        DecodeCase{"line_waits", "{\"result\":", "none"},
        DecodeCase{"line_waits_up_to_64k", "{" + std::string(65535, ' '), "none"},
        DecodeCase{"line_beyond_64k", kLong64k + " ", kInvalid},
        DecodeCase{"line_with_cr_lf", "{\"result\":1}\r\n", R"({"result":1}|none)"},
        DecodeCase{"framed_nested_512_levels", frame(nested_reply(511)),
                   nested_reply(511) + "|none"},
        DecodeCase{"framed_nested_513_levels", frame(nested_reply(512)), kInvalid},
        DecodeCase{"framed_nested_32000_levels", frame(nested_reply(32000)), kInvalid},
        DecodeCase{"line_nested_513_levels", nested_reply(512) + "\n", kInvalid},
        DecodeCase{"brackets_in_strings_do_not_nest",
                   frame(R"({"result":")" + std::string(600, '[') + R"("})"),
                   R"({"result":")" + std::string(600, '[') + R"("}|none)"},
        DecodeCase{"line_not_json", "{result}\n", kInvalid},
        DecodeCase{"line_payload_beyond_64k", "{" + std::string(65536, ' ') + "}\n", kInvalid},
        DecodeCase{"single_underscore", "_", "none"},
        DecodeCase{"single_ff", "\xFF", "none"},
        DecodeCase{"single_other", "x", kInvalid},
        DecodeCase{"head_marker_arriving", std::string(kHeadMarker.substr(0, 10)), "none"},
        DecodeCase{"head_marker_wrong", std::string(kHeadMarker.substr(0, 9)) + "X", kInvalid},
        DecodeCase{"ff_not_image", "\xFF\x00"s, kInvalid},
        DecodeCase{"second_soi", "\xFF\xD8\xFF\xD8"s, kInvalid},
        DecodeCase{"segment_length_one", "\xFF\xD8\xFF\xE0\x00\x01"s, kInvalid},
        DecodeCase{"segment_length_zero", "\xFF\xD8\xFF\xE0\x00\x00"s, kInvalid},
        DecodeCase{"marker_code_zero", "\xFF\xD8\xFF\x00"s, kInvalid},
        DecodeCase{"no_marker_after_segment", "\xFF\xD8\xFF\xE0\x00\x02\x12"s, kInvalid},
        DecodeCase{"garbage", "hello", kInvalid},
        DecodeCase{"mixed", "\n"s + frame("{}") + tiny_jpeg() + "{\"b\":2}\n" + frame(tiny_jpeg()),
                   R"({}|jpeg 16|{"b":2}|jpeg 16|none)"}));

// Expected holds what length_of returns, and a number there counts from the SOI through the EOI.
struct LengthCase {
    const char* name;
    std::string bytes;
    std::string expected;
};

// Shows a failing case by name, since the bytes are mostly unprintable.
void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << c.name;
}

class Length : public ::testing::TestWithParam<LengthCase> {};

TEST_P(Length, Table) {
    // The prefix keeps these seeds apart from those of the decode table, so equal case names in
    // both do not overwrite each other.
    write_seed(std::string("length_") + GetParam().name, GetParam().bytes);
    EXPECT_EQ(length_of(GetParam().bytes), GetParam().expected);
}

// Lengths can be checked by hand: the first case has 12 scan bytes, and 14 + 12 = 26. In a scan,
// FF 00, the restart codes and FF 01 do not end the data. Outside a scan a restart code is read
// like a segment with a length, so 2 + 4 + 2 = 8. An FF D9 within a segment's length is data,
// which gives 10 and not 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, Length,
    ::testing::Values(
        LengthCase{"stuffed_restart_and_tem_in_scan",
                   tiny_jpeg("\x01\xFF\x00\x02\xFF\xD0\x03\xFF\xD7\xFF\x01\x04"s), "26"},
        LengthCase{"fill_bytes_before_eoi_in_scan", tiny_jpeg("\x01\xFF\xFF"s), "17"},
        LengthCase{"fill_bytes_before_marker", "\xFF\xD8\xFF\xFF\xFF\xD9"s, "6"},
        LengthCase{"tem_marker_without_length", "\xFF\xD8\xFF\x01\xFF\xD9"s, "6"},
        LengthCase{"restart_code_outside_scan_has_length", "\xFF\xD8\xFF\xD0\x00\x02\xFF\xD9"s,
                   "8"},
        LengthCase{"segment_in_scan", tiny_jpeg("\x01\xFF\xC4\x00\x02"s), "19"},
        LengthCase{"segment_incomplete", "\xFF\xD8\xFF\xE1\x00\x10\x01"s, "more"},
        LengthCase{"scan_without_end", tiny_jpeg().substr(0, 12), "more"},
        LengthCase{"scan_ends_in_ff", tiny_jpeg().substr(0, 13), "more"},
        LengthCase{"eoi_inside_segment_is_data", "\xFF\xD8\xFF\xE1\x00\x04\xFF\xD9\xFF\xD9"s,
                   "10"},
        LengthCase{"second_soi_in_scan", tiny_jpeg("\xFF\xD8"s), "fault " + kInvalid.substr(6)},
        LengthCase{"no_ff_in_marker_mode", "\xFF\xD8\x00"s, "fault " + kInvalid.substr(6)}));

// The same stream cut at every byte position, and fed one byte at a time,
// gives the same packets as fed whole.
TEST(Decode, ChunkSplitInvariance) {
    // Holds each packet form next to a different one: framed JSON, a raw image with a stuffed FF
    // 00, a line, a framed image, another raw image and a framed array, with line breaks between
    // some. Cuts therefore fall inside markers, lengths, stuffed pairs and line ends.
    const std::string stream = "\r\n"s + frame(R"({"result":"Driver#1"})") + tiny_jpeg("\x01\xFF\x00\x02"s) +
                               "{\"result\":null}\r\n" + frame(tiny_jpeg()) + "\n" +
                               tiny_jpeg() + frame("[1,2]");
    write_seed("chunk_split", stream);
    const std::string whole = decode(stream);
    // The reference is itself checked against a literal. Otherwise a decoder that failed in the
    // same way for every cut would pass.
    ASSERT_EQ(whole, R"({"result":"Driver#1"}|jpeg 18|{"result":null}|jpeg 16|jpeg 16|[1,2]|none)");
    auto collect = [](Decoder& decoder, std::string& out) {
        std::string more = drain(decoder);
        // Each drain ends in "none", four characters that would otherwise stand between the
        // packets of two drains. A fault loses its last four bytes here, but what is left still
        // differs from the reference.
        out += more.substr(0, more.size() - 4);  // without the final "none"
    };
    // Both ends are included, so the first and the last round also append an empty piece. Each cut
    // gets a new decoder, as a decoder keeps unfinished bytes between calls.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        Decoder decoder;
        std::string out;
        decoder.append(stream.substr(0, cut));
        collect(decoder, out);
        decoder.append(stream.substr(cut));
        collect(decoder, out);
        ASSERT_EQ(out + "none", whole) << "cut at " << cut;
    }
    Decoder decoder;
    std::string out;
    for (char byte : stream) {
        decoder.append(std::string_view(&byte, 1));
        collect(decoder, out);
    }
    EXPECT_EQ(out + "none", whole);
    // After the last packet nothing may stay buffered; leftover bytes would be taken as the start
    // of whatever comes next.
    EXPECT_EQ(decoder.size(), 0u);
}

TEST(Decode, RawImageLimit) {
    // An image still incomplete at 2 MiB waits; one byte more is invalid.
    std::string head = "\xFF\xD8\xFF\xDA\x00\x02"s;
    // The filler 0x11 never forms a marker, so the scan stays open. Header and filler together are
    // exactly kMaxJpeg bytes.
    std::string image = head + std::string(kMaxJpeg - head.size(), '\x11');
    Decoder decoder;
    decoder.append(image);
    EXPECT_EQ(drain(decoder), "none");
    // The same decoder goes on, so the limit must hold for the bytes gathered over several appends
    // and not just for one.
    decoder.append("\x11");
    EXPECT_EQ(drain(decoder), kInvalid);
    // A complete image of 2 MiB is a packet; one byte longer is invalid.
    std::string exact = head + std::string(kMaxJpeg - head.size() - 2, '\x11') + "\xFF\xD9";
    // Six bytes of header, kMaxJpeg - 8 of filler and two of EOI add up to kMaxJpeg. The next line
    // has one filler byte more and must fail although its image is complete.
    EXPECT_EQ(decode(exact), "jpeg " + std::to_string(kMaxJpeg) + "|none");
    EXPECT_EQ(decode(head + std::string(kMaxJpeg - head.size() - 1, '\x11') + "\xFF\xD9"), kInvalid);
}

// Files made by real encoders: the length is the file's size.
TEST(JpegLength, FilesOfRealEncoders) {
    test_support::TempFolder folder("tamsel-jpeg");
    const std::string dir = test_support::shell_quoted(folder.path());
    // Needs convert, cjpeg and jpegtran on the machine. The fixed seed asks for the same picture
    // in each run, and the && chain stops at the first command that fails.
    test_support::shell("cd " + dir +
                        " && convert -size 320x240 -seed 7 plasma:fractal source.ppm"
                        " && cjpeg -quality 85 source.ppm > baseline.jpg"
                        " && cjpeg -progressive source.ppm > progressive.jpg"
                        " && cjpeg -restart 1 source.ppm > restart.jpg"
                        " && jpegtran -restart 2 -optimize baseline.jpg > jpegtran_restart.jpg"
                        " && jpegtran -progressive baseline.jpg > jpegtran_progressive.jpg"
                        " && convert source.ppm -interlace JPEG -quality 70 magick.jpg"
                        " && convert source.ppm -resize 40x30 thumbnail.jpg");
    auto read = [&](const char* name) { return test_support::shell("cat " + dir + "/" + name); };
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* name : {"baseline.jpg", "progressive.jpg", "restart.jpg",
                             "jpegtran_restart.jpg", "jpegtran_progressive.jpg", "magick.jpg"})
        files.emplace_back(name, read(name));
    // An EXIF block in APP1 carrying a whole thumbnail image, EOI included.
    const std::string thumbnail = read("thumbnail.jpg");
    // After the Exif identifier comes a big-endian TIFF header: "MM", the number 42 and the offset
    // 8. The scanner must step over the block by its length; a plain search for FF D9 would stop
    // at the thumbnail's end.
    const std::string exif = "Exif\0\0"s + "MM\0\x2a\0\0\0\x08"s + thumbnail;
    // A segment's length counts its own two bytes, hence the + 2: 1,000 bytes of content give
    // 1,002, written 03 EA. The field has 16 bits, so the thumbnail must stay small enough for the
    // sum not to pass 65,535.
    const std::string app1 = "\xFF\xE1"s + static_cast<char>((exif.size() + 2) >> 8) +
                             static_cast<char>((exif.size() + 2) & 0xFF) + exif;
    // The new image starts with its own SOI, so the baseline file is added without its first two
    // bytes; a second SOI would be invalid.
    files.emplace_back("exif_thumbnail", "\xFF\xD8"s + app1 + files[0].second.substr(2));

    EXPECT_NE(files[0].second.find("\xFF\x00"s), std::string::npos) << "a stuffed byte is covered";
    // Indexes 0 and 2 rely on the order of the names above: baseline first, restart third. Keep
    // them in step when the list changes.
    EXPECT_NE(files[2].second.find("\xFF\xD0"s), std::string::npos) << "restart markers are covered";
    for (const auto& [name, bytes] : files) {
        write_seed("encoder_" + name, bytes + frame("{}"));
        // An image must measure its exact size whether it ends the input or has other bytes after
        // it. One byte short it must ask for more instead of failing, because a stream can stop
        // anywhere.
        EXPECT_EQ(length_of(bytes), std::to_string(bytes.size())) << name;
        EXPECT_EQ(length_of(bytes + "trailing"), std::to_string(bytes.size())) << name;
        EXPECT_EQ(length_of(bytes.substr(0, bytes.size() - 1)), "more") << name;
        EXPECT_EQ(decode(bytes + frame("{}")), "jpeg " + std::to_string(bytes.size()) + "|{}|none")
            << name;
    }
}

// Holds the agent's reply as parsed JSON, so these cases test the reply rule alone, with no frame
// or decoder involved.
struct ReplyCase {
    const char* name;
    Json reply;
    std::string expected;
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class Reply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Reply, Rule) {
    auto outcome = hdc::screen_agent::response(GetParam().reply);
    // A good reply is compared as its dumped result, a bad one as "fault " and its text, so a
    // single string covers both outcomes.
    EXPECT_EQ(outcome ? jsonio::dump(*outcome) : "fault " + outcome.error().text(),
              GetParam().expected);
}

// An exception that is not null wins even when a result is present. Its message is used only if it
// is a string; a number, null or no message gives the text for an unknown error. A null exception
// counts as none, and a null result is still a result. A reply that is no object, or has neither
// member, is a connection failure and not a remote error.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reply,
    ::testing::Values(
        ReplyCase{"null_exception_and_result", {{"exception", nullptr}, {"result", 5}}, "5"},
        ReplyCase{"null_result", {{"result", nullptr}}, "null"},
        ReplyCase{"exception_message",
                  {{"exception", {{"message", "no such api"}}}, {"result", 1}},
                  "fault screen.remote_error: 设备未能执行操作：no such api"},
        ReplyCase{"exception_numeric_message",
                  {{"exception", {{"message", 3}}}},
                  "fault screen.remote_error: 设备未能执行操作：未知错误"},
        ReplyCase{"exception_string", {{"exception", "boom"}},
                  "fault screen.remote_error: 设备未能执行操作：未知错误"},
        ReplyCase{"exception_number", {{"exception", 7}, {"result", 1}},
                  "fault screen.remote_error: 设备未能执行操作：未知错误"},
        ReplyCase{"exception_without_message", {{"exception", {{"code", 401}}}, {"result", 1}},
                  "fault screen.remote_error: 设备未能执行操作：未知错误"},
        ReplyCase{"exception_null_message", {{"exception", {{"message", nullptr}}}},
                  "fault screen.remote_error: 设备未能执行操作：未知错误"},
        ReplyCase{"null_exception_without_result", {{"exception", nullptr}},
                  "fault screen.connection_failed: 设备没有返回有效操作结果。"},
        ReplyCase{"empty_array", Json::array(),
                  "fault screen.connection_failed: 设备没有返回有效操作结果。"},
        ReplyCase{"text", "result", "fault screen.connection_failed: 设备没有返回有效操作结果。"},
        ReplyCase{"null", nullptr, "fault screen.connection_failed: 设备没有返回有效操作结果。"},
        ReplyCase{"neither", {{"request_id", "1"}},
                  "fault screen.connection_failed: 设备没有返回有效操作结果。"}));

}  // namespace
