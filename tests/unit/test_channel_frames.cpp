// The frames on the channel between the two processes: a header that gives the datagram's size,
// a size check before anything is read, and the runner's service dropping whatever is not a
// request's frame.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "channel/runner_protocol.h"
#include "loop/awaitables.h"
#include "loop/event_loop.h"
#include "runner/service.h"
#include "runner_pair.h"

namespace {

using channel::FrameType;

// A datagram laid out by hand: a header of `type` and `length`, then `payload`.
std::string datagram(std::uint16_t type, std::uint16_t length, const std::string& payload) {
    // The length is the caller's own and need not match the payload's size, which lets a test
    // build a datagram whose header does not add up.
    const channel::FrameHeader header{type, length};
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    return bytes + payload;
}

TEST(ChannelFrames, AFrameIsReadOnlyWhenItsHeaderGivesItsSize) {
    struct Case {
        const char* what;
        std::string bytes;
        bool read;
        std::string payload;
    };
    // The size must match exactly, not merely be enough: with "abc" behind it, a header saying 4
    // is refused and so is one saying 2. The type is not judged at this step, so 999 is read like
    // the rest and it is left to the receiver to ignore it.
    const Case cases[] = {
        {"nothing", "", false, ""},
        {"less than a header", std::string(3, '\0'), false, ""},
        {"a header and no payload", datagram(4, 0, ""), true, ""},
        {"a header and its payload", datagram(4, 3, "abc"), true, "abc"},
        {"a payload shorter than the header says", datagram(4, 4, "abc"), false, ""},
        {"a payload longer than the header says", datagram(4, 2, "abc"), false, ""},
        {"a type no process takes", datagram(999, 1, "x"), true, "x"},
    };
    for (const Case& c : cases) {
        const auto frame = channel::readFrame(c.bytes.data(), c.bytes.size());
        ASSERT_EQ(frame.has_value(), c.read) << c.what;
        if (frame) {
            EXPECT_EQ(frame->payload, c.payload) << c.what;
        }
    }
}

TEST(ChannelFrames, PayloadsAreReadOnlyAtTheirExactSize) {
    const channel::Greeting greeting{1, "ready"};
    // The expected payload is the struct's raw bytes, so a single byte less or more already makes
    // it something else.
    const std::string whole(reinterpret_cast<const char*>(&greeting), sizeof greeting);
    EXPECT_TRUE(channel::readGreeting(whole));
    EXPECT_FALSE(channel::readGreeting(whole.substr(1)));
    EXPECT_FALSE(channel::readGreeting(whole + '\0'));

    const std::uint64_t size = 12;
    const std::string number(reinterpret_cast<const char*>(&size), sizeof size);
    EXPECT_EQ(channel::readCatalogueSize(number), 12u);
    EXPECT_FALSE(channel::readCatalogueSize(number.substr(1)));
    // This number has the right width and still is refused, since the value is held to a limit as
    // well: largestCatalogue + 1 is the first one past it.
    const std::uint64_t huge = channel::largestCatalogue + 1;
    EXPECT_FALSE(channel::readCatalogueSize(std::string(reinterpret_cast<const char*>(&huge), sizeof huge)));
}

void sendRaw(const scratch::Channel& pair, const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. A failed
    // ASSERT here returns from this helper only; the calling test goes on.
    ASSERT_EQ(::send(pair.mainEnd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

TEST(ChannelFrames, TheReceiveDropsWhatDoesNotFitOrDoesNotAddUpAndTellsTheEnd) {
    scratch::Channel pair;
    // Room for the header and four bytes of payload, so "abcd" is the longest payload that fits.
    unsigned char buffer[channel::frameHeaderSize + 4];
    using S = channel::Received::Status;
    EXPECT_EQ(channel::receiveFrame(pair.runnerEnd.get(), buffer, sizeof buffer, channel::Blocking::dontWait).status,
              S::none);

    const char payload[] = "abcd";
    // Four datagrams are queued before the first is read, and the checks below rely on their
    // order: whole, too big, too short, whole.
    ASSERT_EQ(channel::sendFrame(pair.mainEnd.get(), FrameType::request, payload, 4, channel::Blocking::wait),
              channel::Sent::whole);
    sendRaw(pair, datagram(4, 5, "abcde"));  // one byte more than the buffer holds
    sendRaw(pair, datagram(4, 4, "abc"));    // shorter than its header says
    ASSERT_EQ(channel::sendFrame(pair.mainEnd.get(), FrameType::reply, payload, 2, channel::Blocking::wait),
              channel::Sent::whole);

    // This waits for a datagram, so it may be called once for each one queued; a further call
    // returns only because the sending end has been closed.
    auto next = [&] {
        return channel::receiveFrame(pair.runnerEnd.get(), buffer, sizeof buffer, channel::Blocking::wait);
    };
    channel::Received received = next();
    ASSERT_EQ(received.status, S::frame);
    EXPECT_EQ(received.frame.type, FrameType::request);
    EXPECT_EQ(received.frame.payload, "abcd");
    // A dropped datagram is still taken off the channel, otherwise the next call would meet it
    // again and the reply behind it would never be reached.
    EXPECT_EQ(next().status, S::dropped);
    EXPECT_EQ(next().status, S::dropped);
    received = next();
    ASSERT_EQ(received.status, S::frame);
    EXPECT_EQ(received.frame.type, FrameType::reply);
    EXPECT_EQ(received.frame.payload, "ab");

    pair.mainEnd.reset();
    EXPECT_EQ(next().status, S::closed);
}

// Waits on the loop for the next reply's frame, for at most a few seconds.
loop::Task<std::vector<channel::CommandAnswer>> nextReply(int fd) {
    // Stays empty on a timeout or when the frame is not a reply, so the caller has to check the
    // size before it looks at an element.
    std::vector<channel::CommandAnswer> replies;
    loop::Watched watched(fd);
    const auto outcome = co_await watched.until(EPOLLIN, loop::Clock::now() + std::chrono::seconds(5));
    if (outcome == loop::Watched::Wait::ready) {
        // Sized for a header and a whole RunnerReply, the largest frame expected here, and aligned
        // as the header needs.
        alignas(channel::FrameHeader) unsigned char buffer[channel::frameHeaderSize + sizeof(channel::RunnerReply)];
        const auto received = channel::receiveFrame(fd, buffer, sizeof buffer, channel::Blocking::dontWait);
        if (received.status == channel::Received::Status::frame && received.frame.type == FrameType::reply) {
            replies.push_back(*channel::readReply(received.frame.payload.data(), received.frame.payload.size()));
        }
    }
    co_return replies;
}

TEST(ChannelFrames, TheRunnerAnswersOnlyARequestsFrame) {
    const channel::RunnerCatalogue catalogue = {{{"t0"}, {"192.0.2.1"}}};
    scratch::Channel pair;
    // The service works on a descriptor that the pair owns. Being declared after the pair and the
    // catalogue, it is destroyed before them.
    runner::RunnerService service(pair.runnerEnd.get(), catalogue);
    ASSERT_FALSE(service.addToLoop());

    // Each of these would be refused, and so answered, were it a request's frame.
    const channel::RunnerRequest outOfRange{7, 5, 0, 0, 0};
    const std::string request(reinterpret_cast<const char*>(&outOfRange), sizeof outOfRange);
    // The four datagrams carry id 7 and fail in turn by a known but wrong type, an unknown type, a
    // header one byte too long, and a payload one byte too long.
    sendRaw(pair, datagram(static_cast<std::uint16_t>(FrameType::reply), sizeof outOfRange, request));
    sendRaw(pair, datagram(999, sizeof outOfRange, request));
    sendRaw(pair, datagram(static_cast<std::uint16_t>(FrameType::request), sizeof outOfRange + 1, request));
    sendRaw(pair, datagram(static_cast<std::uint16_t>(FrameType::request), sizeof outOfRange, request + "x"));
    // Group 5 does not exist here either, but this one is a proper frame, so a refusal comes back.
    // Its id 8 tells it from the others: had one of them been answered, the first reply would
    // carry 7.
    const channel::RunnerRequest last{8, 5, 0, 0, 0};
    ASSERT_EQ(channel::sendFrame(pair.mainEnd.get(), FrameType::request, &last, sizeof last, channel::Blocking::wait),
              channel::Sent::whole);

    // The service sits on the same loop, so running it for the reply also lets the service work
    // through the queued datagrams.
    const auto replies = loop::EventLoop::instance().run(nextReply(pair.mainEnd.get()));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].id, 8u);
    EXPECT_EQ(replies[0].outcome, channel::CommandOutcome::refused);
    EXPECT_EQ(service.inFlight(), 0u);
    EXPECT_FALSE(service.closed());
}

}  // namespace
