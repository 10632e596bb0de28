#pragma once

#include <sys/types.h>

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

// The catalogue crosses the channel as one datagram with its size, then pieces of at most this.
constexpr std::size_t cataloguePiece = std::size_t{32} * 1024;
// Far beyond the catalogue of any configuration that the service reads.
constexpr std::uint64_t largestCatalogue = std::uint64_t{1} << 30;

// One datagram each way, retried when a signal interrupts it; a receive returns the datagram's
// whole size (MSG_TRUNC), however much of it fitted.
ssize_t receiveDatagram(int channel, void* into, std::size_t size);
bool sendDatagram(int channel, const void* bytes, std::size_t size);

}  // namespace channel
