#include "http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "base/text.h"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long pooledConnections = 100;
constexpr long idleSeconds = 90;
constexpr long receiveBufferSize = 1024;
constexpr size_t idlePerDestination = 2;
constexpr auto connectLimit = std::chrono::seconds(30);
constexpr auto tlsHandshakeLimit = std::chrono::seconds(10);
constexpr size_t redirectBodyLimit = 2048;
// How long a probe waits past its deadline for libcurl to report before it gives up on the
// request; libcurl keeps to the deadline itself, so this only guards against a stuck client.
constexpr auto waitGrace = std::chrono::seconds(5);
// The I/O thread looks at its TLS handshakes this often.
constexpr auto watchPause = milliseconds(250);
constexpr int eventsPerWait = 256;

// At most this many requests go to libcurl at each turn of the I/O thread's loop, the rest at the
// next turns. Every checker starts at once, so each interval brings one burst of thousands of
// requests; handed over all together, they all hold a connection at once, and libcurl walks
// every destination that has one whenever a connection closes (and its pool when one is kept).
// Handed over a part at a time, the early ones finish while the later ones start, and those
// walks stay short (and fewer handles and connections exist at once). A request that gets no
// answer holds up none: while requests are left, a turn waits at most a millisecond for events.
constexpr size_t startsPerTurn = 64;

// Empty values take out headers that libcurl would add of its own accord.
char noAccept[] = "Accept:";
char noProxyConnection[] = "Proxy-Connection:";

struct Transfer;

// What a TCP socket has received so far, read or not: the segments that carried data, and the
// sequence space, in which a FIN counts as one byte. A byte of a response moves both; a FIN,
// even one followed by a reset (the server closed an idle connection just as a request went
// out), moves the second alone.
struct Received {
    std::uint64_t bytes = 0;
    std::uint32_t dataSegments = 0;
};

// The cleartext connections of the client, so that the bytes that arrive after a request went
// out can be counted: libcurl counts only whole header lines, and sends a request again when a
// pooled connection ends before one arrived, even after part of a response ("HTT"). Only the
// I/O thread uses it.
struct SocketLedger {
    struct Entry {
        ino_t inode = 0;
        std::string ends;           // the connection's two ends, once it is known
        Transfer* user = nullptr;   // the transfer whose request went out on it
        Received atRequest;
    };
    std::map<int, Entry> sockets;
    std::map<std::string, int> byEnds;
};

// One request under way, shared by the probe that waits and the I/O thread.
struct Transfer {
    Request request;
    bool freshConnection = false;

    // The I/O thread's alone while the request runs.
    CURL* easy = nullptr;  // lent by the client for the request's time
    std::vector<curl_slist> headerList;  // over the request's own header texts
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Outcome outcome;
    long currentStatus = 0;
    std::optional<std::string> currentLocation;
    size_t redirectBody = 0;
    std::vector<std::pair<int, ino_t>> sockets;  // opened for it: descriptor and inode
    std::optional<Clock::time_point> tcpConnected;
    int requestsSent = 0;
    size_t socketsAtLastRequest = 0;
    bool resendOnNewConnection = false;
    SocketLedger* ledger = nullptr;
    int requestSocket = -1;      // the cleartext connection that carries the request
    bool lostInResponse = false;  // that connection ended after some byte of a response arrived
    long lostErrno = 0;          // why that connection ended, when it ended with an error
    bool cutShort = false;       // libcurl was about to send again after part of a response
    bool countedAsKept = false;

    // Under the client's mutex.
    bool done = false;
    std::condition_variable finished;
};

std::string_view trimmed(std::string_view text) { return base::trim(text, " \t\r\n"); }

// Follows the response headers: the status, the first Location, and whether the headers of a
// final response (not 1xx) are complete.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    std::string_view line(data, bytes);
    t->outcome.responseStarted = true;
    if (t->outcome.headersComplete) {
        return bytes;  // trailers
    }
    if (line.starts_with("HTTP/")) {
        size_t blank = line.find(' ');
        long status = 0;
        for (size_t i = blank + 1; blank != std::string_view::npos && i < line.size() && i < blank + 4; ++i) {
            if (line[i] < '0' || line[i] > '9') {
                break;
            }
            status = status * 10 + (line[i] - '0');
        }
        t->currentStatus = status;
        t->currentLocation.reset();
    } else if (trimmed(line).empty()) {
        if (t->currentStatus >= 200) {
            t->outcome.headersComplete = true;
            t->outcome.status = t->currentStatus;
            t->outcome.location = t->currentLocation;
        }
        t->currentStatus = 0;
    } else if (base::startsWithNoCase(line, "location:") && !t->currentLocation) {
        t->currentLocation = std::string(trimmed(line.substr(9)));
    }
    return bytes;
}

