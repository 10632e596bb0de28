#include "http/client.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "http/new_sockets.h"
#include "http/pool.h"
#include "http/request_setup.h"
#include "http/resend_guard.h"
#include "http/tls_watch.h"
#include "http/transfer.h"
#include "loop/event_loop.h"

namespace http {

namespace {

using loop::Clock;
using std::chrono::milliseconds;

// How long past its deadline a request may stay before the client gives up on it; libcurl keeps
// to the deadline itself, so this only guards against a stuck transfer.
constexpr auto waitGrace = std::chrono::seconds(5);
// The client looks at its TLS handshakes and stuck transfers this often while any run.
constexpr auto watchPause = milliseconds(250);

// At most this many requests go to libcurl at each turn of the loop, the rest at the next turns.
// Every checker starts at once, so each interval brings one burst of thousands of requests;
// handed over all together, they all hold a connection at once, and libcurl walks every
// destination that has one whenever a connection closes (and its pool when one is kept). Handed
// over a part at a time, the early ones finish while the later ones start, and those walks stay
// short (and fewer handles and connections exist at once).
constexpr size_t startsPerTurn = 64;
constexpr auto handOverPause = milliseconds(1);

// Called only while a client is being made, which happens on the loop, one at a time.
bool initialiseCurl() {
    static bool initialised = false;
    if (!initialised) {
        initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    }
    return initialised;
}

class Client;

// One socket that libcurl asked the loop to watch. Taken out of the epoll set when libcurl says
// so or closes it, and freed only at the next turn: an event for it may still be in the batch
// that the loop is handing out.
struct CurlSocket final : loop::IoHandler {
    Client* client = nullptr;
    int fd = -1;
    bool active = true;
    void onEvents(std::uint32_t events) override;
};

// A loop timer that calls a member of the client.
struct ClientTimer final : loop::Timer {
    Client* client = nullptr;
    void (Client::*action)() = nullptr;
    void expired() override { (client->*action)(); }
};

// The one libcurl multi handle, driven by the service's loop: libcurl names the sockets to watch
// and the time of its next timeout, the loop waits for exactly those and hands libcurl only the
// socket that is ready, so a wake-up costs the same whether ten or ten thousand requests are
// under way.
class Client {
public:
    Client() {
        readAuthorities();
        std::optional<std::set<int>> before = openDescriptors();
        if (!before || !initialiseCurl()) {
            return;
        }
        multi_ = curl_multi_init();
        if (multi_ == nullptr || !closeNewSocketsOnExec(*before)) {
            return;
        }
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Client::onSocket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Client::onTimer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, PoolAccounting::connectionLimit(0));
        timeout_.client = this;
        timeout_.action = &Client::onTimeout;
        watch_.client = this;
        watch_.action = &Client::watch;
        handOver_.client = this;
        handOver_.action = &Client::startPending;
        loop::EventLoop::instance().onTurn([this] { graveyard_.clear(); });
        ready_ = true;
    }

    // Only a client that could not be made is ever destroyed; a working one lives as long as
    // the process.
    ~Client() {
        if (multi_ != nullptr) {
            curl_multi_cleanup(multi_);
        }
    }

    bool ready() const { return ready_; }

    // co_await client.run(transfer): the request is handed to libcurl at one of the next turns;
    // the probe goes on when its outcome is in.
    struct Run {
        Client& client;
        Transfer& transfer;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiting) {
            transfer.waiting = waiting;
            client.pending_.push_back(&transfer);
            if (!client.handOver_.scheduled()) {
                loop::EventLoop::instance().schedule(client.handOver_, loop::now());
            }
        }
        void await_resume() const noexcept {}
    };

