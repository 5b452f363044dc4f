/*
 * Runs TLS handshakes, reads and writes without holding the session lock while waiting for the
 * socket. The three loops share one pattern: try the SSL call through call(), return on success or
 * a real error, and otherwise poll for what OpenSSL asked and try again. deadlineFor, expired and
 * sliceMs bound the waiting, with a deadline of 0 standing for no limit. prepareSocket has to come
 * first, since on a blocking socket the SSL call itself would wait under the lock.
 */
#include "TlsSessionIo.h"

#include "Utils.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace TlsSessionIo
{
    namespace
    {
        // wrSliceOver means neither readiness nor error. Callers treat it like wrReady and simply
        // try the SSL call again.
        typedef enum
        {
            wrReady,
            wrSliceOver,
            wrFailed
        } WaitResult_t;

        // One SSL call under the lock; the error is read on the same thread before the lock goes.
        template <typename F>
        int call(SSL* ssl, std::mutex& sslLock, F op, int& err, int& fd)
        {
            std::lock_guard<std::mutex> g(sslLock);
            // SSL_get_error also looks at this thread's error queue, so an old entry could make a
            // plain WANT_READ look like a failure.
            ERR_clear_error();
            int r = op();
            err = (r > 0) ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
            fd = SSL_get_fd(ssl);
            return r;
        }

        // The time left before deadline (0 = none) for one wait slice.
        int sliceMs(uint64_t deadline)
        {
            if (deadline == 0)
                return WAIT_SLICE_MS;
            uint64_t now = Utils::getTickMs();
            // Once the deadline has passed, the unsigned subtraction below would wrap to a huge
            // value.
            if (now >= deadline)
                return 0;
            // With 250 ms left the waits are 100, 100 and 50 ms. The cap also makes the value fit
            // an int.
            return static_cast<int>(std::min<uint64_t>(deadline - now, WAIT_SLICE_MS));
        }

        // A slice ends without readiness so the caller retries its SSL call: another thread may have
        // pulled records into the session meanwhile, which poll would not see.
        WaitResult_t waitSlice(int fd, short events, int ms)
        {
            // poll ignores a negative descriptor and would just sleep out the slice, so a session
            // without a socket has to fail here.
            if (fd < 0)
                return wrFailed;
            pollfd pfd{fd, events, 0};
            int r = ::poll(&pfd, 1, ms);
            // Errors and hang-ups count as ready too; the next SSL call then reports them.
            if (r > 0)
                return wrReady;
            if (r == 0 || errno == EINTR)
                return wrSliceOver;
            return wrFailed;
        }

        uint64_t deadlineFor(int timeoutMs)
        {
            // A timeout of 0 gives a deadline of now: the loops make one attempt, and expired() is
            // true after it.
            return (timeoutMs < 0) ? 0 : Utils::getTickMs() + static_cast<uint64_t>(timeoutMs);
        }

        bool expired(uint64_t deadline)
        {
            return deadline != 0 && Utils::getTickMs() >= deadline;
        }

        // Waits one slice as OpenSSL asked; false when the wait itself failed.
        bool waitAsAsked(int err, int fd, uint64_t deadline)
        {
            // The direction follows OpenSSL's answer and not the operation, because a read may
            // need the socket writable and a write may need incoming data.
            short events = (err == SSL_ERROR_WANT_WRITE) ? POLLOUT : POLLIN;
            return waitSlice(fd, events, sliceMs(deadline)) != wrFailed;
        }
    }

    bool prepareSocket(SSL* ssl, std::mutex& sslLock)
    {
        int fd;
        {
            std::lock_guard<std::mutex> g(sslLock);
            fd = SSL_get_fd(ssl);
        }
        return fd >= 0 && Utils::setSocketBlockingEnabled(fd, false);
    }

    bool isHandshakeFinished(SSL* ssl, std::mutex& sslLock)
    {
        std::lock_guard<std::mutex> g(sslLock);
        return SSL_is_init_finished(ssl) != 0;
    }

    Result_t handshake(SSL* ssl, std::mutex& sslLock, int timeoutMs, const std::atomic<bool>& keepGoing)
    {
        const uint64_t deadline = deadlineFor(timeoutMs);
        for (;;)
        {
            int err = 0;
            int fd = -1;
            int r = call(ssl, sslLock, [ssl] { return SSL_do_handshake(ssl); }, err, fd);
            if (r == 1)
                return ioOk;
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                return (err == SSL_ERROR_ZERO_RETURN) ? ioClosed : ioFailed;
            if (!keepGoing.load() || expired(deadline))
                return ioTimeout;
            if (!waitAsAsked(err, fd, deadline))
                return ioFailed;
        }
    }

    Result_t readSome(SSL* ssl, std::mutex& sslLock, uint8_t* buf, size_t size, size_t& got, int timeoutMs,
                      const std::atomic<bool>& keepGoing)
    {
        got = 0;
        if (size == 0)
            return ioOk;
        // SSL_read takes an int, so a larger buffer is offered as 1 GiB.
        const int n = static_cast<int>(std::min<size_t>(size, 1u << 30));
        const uint64_t deadline = deadlineFor(timeoutMs);
        for (;;)
        {
            int err = 0;
            int fd = -1;
            int r = call(ssl, sslLock, [ssl, buf, n] { return SSL_read(ssl, buf, n); }, err, fd);
            if (r > 0)
            {
                got = static_cast<size_t>(r);
                return ioOk;
            }
            if (err == SSL_ERROR_ZERO_RETURN)
                return ioClosed;
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                return ioFailed;
            if (!keepGoing.load() || expired(deadline))
                return ioTimeout;
            if (!waitAsAsked(err, fd, deadline))
                return ioFailed;
        }
    }

    Result_t writeAll(SSL* ssl, std::mutex& sslLock, const uint8_t* buf, size_t size,
                      const std::atomic<bool>& keepGoing)
    {
        size_t off = 0;
        while (off < size)
        {
            // Part of buf may already be sent when this returns, and the caller is not told how
            // much.
            if (!keepGoing.load())
                return ioTimeout;
            // After a WANT_* answer OpenSSL wants the same bytes offered again, which this does.
            const int n = static_cast<int>(std::min<size_t>(size - off, 1u << 30));
            const uint8_t* p = buf + off;
            int err = 0;
            int fd = -1;
            int r = call(ssl, sslLock, [ssl, p, n] { return SSL_write(ssl, p, n); }, err, fd);
            if (r > 0)
            {
                // If 4 of 10 bytes were taken, the next round offers the last 6 from buf + 4.
                off += static_cast<size_t>(r);
                continue;
            }
            if (err == SSL_ERROR_ZERO_RETURN)
                return ioClosed;
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                return ioFailed;
            if (!waitAsAsked(err, fd, 0))
                return ioFailed;
        }
        return ioOk;
    }
}