// Bodies are read to their end and dropped; a redirect's body only while it is short, so that a
// long one closes its connection instead of being read.
size_t onBody(char*, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    if (isFollowedRedirect(t->outcome.status, t->outcome.location)) {
        t->redirectBody += bytes;
        if (t->redirectBody > redirectBodyLimit) {
            return 0;
        }
    }
    return bytes;
}

// A connection that carries the request's bytes as they are, with no TLS around them.
bool cleartext(const Request& r) { return !r.https && !r.proxy.starts_with("https:"); }

Received received(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        return {};
    }
    return {info.tcpi_bytes_received, info.tcpi_data_segs_in};
}

void appendEnd(std::string& key, const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        key.append(reinterpret_cast<const char*>(&v4->sin_addr), sizeof v4->sin_addr);
        key.append(reinterpret_cast<const char*>(&v4->sin_port), sizeof v4->sin_port);
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        key.append(reinterpret_cast<const char*>(&v6->sin6_addr), sizeof v6->sin6_addr);
        key.append(reinterpret_cast<const char*>(&v6->sin6_port), sizeof v6->sin6_port);
    }
}

// A connection's two ends as the socket knows them.
std::string endsOfSocket(int fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        return {};
    }
    std::string key;
    appendEnd(key, reinterpret_cast<sockaddr*>(&local));
    appendEnd(key, reinterpret_cast<sockaddr*>(&peer));
    return key;
}

// The same from the addresses and ports that libcurl reports for a request's connection.
std::string endsOfConnection(const char* localIp, int localPort, const char* peerIp, int peerPort) {
    std::string key;
    for (auto [ip, port] : {std::pair{localIp, localPort}, std::pair{peerIp, peerPort}}) {
        sockaddr_storage address{};
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        if (inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<std::uint16_t>(port));
        } else if (inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        } else {
            return {};
        }
        appendEnd(key, reinterpret_cast<sockaddr*>(&address));
    }
    return key;
}

// Every socket close-on-exec from birth; counting them tells a pooled connection from a new one.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    if (t->lostInResponse) {
        // libcurl is about to send the request again after part of a response: nothing is resent.
        t->cutShort = true;
        return CURL_SOCKET_BAD;
    }
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
        return CURL_SOCKET_BAD;
    }
    struct stat info {};
    fstat(fd, &info);
    t->sockets.emplace_back(fd, info.st_ino);
    if (cleartext(t->request)) {
        t->ledger->sockets[fd] = SocketLedger::Entry{info.st_ino, {}, nullptr, {}};
    }
    return fd;
}

// Notes the cleartext connection that a request goes out on, and how much it had received.
void noteRequestConnection(Transfer& t, const char* peerIp, const char* localIp, int peerPort, int localPort) {
    SocketLedger& ledger = *t.ledger;
    for (auto [fd, inode] : t.sockets) {
        auto entry = ledger.sockets.find(fd);
        if (entry != ledger.sockets.end() && entry->second.inode == inode && entry->second.ends.empty()) {
            entry->second.ends = endsOfSocket(fd);
            ledger.byEnds[entry->second.ends] = fd;
        }
    }
    auto found = ledger.byEnds.find(endsOfConnection(localIp, localPort, peerIp, peerPort));
    if (found == ledger.byEnds.end()) {
        return;
    }
    SocketLedger::Entry& entry = ledger.sockets[found->second];
    entry.user = &t;
    entry.atRequest = received(found->second);
    t.requestSocket = found->second;
}