    void socketReady(CurlSocket& socket, std::uint32_t events) {
        int flags = 0;
        if (events & EPOLLIN) {
            flags |= CURL_CSELECT_IN;
        }
        if (events & EPOLLOUT) {
            flags |= CURL_CSELECT_OUT;
        }
        if (events & (EPOLLERR | EPOLLHUP)) {
            flags |= CURL_CSELECT_ERR;
        }
        int running = 0;
        curl_multi_socket_action(multi_, socket.fd, flags, &running);
        readMessages();
    }

private:
    // The sockets that the loop watches for libcurl. libcurl may say that it no longer needs a
    // socket after it has closed it, when the number may already name another descriptor; such a
    // socket has left the set at its closing and is not touched again.
    static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
        auto* client = static_cast<Client*>(self);
        if (what == CURL_POLL_REMOVE) {
            client->unwatch(fd);
            return 0;
        }
        std::uint32_t events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
        auto found = client->sockets_.find(fd);
        if (found != client->sockets_.end()) {
            if (loop::EventLoop::instance().modify(fd, events, found->second.get()) &&
                loop::EventLoop::instance().add(fd, events, found->second.get())) {
                return -1;  // closed and opened again unseen, and cannot be watched
            }
            return 0;
        }
        auto socket = std::make_unique<CurlSocket>();
        socket->client = client;
        socket->fd = fd;
        if (loop::EventLoop::instance().add(fd, events, socket.get())) {
            return -1;  // libcurl fails the transfer that owns the socket
        }
        client->sockets_.emplace(fd, std::move(socket));
        return 0;
    }

    void unwatch(int fd) {
        auto found = sockets_.find(fd);
        if (found == sockets_.end()) {
            return;
        }
        loop::EventLoop::instance().remove(fd);
        found->second->active = false;
        graveyard_.push_back(std::move(found->second));
        sockets_.erase(found);
    }

    static int onCloseSocket(void* self, curl_socket_t fd) {
        auto* client = static_cast<Client*>(self);
        client->unwatch(fd);
        forgetSocket(client->ledger_, fd);
        return ::close(fd);
    }

    static int onTimer(CURLM*, long timeoutMs, void* self) {
        auto* client = static_cast<Client*>(self);
        if (timeoutMs < 0) {
            loop::EventLoop::instance().cancel(client->timeout_);
        } else {
            loop::EventLoop::instance().schedule(client->timeout_, loop::now() + milliseconds(timeoutMs));
        }
        return 0;
    }

    void onTimeout() {
        int running = 0;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        readMessages();
    }

    void readMessages() {
        // All read before any request is taken out: taking one out walks the unread messages.
        std::vector<std::pair<CURL*, CURLcode>> done;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg == CURLMSG_DONE) {
                done.emplace_back(message->easy_handle, message->data.result);
            }
        }
        for (auto [easy, code] : done) {
            finish(easy, code);
        }
    }

    void startPending() {
        for (size_t started = 0; started < startsPerTurn && !pending_.empty(); ++started) {
            Transfer* t = pending_.front();
            pending_.pop_front();
            start(*t);
        }
        const bool more = !pending_.empty();
        pool_.handingOver(more);
        if (more) {
            // The loop turns again soon, without spinning while the servers answer the ones
            // just started.
            loop::EventLoop::instance().schedule(handOver_, loop::now() + handOverPause);
        }
    }

    // Handles are kept and used again: making and destroying one per request cost more than the
    // request's own work in libcurl. A reset handle is the same as a new one in all but the
    // system error that libcurl last noted, which no reset clears; a handle that noted one is
    // destroyed instead, so that no request reports the error of an earlier one.
    CURL* takeHandle() {
        if (!spareHandles_.empty()) {
            CURL* easy = spareHandles_.back();
            spareHandles_.pop_back();
            return easy;
        }
        CURL* easy = curl_easy_init();
        if (easy != nullptr) {
            setHandleDefaults(easy);
        }
        return easy;
    }

    // What every handle keeps across resets.
    static void setHandleDefaults(CURL* easy) {
        // libcurl otherwise sets SIGPIPE to ignored and back around its work; every socket
        // write of the service says MSG_NOSIGNAL itself.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // A request that ends while its name is still being looked up leaves the lookup's thread
        // to finish on its own; libcurl would otherwise wait for it, and the whole loop with it,
        // for as long as the name server takes.
        curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    }

    void giveBack(CURL* easy) {
        long osErrno = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
        if (osErrno != 0) {
            curl_easy_cleanup(easy);
            return;
        }
        curl_easy_reset(easy);
        setHandleDefaults(easy);
        spareHandles_.push_back(easy);
    }

    void start(Transfer& t) {
        auto now = loop::now();
        if (now >= t.request.deadline) {
            t.outcome.code = CURLE_OPERATION_TIMEDOUT;
            complete(t);
            return;
        }
        t.easy = takeHandle();
        if (t.easy == nullptr) {
            t.outcome.code = CURLE_OUT_OF_MEMORY;
            complete(t);
            return;
        }
        t.resend.ledger = &ledger_;
        if (base::MaybeError untrusted = setUpRequest(t.easy, t, now)) {
            // Only the requests that need TLS fail; the loaded authorities are not read again.
            t.outcome.code = CURLE_SSL_CACERT_BADFILE;
            t.outcome.errorText = untrusted->message;
            complete(t);
            return;
        }
        curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETFUNCTION, &Client::onCloseSocket);
        curl_easy_setopt(t.easy, CURLOPT_CLOSESOCKETDATA, this);
        pool_.admit(t.easy, t);
        if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
            pool_.release(t);
            t.outcome.code = CURLE_OUT_OF_MEMORY;
            complete(t);
            return;
        }
        running_.emplace(t.easy, &t);
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, PoolAccounting::connectionLimit(running_.size()));
        if (!watch_.scheduled()) {
            loop::EventLoop::instance().schedule(watch_, now + watchPause);
        }
    }

    void finish(CURL* easy, CURLcode code) {
        auto found = running_.find(easy);
        if (found == running_.end()) {
            return;
        }
        Transfer& t = *found->second;
        running_.erase(found);
        curl_multi_remove_handle(multi_, easy);
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, PoolAccounting::connectionLimit(running_.size()));
        pool_.release(t);
        releaseRequestSocket(t);
        RequestResult& o = t.outcome;
        o.code = code;
        long osErrno = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
        o.osErrno = osErrno;
        settleOutcome(t.resend, o);
        curl_off_t connectTime = 0;
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime);
        o.connected = connectTime > 0 || o.responseStarted || t.tcpConnected.has_value();
        if (o.code != CURLE_OK && o.errorText.empty()) {
            o.errorText = t.errorBuffer[0] != '\0' ? t.errorBuffer : curl_easy_strerror(static_cast<CURLcode>(o.code));
        }
        complete(t);
    }

    // TLS handshakes that take too long (tls_watch.h), and any transfer that outlived its
    // deadline by far.
    void watch() {
        const auto now = loop::now();
        std::vector<std::pair<CURL*, CURLcode>> stopped;
        for (auto& [easy, t] : running_) {
            if (now > t->request.deadline + waitGrace || handshakeOverdue(*t, now)) {
                stopped.emplace_back(easy, CURLE_OPERATION_TIMEDOUT);
            }
        }
        for (auto [easy, code] : stopped) {
            finish(easy, code);
        }
        if (!running_.empty()) {
            loop::EventLoop::instance().schedule(watch_, now + watchPause);
        }
    }

    void complete(Transfer& t) {
        if (t.easy != nullptr) {
            giveBack(t.easy);
            t.easy = nullptr;
        }
        t.headerList = {};
        // Posted, not resumed here: the probe may close sockets whose events are still in the
        // batch that the loop is handing out.
        loop::EventLoop::instance().post(std::exchange(t.waiting, {}));
    }

    CURLM* multi_ = nullptr;
    bool ready_ = false;
    ClientTimer timeout_;   // libcurl's next timeout
    ClientTimer watch_;     // the look at handshakes and stuck transfers
    ClientTimer handOver_;  // the next part of a burst
    std::deque<Transfer*> pending_;
    std::vector<CURL*> spareHandles_;
    std::map<int, std::unique_ptr<CurlSocket>> sockets_;
    std::vector<std::unique_ptr<CurlSocket>> graveyard_;
    std::map<CURL*, Transfer*> running_;
    PoolAccounting pool_;
    SocketLedger ledger_;
};

