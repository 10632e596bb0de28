// tablewarden-nft: pfctl -t TABLE -T add|del ADDRESS on nftables, as one netlink transaction.
// Started once per table after every probe, so starting it is its whole cost: no iostreams,
// no locale, nothing that runs before main, no reading of the rule set.

#include <cerrno>
#include <cstdlib>

#include "failure_text.h"
#include "report.h"
#include "request.h"
#include "transaction.h"

namespace {

// The change, with the socket closed again before anything is reported.
nft::Answer apply(const nft::Request& request, std::optional<nft::Line>& unfit) {
    nft::Channel channel;
    if (nft::Answer a = channel.open(); a.stage != nft::Stage::done) {
        return a;
    }
    nft::SetShape shape;
    if (nft::Answer a = channel.querySet(request, shape); a.stage != nft::Stage::done) {
        return a;
    }
    if ((unfit = nft::describeUnfitSet(request, shape))) {
        return {};
    }
    if (request.op == nft::Op::add) {
        return channel.change(request, nft::Batch::add);
    }
    nft::Answer answer = channel.change(request, nft::Batch::destroy);
    // Kernels before 6.3 know no destroy message and call it invalid.
    if (answer.stage == nft::Stage::kernel && (answer.error == EINVAL || answer.error == EOPNOTSUPP)) {
        answer = channel.change(request, nft::Batch::addThenDelete);
    }
    return answer;
}

}  // namespace

int main(int argc, char* argv[]) {
    nft::Request request;
    if (auto refused = nft::readRequest(argc, argv, std::getenv("TABLEWARDEN_NFT_FAMILY"),
                                        std::getenv("TABLEWARDEN_NFT_TABLE"), request)) {
        nft::reportFailure(refused->message);
        return refused->status;
    }
    std::optional<nft::Line> unfit;
    nft::Answer answer = apply(request, unfit);
    if (unfit) {
        nft::reportFailure(*unfit);
        return 1;
    }
    if (answer.stage == nft::Stage::done) {
        return 0;
    }
    nft::reportFailure(nft::failureLine(request, answer));
    return 1;
}
