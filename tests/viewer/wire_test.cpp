// The pipe codec through real pipes: record boundaries, truncation, JSON
// types, whole event lines from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "viewer_support.h"
#include "wire.h"

namespace {

using viewer_test::Bytes;
using viewer_test::header;
using viewer_test::record;

// Owns both ends of a pipe. Tests may close either end early, and the destructor closes whatever
// is still open, so an early return from a test leaks no descriptor.
struct Pipe {
    Pipe() {
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        // The exchange leaves -1 behind, so a second call, or the destructor after an explicit
        // close, does nothing instead of closing a number that may by then belong to another
        // descriptor.
        if (fds[0] >= 0) close(std::exchange(fds[0], -1));
    }
    void closeWrite() {
        if (fds[1] >= 0) close(std::exchange(fds[1], -1));
    }
    int fds[2];
};

// Writes bytes into the pipe in pieces of `chunk` bytes from a thread of its
// own, then closes the write end.
class Writer {
  public:
    // The thread takes the bytes by move but holds the pipe by reference, so the Pipe must be
    // declared before the Writer and outlive it.
    Writer(Pipe& pipe, Bytes bytes, std::size_t chunk)
        : thread_([&pipe, bytes = std::move(bytes), chunk] {
              for (std::size_t done = 0; done < bytes.size();) {
                  std::size_t n = std::min(chunk, bytes.size() - done);
                  ssize_t wrote = write(pipe.fds[1], bytes.data() + done, n);
                  if (wrote <= 0) break;
                  // A write may take fewer bytes than asked, so the position moves by what was
                  // really written.
                  done += static_cast<std::size_t>(wrote);
              }
              // Closing the write end is what gives the reading side its end of input, both for a
              // record cut short and for drain().
              pipe.closeWrite();
          }) {}
    // Joining waits until every byte is written. With more bytes than the pipe can hold, somebody
    // must keep reading from it, or this blocks.
    ~Writer() { thread_.join(); }

