/*
 * Pins the JSON forms of the model records and the answers of the strict readers beneath them.
 * Writing is checked against whole dumped strings, so key order, number form and null handling are
 * fixed together. Reading goes the other way, from JSON back to a record or to a refusal, starting
 * from one sample device or from literal text. The reader tests are tables of input and expected
 * answer, parsed with jsonio and handed to the record functions. The tests share no changing
 * state, so they may run in any order.
 */
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "base/jsonio.h"
#include "base/model.h"
#include "base/record.h"

namespace {

using model::Json;

TEST(Fault, JsonAndTextForms) {
    auto fault = model::Fault::make("device.busy", "设备正在处理上一项操作，请稍候。");
    EXPECT_EQ(
        jsonio::dump(fault.to_json()),
        R"({"code":"device.busy","message":"设备正在处理上一项操作，请稍候。","retryable":false})");
    EXPECT_EQ(fault.text(), "device.busy: 设备正在处理上一项操作，请稍候。");
}

TEST(Fault, OsErrorBecomesFileIoError) {
    auto fault = model::Fault::io(EACCES);
    EXPECT_EQ(fault.code, "file.io_error");
    // strerrordesc_np gives the untranslated description, so the expectation does not depend on
    // the locale. On Linux EACCES is 13, and the message ends in "Permission denied (os error
    // 13)".
    EXPECT_EQ(fault.message, std::string("无法读写 Mac 文件：") + strerrordesc_np(EACCES) +
                                 " (os error " + std::to_string(EACCES) + ")");
    EXPECT_FALSE(fault.retryable);
    EXPECT_EQ(model::Fault::io("short read").message, "无法读写 Mac 文件：short read");
}

// Sample device whose id joins bus and address with a colon, "20:5". The hexadecimal numbers
// appear in decimal in the JSON: 0x18d1 is 6353 and 0x4ee1 is 20193.
model::DeviceInfo pixel() {
    return {"20:5", 20, 5, 0x18d1, 0x4ee1, "Maker", "Phone", std::nullopt};
}

TEST(DeviceInfo, WrittenWithEveryKeyAndModelNullUntilOpened) {
    EXPECT_EQ(
        jsonio::dump(pixel().to_json()),
        R"({"address":5,"bus":20,"id":"20:5","manufacturer":"Maker","model":null,"name":"Phone","product":20193,"vendor":6353})");
}

TEST(DeviceInfo, ReadBack) {
    Json stored = pixel().to_json();
    EXPECT_EQ(model::DeviceInfo::from_json(stored), pixel());

    // An unknown key is ignored here, unlike in transfer_from_json, where one extra name refuses
    // the whole object.
    stored["extra"] = "ignored";
    stored["model"] = "P7";
    auto with_model = pixel();
    with_model.model = "P7";
    EXPECT_EQ(model::DeviceInfo::from_json(stored), with_model);

    struct Bad {
        const char* key;
        Json value;
    };
    // Each row spoils one field of a valid device. 256 is one past an 8-bit address, 65536 one
    // past a 16-bit product, and 1.0 is a float, refused as an integer even though it is whole.
    for (const auto& [key, value] :
         {Bad{"bus", nullptr}, Bad{"address", 256}, Bad{"vendor", -1}, Bad{"product", 65536},
          Bad{"id", 7}, Bad{"name", nullptr}, Bad{"bus", 1.0}, Bad{"model", 3}}) {
        Json bad = pixel().to_json();
        // A null in the table means that the key is removed, so {"bus", nullptr} tests a missing
        // bus. The key "model" is exempt because null is a valid value there.
        if (value.is_null() && std::string(key) != "model")
            bad.erase(key);
        else
            bad[key] = value;
        EXPECT_FALSE(model::DeviceInfo::from_json(bad)) << key << "=" << value;
    }
}

TEST(DeviceInfo, LookupByExactId) {
    // The ids "20:5" and "20:50" share a prefix, so a lookup that compared only the beginning
    // would pick the wrong device. The results are compared by address: find_device points into
    // the caller's vector, which must therefore outlive the pointer.
    std::vector<model::DeviceInfo> devices{pixel(), pixel()};
    devices[1].name = "second";
    devices[1].id = "20:50";
    EXPECT_EQ(model::find_device(devices, "20:5"), &devices[0]);
    EXPECT_EQ(model::find_device(devices, "20:50"), &devices[1]);
    EXPECT_EQ(model::find_device(devices, " 20:5"), nullptr);
}

TEST(Records, StorageAndEntryKeys) {
    EXPECT_EQ(jsonio::dump(model::Storage{65537, "Internal", 100, 40}.to_json()),
              R"({"capacity":100,"free":40,"id":65537,"name":"Internal"})");
    // The parent 0xFFFFFFFF must come out as 4294967295 and not as -1, while modified is signed
    // and keeps its -5.
    EXPECT_EQ(
        jsonio::dump(model::Entry{7, 0xFFFFFFFF, 65537, "a", 3, -5, true}.to_json()),
        R"({"folder":true,"id":7,"modified":-5,"name":"a","parent":4294967295,"size":3,"storage":65537})");
}

TEST(Transfer, ReadsBothDirections) {
    auto upload = model::transfer_from_json(
        Json::parse(R"({"direction":"upload","path":"/tmp/a","storage":1,"parent":4294967295})"));
    ASSERT_TRUE(upload);
    // The extra parentheses keep the macro from splitting the braced value at its commas. The
    // parent 4294967295 in the text is the value of kRootFolder.
    EXPECT_EQ(std::get<model::Upload>(*upload), (model::Upload{"/tmp/a", 1, model::kRootFolder}));
    auto download = model::transfer_from_json(
        Json::parse(R"({"direction":"download","object":9,"directory":"/tmp"})"));
    ASSERT_TRUE(download);
    EXPECT_EQ(std::get<model::Download>(*download), (model::Download{9, "/tmp"}));
}

TEST(Transfer, RefusesEverythingElse) {
    // Each text departs from a valid request in its own way: an extra name, a missing one, an
    // unknown or absent direction, a number out of range, a float or string for a number, a
    // boolean for a path. 4294967296 is one past the largest 32-bit storage id. The array is
    // refused too, since transfers are read by name.
    for (const char* text : {
             R"({"direction":"upload","path":"/a","storage":1,"parent":2,"name":"x"})",
             R"({"direction":"download","object":9})",
             R"({"direction":"sideways","object":9,"directory":"/tmp"})",
             R"({"object":9,"directory":"/tmp"})",
             R"({"direction":"upload","path":"/a","storage":-1,"parent":2})",
             R"({"direction":"upload","path":"/a","storage":4294967296,"parent":2})",
             R"({"direction":"upload","path":"/a","storage":1.0,"parent":2})",
             R"({"direction":"upload","path":"/a","storage":"1","parent":2})",
             R"({"direction":"upload","path":true,"storage":1,"parent":2})",
             R"(["upload","/a",1,2])",
         })
        EXPECT_FALSE(model::transfer_from_json(Json::parse(text))) << text;
}

// The strict reader under every record: one table of inputs and what each
// integer reader makes of them.
TEST(StrictReader, IntegersAndTypes) {
    struct Case {
        const char* json;
        bool u8, u16, u32, u64, i64;
    };
    // The rows sit on the edges of the widths: 255 and 256 for u8, 4294967295 and 4294967296 for
    // u32. 18446744073709551615 is the largest u64 and too big for i64; -9223372036854775808 is
    // the smallest i64 and fits nothing unsigned.
    const Case cases[] = {
        {"0", true, true, true, true, true},
        {"-1", false, false, false, false, true},
        {"255", true, true, true, true, true},
        {"256", false, true, true, true, true},
        {"65536", false, false, true, true, true},
        {"4294967295", false, false, true, true, true},
        {"4294967296", false, false, false, true, true},
        {"18446744073709551615", false, false, false, true, false},
        {"-9223372036854775808", false, false, false, false, true},
        {"1.0", false, false, false, false, false},
        {"true", false, false, false, false, false},
        {R"("1")", false, false, false, false, false},
        {"null", false, false, false, false, false},
        {"[1]", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        Json value = Json::parse(c.json);
        EXPECT_EQ(record::u8(value).has_value(), c.u8) << c.json;
        EXPECT_EQ(record::u16(value).has_value(), c.u16) << c.json;
        EXPECT_EQ(record::u32(value).has_value(), c.u32) << c.json;
        EXPECT_EQ(record::u64(value).has_value(), c.u64) << c.json;
        EXPECT_EQ(record::i64(value).has_value(), c.i64) << c.json;
    }
    // The table checks only whether a value is accepted; these lines check that it also arrives
    // unchanged at the edge of its range and with its sign.
    EXPECT_EQ(record::u32(Json::parse("4294967295")), 4294967295u);
    EXPECT_EQ(record::i64(Json::parse("-1")), -1);
    // Nothing is converted between types: the number 1 is neither a string nor true.
    EXPECT_FALSE(record::string(Json(1)));
    EXPECT_FALSE(record::boolean(Json(1)));
    EXPECT_EQ(record::boolean(Json(true)), true);
}

TEST(StrictReader, MembersOfAnObjectOrArray) {
    // The order of these names fixes the order of the results: index 0 is storage and index 1 is
    // parent, however the JSON orders them.
    auto names = {std::string_view("storage"), std::string_view("parent")};
    struct Case {
        const char* json;
        record::Shape shape;
        bool ok;
    };
    // The match is exact, so both a missing and an additional member refuse the value. An array is
    // read by position, passes only with Shape::object_or_array, and must hold as many items as
    // there are names.
    const Case cases[] = {
        {R"({"storage":1,"parent":2})", record::Shape::object, true},
        {R"({"parent":2,"storage":1})", record::Shape::object, true},
        {R"({"storage":1})", record::Shape::object, false},
        {R"({"storage":1,"parent":2,"offset":0})", record::Shape::object, false},
        {R"([1,2])", record::Shape::object, false},
        {R"([1,2])", record::Shape::object_or_array, true},
        {R"([1])", record::Shape::object_or_array, false},
        {R"([1,2,3])", record::Shape::object_or_array, false},
        {"null", record::Shape::object_or_array, false},
        {R"("storage")", record::Shape::object, false},
    };
    for (const auto& c : cases) {
        Json value = Json::parse(c.json);
        auto found = record::members(value, names, c.shape);
        EXPECT_EQ(found.has_value(), c.ok) << c.json;
        if (found) {
            // The outer star opens the element, the inner one the result. In the row with parent
            // written first, index 0 must still give storage, which is 1.
            EXPECT_EQ(*(*found)[0], 1) << c.json;
            EXPECT_EQ(*(*found)[1], 2) << c.json;
        }
    }
}

// A repeated name: which value was meant is unknown, so strict readers refuse
// the object that repeats it and only that one.
TEST(StrictReader, RepeatedMembersAreRefused) {
    struct Case {
        const char* json;
        std::vector<std::string> path;  // members leading to the object read
        bool ok;
    };
    // Repeating a name refuses the object even when both values are equal, the name is empty, or
    // it is not the one asked for. The mark belongs to the object that holds the repeat: in
    // {"inner":{"id":1,"id":2},"id":1} the outer object reads well and inner does not.
    const Case cases[] = {
        {R"({"id":1})", {}, true},
        {R"({"id":1,"id":2})", {}, false},
        {R"({"id":1,"id":1})", {}, false},
        {R"({"other":0,"id":1,"other":0})", {}, false},
        {R"({"":1,"":1,"id":1})", {}, false},
        {R"({"inner":{"id":1,"id":2},"id":1})", {}, true},
        {R"({"inner":{"id":1,"id":2},"id":1})", {"inner"}, false},
        {R"({"inner":{"id":1},"inner":{"id":1},"id":1})", {"inner"}, true},
        {R"({"a":[{"x":1,"x":1}],"id":1})", {}, true},
        // "\u00ff" is the character ÿ, never the marker's byte.
        {"{\"\\u00ff repeated member\":1,\"id\":1}", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto parsed = jsonio::parse(c.json, jsonio::kAnyDepth, jsonio::Repeats::mark);
        ASSERT_TRUE(parsed);
        const Json* value = &*parsed;
        for (const auto& name : c.path) value = &value->at(name);
        EXPECT_EQ(record::member(*value, "id").has_value(), c.ok);
        std::vector<std::string_view> names;
        // The marker key is left out and the remaining keys are asked for by name, so members can
        // refuse the object only because of the repeat and not because of a name mismatch.
        for (const auto& [key, _] : value->items())
            if (key != jsonio::kRepeated) names.push_back(key);
        EXPECT_EQ(record::members(*value, names).has_value(), c.ok);
    }
    // Unmarked, the last value stands, as for documents from a device.
    auto last = jsonio::parse(R"({"id":1,"id":2})");
    ASSERT_TRUE(last);
    EXPECT_EQ(**record::member(*last, "id"), 2);
    EXPECT_EQ(jsonio::dump(*last), R"({"id":2})");
}

TEST(JsonText, ParseErrorsNameThePlaceNotTheContent) {
    auto parsed = jsonio::parse("{\"sessionToken\": \"secret-value\",\n  oops}");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().find("secret"), std::string::npos) << parsed.error();
    EXPECT_NE(parsed.error().find("line 2"), std::string::npos) << parsed.error();
    EXPECT_TRUE(jsonio::parse(R"({"a":[1,2.5,"x"]})"));
    EXPECT_FALSE(jsonio::parse("{} trailing"));
    // A lone 0xff byte is not valid UTF-8, so the text is refused although its quotes are
    // balanced.
    EXPECT_FALSE(jsonio::parse("\"\xff\""));
}

TEST(JsonText, CompactSortedAndFloatsStayFloats) {
    // The keys are given as b, a, c and come out sorted; 0.0 keeps its decimal point. The invalid
    // byte is written as the replacement character, where the JSON library's default dump would
    // throw.
    Json value{{"b", 0.0}, {"a", 1}, {"c", "\xff"}};
    EXPECT_EQ(jsonio::dump(value), R"({"a":1,"b":0.0,"c":"�"})");
}

}  // namespace
