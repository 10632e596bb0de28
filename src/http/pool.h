#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <map>
#include <string>

#include "http/transfer.h"

namespace http {

// The pool's rules on top of libcurl's connection cache: at most 2 idle connections for one
// destination and at most 100 in all. libcurl keeps every connection it can, so the accounting
// decides per request, before it starts, whether its connection may stay afterwards.
class PoolAccounting {
public:
    static constexpr long pooledConnections = 100;
    static constexpr std::size_t idlePerDestination = 2;

    // Sets the request's reuse options on `easy` and counts it when its connection may stay.
    void admit(CURL* easy, Transfer& t);

    // The request has ended: it no longer holds a place in the pool.
    void release(Transfer& t);

    // While a burst of requests is being handed to libcurl, and once it all is.
    void handingOver(bool more);

    // libcurl's own limit counts the connections in use too, and is applied when a request hands
    // its connection back, while the other running requests may still hold theirs.
    static long connectionLimit(std::size_t running) {
        return pooledConnections + (running == 0 ? 0 : static_cast<long>(running) - 1);
    }

private:
    std::map<std::string, std::size_t> kept_;  // running requests whose connection may stay
    std::size_t keptInAll_ = 0;
    std::size_t keptEnded_ = 0;  // kept requests that ended while a burst was handed over
    bool handingOver_ = false;   // requests are still waiting to be started
};

}  // namespace http