  private:
    std::thread thread_;
};

// Reads until end of input or an error, so it returns only once the write end is closed.
std::size_t drain(int fd) {
    std::size_t total = 0;
    char buffer[65536];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        total += static_cast<std::size_t>(got);
    return total;
}

// Writes `bytes` into a real pipe `chunk` bytes at a time and reads one record;
// `left` counts the bytes the reader did not take.
struct PipeRead {
    std::expected<ViewerWire::Record, viewer::Error> got;
    std::size_t left;
};

// Draining after the one record serves two ends: it counts what the reader left alone, and it
// empties the pipe so that the writer can finish. Without it, a refused record larger than the
// pipe's capacity would leave the Writer's destructor waiting for ever.
PipeRead readThroughPipe(const Bytes& bytes, std::size_t chunk = 1) {
    Pipe pipe;
    Writer writer(pipe, bytes, chunk);
    ViewerWire::Reader reader(pipe.fds[0]);
    auto got = reader.read();
    return {std::move(got), drain(pipe.fds[0])};
}

// A record holding `json` and no payload, through the pipe one byte at a time
// with the first byte of a next record behind it, which stays unread.
std::expected<ViewerWire::ViewerMessage, viewer::Error> messageThroughPipe(const std::string& json) {
    Bytes bytes = record(json);
    bytes.push_back('!');
    auto [got, left] = readThroughPipe(bytes);
    // This holds for refused messages too: bad JSON is rejected only after its record has been
    // taken whole, so exactly the '!' remains.
    EXPECT_EQ(left, 1u);
    if (!got) {
        EXPECT_EQ(got.error().kind, viewer::Error::Kind::corruptData);
        return std::unexpected(got.error());
    }
    EXPECT_TRUE(got->payload.empty());
    return got->message;
}

// Pads the 19-character message with trailing spaces, which JSON permits, so only the length
// varies. A length below 19 cuts the text instead: 0 gives an empty string.
std::string paddedMessage(std::size_t length) {
    std::string json = R"({"kind":"progress"})";
    json.resize(length, ' ');
    return json;
}

// One pair of lengths and the reader's expected answer. A length out of range is refused after the
// 8 bytes of the two lengths alone, before any JSON or payload is read.
struct BoundaryCase {
    const char* name;
    std::uint32_t jsonLength;
    std::uint32_t payloadLength;
    bool accepted;
    std::size_t consumed;  // bytes the reader takes before it answers
    std::size_t chunk;     // pieces the writer writes
};

TEST(ViewerWire, LengthBoundariesThroughAPipe) {
    // Accepted lengths are 1 to 65536 for the JSON and 0 to 8388608 for the payload; the cases sit
    // on and just past these limits. The large payloads go in pieces of 7919 bytes, which spares
    // millions of one-byte writes.
    const BoundaryCase cases[] = {
        {"json 0", 0, 0, false, 8, 1},
        {"json 1 (read, then refused as JSON)", 1, 0, false, 9, 1},
        {"json 65536", 65536, 0, true, 8 + 65536, 1},
        {"json 65537", 65537, 0, false, 8, 1},
        {"payload 8388608", 19, 8388608, true, 8 + 19 + 8388608, 7919},
        {"payload 8388609", 19, 8388609, false, 8, 7919},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string json = c.jsonLength == 1 ? std::string("{") : paddedMessage(c.jsonLength);
        Bytes bytes = header(c.jsonLength, c.payloadLength);
        bytes.insert(bytes.end(), json.begin(), json.end());
        bytes.resize(bytes.size() + c.payloadLength, 0xab);
        bytes.push_back('!');  // one byte of the next record, never read
        auto [got, left] = readThroughPipe(bytes, c.chunk);
        EXPECT_EQ(got.has_value(), c.accepted);
        if (got) {
            EXPECT_EQ(got->message.kind, "progress");
            EXPECT_EQ(got->payload.size(), c.payloadLength);
        } else {
            EXPECT_EQ(got.error().kind, viewer::Error::Kind::corruptData);
        }
        // For JSON of 65537 bytes the pipe carries 8 + 65537 + 1 = 65546 bytes and the reader
        // takes 8, which leaves 65538. For an accepted record only the '!' is left.
        EXPECT_EQ(left, bytes.size() - c.consumed);
    }
}

// One Reader takes both records in turn, so bytes it took beyond the first record and dropped
// would spoil the second.
TEST(ViewerWire, RecordsFollowEachOtherByteByByte) {
    Bytes bytes =
        record(nlohmann::json{{"kind", "video"}, {"frame", viewer_test::frame(7, 2, 1080, 2340)}},
               Bytes{0, 0, 0, 1, 0x65, 0x88});
    auto second = record(std::string(R"({"kind":"progress"})"));
    bytes.insert(bytes.end(), second.begin(), second.end());
    Pipe pipe;
    Writer writer(pipe, bytes, 1);
    ViewerWire::Reader reader(pipe.fds[0]);
    auto video = reader.read();
    ASSERT_TRUE(video) << video.error().text;
    EXPECT_EQ(video->message.kind, "video");
    ASSERT_TRUE(video->message.frame);
    EXPECT_EQ(video->message.frame->sequence, 7u);
    EXPECT_EQ(video->message.frame->height, 2340);
    EXPECT_EQ(video->payload, (Bytes{0, 0, 0, 1, 0x65, 0x88}));
    auto progress = reader.read();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->message.kind, "progress");
    EXPECT_FALSE(progress->message.message);
    EXPECT_TRUE(progress->payload.empty());
    // Input that ends cleanly between two records gives the same error kind as input cut inside
    // one.
    auto end = reader.read();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, viewer::Error::Kind::corruptData);
}

TEST(ViewerWire, InputEndingInsideARecordFails) {
    // The record is 8 + 29 + 100 = 137 bytes. The cuts fall before anything, inside the lengths,
    // right after them, inside the JSON (12 of its 29 bytes) and one byte short of the full
    // payload.
    Bytes whole = record(std::string(R"({"kind":"video","frame":null})"), Bytes(100, 7));
    for (std::size_t cut :
         {std::size_t{0}, std::size_t{5}, std::size_t{8}, std::size_t{20}, whole.size() - 1}) {
        SCOPED_TRACE(cut);
        auto [got, left] =
            readThroughPipe(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, viewer::Error::Kind::corruptData);
    }
}

