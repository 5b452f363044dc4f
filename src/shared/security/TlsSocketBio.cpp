/*
 * Gives a TLS session a custom BIO that moves its bytes through send() and recv() on a socket.
 * setSslFd() builds a BIO from the shared method table, binds the descriptor through control() and
 * hands the BIO to the session. From then on OpenSSL calls readSocket() and writeSocket() for
 * traffic, and destroy() when the BIO is freed. Each BIO has its own SocketState, so sessions
 * share just the method table.
 */
#include "TlsSocketBio.h"

#include "OpenSslHolders.h"

#include <openssl/bio.h>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace
{
    struct SocketState
    {
        int fd = -1;
        bool eof = false;
    };

    SocketState* stateOf(BIO* b)
    {
        return static_cast<SocketState*>(BIO_get_data(b));
    }

    int create(BIO* b)
    {
        BIO_set_data(b, new SocketState());
        // Uninitialised until BIO_C_SET_FD supplies a descriptor; until then OpenSSL refuses to
        // read or write through the BIO.
        BIO_set_init(b, 0);
        return 1;
    }

    int destroy(BIO* b)
    {
        SocketState* s = stateOf(b);
        if (s == nullptr)
        {
            return 0;
        }
        // The socket is closed only if one was set and the BIO was told to own it. setSslFd()
        // passes BIO_NOCLOSE, so there the descriptor stays with its caller.
        if (BIO_get_init(b) && BIO_get_shutdown(b) && s->fd >= 0)
        {
            close(s->fd);
        }
        delete s;
        BIO_set_data(b, nullptr);
        return 1;
    }

    int writeSocket(BIO* b, const char* in, int inl)
    {
        SocketState* s = stateOf(b);
        // A retry flag left from an earlier call would make a hard failure look like one worth
        // retrying.
        BIO_clear_retry_flags(b);
        if (s == nullptr || in == nullptr || inl < 0)
        {
            return -1;
        }
        const ssize_t n = send(s->fd, in, static_cast<size_t>(inl), MSG_NOSIGNAL);
        // With the retry flag set, SSL_get_error() reports SSL_ERROR_WANT_WRITE, for a full
        // non-blocking socket for instance, and not a fatal error.
        if (n < 0 && BIO_sock_non_fatal_error(errno))
        {
            BIO_set_retry_write(b);
        }
        return static_cast<int>(n);
    }

    int readSocket(BIO* b, char* out, int outl)
    {
        SocketState* s = stateOf(b);
        BIO_clear_retry_flags(b);
        if (s == nullptr || out == nullptr || outl < 0)
        {
            return -1;
        }
        const ssize_t n = recv(s->fd, out, static_cast<size_t>(outl), 0);
        // Zero is the peer's orderly close, remembered for a later BIO_CTRL_EOF query.
        if (n == 0)
        {
            s->eof = true;
        }
        else if (n < 0 && BIO_sock_non_fatal_error(errno))
        {
            BIO_set_retry_read(b);
        }
        return static_cast<int>(n);
    }

    long control(BIO* b, int cmd, long num, void* ptr)
    {
        SocketState* s = stateOf(b);
        switch (cmd)
        {
            // BIO_set_fd() arrives here with a pointer to the descriptor in ptr and the close flag
            // in num.
            case BIO_C_SET_FD:
                s->fd = *static_cast<int*>(ptr);
                s->eof = false;
                BIO_set_shutdown(b, static_cast<int>(num));
                BIO_set_init(b, 1);
                return 1;
            case BIO_C_GET_FD:
                if (!BIO_get_init(b))
                {
                    return -1;
                }
                if (ptr != nullptr)
                {
                    *static_cast<int*>(ptr) = s->fd;
                }
                return s->fd;
            case BIO_CTRL_GET_CLOSE:
                return BIO_get_shutdown(b);
            case BIO_CTRL_SET_CLOSE:
                BIO_set_shutdown(b, static_cast<int>(num));
                return 1;
            case BIO_CTRL_EOF:
                return s->eof ? 1 : 0;
            case BIO_CTRL_DUP:
            // Nothing is buffered here, yet the answer must be 1: the handshake takes a flush
            // result of 0 or less as not done.
            case BIO_CTRL_FLUSH:
                return 1;
            default:
                return 0;
        }
    }

    BIO_METHOD* makeMethod()
    {
        // The descriptor bit in the type lets SSL_get_fd() find this BIO. The holder frees the
        // method if a setter below fails.
        OpenSsl::BioMethod m(
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket, no SIGPIPE"));
        if (m == nullptr)
        {
            return nullptr;
        }
        if (BIO_meth_set_write(m.get(), writeSocket) != 1 || BIO_meth_set_read(m.get(), readSocket) != 1 ||
            BIO_meth_set_ctrl(m.get(), control) != 1 || BIO_meth_set_create(m.get(), create) != 1 ||
            BIO_meth_set_destroy(m.get(), destroy) != 1)
        {
            return nullptr;
        }
        return m.release();
    }

    // Made once and kept for the life of the process: sessions on any thread share it.
    const BIO_METHOD* socketMethod()
    {
        // One thread runs the initialiser while others wait for it. A null result is kept too, and
        // every later setSslFd() call then returns 0.
        static BIO_METHOD* const method = makeMethod();
        return method;
    }
}

namespace TlsSocketBio
{
    int setSslFd(SSL* ssl, int fd)
    {
        const BIO_METHOD* m = socketMethod();
        if (ssl == nullptr || m == nullptr)
        {
            return 0;
        }
        BIO* b = BIO_new(m);
        if (b == nullptr)
        {
            return 0;
        }
        BIO_set_fd(b, fd, BIO_NOCLOSE);
        // One BIO for both directions: the session takes over its one reference.
        SSL_set_bio(ssl, b, b);
        return 1;
    }
}
