/*
 * Exercises wire::read and wire::Writer over a connected pair of Unix stream sockets, with the
 * test acting as the peer. Input for the reader is built by hand as a four-byte length and a JSON
 * body, so broken frames can be sent as easily as good ones. The writer tests read back raw bytes
 * or check the reported error. Bodies that may not fit in the socket buffer are sent from a second
 * thread while the test thread reads.
 */
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/os.h"
#include "wire.h"

namespace {

using wire::Json;

struct SocketPair {
    os::Fd ours, theirs;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours.reset(fds[0]);
        theirs.reset(fds[1]);
    }
};

// Puts the length first, most significant byte leading: 300 becomes 0, 0, 1, 44. The length is not
// checked against the body, so a test can make the two disagree.
std::string frame(std::uint32_t length, std::string_view body) {
    std::string out{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                    static_cast<char>(length >> 8), static_cast<char>(length)};
    return out.append(body);
}

std::string framed(std::string_view body) {
    return frame(static_cast<std::uint32_t>(body.size()), body);
}

void send_all(int fd, std::string_view bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// Everything the peer can read until the end of the stream.
std::string drain(int fd) {
    std::string out;
    char buffer[65536];
    // recv returns 0 only once the other side has stopped sending, so a caller must first end the
    // writer or its stream, or this blocks.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    return out;
}

TEST(WireRead, AcceptsOnlyVersionOneObjectsInValidFrames) {
    struct Case {
        std::string bytes;
        std::string error;  // empty: accepted
    };
    // The unclosed object is six bytes long, so its error is at column 7, just past the end. The
    // last two cases stop early: 7 of 20 promised body bytes, then 2 of the 4 length bytes. That
    // string needs an explicit size because its bytes are NULs.
    const Case cases[] = {
        {framed(R"({"v":1,"a":2})"), ""},
        {frame(0, ""), "Invalid frame length"},
        {frame(wire::kMaxFrame + 1, ""), "Invalid frame length"},
        {framed(R"({"v":1.0})"), "Invalid wire version"},
        {framed(R"({"v":"1"})"), "Invalid wire version"},
        {framed(R"({})"), "Invalid wire version"},
        {framed(R"([1,2])"), "Invalid wire version"},
        {framed(R"({"v":1)"), "invalid JSON at line 1 column 7"},
        {frame(20, R"({"v":1})"), "unexpected end of stream"},
        {std::string("\0\0", 2), "unexpected end of stream"},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        // Ending the sending side after these bytes lets a truncated case reach end of stream
        // instead of waiting for more.
        send_all(pair.theirs.get(), c.bytes);
        ::shutdown(pair.theirs.get(), SHUT_WR);
        auto message = wire::read(pair.ours.get());
        if (c.error.empty()) {
            ASSERT_TRUE(message) << message.error();
            EXPECT_EQ((*message)["a"], 2);
        } else {
            ASSERT_FALSE(message) << c.error;
            EXPECT_EQ(message.error(), c.error);
        }
    }
}

TEST(WireRead, DeepNestingIsRefusedNotRecursedInto) {
    SocketPair pair;
    const std::size_t depth = 100000;
    std::string body =
        R"({"v":1,"params":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    // The body exceeds 200,000 bytes, so a send on this thread could block before the read that
    // would empty the socket.
    std::thread sender([&] { send_all(pair.theirs.get(), framed(body)); });
    auto message = wire::read(pair.ours.get());
    sender.join();
    EXPECT_FALSE(message);
}

TEST(WireRead, LargestFrameIsAccepted) {
    SocketPair pair;
    std::string body = R"({"v":1,"pad":")";
    // The opening text is 14 bytes and the closing quote and brace are 2, which leaves kMaxFrame -
    // 16 for the padding.
    body.append(wire::kMaxFrame - body.size() - 2, 'x').append("\"}");
    ASSERT_EQ(body.size(), wire::kMaxFrame);
    std::thread sender([&] { send_all(pair.theirs.get(), frame(wire::kMaxFrame, body)); });
    auto message = wire::read(pair.ours.get());
    sender.join();
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ((*message)["pad"].get_ref<const std::string&>().size(), wire::kMaxFrame - 16);
}

TEST(WireWriter, WritesCompactSortedFrames) {
    SocketPair pair;
    {
        // The writer takes over the descriptor, and the inner scope ends it before drain, which
        // needs the stream to close.
        wire::Writer writer(pair.ours.release());
        ASSERT_TRUE(writer.send(Json{{"v", 1}, {"type", "ready"}, {"b", {{"z", 1}, {"a", 0.5}}}}));
    }
    EXPECT_EQ(drain(pair.theirs.get()), framed(R"({"b":{"a":0.5,"z":1},"type":"ready","v":1})"));
}

TEST(WireWriter, RefusesAnOversizedFrameAndWritesNothing) {
    SocketPair pair;
    {
        wire::Writer writer(pair.ours.release());
        // The padding alone is kMaxFrame bytes, so the JSON around it takes the frame over the
        // limit.
        auto sent = writer.send(Json{{"v", 1}, {"pad", std::string(wire::kMaxFrame, 'x')}});
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), "Response exceeds frame limit");
        ASSERT_TRUE(writer.send(Json{{"v", 1}}));  // the stream is still usable
    }
    EXPECT_EQ(drain(pair.theirs.get()), framed(R"({"v":1})"));
}

TEST(WireWriter, AFrameThatFailsPartWayEndsTheStream) {
    SocketPair pair;
    timeval timeout{0, 100'000};
    // Set before release(), after which the pair no longer holds this descriptor. The limit is 100
    // ms.
    ASSERT_EQ(::setsockopt(pair.ours.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout), 0);
    wire::Writer writer(pair.ours.release());

    // The peer reads nothing, so a 4 MiB frame stops part way when the send times out.
    const std::string pad(4 * 1024 * 1024, 'x');
    auto sent = writer.send(Json{{"v", 1}, {"pad", pad}});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), os::Error{EAGAIN}.text());
    // The peer is still owed the rest of the first body and would take the bytes of a new frame
    // for it, so later sends must fail.
    EXPECT_FALSE(writer.send(Json{{"v", 1}, {"type", "response"}}));

    std::string received = drain(pair.theirs.get());  // ends: the writer shut its side down
    EXPECT_GT(received.size(), 0u);
    EXPECT_LT(received.size(), pad.size());
    EXPECT_EQ(received.find("response"), std::string::npos);
}

TEST(WireWriter, ResponseCarriesResultOrErrorAndReportsFailures) {
    SocketPair pair;
    wire::Writer writer(pair.ours.release());
    writer.response("7", Json{{"ok", true}});
    writer.response(7, std::unexpected(model::Fault::make("x.y", "坏了。")));
    // With the peer closed, the next write fails with EPIPE.
    pair.theirs.reset();

    testing::internal::CaptureStderr();
    writer.response(8, Json::object());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot send response: " + os::Error{EPIPE}.text() + "\n");
}

TEST(WireWriter, ResponseFramesAreExact) {
    SocketPair pair;
    {
        wire::Writer writer(pair.ours.release());
        writer.response("7", Json{{"ok", true}});
        writer.response(7, std::unexpected(model::Fault::make("x.y", "bad")));
    }
    // The string "7" and the number 7 must each come back as the JSON type they were given as.
    std::string first = R"({"id":"7","result":{"ok":true},"type":"response","v":1})";
    std::string second =
        R"({"error":{"code":"x.y","message":"bad","retryable":false},"id":7,"type":"response","v":1})";
    EXPECT_EQ(drain(pair.theirs.get()), framed(first) + framed(second));
}

}  // namespace
