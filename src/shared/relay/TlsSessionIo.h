#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// I/O on one TLS session that two threads use at once (a link's reader and its writer). OpenSSL
// forbids concurrent calls on one SSL object, so every SSL_* call runs under the link's one lock;
// the socket must be non-blocking, and waiting for it (poll) happens with the lock released so the
// other thread can go on. Waits are cut into slices of at most 100 ms and end early once keepGoing
// turns false.
namespace TlsSessionIo
{
    typedef enum
    {
        ioOk = 0,
        ioTimeout = 1,      // nothing happened within the time given (or keepGoing turned false)
        ioClosed = 2,       // the far end closed the session
        ioFailed = 3        // TLS or socket error
    } Result_t;

    constexpr int WAIT_SLICE_MS = 100;

    // Makes the session's socket non-blocking; false when it has none or the change fails.
    bool prepareSocket(SSL* ssl, std::mutex& sslLock);

    bool isHandshakeFinished(SSL* ssl, std::mutex& sslLock);

    // Runs the handshake in the session's role (set with SSL_set_connect_state or
    // SSL_set_accept_state) until it finishes, fails, or timeoutMs passes (negative: no limit).
    Result_t handshake(SSL* ssl, std::mutex& sslLock, int timeoutMs, const std::atomic<bool>& keepGoing);

    // Reads what is available, up to size bytes, waiting at most timeoutMs for the first byte
    // (negative: no limit). got holds the count on ioOk.
    Result_t readSome(SSL* ssl, std::mutex& sslLock, uint8_t* buf, size_t size, size_t& got, int timeoutMs,
                      const std::atomic<bool>& keepGoing);

    // Writes all size bytes, partial writes continuing with the rest; waits for the socket when
    // OpenSSL asks to. ioTimeout means keepGoing turned false before the end.
    Result_t writeAll(SSL* ssl, std::mutex& sslLock, const uint8_t* buf, size_t size,
                      const std::atomic<bool>& keepGoing);
}
