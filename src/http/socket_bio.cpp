#include "http/socket_bio.h"

#include <openssl/bio.h>
#include <sys/socket.h>

#include <cerrno>

namespace http {

namespace {

struct Socket {
    int fd = -1;
    SocketBioState state;
};

Socket* socketOf(BIO* bio) { return static_cast<Socket*>(BIO_get_data(bio)); }

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int writeSome(BIO* bio, const char* data, size_t size, size_t* written) {
    Socket* s = socketOf(bio);
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(s->fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) {
        *written = static_cast<size_t>(n);
        return 1;
    }
    if (wouldBlock(errno)) {
        BIO_set_retry_write(bio);
    } else {
        s->state.lastErrno = errno;
    }
    return 0;
}

int readSome(BIO* bio, char* data, size_t size, size_t* read) {
    Socket* s = socketOf(bio);
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(s->fd, data, size, 0);
    if (n > 0) {
        *read = static_cast<size_t>(n);
        return 1;
    }
    if (n == 0) {
        s->state.endOfStream = true;
    } else if (wouldBlock(errno)) {
        BIO_set_retry_read(bio);
    } else {
        s->state.lastErrno = errno;
    }
    return 0;
}

long control(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH: return 1;  // nothing is held back: every write goes to the socket
        case BIO_CTRL_EOF: return socketOf(bio)->state.endOfStream ? 1 : 0;
        default: return 0;
    }
}

int create(BIO* bio) {
    BIO_set_init(bio, 0);
    BIO_set_data(bio, nullptr);
    return 1;
}

int destroy(BIO* bio) {
    delete socketOf(bio);
    BIO_set_data(bio, nullptr);
    return 1;
}

struct Method {
    int type = 0;
    BIO_METHOD* methods = nullptr;
};

// Made once for the process and never freed: every connection's BIO refers to it.
const Method& method() {
    static const Method made = [] {
        Method built{BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, nullptr};
        BIO_METHOD* m = built.type < 0 ? nullptr : BIO_meth_new(built.type, "tablewarden socket");
        built.methods = m;
        if (m != nullptr) {
            BIO_meth_set_write_ex(m, writeSome);
            BIO_meth_set_read_ex(m, readSome);
            BIO_meth_set_ctrl(m, control);
            BIO_meth_set_create(m, create);
            BIO_meth_set_destroy(m, destroy);
        }
        return built;
    }();
    return made;
}

}  // namespace

BIO* newSocketBio(int fd) {
    BIO_METHOD* m = method().methods;
    BIO* bio = m == nullptr ? nullptr : BIO_new(m);
    if (bio == nullptr) {
        return nullptr;
    }
    BIO_set_data(bio, new Socket{fd, {}});
    BIO_set_init(bio, 1);
    return bio;
}

SocketBioState socketBioState(BIO* bio) {
    if (bio == nullptr || method().methods == nullptr || BIO_method_type(bio) != method().type) {
        return {};
    }
    return socketOf(bio)->state;
}

}  // namespace http
