#pragma once
// The netlink side of one call: a question about the set, then one transaction (a batch) that
// changes one element of it, each answer read in full before anything is reported.

#include <cstddef>
#include <cstdint>

#include "netlink.h"
#include "request.h"

namespace nft {

enum class Batch {
    add,            // add, and leave an element that is already there alone
    destroy,        // delete, and take an absent element as deleted (Linux 6.3 and later)
    addThenDelete,  // the same for older kernels: the add makes the delete find the element
};

enum class Stage {
    done,      // answered without error
    open,      // the netlink socket could not be made
    send,      // the request could not be handed to the kernel
    noAnswer,  // no answer within the time limit, or an answer lost
    kernel,    // the kernel refused (error holds its errno value)
};

struct Answer {
    Stage stage = Stage::done;
    int error = 0;
};

// What the kernel says of the set: enough to refuse one that a single element cannot serve.
struct SetShape {
    std::uint32_t flags = 0;  // NFT_SET_*
    std::uint32_t keyLength = 0;
    std::uint32_t keyType = 0;  // nft's data type id; 0 when the set does not say
};

class Channel {
public:
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel();

    Answer open();
    Answer querySet(const Request& request, SetShape& shape);
    Answer change(const Request& request, Batch batch);

private:
    // Sends the messages that `out` holds in one datagram; EMSGSIZE when they did not fit its
    // buffer.
    Answer send(const netlink::Writer& out);
    int fd_ = -1;
    std::uint32_t seq_ = 1;
};

}  // namespace nft
