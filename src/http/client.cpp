#include "http/client.h"

#include <memory>

#include "http/ares_channel.h"
#include "http/authorities.h"
#include "http/connection_pool.h"
#include "http/open_link.h"
#include "http/tls_context.h"

namespace http {

loop::Task<RequestResult> perform(const Request& request) {
    ConnectionPool& pool = sharedPool();
    // One more try, on a new link, for a request lost on a pooled one before any byte of a
    // response: the server had closed it while it lay idle. A new link is never tried again.
    for (int attempt = 1;; ++attempt) {
        std::unique_ptr<Link> link = attempt == 1 ? pool.take(request.destination) : nullptr;
        const bool reused = link != nullptr;
        if (!reused) {
            auto opened = co_await openLink(request);
            if (!opened) {
                RequestResult failed;
                failed.cause = opened.error().message;
                co_return failed;
            }
            link = std::move(*opened);
        }
        ExchangeOutcome outcome = co_await link->exchange(request);
        if (reused && attempt == 1 && outcome.lostBeforeResponse) {
            continue;
        }
        outcome.result.reused = reused;
        if (outcome.keep) {
            pool.keep(request.destination, std::move(link));
        }
        co_return std::move(outcome.result);
    }
}

void prepare() {
    trustedStore();
    AresChannel::instance().prepare();
    clientTlsContext();
}

}  // namespace http