// Missing and null optional members count alike, and extra members are ignored. A missing or
// mistyped kind, a mistyped message or frame, a top-level array and malformed text are refused.
TEST(ViewerWire, MessageTypes) {
    const std::string frame = viewer_test::frame(1, 1, 1080, 2340).dump();
    const std::pair<std::string, bool> cases[] = {
        {R"({"kind":"progress"})", true},
        {R"({"kind":"progress","message":null,"frame":null})", true},
        {R"({"kind":"error","message":"断开","extra":[1,2]})", true},
        {R"({"kind":"ping"})", true},  // unknown kinds are the shell's business
        {R"({"kind":"video","frame":)" + frame + "}", true},
        {R"({"message":"no kind"})", false},
        {R"({"kind":5})", false},
        {R"({"kind":"progress","message":5})", false},
        {R"({"kind":"video","frame":[]})", false},
        {R"(["kind","progress"])", false},
        {R"({"kind":"progress")", false},
        {"{\"kind\":\"pro\xff\"}", false},  // not UTF-8
    };
    for (const auto& [json, ok] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(messageThroughPipe(json).has_value(), ok);
    }
}

TEST(ViewerWire, FrameKeysAndTypes) {
    const char* keys[] = {"sequence",     "geometry",      "width",       "height",
                          "captureWidth", "captureHeight", "receivedFps", "mbps"};
    // Each key is removed in turn from an otherwise complete frame: none of the eight has a
    // default.
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        auto frame = viewer_test::frame(1, 1, 1080, 2340);
        frame.erase(key);
        EXPECT_FALSE(messageThroughPipe(nlohmann::json{{"kind", "video"}, {"frame", frame}}.dump()));
    }
    struct Case {
        const char* key;
        const char* value;
        bool ok;
    };
    // Integers are accepted for the floating-point members, but not the reverse: 2340.0 is refused
    // as a height. 18446744073709551615 is the largest unsigned 64-bit value and fits the
    // sequence; 9223372036854775808 is one more than a signed 64-bit width can hold.
    const Case cases[] = {
        {"receivedFps", "30", true},
        {"receivedFps", "30.0", true},
        {"mbps", "8", true},
        {"mbps", "\"8\"", false},
        {"sequence", "-1", false},
        {"sequence", "1.5", false},
        {"sequence", "18446744073709551615", true},
        {"geometry", "true", false},
        {"width", "-5", true},  // read as given; the shell refuses to show it
        {"width", "9223372036854775808", false},
        {"height", "2340.0", false},
        {"captureWidth", "null", false},
        {"unknown", "{}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        auto frame = viewer_test::frame(1, 1, 1080, 2340);
        frame[c.key] = nlohmann::json::parse(c.value);
        auto got = messageThroughPipe(nlohmann::json{{"kind", "video"}, {"frame", frame}}.dump());
        EXPECT_EQ(got.has_value(), c.ok);
    }
    auto got = messageThroughPipe(
        R"({"kind":"video","frame":{"sequence":3,"geometry":4,"width":1080,"height":2340,"captureWidth":540,)"
        R"("captureHeight":1170,"receivedFps":30,"mbps":7.9}})");
    ASSERT_TRUE(got);
    // All eight values differ, so two members read into each other's place would show.
    EXPECT_EQ(*got->frame, (ViewerWire::ScreenFrame{3, 4, 1080, 2340, 540, 1170, 30.0, 7.9}));
}

TEST(ViewerWire, ConcurrentEventsStayWholeLines) {
    Pipe pipe;
    std::string collected;
    // The collector must run while the senders do: 2400 lines of over 6000 bytes each are far more
    // than a pipe holds, and the senders would block without a reader.
    std::thread collector([&] {
        char buffer[4096];
        for (ssize_t got; (got = read(pipe.fds[0], buffer, sizeof buffer)) > 0;)
            collected.append(buffer, got);
    });
    constexpr int threads = 8, events = 300;
    const std::string text =
        "line one\nline two " + std::string(6000, 'x');  // longer than one atomic pipe write
    {
        // The jthreads join at the end of this block, so every event is written before the write
        // end is closed and the collector sees the end of input.
        std::vector<std::jthread> senders;
        for (int t = 0; t < threads; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; i < events; ++i)
                    ViewerWire::send({{"event", "input"},
                                      {"thread", t},
                                      {"i", i},
                                      {"input", {{"kind", "text"}, {"text", text}}}},
                                     pipe.fds[1]);
            });
        }
    }
    pipe.closeWrite();
    collector.join();
    std::map<int, int> next;
    std::size_t start = 0, lines = 0;
    for (std::size_t end; (end = collected.find('\n', start)) != std::string::npos;
         start = end + 1, ++lines) {
        // With exceptions turned off, a torn or mixed line comes back as discarded and fails with
        // its number instead of throwing.
        auto line = nlohmann::json::parse(collected.substr(start, end - start), nullptr, false);
        ASSERT_FALSE(line.is_discarded()) << "line " << lines << " is not whole";
        int t = line["thread"];
        EXPECT_EQ(line["i"], next[t]++);  // each thread's events in its order
        EXPECT_EQ(line["input"]["text"], text);
    }
    // Nothing follows the last newline, so the final event is complete as well.
    EXPECT_EQ(start, collected.size());
    EXPECT_EQ(lines, std::size_t{threads * events});
}

