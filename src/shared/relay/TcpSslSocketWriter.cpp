/*
 * Sends a link's frames from a thread of its own, so callers of enqueue do not wait for the
 * network. enqueue puts a reference in the queue and signals; writer waits for the TLS handshake,
 * then takes frames off the front and hands each to doWrite, which converts, wraps and writes it.
 * start sets _running before the thread exists; stop clears it, wakes and joins the thread, and
 * only then empties the queue. A failed write ends the thread but leaves _running set until stop.
 */
#include "TcpSslSocketWriter.h"

#include "Crypto.h"
#include "Platform.h"
#include "ProtocolUtils.h"
#include "ReferencedBuffer.h"
#include "TlsSessionIo.h"

#include <openssl/ssl.h>

#include <sys/socket.h>

TcpSslSocketWriter::TcpSslSocketWriter() = default;

TcpSslSocketWriter::~TcpSslSocketWriter()
{
    stop();
}

void TcpSslSocketWriter::start(SSL* ssl)
{
    if (_running.load())
        return;

    _ssl = ssl;
    if (_ssl != nullptr)
        TlsSessionIo::prepareSocket(_ssl, _sslLock);
    // Signals left over from an earlier run would let the waits here and in stop() pass too early.
    _semSignalAction.reset();
    _semReady.reset();
    _semDone.reset();
    // Set before the thread starts, since writer() leaves its loop at once when it reads false.
    _running = true;
    _writerThread = std::thread(&TcpSslSocketWriter::writer, this);
    _semReady.wait();
}

void TcpSslSocketWriter::stop()
{
    if (_running.load() && _writerThread.joinable())
    {
        _running = false;
        // The writer may be asleep on an empty queue; without this signal it would not notice that
        // _running turned false.
        _semSignalAction.notify();
        _semDone.wait();
        _writerThread.join();
    }
    _running = false;
    clear();
}

bool TcpSslSocketWriter::isStreamMessage(const ReferencedBuffer* b) const
{
    // A buffer too short for a header has no op to read. It counts as a control frame here, and
    // doWrite skips it later.
    if (b->getSize() < ProtocolUtils::HEADER_SIZE)
        return false;
    bool networkOrder = _isPlain.load() || (b->getFlags() & ReferencedBuffer::FLAG_DONT_CONVERT_TO_NET) != 0;
    return ProtocolUtils::frameOp(b->getBuffer(), networkOrder) == ProtocolUtils::forwardStreamMessage;
}

void TcpSslSocketWriter::enqueue(ReferencedBuffer* b)
{
    if (b == nullptr || !_running.load())
        return;

    RefPtr<ReferencedBuffer> dropped;
    {
        std::lock_guard<std::mutex> g(_queueLock);
        if (_queue.size() >= MAX_QUEUED_FRAMES)
        {
            // Stream messages are live media: a late one is worth nothing, while a lost control frame
            // would leave the link's state out of step with the relay's.
            auto it = _queue.begin();
            for (; it != _queue.end(); ++it)
            {
                if (isStreamMessage(it->get()))
                    break;
            }
            if (it != _queue.end())
            {
                // Moved out of the queue so that the frame is released after the queue lock is
                // gone.
                dropped = std::move(*it);
                _queue.erase(it);
            }
            else if (isStreamMessage(b))
            {
                // With only control frames queued, the new stream message is the one to go. A new
                // control frame is queued even then.
                _droppedFrames++;
                return;
            }
        }
        _queue.push_back(RefPtr<ReferencedBuffer>(b));     // a reference of its own
    }

    if (dropped)
    {
        _droppedFrames++;
        dropped.reset();
    }
    _semSignalAction.notify();
}

bool TcpSslSocketWriter::isQueueEmpty()
{
    if (!_running.load())
        return true;
    std::lock_guard<std::mutex> g(_queueLock);
    return _queue.empty();
}

void TcpSslSocketWriter::clear()
{
    std::deque<RefPtr<ReferencedBuffer>> q;
    {
        std::lock_guard<std::mutex> g(_queueLock);
        // After the swap the frames belong to q, which releases them at the end of the function,
        // outside the lock.
        q.swap(_queue);
    }
}

void TcpSslSocketWriter::writer()
{
    PlatformMarkLibraryThread();
    PlatformSetThreadName("tcpSslWriter");
    _semReady.notify();

    bool failed = false;
    while (_running.load() && !failed)
    {
        if (_ssl == nullptr || !TlsSessionIo::isHandshakeFinished(_ssl, _sslLock))
        {
            // The queue is drained below once the handshake is done, so a signal used up here is
            // not lost.
            _semSignalAction.waitFor(100);
            continue;
        }

        while (_running.load())
        {
            RefPtr<ReferencedBuffer> b;
            {
                std::lock_guard<std::mutex> g(_queueLock);
                if (_queue.empty())
                    break;
                b = std::move(_queue.front());
                _queue.pop_front();
            }
            if (doWrite(b.get()))
            {
                failed = true;
                break;
            }
        }

        // The queue was seen empty. A frame queued since then has signalled, so the wait returns
        // and the loop drains it.
        if (!failed && _running.load())
            _semSignalAction.wait();
    }

    _semDone.notify();
}

bool TcpSslSocketWriter::doWrite(ReferencedBuffer* b)
{
    // A frame too short for a header is skipped and is not a connection failure; false keeps the
    // writer going.
    if (!_running.load() || b->getSize() < ProtocolUtils::HEADER_SIZE)
    {
        return false;
    }

    bool failed = false;
    {
        std::lock_guard<std::mutex> g(_writeLock);
        uint8_t* p = b->getBuffer();
        const size_t n = b->getSize();

        const uint32_t flags = b->getFlags();
        if (!_isPlain.load() && (flags & ReferencedBuffer::FLAG_DONT_CONVERT_TO_NET) == 0)
        {
            ProtocolUtils::headerToNetworkOrder(p);
            // The header was converted in place, in a buffer that others may hold too. The flag
            // keeps a later write from swapping it back.
            b->setFlags(flags | ReferencedBuffer::FLAG_DONT_CONVERT_TO_NET);
        }

        TlsSessionIo::Result_t r;
        if (_isWebSocket.load())
        {
            ProtocolUtils::buildWebSocketFrame(p, n, Crypto::random32(), _websocketFrame);
            r = TlsSessionIo::writeAll(_ssl, _sslLock, _websocketFrame.data(), _websocketFrame.size(), _running);
        }
        else
        {
            r = TlsSessionIo::writeAll(_ssl, _sslLock, p, n, _running);
        }

        // ioTimeout is left out on purpose: it means that _running turned false midway, not that
        // the connection broke.
        if (r == TlsSessionIo::ioFailed || r == TlsSessionIo::ioClosed)
        {
            // Shutting the socket down wakes the link's reader, which ends the connection and closes
            // the descriptor it owns; closing it here as well could close a descriptor number the
            // process has handed out again meanwhile.
            int fd;
            {
                std::lock_guard<std::mutex> sg(_sslLock);
                fd = SSL_get_fd(_ssl);
            }
            if (fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
            failed = true;
        }
    }
    return failed;
}
