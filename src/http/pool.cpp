#include "http/pool.h"

namespace http {

void PoolAccounting::admit(CURL* easy, Transfer& t) {
    const std::string& destination = t.request.destination;
    // A request that starts while two others to its destination are under way uses a connection
    // of its own and closes it afterwards. It must not take a pooled one either, or it would
    // close a connection that the pool keeps.
    auto kept = kept_.find(destination);
    if (kept != kept_.end() && kept->second >= idlePerDestination) {
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    } else if (keptInAll_ >= static_cast<std::size_t>(pooledConnections)) {
        // Requests already under way will fill the whole pool when they end, so this one's
        // connection could only stay by pushing out another, which costs libcurl a walk of every
        // connection (bench/RESULTS.md). It closes instead, after using an idle one of its
        // destination if the pool has one.
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    } else {
        ++kept_[destination];
        ++keptInAll_;
        t.countedAsKept = true;
    }
}

void PoolAccounting::release(Transfer& t) {
    if (!t.countedAsKept) {
        return;
    }
    auto found = kept_.find(t.request.destination);
    if (found != kept_.end() && --found->second == 0) {
        kept_.erase(found);
    }
    // While a burst is still being handed over, a kept request that ends leaves its place taken
    // until the burst is all under way: a burst keeps the connections of its first requests, as
    // if it had been handed to libcurl all at once, and no later one pushes them out (why:
    // bench/RESULTS.md).
    if (handingOver_) {
        ++keptEnded_;
    } else {
        --keptInAll_;
    }
    t.countedAsKept = false;
}

void PoolAccounting::handingOver(bool more) {
    handingOver_ = more;
    if (!more) {
        keptInAll_ -= keptEnded_;
        keptEnded_ = 0;
    }
}

}  // namespace http