// libcurl sends a request again by itself when a pooled connection turns out dead; that resend
// must go over a new connection, or the probe would resend more than once, and only when no
// byte of a response arrived.
int onRequestReady(void* user, char* peerIp, char* localIp, int peerPort, int localPort) {
    auto* t = static_cast<Transfer*>(user);
    if (t->lostInResponse) {
        t->cutShort = true;
        return CURL_PREREQFUNC_ABORT;
    }
    ++t->requestsSent;
    if (t->requestsSent > 1 && t->sockets.size() == t->socketsAtLastRequest) {
        t->resendOnNewConnection = true;
        return CURL_PREREQFUNC_ABORT;
    }
    t->socketsAtLastRequest = t->sockets.size();
    if (cleartext(t->request)) {
        noteRequestConnection(*t, peerIp, localIp, peerPort, localPort);
    }
    return CURL_PREREQFUNC_OK;
}

// libcurl tells when a whole connection is ready, TLS included, but not when its TCP part is;
// a socket of the transfer that has a peer says so. The inode makes sure that a descriptor
// number still means the socket that the transfer opened.
bool anyConnected(const std::vector<std::pair<int, ino_t>>& sockets) {
    for (auto [fd, inode] : sockets) {
        struct stat info {};
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (fstat(fd, &info) == 0 && info.st_ino == inode &&
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
            return true;
        }
    }
    return false;
}

long millisecondsUntil(Clock::time_point deadline, Clock::time_point now) {
    auto left = std::chrono::ceil<milliseconds>(deadline - now).count();
    return static_cast<long>(std::clamp<std::int64_t>(left, 1, 0x7fffffff));
}

// Nothing when the list cannot be read (short of descriptors, say).
std::optional<std::set<int>> openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::set<int> fds;
    while (dirent* entry = readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd != dirfd(dir)) {
            fds.insert(fd);
        }
    }
    closedir(dir);
    return fds;
}

// libcurl makes its multi handle's wakeup sockets without close-on-exec; the commands that the
// service runs must not inherit them. Every descriptor that appeared while the handle was made
// is looked at, so the service makes the client before its probing threads open sockets
// (prepare); a client made again later, after a failure, may look at a probe's socket too,
// which is harmless: all of those are close-on-exec already.
bool closeNewSocketsOnExec(const std::set<int>& before) {
    std::optional<std::set<int>> after = openDescriptors();
    if (!after) {
        return false;
    }
    for (int fd : *after) {
        struct stat info {};
        if (before.count(fd) != 0 || fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
            continue;
        }
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    return true;
}

// The authorities that TLS peers are verified against: the system's store, unless SSL_CERT_FILE
// or SSL_CERT_DIR name a file or directories of their own, as most TLS clients on Linux allow.
// Read once, at the first HTTP probe, as the proxy settings are.
struct Authorities {
    std::string file;
    std::string directories;
};

const Authorities& authorities() {
    static const Authorities read = [] {
        Authorities a;
        if (const char* file = std::getenv("SSL_CERT_FILE")) {
            a.file = file;
        }
        if (const char* directories = std::getenv("SSL_CERT_DIR")) {
            a.directories = directories;
        }
        return a;
    }();
    return read;
}

// Called only while a client is being made, which one thread does at a time.
bool initialiseCurl() {
    static bool initialised = false;
    if (!initialised) {
        initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    }
    return initialised;
}

class Client {
public:
    Client() {
        authorities();
        std::optional<std::set<int>> before = openDescriptors();
        if (!before || !initialiseCurl()) {
            return;
        }
        multi_ = curl_multi_init();
        if (multi_ == nullptr || !closeNewSocketsOnExec(*before)) {
            return;
        }
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_ < 0 || wakeFd_ < 0) {
            return;
        }
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.fd = wakeFd_;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &wake);
        // libcurl names the sockets to watch and the time of its next timeout; the I/O thread
        // waits for exactly those and hands libcurl only the socket that is ready, so a wake-up
        // costs the same whether ten or ten thousand requests are under way.
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Client::onSocket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Client::onTimer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        limitConnections();
        pthread_t thread;
        if (pthread_create(&thread, nullptr, &Client::threadMain, this) != 0) {
            // Short of threads: the probe fails and says so rather than wait without a bound;
            // a later probe makes a new client.
            return;
        }
        pthread_detach(thread);
        ready_ = true;
    }

    // Only a client that could not be made is ever destroyed; a working one has its thread.
    ~Client() {
        if (multi_ != nullptr) {
            curl_multi_cleanup(multi_);
        }
        if (epoll_ >= 0) {
            ::close(epoll_);
        }
        if (wakeFd_ >= 0) {
            ::close(wakeFd_);
        }
    }

    bool ready() const { return ready_; }

    Outcome run(const Request& request, bool freshConnection) {
        auto t = std::make_shared<Transfer>();
        t->request = request;
        t->freshConnection = freshConnection;
        t->ledger = &ledger_;
        std::unique_lock<std::mutex> lock(mutex_);
        pending_.push_back(t);
        wake();
        if (!t->finished.wait_until(lock, request.deadline + waitGrace, [&] { return t->done; })) {
            cancelled_.push_back(t);
            wake();
            if (!t->finished.wait_for(lock, waitGrace, [&] { return t->done; })) {
                Outcome abandoned;  // the I/O thread still holds its share of the transfer
                abandoned.code = CURLE_OPERATION_TIMEDOUT;
                return abandoned;
            }
        }
        return t->outcome;
    }

