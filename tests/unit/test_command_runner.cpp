// The command runner's side of the channel: what it accepts, what it refuses, and that a refusal
// leaves the channel serving the next request.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "channel/runner_protocol.h"
#include "loop/awaitables.h"
#include "loop/event_loop.h"
#include "runner/service.h"
#include "runner_pair.h"
#include "scratch_files.h"

namespace {

using channel::Admission;
using channel::CommandOutcome;
using channel::RunnerRequest;
using scratch::Channel;

// Two groups: the first with one table and two addresses, the second with two tables and one.
const channel::RunnerCatalogue catalogue = {
    {{"t0"}, {"192.0.2.1", "192.0.2.2"}},
    {{"u0", "u1"}, {"2001:db8::1"}},
};

TEST(RunnerProtocol, AcceptsOnlyWhatTheCatalogueNames) {
    struct Case {
        const char* what;
        RunnerRequest request;
        Admission::Verdict verdict;
    };
    using V = Admission::Verdict;
    // A request's fields are its id, then the indices of group, table and address, counted from
    // zero, then the operation, where 1 is del. Indices are checked within their own group: {4, 0,
    // 1, 0, 0} asks for table 1 of the first group, which has only t0, and is refused although the
    // second group has a table 1.
    const Case cases[] = {
        {"first group, its table and second address", {1, 0, 0, 1, 0}, V::accepted},
        {"second group, its second table, del", {2, 1, 1, 0, 1}, V::accepted},
        {"a group past the last", {3, 2, 0, 0, 0}, V::refused},
        {"a table of another group", {4, 0, 1, 0, 0}, V::refused},
        {"an address of another group", {5, 1, 0, 1, 0}, V::refused},
        {"an operation that is neither add nor del", {6, 0, 0, 0, 2}, V::refused},
        {"indices far out of range", {7, ~0u, ~0u, ~0u, 0}, V::refused},
    };
    for (const Case& c : cases) {
        const Admission admission = channel::admitRequest(&c.request, sizeof c.request, catalogue);
        EXPECT_EQ(admission.verdict, c.verdict) << c.what;
        // The id survives a refusal, because the reply that tells the sender about it has to name
        // the request.
        EXPECT_EQ(admission.request.id, c.request.id) << c.what;
    }
    // Read as a request, all zeros would name the first group, table and address, which exist.
    // Only the size is wrong in the three calls below, so the verdict is malformed and not
    // refused.
    const unsigned char bytes[sizeof(RunnerRequest) + 1] = {};
    EXPECT_EQ(channel::admitRequest(bytes, sizeof(RunnerRequest) - 1, catalogue).verdict, V::malformed);
    EXPECT_EQ(channel::admitRequest(bytes, sizeof(RunnerRequest) + 1, catalogue).verdict, V::malformed);
    EXPECT_EQ(channel::admitRequest(bytes, 0, catalogue).verdict, V::malformed);
}

TEST(RunnerProtocol, RepliesOfTheWrongShapeAreNotRead) {
    const channel::RunnerReply reply = channel::makeReply({9, CommandOutcome::failed, "/sbin/pfctl"});
    const auto read = channel::readReply(&reply, channel::replySize(reply));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id, 9u);
    EXPECT_EQ(read->outcome, CommandOutcome::failed);
    EXPECT_EQ(read->path, "/sbin/pfctl");
    // One byte short of the reply's own size cuts it, and the next check goes below the fixed part
    // that comes before the path. Both must be turned down before the fields are used.
    EXPECT_FALSE(channel::readReply(&reply, channel::replySize(reply) - 1));
    EXPECT_FALSE(channel::readReply(&reply, channel::replyHeaderSize - 1));
    // The size stays right in this copy, so the outcome alone is what gets it turned down.
    channel::RunnerReply unknown = reply;
    unknown.outcome = CommandOutcome::lost;  // never sent by a runner
    EXPECT_FALSE(channel::readReply(&unknown, channel::replySize(unknown)));
}

