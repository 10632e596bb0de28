/*
 * Follows certificate authorities from the environment to a finished TLS handshake. A file and a
 * list of directories are chosen from two settings, their PEM text is loaded into one string, that
 * text is parsed into a trust store, and the store goes into the context of a connection. Choosing
 * is tested on plain strings, loading on a scratch directory full of awkward entries, and the
 * whole chain against a local openssl server. An error from loading is carried through the later
 * steps as a result, so it must come out as the reason the handshake failed.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "http/authorities.h"
#include "http/connection.h"
#include "http/tls_context.h"
#include "loop/event_loop.h"
#include "quiet_command.h"
#include "scratch_files.h"

namespace {

namespace fs = std::filesystem;

// Loading never parses the certificates, so a marker stands for one.
std::string pem(const std::string& name) {
    return "-----BEGIN CERTIFICATE-----\n" + name + "\n-----END CERTIFICATE-----\n";
}

TEST(Authorities, SourcesFromTheEnvironment) {
    struct Case {
        const char* file;
        const char* dir;
        std::string wantFile;
        std::vector<std::string> wantDirectories;
    };
    const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
    // An empty value counts as unset. The default directory appears when the file alone is
    // replaced, and the colon list "/a::/b:" loses its empty parts to give /a and /b.
    const Case cases[] = {
        {nullptr, nullptr, bundle, {}},  // the bundle holds what the directory holds
        {"", "", bundle, {}},
        {"/own.pem", nullptr, "/own.pem", {"/etc/ssl/certs"}},  // each replaces its own part
        {nullptr, "/a", bundle, {"/a"}},
        {"/own.pem", "/a::/b:", "/own.pem", {"/a", "/b"}},
    };
    for (const Case& c : cases) {
        http::AuthoritySources got = http::authoritySources(c.file, c.dir);
        EXPECT_EQ(got.file, c.wantFile) << (c.file ? c.file : "unset");
        EXPECT_EQ(got.directories, c.wantDirectories) << (c.dir ? c.dir : "unset");
    }
}

// Builds a fresh tree for each test: files that load, and entries that would block, fail or
// overrun a careless reader.
class AuthorityFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The path is empty when the directory could not be made; going on would then write these
        // names into the working directory.
        ASSERT_FALSE(dir_.path().empty());
        scratch::writeFile(dir_ / "one.pem", pem("one"), 0644);
        scratch::writeFile(dir_ / "two.pem", pem("two") + pem("three"), 0644);
        scratch::writeFile(dir_ / "empty.pem", "", 0644);
        // Lacks its last line end, so the loader has to add one; otherwise the END line would run
        // into the BEGIN line of the next file.
        scratch::writeFile(dir_ / "unended.pem", pem("four").substr(0, pem("four").size() - 1), 0644);
        ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
        // A hashed directory as openssl rehash leaves it, with what must be passed over.
        fs::create_directory(dir_ / "hashed");
        scratch::writeFile(dir_ / "hashed" / "0123abcd.0", pem("hashed-a"), 0644);
        // A link to a regular file counts as one, and its hash may mix upper and lower case, so
        // the text of one.pem is expected from this directory.
        fs::create_symlink(dir_ / "one.pem", dir_ / "hashed" / "89abCDEF.1");
        // Neither this name nor the .r0 below has the form of a hashed certificate, eight hex
        // digits and a number, so their texts must not reach the store.
        scratch::writeFile(dir_ / "hashed" / "not-a-hash.pem", pem("unnamed"), 0644);
        scratch::writeFile(dir_ / "hashed" / "0123abcd.r0", pem("revocations"), 0644);
        // The name fits but the entry is a FIFO, where a plain open for reading waits until a
        // writer comes.
        ASSERT_EQ(::mkfifo((dir_ / "hashed" / "00000000.0").c_str(), 0644), 0);
        // This dangling link and the directory after it also have fitting names; both must be
        // skipped without failing the load.
        fs::create_symlink(dir_ / "gone", dir_ / "hashed" / "11111111.0");
        fs::create_directory(dir_ / "hashed" / "22222222.0");
        // Sparse: past the bound without taking the disk space.
        scratch::writeFile(dir_ / "huge.pem", pem("huge"), 0644);
        // (16 << 20) + 1 is 16777217 bytes; the part after the short text is a hole that reads as
        // zeros.
        ASSERT_EQ(::truncate((dir_ / "huge.pem").c_str(), (off_t{16} << 20) + 1), 0);
    }

    std::string path(const std::string& name) const { return dir_ / name; }

    scratch::Directory dir_;
};

TEST_F(AuthorityFiles, LoadsRegularFilesOnlyAndWithoutWaiting) {
    struct Case {
        const char* label;
        http::AuthoritySources sources;
        // The bound on all sources together. In "too large together" it is 58 * 2 + 10 = 126
        // bytes: the 118 of two.pem fit, but the 63 of hashed-a bring the sum to 181.
        std::size_t limit;
        std::string want;   // the store, when it loads
        std::string error;  // the message, when it does not
    };
    const std::string prefix = "certificate authorities: ";
    const std::size_t bound = http::maxAuthorityBytes;
    // The file's text comes first, then the directories' in hash name order, 0123abcd.0 before
    // 89abCDEF.1. An absent directory is passed over, while an absent file, or a file given as a
    // directory, is an error.
    const Case cases[] = {
        {"one file", {path("one.pem"), {}}, bound, pem("one"), ""},
        {"files joined by line ends",
         {path("unended.pem"), {path("hashed")}},
         bound,
         pem("four") + pem("hashed-a") + pem("one"),
         ""},
        {"a list of directories, one absent",
         {path("two.pem"), {path("absent"), path("hashed")}},
         bound,
         pem("two") + pem("three") + pem("hashed-a") + pem("one"),
         ""},
        {"a FIFO", {path("fifo"), {}}, bound, "", prefix + "open " + path("fifo") + ": not a regular file"},
        {"a device", {"/dev/zero", {}}, bound, "", prefix + "open /dev/zero: not a regular file"},
        {"a directory", {path("hashed"), {}}, bound, "", prefix + "open " + path("hashed") + ": not a regular file"},
        {"absent",
         {path("absent.pem"), {}},
         bound,
         "",
         prefix + "open " + path("absent.pem") + ": no such file or directory"},
        {"too large", {path("huge.pem"), {}}, bound, "", prefix + "read " + path("huge.pem") + ": file too large"},
        {"too large together",
         {path("two.pem"), {path("hashed")}},
         pem("two").size() * 2 + 10,
         "",
         prefix + "more than " + std::to_string(pem("two").size() * 2 + 10) + " bytes in all"},
        {"a file for a directory",
         {path("one.pem"), {path("two.pem")}},
         bound,
         "",
         prefix + "open " + path("two.pem") + ": not a directory"},
        {"no certificate",
         {path("empty.pem"), {path("absent")}},
         bound,
         "",
         prefix + "no certificate in " + path("empty.pem") + " " + path("absent")},
    };
    for (const Case& c : cases) {
        base::Result<std::string> got = base::makeError("not run");
        // The call writes to a local of this loop from another thread. That holds because
        // returnsWithin does not return before the call has ended, even when the limit has passed.
        bool returned = scratch::returnsWithin([&] { got = http::loadAuthorities(c.sources, c.limit); },
                                               std::chrono::seconds(5), path("fifo"));
        ASSERT_TRUE(returned) << c.label << ": a FIFO was waited on";
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().message;
            EXPECT_EQ(*got, c.want) << c.label;
        } else {
            ASSERT_FALSE(got.ok()) << c.label;
            EXPECT_EQ(got.error().message, c.error) << c.label;
        }
    }
}

// --- the store in a TLS handshake ------------------------------------------------------------

using scratch::startQuietly;

bool run(const std::vector<std::string>& args) { return scratch::runQuietly(args); }

// A self-signed certificate for 127.0.0.1, made by the openssl command.
bool makeCertificate(const fs::path& cert, const fs::path& key) {
    // -nodes leaves the key without a passphrase, so the server can start unattended. The
    // subjectAltName must be the address that the handshake below asks for, and being self-signed
    // the certificate serves as its own authority.
    return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                key.string(), "-out", cert.string()});
}

// `openssl s_server` on a free loopback port, ended by its PID.
class TlsServer {
public:
    TlsServer(const fs::path& cert, const fs::path& key) {
        // The number is settled before the start, since the test has to know where to connect.
        port_ = freePort();
        pid_ = startQuietly({"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port_),
                             "-cert", cert.string(), "-key", key.string()});
    }
    ~TlsServer() {
        // A failed start leaves -1, and kill with -1 would signal every process it may reach. The
        // wait after the kill reaps the child, so no zombie is left.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // True once it accepts connections, waiting at most 10 s.
    bool ready() const {
        // 100 tries with 100 ms between them make the 10 s; a server that was not started gives
        // false at once.
        for (int i = 0; pid_ > 0 && i < 100; ++i) {
            // A new socket for each try, because the state of one whose connect failed is not
            // specified.
            base::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in to = loopback(port_);
            if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    int port() const { return port_; }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    static int freePort() {
        base::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Port 0 lets the kernel pick a free one, which getsockname reads back. The socket closes
        // on return, leaving the number for the server to bind.
        sockaddr_in a = loopback(0);
        socklen_t size = sizeof a;
        if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0) {
            return 0;  // no server: ready() says so
        }
        return ntohs(a.sin_port);
    }
    pid_t pid_ = -1;
    int port_ = 0;
};

// Connects a socket to port `port` of 127.0.0.1, blocking: the test's own.
base::UniqueFd connectLoopback(int port) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failure comes back as an invalid descriptor, which the caller has to test for.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        fd.reset();
    }
    return fd;
}

// The store alone decides what a handshake trusts: a failed load trusts nothing and gives its
// error.
TEST(Authorities, TheStoreAloneVerifiesTheServer) {
    scratch::Directory dir;
    ASSERT_FALSE(dir.path().empty());
    if (!makeCertificate(dir / "server.pem", dir / "server.key") ||
        !makeCertificate(dir / "other.pem", dir / "other.key")) {
        GTEST_SKIP() << "the openssl command cannot make certificates here";
    }
    // Declared after the directory, so it is destroyed first: the server is ended before its
    // certificate and key are removed.
    TlsServer server(dir / "server.pem", dir / "server.key");
    ASSERT_TRUE(server.ready());

    struct Case {
        const char* label;
        base::Result<http::TrustStore> store;
        bool verified;
    };
    // Both certificates carry the same subject and address, so the second case can differ by key
    // alone. The last text has the PEM markers but no certificate between them.
    const Case cases[] = {
        {"the server's authority", http::parseAuthorities(http::loadAuthorities({dir / "server.pem", {}})), true},
        {"another authority", http::parseAuthorities(http::loadAuthorities({dir / "other.pem", {}})), false},
        {"a failed load",
         http::parseAuthorities(base::makeError("certificate authorities: open x: no such file or directory")), false},
        {"a text without a readable certificate",
         http::parseAuthorities(std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        base::UniqueFd socket = connectLoopback(server.port());
        ASSERT_TRUE(socket.valid());
        // The connect above was blocking for simplicity; from here the event loop drives the
        // socket, and a read that blocked would stall the loop and its deadline.
        ASSERT_EQ(::fcntl(socket.get(), F_SETFL, O_NONBLOCK), 0);
        http::Connection connection(std::move(socket));
        const base::Result<http::TlsContext> context = http::makeTlsContext(c.store);
        const http::StepOutcome got = loop::EventLoop::instance().run(
            connection.startTls("127.0.0.1", http::Alpn::http11, loop::now() + std::chrono::seconds(10), context));
        EXPECT_EQ(got.ok(), c.verified) << got.reason;
        // A store that failed to load must give its own message word for word. For a refused
        // server the wording is left open, as long as it mentions the certificate.
        if (!c.store.ok()) {
            EXPECT_EQ(got.reason, c.store.error().message);
        } else if (!c.verified) {
            EXPECT_NE(got.reason.find("certificate"), std::string::npos) << got.reason;
        }
    }
}

}  // namespace