TEST(ViewerWire, NewlinesAreEscapedInsideTheLine) {
    Pipe pipe;
    ViewerWire::send({{"event", "input"}, {"input", {{"kind", "text"}, {"text", "a\nb"}}}},
                     pipe.fds[1]);
    pipe.closeWrite();
    char buffer[256];
    ssize_t got = read(pipe.fds[0], buffer, sizeof buffer);
    std::string line(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    // The comparison is byte for byte: keys in sorted order, no spaces, the newline in the text as
    // a backslash and n, and one real newline as the end of the line.
    EXPECT_EQ(line, "{\"event\":\"input\",\"input\":{\"kind\":\"text\",\"text\":\"a\\nb\"}}\n");
}

TEST(ViewerWire, WritingToAClosedPipeReturnsQuietly) {
    Pipe pipe;
    pipe.closeRead();
    // In a process of its own, with SIGPIPE ignored as the program does at
    // start: every write reports the closed pipe, and each send returns.
    viewer_test::Child child;
    child.pid = fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
        std::signal(SIGPIPE, SIG_IGN);
        for (int i = 0; i < 3; ++i) {
            // Cleared before each send, so that an EPIPE left by the previous one cannot pass for
            // this one's.
            errno = 0;
            ViewerWire::send({{"event", "presented"}}, pipe.fds[1]);
            if (errno != EPIPE) _exit(10 + i);
        }
        errno = 0;
        ViewerWire::send({{"event", "presented"}}, -1);
        // _exit ends the forked copy at once, without running destructors or the rest of the test
        // program in it. The status tells the parent which step failed.
        _exit(errno == EBADF ? 0 : 20);
    }
    auto status = child.waitExit(std::chrono::seconds(20));
    ASSERT_TRUE(status) << "a send did not return";
    EXPECT_NE(*status, 128 + SIGPIPE) << "killed by SIGPIPE";
    EXPECT_EQ(*status, 0) << "10-12: a write did not report the closed pipe; 20: nor the closed descriptor";
}

TEST(ViewerWire, ReadInterruptedBySignalIsRetried) {
    struct sigaction action {};
    // An empty handler is needed: SIGUSR1's default action would end the process, and an ignored
    // signal would not interrupt the read.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the blocked call returns EINTR
    struct sigaction previous {};
    sigaction(SIGUSR1, &action, &previous);
    Pipe pipe;
    ViewerWire::Reader reader(pipe.fds[0]);
    std::atomic<bool> blocked = false;
    std::expected<ViewerWire::Record, viewer::Error> got = std::unexpected(viewer::Error{});
    std::thread thread([&] {
        blocked = true;
        got = reader.read();
    });
    while (!blocked) std::this_thread::yield();
    // The flag only says that the thread is about to read, so each pause gives it time to block
    // before the signal arrives. The record is written after the last signal; a reader that gave
    // up on EINTR would therefore return an error.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pthread_kill(thread.native_handle(), SIGUSR1);
    }
    auto bytes = record(std::string(R"({"kind":"focus"})"));
    ASSERT_EQ(write(pipe.fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    thread.join();
    // The old action comes back only after the join, when no signal to the reading thread can
    // still be pending.
    sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->message.kind, "focus");
}

// The write end stays open and nothing is written, so only stop(), called from another thread, can
// end the read. The kind is cancelled, which sets it apart from the corruptData of input that
// ended.
TEST(ViewerWire, StopEndsABlockedRead) {
    Pipe pipe;
    ViewerWire::Reader reader(pipe.fds[0]);
    std::expected<ViewerWire::Record, viewer::Error> got = std::unexpected(viewer::Error{});
    std::thread thread([&] { got = reader.read(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reader.stop();
    thread.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, viewer::Error::Kind::cancelled);
}

}  // namespace