TEST(RunnerProtocol, TheCatalogueCrossesWholeAndNothingElseIsTakenForOne) {
    // The groups are chosen for the encoding's edges: several entries, a group with nothing in it,
    // a name with a NUL inside, and a 300-byte address, longer than a one-byte length could
    // express.
    const channel::RunnerCatalogue sent{
        {{"web", "all"}, {"192.0.2.10", "2001:db8::1"}}, {{}, {}}, {{std::string("t\0x", 3)}, {std::string(300, 'a')}}};
    const std::string bytes = channel::encodeCatalogue(sent);
    const auto decoded = channel::decodeCatalogue(bytes);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ((*decoded)[i].tables, sent[i].tables) << i;
        EXPECT_EQ((*decoded)[i].hosts, sent[i].hosts) << i;
    }
    // An empty catalogue is a valid one. Success is that a value is present, not that it holds any
    // groups.
    EXPECT_TRUE(channel::decodeCatalogue(channel::encodeCatalogue({})));
    // Cut anywhere, or with a byte more, it is no sent.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        EXPECT_FALSE(channel::decodeCatalogue(std::string_view(bytes).substr(0, size))) << size;
    }
    EXPECT_FALSE(channel::decodeCatalogue(bytes + '\0'));
    // A count far beyond what follows is refused before anything is made for it.
    std::string huge = bytes;
    // The encoding begins with a four-byte count. With all four bytes at 0xff it is 4294967295 in
    // either byte order.
    huge[0] = huge[1] = huge[2] = huge[3] = '\xff';
    EXPECT_FALSE(channel::decodeCatalogue(huge));
}

// Reads `count` replies from `fd` on the loop, each within a few seconds.
loop::Task<std::vector<channel::CommandAnswer>> readReplies(int fd, std::size_t count) {
    std::vector<channel::CommandAnswer> replies;
    loop::Watched watched(fd);
    // Receiving is tried first and the loop is awaited only when no frame was there, so replies
    // already queued are taken one after the other without a wait.
    while (replies.size() < count) {
        alignas(channel::FrameHeader) unsigned char buffer[channel::frameHeaderSize + sizeof(channel::RunnerReply)];
        const channel::Received received =
            channel::receiveFrame(fd, buffer, sizeof buffer, channel::Blocking::dontWait);
        if (received.status == channel::Received::Status::frame) {
            EXPECT_EQ(received.frame.type, channel::FrameType::reply);
            replies.push_back(*channel::readReply(received.frame.payload.data(), received.frame.payload.size()));
            continue;
        }
        // The deadline is made anew for each wait, so it bounds the gap before a reply and not the
        // whole series.
        const auto outcome = co_await watched.until(EPOLLIN, loop::Clock::now() + std::chrono::seconds(10));
        // Giving up returns the replies read so far. A caller learns of it only from the size,
        // which it must check before indexing.
        if (outcome != loop::Watched::Wait::ready) {
            break;
        }
    }
    co_return replies;
}

TEST(RunnerService, RefusesWhatIsNotConfiguredRunsNothingAndServesTheNext) {
    scratch::Directory dir;
    const std::string calls = (dir / "calls").string();
    scratch::writeScript(dir / "pfctl", "echo \"$*\" >> " + calls + "\n");
    const char* previous = std::getenv("PATH");
    // The value is copied because the pointer from getenv may no longer hold the old text once
    // setenv has run.
    const std::string previousPath = previous != nullptr ? previous : "";
    ::setenv("PATH", dir.path().c_str(), 1);

    int ends[2];
    // SOCK_SEQPACKET keeps the bounds of each send, so a request of the wrong size cannot run into
    // the one after it.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    base::UniqueFd mainEnd(ends[0]);
    base::UniqueFd runnerEnd(ends[1]);
    runner::RunnerService service(runnerEnd.get(), catalogue);
    ASSERT_FALSE(service.addToLoop());

    auto sendBytes = [&](const void* bytes, std::size_t size) {
        ASSERT_EQ(channel::sendFrame(mainEnd.get(), channel::FrameType::request, bytes, size, channel::Blocking::wait),
                  channel::Sent::whole);
    };
    // With two groups, index 2 is past the last. The next two name table 1 of the first group,
    // which has one table, and address 1 of the second, which has one address.
    const RunnerRequest outOfRange{1, 2, 0, 0, 0};
    const RunnerRequest otherGroupsTable{2, 0, 1, 0, 0};
    const RunnerRequest otherGroupsHost{3, 1, 0, 1, 1};
    // Second group, table u1, its only address, del: the one request here that may start a
    // command.
    const RunnerRequest good{4, 1, 1, 0, 1};
    unsigned char oversized[sizeof(RunnerRequest) + 8] = {};
    // The oversized request begins with the bytes of a valid one, so nothing but its length can be
    // the reason for dropping it.
    std::memcpy(oversized, &good, sizeof good);
    sendBytes(&outOfRange, sizeof outOfRange);
    // sendFrame is given the short size, so the frame itself adds up; it is the request inside
    // that has the wrong length.
    sendBytes(&good, sizeof good - 1);       // truncated: dropped, no reply
    sendBytes(oversized, sizeof oversized);  // oversized: dropped, no reply
    sendBytes(&otherGroupsTable, sizeof otherGroupsTable);
    sendBytes(&otherGroupsHost, sizeof otherGroupsHost);
    sendBytes(&good, sizeof good);

    // Six requests went out and four answers are due: three refusals and the one success.
    const auto replies = loop::EventLoop::instance().run(readReplies(mainEnd.get(), 4));
    ::setenv("PATH", previousPath.c_str(), 1);

    ASSERT_EQ(replies.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The refusals come back in the order sent, with ids 1, 2 and 3. The two dropped requests
        // leave no gap between them.
        EXPECT_EQ(replies[i].id, i + 1);
        EXPECT_EQ(replies[i].outcome, CommandOutcome::refused);
    }
    EXPECT_EQ(replies[3].id, 4u);
    EXPECT_EQ(replies[3].outcome, CommandOutcome::succeeded);
    EXPECT_EQ(replies[3].path, (dir / "pfctl").string());
    // The indices 1, 1, 0 and operation 1 have become names from the catalogue. The whole file is
    // compared, so a second line from a refused request would fail this.
    EXPECT_EQ(scratch::readFile(calls), "-t u1 -T del 2001:db8::1\n");
    EXPECT_EQ(service.inFlight(), 0u);
    EXPECT_FALSE(service.closed());
}

