#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace channel {

// What the command runner may change, fixed when it starts: per configured group its tables and
// addresses, in the configuration's order. A request names them by index, so the main process
// can ask for nothing else.
struct RunnerGroup {
    std::vector<std::string> tables;
    std::vector<std::string> hosts;  // as the file gave them
};
using RunnerCatalogue = std::vector<RunnerGroup>;

// The catalogue as it crosses the channel once, before the first request: the runner is forked
// before the configuration is read, so that it shares none of the memory that reading it takes.
// Counts and lengths are 32-bit numbers in the host's order, each string's bytes after its
// length: per group, its tables, then its addresses.
std::string encodeCatalogue(const RunnerCatalogue& catalogue);
// The catalogue, when `bytes` are exactly one.
std::optional<RunnerCatalogue> decodeCatalogue(std::string_view bytes);

enum class Operation : std::uint32_t { add = 0, del = 1 };

// The operation as pfctl's command line names it.
inline const char* operationName(Operation operation) { return operation == Operation::add ? "add" : "del"; }

// One command asked of the runner, "pfctl -t TABLE -T add|del HOST" of one group: a datagram of
// exactly this size and layout.
struct RunnerRequest {
    std::uint32_t id;  // the asker's, echoed in the reply
    std::uint32_t group;
    std::uint32_t table;
    std::uint32_t host;
    std::uint32_t operation;
};

enum class CommandOutcome : std::uint32_t {
    succeeded = 0,  // found at `path`, ran and exited with status 0
    failed = 1,     // found at `path`, and not run (a NUL in it) or run and failed
    notFound = 2,   // no executable pfctl in PATH, or the first one in a relative entry: not run
    refused = 3,    // the request names nothing of the catalogue: not run
    lost = 4,       // never sent: the runner had ended (made by the main process itself)
};

// The runner's answer as the loops keep it: what became of the command, and the path at which
// pfctl was found.
struct CommandAnswer {
    std::uint32_t id = 0;
    CommandOutcome outcome = CommandOutcome::lost;
    std::string path;
};

// The answer as it crosses the channel: a header and `pathLength` bytes of the path. Made only on
// a stack for one send or receive; only the first `pathLength` bytes of `path` are ever written,
// sent or read.
struct RunnerReply {
    std::uint32_t id = 0;
    CommandOutcome outcome = CommandOutcome::lost;
    std::uint32_t pathLength = 0;
    char path[4096];  // no found path is longer: stat refuses longer ones
};
inline constexpr std::size_t replyHeaderSize = offsetof(RunnerReply, path);

// What the runner makes of one received datagram of `size` bytes (its whole size, however much
// of it was read into `bytes`).
struct Admission {
    enum class Verdict {
        accepted,   // the exact shape, naming a group, one of its tables and addresses, an operation
        refused,    // the exact shape, naming something else: answered as refused
        malformed,  // too short or too long: nothing in it is trusted, not even the id
    };
    Verdict verdict = Verdict::malformed;
    RunnerRequest request{};
};
Admission admitRequest(const void* bytes, std::size_t size, const RunnerCatalogue& catalogue);

// The reply with the answer's path laid in; replySize is what to send of it.
RunnerReply makeReply(const CommandAnswer& answer);
inline std::size_t replySize(const RunnerReply& reply) { return replyHeaderSize + reply.pathLength; }

// A received reply of `size` bytes, when its shape is right.
std::optional<CommandAnswer> readReply(const void* bytes, std::size_t size);

// The runner's first message: whether it is ready, or why not.
struct Greeting {
    std::uint32_t ready = 0;
    char reason[512] = {};
};
// A received greeting, when it has the exact size; its reason always ends in a NUL.
std::optional<Greeting> readGreeting(std::string_view payload);

// The catalogue crosses the channel as one frame with its size (64 bits), then pieces of at most
// this.
constexpr std::size_t largestCataloguePiece = std::size_t{32} * 1024;
// Far beyond the catalogue of any configuration that the service reads.
constexpr std::uint64_t largestCatalogue = std::uint64_t{1} << 30;
// The catalogue's size, when the payload is exactly one number no larger than the largest.
std::optional<std::uint64_t> readCatalogueSize(std::string_view payload);

// Every message on the channel is one datagram, a frame: this header, then `length` bytes of the
// payload that its type names, in the host's order. Whatever a frame holds is read only through
// the functions above, each of which checks the payload's size first.
enum class FrameType : std::uint16_t {
    catalogueSize = 1,   // main to runner, once: the catalogue's size
    cataloguePiece = 2,  // main to runner: the catalogue's next bytes
    greeting = 3,        // runner to main, once: a Greeting
    request = 4,         // main to runner: a RunnerRequest
    reply = 5,           // runner to main: a RunnerReply, its header and `pathLength` bytes of path
};
struct FrameHeader {
    std::uint16_t type = 0;
    std::uint16_t length = 0;  // of the payload
};
inline constexpr std::size_t frameHeaderSize = sizeof(FrameHeader);
// The longest payload: a piece of the catalogue.
inline constexpr std::size_t largestPayload = largestCataloguePiece;
static_assert(largestPayload <= UINT16_MAX && sizeof(RunnerReply) <= largestPayload);

// One frame: its type (any number the peer sent: each process's dispatch drops a type it does not
// take) and its payload.
struct Frame {
    FrameType type{};
    std::string_view payload;
};

// The frame in the `size` bytes of one whole datagram, when its header gives exactly that size.
std::optional<Frame> readFrame(const void* bytes, std::size_t size);

enum class Blocking { wait, dontWait };

// Sends one frame of `type` with `size` bytes of `payload` (at most largestPayload), never raising
// SIGPIPE, retried when a signal interrupts it.
enum class Sent {
    whole,
    full,    // dontWait, and the channel has no room now: nothing was sent
    failed,  // the peer has gone, or the send failed otherwise
};
Sent sendFrame(int channel, FrameType type, const void* payload, std::size_t size, Blocking blocking);

// Receives one datagram into `buffer` (`capacity` bytes, room for the longest frame the caller
// takes), retried when a signal interrupts it. A datagram too long for the buffer, or whose
// header does not give its size, is dropped whole: nothing in it is trusted.
struct Received {
    enum class Status {
        frame,    // `frame` holds it, its payload in `buffer`
        dropped,  // one datagram read and thrown away
        none,     // dontWait, and nothing is there now
        closed,   // the peer has closed its end or ended (or the receive failed)
    };
    Status status = Status::closed;
    Frame frame;
};
Received receiveFrame(int channel, void* buffer, std::size_t capacity, Blocking blocking);

// For the start, whose frames come in a fixed order: waits for the next frame and gives its
// payload when it is of `type`; any other frame, a dropped one or the channel's end is a fault.
std::optional<std::string_view> receiveExpected(int channel, FrameType type, void* buffer, std::size_t capacity);

}  // namespace channel
