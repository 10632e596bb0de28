/*
 * Files idle links in two indexes that must agree: byAge_ owns the entries, and byPlace_ holds
 * iterators to them. keep adds to both; take and expired remove through drop. One timer follows
 * the oldest entry.
 */
#include "http/connection_pool.h"

namespace http {

ConnectionPool::~ConnectionPool() { loop::EventLoop::instance().cancel(*this); }

std::unique_ptr<Link> ConnectionPool::take(const std::string& destination) {
    auto place = byPlace_.find(destination);
    while (place != byPlace_.end() && !place->second.empty()) {
        Entry newest = place->second.back();
        // Moved out first, because drop destroys the entry that holds it.
        std::unique_ptr<Link> link = std::move(newest->link);
        drop(newest);  // may erase `place`
        if (link->reusable()) {
            scheduleExpiry();
            return link;
        }
        place = byPlace_.find(destination);
    }
    scheduleExpiry();
    return nullptr;
}

void ConnectionPool::keep(const std::string& destination, std::unique_ptr<Link> link) {
    std::list<Entry>& place = byPlace_[destination];
    if (place.size() >= idlePerDestination) {
        return;  // `link` closes here
    }
    if (byAge_.size() >= idleInAll) {
        drop(byAge_.begin());
    }
    byAge_.push_back(Idle{destination, std::move(link), loop::now()});
    // Looked up again, not through `place`: if the oldest entry was this destination's only one,
    // drop erased that list.
    byPlace_[destination].push_back(std::prev(byAge_.end()));
    scheduleExpiry();
}

std::size_t ConnectionPool::idle(const std::string& destination) const {
    auto place = byPlace_.find(destination);
    return place == byPlace_.end() ? 0 : place->second.size();
}

void ConnectionPool::drop(Entry entry) {
    auto place = byPlace_.find(entry->destination);
    if (place != byPlace_.end()) {
        // Must precede the erase from byAge_, which invalidates the iterator compared here.
        place->second.remove(entry);
        if (place->second.empty()) {
            byPlace_.erase(place);
        }
    }
    byAge_.erase(entry);
}

void ConnectionPool::expired() {
    const loop::Clock::time_point now = loop::now();
    // The oldest is in front, so the first one under the limit ends the sweep: at 100 s, one kept
    // at 10 s goes, one kept at 11 s stays.
    while (!byAge_.empty() && now >= byAge_.front().since + idleLimit) {
        drop(byAge_.begin());
    }
    scheduleExpiry();
}

void ConnectionPool::scheduleExpiry() {
    if (byAge_.empty()) {
        loop::EventLoop::instance().cancel(*this);
    } else if (!scheduled() || due() != byAge_.front().since + idleLimit) {
        loop::EventLoop::instance().schedule(*this, byAge_.front().since + idleLimit);
    }
}

ConnectionPool& sharedPool() {
    // Lives as long as the process: pooled connections end with it.
    static ConnectionPool* pool = new ConnectionPool();
    return *pool;
}

}  // namespace http