// PATH set to one directory for a test's life.
class PathOf {
public:
    explicit PathOf(const std::string& dir) {
        const char* previous = std::getenv("PATH");
        previous_ = previous != nullptr ? previous : "";
        ::setenv("PATH", dir.c_str(), 1);
    }
    ~PathOf() { ::setenv("PATH", previous_.c_str(), 1); }
    // A copy would put the old PATH back when it was destroyed, while the first object still
    // counted on its own.
    PathOf(const PathOf&) = delete;
    PathOf& operator=(const PathOf&) = delete;

private:
    std::string previous_;
};

// Sends each request as the main process would, without ever reading a reply: a full channel is
// waited out on the loop, not in a blocking send.
loop::Task<bool> sendAll(int fd, std::vector<RunnerRequest> requests) {
    // The requests are held by value in the coroutine, so they last across its waits whatever the
    // caller does with its own vector.
    for (const RunnerRequest& request : requests) {
        // The ten seconds count for each request by itself, not for the whole list.
        const auto until = loop::now() + std::chrono::seconds(10);
        for (;;) {
            const channel::Sent sent = channel::sendFrame(fd, channel::FrameType::request, &request, sizeof request,
                                                          channel::Blocking::dontWait);
            if (sent == channel::Sent::whole) {
                break;
            }
            // Only a full channel is worth another try; another failure, or a channel still full
            // at the deadline, ends the sending.
            if (sent != channel::Sent::full || loop::now() >= until) {
                co_return false;
            }
            // Sleeping on the loop gives the service, which runs on the same thread, its turn to
            // read requests and make room. A blocking sleep here would keep the channel full.
            co_await loop::sleepUntil(loop::now() + std::chrono::milliseconds(5));
        }
    }
    co_return true;
}

// Turns the loop until `done` says so, for at most `limit`.
loop::Task<bool> turnUntil(std::function<bool()> done, std::chrono::seconds limit) {
    const auto until = loop::now() + limit;
    // The condition is looked at before the clock, so one that already holds succeeds whatever the
    // limit is.
    while (!done()) {
        if (loop::now() >= until) {
            co_return false;
        }
        // The pause hands the loop back to the service, whose progress is what the condition waits
        // for.
        co_await loop::sleepUntil(loop::now() + std::chrono::milliseconds(10));
    }
    co_return true;
}