private:
    static void* threadMain(void* self) {
        static_cast<Client*>(self)->loop();
        return nullptr;
    }

    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);  // a full counter still wakes
    }

    // The sockets that epoll watches for libcurl. libcurl may say that it no longer needs a
    // socket after it has closed it, when the number may already name another thread's
    // descriptor; such a socket has left this set at its closing and is not touched again.
    static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
        auto* client = static_cast<Client*>(self);
        if (what == CURL_POLL_REMOVE) {
            if (client->watched_.erase(fd) != 0) {
                ::epoll_ctl(client->epoll_, EPOLL_CTL_DEL, fd, nullptr);
            }
            return 0;
        }
        epoll_event event{};
        event.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
        event.data.fd = fd;
        bool added = client->watched_.insert(fd).second;
        if (::epoll_ctl(client->epoll_, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) != 0 && !added &&
            errno == ENOENT) {
            ::epoll_ctl(client->epoll_, EPOLL_CTL_ADD, fd, &event);  // closed and opened again unseen
        }
        return 0;
    }

    static int onCloseSocket(void* self, curl_socket_t fd) {
        auto* client = static_cast<Client*>(self);
        if (client->watched_.erase(fd) != 0) {
            ::epoll_ctl(client->epoll_, EPOLL_CTL_DEL, fd, nullptr);
        }
        client->forgetSocket(fd);
        return ::close(fd);
    }

    // A cleartext connection ends: what arrived on it after its current request went out is
    // part of that request's response.
    void forgetSocket(int fd) {
        auto entry = ledger_.sockets.find(fd);
        if (entry == ledger_.sockets.end()) {
            return;
        }
        if (Transfer* user = entry->second.user) {
            Received now = received(fd);
            const Received& before = entry->second.atRequest;
            if (now.dataSegments != before.dataSegments && now.bytes > before.bytes) {
                user->lostInResponse = true;
                long osErrno = 0;
                curl_easy_getinfo(user->easy, CURLINFO_OS_ERRNO, &osErrno);
                user->lostErrno = osErrno;
            }
            user->requestSocket = -1;
        }
        ledger_.byEnds.erase(entry->second.ends);
        ledger_.sockets.erase(entry);
    }

    static int onTimer(CURLM*, long timeoutMs, void* self) {
        auto* client = static_cast<Client*>(self);
        if (timeoutMs < 0) {
            client->timer_.reset();
        } else {
            client->timer_ = Clock::now() + milliseconds(timeoutMs);
        }
        return 0;
    }

    void loop() {
        epoll_event events[eventsPerWait];
        auto nextWatch = Clock::now() + watchPause;
        for (;;) {
            bool morePending = startPending();
            stopCancelled();
            auto now = Clock::now();
            if (now >= nextWatch) {
                watch(now);
                nextWatch = now + watchPause;
            }
            auto until = nextWatch;
            if (timer_ && *timer_ < until) {
                until = *timer_;
            }
            // With requests still waiting the loop turns again within a millisecond, without
            // spinning while the servers answer the ones just started.
            int waitMs = static_cast<int>(std::clamp<std::int64_t>(std::chrono::ceil<milliseconds>(until - now).count(),
                                                                   0, morePending ? 1 : watchPause.count()));
            int ready = ::epoll_wait(epoll_, events, eventsPerWait, waitMs);
            int running = 0;
            for (int i = 0; i < ready; ++i) {
                if (events[i].data.fd == wakeFd_) {
                    std::uint64_t count = 0;
                    [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
                    continue;
                }
                int flags = 0;
                if (events[i].events & EPOLLIN) {
                    flags |= CURL_CSELECT_IN;
                }
                if (events[i].events & EPOLLOUT) {
                    flags |= CURL_CSELECT_OUT;
                }
                if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                    flags |= CURL_CSELECT_ERR;
                }
                curl_multi_socket_action(multi_, events[i].data.fd, flags, &running);
            }
            if (ready < 0 && errno != EINTR) {
                std::this_thread::sleep_for(milliseconds(10));  // never spin
            }
            if (timer_ && Clock::now() >= *timer_) {
                timer_.reset();
                curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
            }
            readMessages();
        }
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

    // Requests that their probe gave up on.
    void stopCancelled() {
        std::vector<std::shared_ptr<Transfer>> batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            batch.swap(cancelled_);
        }
        for (auto& t : batch) {
            if (t->easy != nullptr && running_.count(t->easy) != 0) {
                t->outcome.errorText = "the HTTP client did not answer in time";
                finish(t->easy, CURLE_OPERATION_TIMEDOUT);
            }
        }
    }

    // Starts the next few requests in the order they came; true while more are waiting.
    bool startPending() {
        bool more = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (!pending_.empty() && starting_.size() < startsPerTurn) {
                starting_.push_back(std::move(pending_.front()));
                pending_.pop_front();
            }
            more = !pending_.empty();
        }
        for (auto& t : starting_) {
            start(std::move(t));
        }
        starting_.clear();
        handingOver_ = more;
        if (!handingOver_) {
            keptInAll_ -= keptEnded_;
            keptEnded_ = 0;
        }
        return more;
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
            // Before anything else, the cleanup of a handle that never ran included: without it
            // libcurl sets SIGPIPE to ignored and back around its work, and setting a signal to
            // ignored makes the kernel visit every thread of the process, thousands here.
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        }
        return easy;
    }

    void giveBack(CURL* easy) {
        long osErrno = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
        if (osErrno != 0) {
            curl_easy_cleanup(easy);
            return;
        }
        curl_easy_reset(easy);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        spareHandles_.push_back(easy);
    }

    void start(std::shared_ptr<Transfer> t) {
        auto now = Clock::now();
        if (now >= t->request.deadline) {
            t->outcome.code = CURLE_OPERATION_TIMEDOUT;
            complete(*t);
            return;
        }
        t->easy = takeHandle();
        if (t->easy == nullptr) {
            t->outcome.code = CURLE_OUT_OF_MEMORY;
            complete(*t);
            return;
        }
        CURL* easy = t->easy;
        const Request& r = t->request;
        // libcurl only reads the list, so its links can point into the request itself.
        std::vector<curl_slist>& links = t->headerList;
        links.reserve(r.headers.size() + 2);
        for (const std::string& header : r.headers) {
            links.push_back(curl_slist{const_cast<char*>(header.c_str()), nullptr});
        }
        links.push_back(curl_slist{noAccept, nullptr});
        links.push_back(curl_slist{noProxyConnection, nullptr});
        for (size_t i = 0; i + 1 < links.size(); ++i) {
            links[i].next = &links[i + 1];
        }
        curl_slist* list = links.data();

        curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
        if (r.proxy.empty()) {
            curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, r.target.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        if (r.head) {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, r.https ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
        // Set every time: "" keeps libcurl from reading proxy variables of its own, and an empty
        // exemption list keeps it from reading no_proxy and overriding the route chosen here.
        curl_easy_setopt(easy, CURLOPT_PROXY, r.proxy.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (r.https || r.proxy.starts_with("https:")) {
            // Each replaces its own part of the system's store, the file or the directories.
            const Authorities& trusted = authorities();
            if (!trusted.file.empty()) {
                curl_easy_setopt(easy, CURLOPT_CAINFO, trusted.file.c_str());
                curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, trusted.file.c_str());
            }
            if (!trusted.directories.empty()) {
                curl_easy_setopt(easy, CURLOPT_CAPATH, trusted.directories.c_str());
                curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, trusted.directories.c_str());
            }
        }
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, millisecondsUntil(r.deadline, now));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         millisecondsUntil(std::min(r.deadline, now + connectLimit), now));
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, idleSeconds);
        // libcurl files even a literal address in its name cache and walks the whole cache at
        // every request; thousands of addresses made each request cost thousands of steps.
        curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, t->freshConnection ? 1L : 0L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errorBuffer);
        // A probe keeps no body; libcurl's smallest receive buffer keeps thousands of requests
        // under way at once (every checker starts together) from costing 16 KiB each.
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receiveBufferSize);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, t.get());
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Client::onCloseSocket);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onRequestReady);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, t.get());

        // libcurl keeps every connection it can; only two per destination may stay idle, so a
        // request that starts while two others to its destination are under way uses a
        // connection of its own and closes it afterwards. It must not take a pooled one either,
        // or it would close a connection that the pool keeps.
        auto kept = kept_.find(r.destination);
        if (kept != kept_.end() && kept->second >= idlePerDestination) {
            curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
            curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        } else if (keptInAll_ >= static_cast<size_t>(pooledConnections)) {
            // Requests already under way will fill the whole pool when they end, so this one's
            // connection could only stay by pushing out another. It closes instead (after using
            // an idle one of its destination, if the pool has one), which also keeps libcurl
            // from walking its thousands of busy connections at the end of every request, as it
            // does for each connection that it keeps.
            curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        } else {
            ++kept_[r.destination];
            ++keptInAll_;
            t->countedAsKept = true;
        }
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
            release(*t);
            t->outcome.code = CURLE_OUT_OF_MEMORY;
            complete(*t);
            return;
        }
        running_.emplace(easy, std::move(t));
        limitConnections();
    }

    // libcurl's limit counts the connections in use too, and is applied when a request hands
    // its connection back, while the other running requests may still hold theirs.
    void limitConnections() {
        long others = running_.empty() ? 0 : static_cast<long>(running_.size()) - 1;
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, pooledConnections + others);
    }

    void finish(CURL* easy, CURLcode code) {
        auto found = running_.find(easy);
        if (found == running_.end()) {
            return;
        }
        std::shared_ptr<Transfer> t = std::move(found->second);
        running_.erase(found);
        curl_multi_remove_handle(multi_, easy);
        limitConnections();
        release(*t);
        if (t->requestSocket >= 0) {
            auto entry = ledger_.sockets.find(t->requestSocket);
            if (entry != ledger_.sockets.end() && entry->second.user == t.get()) {
                entry->second.user = nullptr;  // the connection stays in the pool
            }
        }
        Outcome& o = t->outcome;
        o.code = code;
        o.reused = t->sockets.empty() || t->resendOnNewConnection;
        long osErrno = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
        o.osErrno = osErrno;
        if (t->lostInResponse) {
            o.responseStarted = true;
        }
        if (t->cutShort) {
            // The connection ended inside a response; libcurl's own outcome would be a resend.
            o.code = t->lostErrno != 0 ? CURLE_RECV_ERROR : CURLE_GOT_NOTHING;
            o.osErrno = t->lostErrno;
        }
        curl_off_t connectTime = 0;
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime);
        o.connected = connectTime > 0 || o.responseStarted || t->tcpConnected.has_value();
        if (code != CURLE_OK && o.errorText.empty()) {
            o.errorText = t->errorBuffer[0] != '\0' ? t->errorBuffer : curl_easy_strerror(code);
        }
        complete(*t);
    }

    // TLS handshakes that take too long: libcurl has no bound of its own for them.
    void watch(Clock::time_point now) {
        std::vector<CURL*> stopped;
        for (auto& [easy, t] : running_) {
            if (!t->request.https || t->sockets.empty()) {
                continue;
            }
            curl_off_t handshaken = 0;
            curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
            if (handshaken == 0 && !t->tcpConnected && anyConnected(t->sockets)) {
                t->tcpConnected = now;
            }
            if (handshaken == 0 && t->tcpConnected && now - *t->tcpConnected > tlsHandshakeLimit) {
                t->outcome.tlsHandshakeTimeout = true;
                t->outcome.errorText = "TLS handshake timeout";
                stopped.push_back(easy);
            }
        }
        for (CURL* easy : stopped) {
            finish(easy, CURLE_OPERATION_TIMEDOUT);
        }
    }

    void release(Transfer& t) {
        if (t.countedAsKept) {
            auto found = kept_.find(t.request.destination);
            if (found != kept_.end() && --found->second == 0) {
                kept_.erase(found);
            }
            // While a burst is still being handed over, a kept request that ends leaves its place
            // taken until the burst is all under way: its connection stays in the pool, and a
            // later request of the burst could keep its own only by pushing that one out, at the
            // cost of a walk of all connections. So a burst keeps the connections of its first
            // requests, as if it had been handed to libcurl all at once.
            if (handingOver_) {
                ++keptEnded_;
            } else {
                --keptInAll_;
            }
            t.countedAsKept = false;
        }
    }

    void complete(Transfer& t) {
        if (t.easy != nullptr) {
            giveBack(t.easy);
            t.easy = nullptr;
        }
        t.headerList = {};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            t.done = true;
        }
        t.finished.notify_one();
    }

    CURLM* multi_ = nullptr;
    int epoll_ = -1;
    int wakeFd_ = -1;  // written to wake the I/O thread for new and cancelled requests
    bool ready_ = false;
    std::mutex mutex_;
    std::deque<std::shared_ptr<Transfer>> pending_;
    std::vector<std::shared_ptr<Transfer>> starting_;  // the I/O thread's: the requests of one turn
    std::vector<CURL*> spareHandles_;                   // the I/O thread's
    std::vector<std::shared_ptr<Transfer>> cancelled_;
    // The I/O thread's alone.
    std::optional<Clock::time_point> timer_;  // libcurl's next timeout
    std::set<int> watched_;
    std::map<CURL*, std::shared_ptr<Transfer>> running_;
    std::map<std::string, size_t> kept_;  // running requests whose connection may stay, by destination
    size_t keptInAll_ = 0;
    size_t keptEnded_ = 0;      // kept requests that ended while a burst was being handed over
    bool handingOver_ = false;  // requests are still waiting to be started
    SocketLedger ledger_;
};