void CurlSocket::onEvents(std::uint32_t events) {
    if (active) {
        client->socketReady(*this, events);
    }
}

// The client, made at the first request. Making it can fail, short of descriptors for a moment
// say; the next request then tries again, so that HTTP probing does not stay dead for the rest of
// the run. Never destroyed: the pooled connections end with the process.
Client* client() {
    static Client* instance = nullptr;
    if (instance == nullptr) {
        auto candidate = std::make_unique<Client>();
        if (candidate->ready()) {
            instance = candidate.release();
        }
    }
    return instance;
}

RequestResult withoutClient() {
    RequestResult failed;
    failed.code = CURLE_OUT_OF_MEMORY;
    failed.errorText = "cannot create the HTTP client";
    return failed;
}

}  // namespace

void prepare() { client(); }

loop::Task<RequestResult> perform(const Request& request) {
    Client* c = client();
    if (c == nullptr) {
        co_return withoutClient();
    }
    // The resend rule (resend_guard.h): a second attempt, on a new connection, at most.
    for (int attempts = 1;; ++attempts) {
        Transfer t;
        t.request = request;
        t.freshConnection = attempts > 1;
        co_await Client::Run{*c, t};
        if (!sendAgain(t.outcome, attempts)) {
            co_return std::move(t.outcome);
        }
    }
}

}  // namespace http