TEST(RunnerService, RunsOneCommandOfAGroupAtATimeInOrderAndGroupsSideBySide) {
    scratch::Directory dir;
    const std::string calls = (dir / "calls").string();
    // The second group's command is slow: it runs while the first group's go one by one.
    scratch::writeScript(dir / "pfctl",
                         "echo \"start $2 $5\" >> " + calls +
                             "\n[ \"$2\" = u ] && /bin/sleep 0.4 || /bin/sleep 0.02\necho \"end $2 $5\" >> " + calls +
                             "\n");
    // PATH now names the scratch directory alone, which is why the script calls /bin/sleep in
    // full. The script is run with -t, table, -T, operation and address, so its $2 is the table
    // and $5 the address.
    PathOf path(dir.path().string());
    channel::RunnerCatalogue groups(2);
    groups[0].tables = {"t"};
    for (int i = 0; i < 12; ++i) {
        groups[0].hosts.push_back("192.0.2." + std::to_string(i + 1));
    }
    groups[1] = {{"u"}, {"198.51.100.1"}};
    Channel channel;
    runner::RunnerService service(channel.runnerEnd.get(), groups);
    ASSERT_FALSE(service.addToLoop());

    // The slow command, id 100, is sent first, followed by ids 1 to 12 for the first group's
    // addresses 0 to 11.
    std::vector<RunnerRequest> requests{{100, 1, 0, 0, 0}};
    for (std::uint32_t i = 0; i < 12; ++i) {
        requests.push_back({i + 1, 0, 0, i, 0});
    }
    ASSERT_TRUE(loop::EventLoop::instance().run(sendAll(channel.mainEnd.get(), requests)));
    const auto replies = loop::EventLoop::instance().run(readReplies(channel.mainEnd.get(), requests.size()));
    ASSERT_EQ(replies.size(), requests.size());
    // Replies of different groups may arrive in any order relative to each other, so only their
    // outcomes are checked here; the order of running is read from the script's file.
    for (const auto& reply : replies) {
        EXPECT_EQ(reply.outcome, CommandOutcome::succeeded) << reply.id;
    }

    std::vector<std::string> lines;
    std::vector<std::string> firstGroup;
    std::istringstream text(scratch::readFile(calls));
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
        if (line.find(" t ") != std::string::npos) {
            firstGroup.push_back(line);
        }
    }
    // Each address's end must come right after its start. Two commands of the group overlapping,
    // or run out of turn, would change this list.
    std::vector<std::string> expected;
    for (const std::string& host : groups[0].hosts) {
        expected.push_back("start t " + host);
        expected.push_back("end t " + host);
    }
    EXPECT_EQ(firstGroup, expected);
    // The other group's command started before the first group's third one ended.
    const auto at = [&](const std::string& line) {
        // A line that is missing gives the index past the last, so a start that was never written
        // cannot pass as an early one.
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    EXPECT_LT(at("start u 198.51.100.1"), at("end t 192.0.2.3"));
    EXPECT_EQ(service.inFlight(), 0u);
}

TEST(RunnerService, RepliesWaitForRoomWhileCommandsGoOnEndingAndBeingReaped) {
    scratch::Directory dir;
    scratch::writeScript(dir / "pfctl", "exit 0\n");
    PathOf path(dir.path().string());
    constexpr std::uint32_t count = 60;  // far more replies than an unread channel holds
    // Each request goes to a group of its own, so no command has to wait for another one of its
    // group to finish.
    channel::RunnerCatalogue groups(count, channel::RunnerGroup{{"t"}, {"192.0.2.1"}});
    Channel channel;
    const int smallest = 1;  // the kernel's least: room for a few replies
    // On a Unix socket, what the reader has not yet taken counts against the sender's buffer. The
    // limit therefore belongs on the runner's end, which sends the replies.
    ASSERT_EQ(::setsockopt(channel.runnerEnd.get(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
    runner::RunnerService service(channel.runnerEnd.get(), groups);
    ASSERT_FALSE(service.addToLoop());

    std::vector<RunnerRequest> requests;
    for (std::uint32_t i = 0; i < count; ++i) {
        requests.push_back({i + 1, i, 0, 0, i % 2});
    }
    ASSERT_TRUE(loop::EventLoop::instance().run(sendAll(channel.mainEnd.get(), requests)));
    // Nothing is read: every command still ends and is reaped, its reply waiting its turn.
    EXPECT_TRUE(
        loop::EventLoop::instance().run(turnUntil([&] { return service.inFlight() == 0; }, std::chrono::seconds(20))));
    // Proves that the channel did fill up. Were this 0, the test would have passed without a reply
    // ever having to wait.
    EXPECT_GT(service.unsent(), 0u);

    // Reading makes room, and the service sends the replies it held back while the same loop runs.
    const auto replies = loop::EventLoop::instance().run(readReplies(channel.mainEnd.get(), count));
    std::set<std::uint32_t> ids;
    for (const auto& reply : replies) {
        EXPECT_EQ(reply.outcome, CommandOutcome::succeeded) << reply.id;
        ids.insert(reply.id);
    }
    // Exactly 60 replies are read at most, so 60 different ids mean that none was lost and none
    // came twice.
    EXPECT_EQ(ids.size(), count);
    EXPECT_EQ(service.unsent(), 0u);
}

}  // namespace