// The client, made at the first request. Making it can fail, short of descriptors for a
// moment say; the next request then tries again, so that HTTP probing does not stay dead for
// the rest of the run. Never destroyed: the pooled connections end with the process.
Client* client() {
    static std::atomic<Client*> instance{nullptr};
    static std::mutex making;
    if (Client* made = instance.load(std::memory_order_acquire)) {
        return made;
    }
    std::lock_guard<std::mutex> lock(making);
    if (Client* made = instance.load(std::memory_order_acquire)) {
        return made;
    }
    auto candidate = std::make_unique<Client>();
    if (!candidate->ready()) {
        return nullptr;
    }
    instance.store(candidate.release(), std::memory_order_release);
    return instance.load(std::memory_order_acquire);
}

[[gnu::noinline]] Outcome withoutClient() {
    Outcome failed;
    failed.code = CURLE_OUT_OF_MEMORY;
    failed.errorText = "cannot create the HTTP client";
    return failed;
}

bool resendable(const Outcome& o) {
    if (o.code == CURLE_ABORTED_BY_CALLBACK && o.reused && !o.responseStarted) {
        return true;  // libcurl was about to resend on another pooled connection
    }
    bool lostConnection = o.code == CURLE_SEND_ERROR || o.code == CURLE_RECV_ERROR || o.code == CURLE_GOT_NOTHING;
    return lostConnection && o.reused && !o.responseStarted;
}

}  // namespace

void prepare() {
    client();
}

Outcome perform(const Request& request) {
    Client* c = client();
    if (c == nullptr) {
        return withoutClient();
    }
    // One outcome in this frame, returned in place: every checker keeps the stack pages that its
    // probe touched.
    for (bool fresh = false;; fresh = true) {
        Outcome outcome = c->run(request, fresh);
        if (fresh || !resendable(outcome)) {
            return outcome;
        }
    }
}

}  // namespace http
