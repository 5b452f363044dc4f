// Streams on the link: the hello, registration and unregistration of the groups' streams, the
// registration monitor, and the relay's answers.
#include "Leaf.h"

#include "LeafPeerText.h"
#include "Log.h"
#include "Platform.h"
#include "ProtocolUtils.h"
#include "QueueAssert.h"
#include "ReferencedBuffer.h"

namespace
{
    constexpr const char* TAG = "Leaf";

    // The capabilities the link announces. ChaCha20 with an IV table is left out: indices into a
    // table of IVs reuse ChaCha20 key stream, so the link never agrees to it.
    const char* const HELLO_CAPABILITIES[] = {"udpStreaming", "sharedKeyAes256FullIv", "sharedKeyAes256IdxIv",
                                              "sharedKeyChaCha20FullIv", "noMessageSigning"};
}

void Leaf::sendHello()
{
    _te.submit("sendHello", [this] {
        // Runs on the queue and gives up quietly if the link went down before the task's turn
        // came.
        if (!_transportEstablished || !_isConnectionToKx)
            return;
        LOG_D(TAG, "{%p} sending hello", static_cast<void*>(this));
        nlohmann::json caps = nlohmann::json::array();
        for (const char* c : HELLO_CAPABILITIES)
            caps.push_back(c);
        ProtocolUtils::OutboundMessage msg(_bufferPool, &_tcpSslWriter, ProtocolUtils::hello);
        msg.put("capabilities", caps);
        // Sent untracked: the relay's hello is merely logged by handleIncoming_hello, and a
        // missing one does not drop the link.
        msg.send(0);
    });
}

uint16_t Leaf::registerStream(IStreamNotifications* pSN, const char* missionId, const char* streamId)
{
    // Short form: no multicast reflection, no forwarding to the unicast mesh, security level 0.
    return registerStream(pSN, missionId, streamId, nullptr, 0, nullptr, 0, false, 0);
}

// Builds the tracker on the caller's thread, then enters it into the tables on the queue and waits
// for that. A non-zero result means the stream is known locally; the relay's consent comes later
// through onStreamConnected. Zero means a duplicate, no free token, or a queue that did not run
// the task.
uint16_t Leaf::registerStream(IStreamNotifications* pSN, const char* missionId, const char* streamId,
                              const char* multicastReflectRxAddress, int multicastReflectRxPort,
                              const char* multicastReflectTxAddress, int multicastReflectTxPort,
                              bool forwardToUnicastMesh, uint32_t securityLevel)
{
    StreamTracker_t* st = new StreamTracker_t();
    st->_pSN = pSN;
    // Null texts become empty ones, since building a std::string from a null pointer is undefined.
    st->_missionId = (missionId != nullptr) ? missionId : "";
    st->_streamId = (streamId != nullptr) ? streamId : "";
    st->_multicastReflectRxAddress = (multicastReflectRxAddress != nullptr) ? multicastReflectRxAddress : "";
    st->_multicastReflectRxPort = multicastReflectRxPort;
    st->_multicastReflectTxAddress = (multicastReflectTxAddress != nullptr) ? multicastReflectTxAddress : "";
    st->_multicastReflectTxPort = multicastReflectTxPort;
    st->_forwardToUnicastMesh = forwardToUnicastMesh;
    st->_securityLevel = securityLevel;

    uint16_t token = 0;
    // Capturing the locals st and token by reference relies on submitAndWait blocking until the
    // task is done.
    bool ran = _te.submitAndWait("registerStream", [this, &st, &token] {
        for (StreamTracker_t* other : _streams)
        {
            // The pair identifies a stream: m1/s1 and m1/s2 can coexist, a second m1/s1 is
            // refused.
            if (other->_missionId == st->_missionId && other->_streamId == st->_streamId)
            {
                LOG_E(TAG, "{%p} stream already registered", static_cast<void*>(this));
                return;
            }
        }
        const uint16_t t = nextClientToken();
        if (t == 0)
        {
            LOG_E(TAG, "{%p} no free stream token", static_cast<void*>(this));
            return;
        }
        st->_token = t;
        token = t;
        _streams.push_back(st);
        _clientToken2TrackerMap[t] = st;
        // From here the tables own the tracker. Clearing st keeps the clean-up below from freeing
        // an object that is still listed.
        st = nullptr;
        // Wakes the monitor thread, which posts the registration check. If the link is down, that
        // check does nothing and the stream stays listed for a later one.
        _registrationRequired.notify();
    });
    if (!ran || token == 0)
    {
        // Reached with st still set when the task refused or did not run, so the tracker is freed
        // here.
        delete st;
        return 0;
    }
    return token;
}

// Reads the client-token table without a lock, so it must be called on the queue, as
// registerStream does.
uint16_t Leaf::nextClientToken()
{
    // The counter wraps after 65535 streams; 0 means "refused" to the caller and a token still in
    // use would hand one stream's traffic to another.
    for (uint32_t tries = 0; tries < 0x10000; tries++)
    {
        // From 65535 the counter wraps to 0, which is skipped, and the next try gives 1. The 65536
        // tries cover every 16-bit value, so 0 is returned when no token is free.
        const uint16_t t = ++_localStreamToken;
        if (t != 0 && _clientToken2TrackerMap.find(t) == _clientToken2TrackerMap.end())
            return t;
    }
    return 0;
}

// Removes the stream locally first, then tells the relay. The caller waits for the task; once it
// has run, the receiver gets no further calls for this token. An unknown token is just logged, so
// a second call does no harm.
void Leaf::unregisterStream(uint16_t token)
{
    _te.submitAndWait("unregisterStream", [this, token] {
        auto it = _clientToken2TrackerMap.find(token);
        if (it == _clientToken2TrackerMap.end())
        {
            LOG_D(TAG, "{%p} stream not registered", static_cast<void*>(this));
            return;
        }
        StreamTracker_t* st = it->second;
        // Copied out because the tracker is deleted before the relay is told.
        const uint16_t serverToken = st->_serverToken;
        _clientToken2TrackerMap.erase(it);
        // Must go together with the client entry: a server token left behind would point incoming
        // stream data at a deleted tracker.
        if (serverToken != 0)
            _serverToken2TrackerMap.erase(serverToken);
        _streams.remove(st);
        if (st->_pSN != nullptr)
            st->_pSN->onStreamDisconnected(this, token, IStreamNotifications::drUnregistered);
        delete st;

        // Server token 0 means the relay has given the stream no token, so there is nothing to
        // name in a request.
        if (_started && _transportEstablished && _isConnectionToKx && serverToken != 0)
        {
            const uint32_t ttms = transactionTimeoutMs();
            LOG_D(TAG, "{%p} sending stream unregistration, ttms=%d", static_cast<void*>(this), static_cast<int>(ttms));
            ProtocolUtils::OutboundMessage msg(_bufferPool, &_tcpSslWriter, ProtocolUtils::unregisterStream);
            msg.put("serverToken", serverToken);
            msg.send(_txnManager.beginTracking(&Leaf::onTransactionTimeoutHelper, this, ttms));
        }
    });
}

void Leaf::signalRegistrationMonitor()
{
    _registrationRequired.notify();
}

// The signals are reset and the flag is set before the thread starts: with the flag still false
// its loop would end at once. Returns after the thread has reported that it runs.
void Leaf::startRegistrationMonitor()
{
    _sigRegistrationMonitorThreadRunning.reset();
    _sigRegistrationMonitorThreadDone.reset();
    _registrationMonitorRunning = true;
    _registrationMonitorThreadHandle = std::thread(&Leaf::registrationMonitorThread, this);
    _sigRegistrationMonitorThreadRunning.wait();
}

// The flag is cleared before the notify, so the woken thread sees it and leaves its loop. With no
// thread to join, a repeated stop returns without waiting.
void Leaf::stopRegistrationMonitor()
{
    _registrationMonitorRunning = false;
    _registrationRequired.notify();
    if (_registrationMonitorThreadHandle.joinable())
    {
        _sigRegistrationMonitorThreadDone.wait();
        _registrationMonitorThreadHandle.join();
    }
}

// Waits for a signal and posts the check to the queue instead of touching the streams itself. It
// uses submit, not submitAndWait, so a busy queue does not hold this thread up when it is to stop.
void Leaf::registrationMonitorThread()
{
    PlatformMarkLibraryThread();
    PlatformSetThreadName("leafRegMonitor");
    LOG_D(TAG, "{%p} registration monitor started", static_cast<void*>(this));
    _sigRegistrationMonitorThreadRunning.notify();
    while (_registrationMonitorRunning)
    {
        _registrationRequired.wait();
        // Tested again after the wait because stopRegistrationMonitor uses the same signal to wake
        // the thread.
        if (_registrationMonitorRunning)
            _te.submit("registrationMonitorThread", [this] { checkIfRegistrationsAreRequired(); });
    }
    LOG_D(TAG, "{%p} registration monitor stopped", static_cast<void*>(this));
    _sigRegistrationMonitorThreadDone.notify();
}

// Asks the relay for every listed stream that has neither a server token nor a request under way.
// One signal can thus serve several new streams, and extra signals cost nothing but a walk through
// the list.
void Leaf::checkIfRegistrationsAreRequired()
{
    SV_ASSERT_ON_QUEUE(&_te);
    if (!_transportEstablished || !_isConnectionToKx)
        return;

    const uint32_t ttms = transactionTimeoutMs();
    for (StreamTracker_t* st : _streams)
    {
        if (st->_serverToken != 0 || st->_registrationPending)
            continue;
        // Set before sending, so another wake-up does not ask twice. It is cleared by an accepted
        // answer with a server token or by resetStreams; a refused stream keeps it and is not
        // asked for again on this connection.
        st->_registrationPending = true;
        LOG_D(TAG, "{%p} sending stream registration for [%s/%s] [%u], ttms=%d", static_cast<void*>(this),
              st->_missionId.c_str(), st->_streamId.c_str(), static_cast<unsigned>(st->_token),
              static_cast<int>(ttms));

        ProtocolUtils::OutboundMessage msg(_bufferPool, &_tcpSslWriter, ProtocolUtils::registerStream);
        msg.put("leafId", _id.c_str());
        msg.put("deviceId", _deviceId.c_str());
        msg.put("nodeId", _nodeId.c_str());
        msg.put("missionId", st->_missionId.c_str());
        msg.put("streamId", st->_streamId.c_str());
        // The answer brings this token back, and handleIncoming_registerStream_Response finds the
        // stream by it.
        msg.put("clientToken", st->_token);
        msg.put("multicastReflectRxAddress", st->_multicastReflectRxAddress.c_str());
        msg.put("multicastReflectRxPort", static_cast<uint16_t>(st->_multicastReflectRxPort & 0xFFFF));
        msg.put("multicastReflectTxAddress", st->_multicastReflectTxAddress.c_str());
        msg.put("multicastReflectTxPort", static_cast<uint16_t>(st->_multicastReflectTxPort & 0xFFFF));
        msg.put("forwardToUnicastMesh", st->_forwardToUnicastMesh);
        msg.put("securityLevel", st->_securityLevel);
        // Each request is tracked separately, but one left unanswered drops the whole connection
        // and with it the registrations of all streams.
        msg.send(_txnManager.beginTracking(&Leaf::onTransactionTimeoutHelper, this, ttms));
    }
}

// Matches the answer to a stream by client token, records the relay's token and informs the
// receiver. The server-token table and the trackers' _serverToken fields must change together, as
// unregisterStream and resetStreams erase entries by that field.
bool Leaf::handleIncoming_registerStream_Response(ReferencedBuffer* rb)
{
    void* self = static_cast<void*>(this);
    ProtocolUtils::InboundMessage msg(rb);
    if (!msg.parse())
    {
        LOG_E(TAG, "{%p} handleIncoming_registerStream_Response - cannot parse payload", self);
        return false;
    }

    std::string result;
    uint16_t clientToken = 0;
    uint16_t serverToken = 0;
    msg.get("result", result);
    msg.get("clientToken", clientToken);
    msg.get("serverToken", serverToken);

    StreamTracker_t* st = nullptr;
    for (StreamTracker_t* s : _streams)
    {
        if (s->_token == clientToken)
        {
            st = s;
            break;
        }
    }

    // Anything but exactly OK is a refusal, including an answer without a result, which leaves the
    // text empty.
    const bool ok = (result == "OK");
    if (!ok)
        LOG_W(TAG, "{%p} handleIncoming_registerStream_Response - %s for token %u", self, LeafLog::peerText(result).c_str(),
              static_cast<unsigned>(clientToken));

    if (st != nullptr && ok)
    {
        if (serverToken != 0)
        {
            // A stream is in the server-token table under its one current token only: a second
            // answer must not leave the first token pointing at it once it is gone.
            if (st->_serverToken != 0 && st->_serverToken != serverToken)
                _serverToken2TrackerMap.erase(st->_serverToken);
            // The relay may give out a token another stream still holds. If A holds 7 and B is now
            // given 7, A falls back to 0 and the entry moves to B; otherwise unregistering A later
            // would erase B's entry.
            auto holder = _serverToken2TrackerMap.find(serverToken);
            if (holder != _serverToken2TrackerMap.end() && holder->second != st)
                holder->second->_serverToken = 0;
            st->_serverToken = serverToken;
            st->_registrationPending = false;
            _serverToken2TrackerMap[serverToken] = st;
        }
        if (st->_pSN != nullptr)
            st->_pSN->onStreamConnected(this, clientToken);
    }
    else if (st != nullptr)
    {
        // The refused stream stays listed with its client token; its owner still has to call
        // unregisterStream to free it.
        if (st->_pSN != nullptr)
            st->_pSN->onStreamDisconnected(this, clientToken,
                                           (result == "NotAllowed") ? IStreamNotifications::drNotAllowed
                                                                    : IStreamNotifications::drGeneralDenial);
    }
    else
    {
        // The stream may have been unregistered while its request was under way; this is no error,
        // and the answer is dropped.
        LOG_D(TAG, "{%p} handleIncoming_registerStream_Response cannot find client token %u", self,
              static_cast<unsigned>(clientToken));
    }

    LOG_D(TAG, "{%p} (result='%s')", self, LeafLog::peerText(result).c_str());
    return true;
}

// Needs no table update, since unregisterStream removed the stream before it sent the request. The
// payload is parsed just to report a malformed answer.
bool Leaf::handleIncoming_unregisterStream_Response(ReferencedBuffer* rb)
{
    ProtocolUtils::InboundMessage msg(rb);
    bool ok = msg.parse();
    if (!ok)
        LOG_E(TAG, "{%p} handleIncoming_unregisterStream_Response - cannot parse payload", static_cast<void*>(this));
    return ok;
}

bool Leaf::handleIncoming_blockStream_Response(ReferencedBuffer*)
{
    LOG_D(TAG, "{%p} handleIncoming_blockStream_Response", static_cast<void*>(this));
    return true;
}

bool Leaf::handleIncoming_unblockStream_Response(ReferencedBuffer*)
{
    LOG_D(TAG, "{%p} handleIncoming_unblockStream_Response", static_cast<void*>(this));
    return true;
}

bool Leaf::handleIncoming_hello(ReferencedBuffer*)
{
    LOG_D(TAG, "{%p} handleIncoming_hello", static_cast<void*>(this));
    return true;
}

// Forgets what the relay assigned but keeps the streams and their client tokens, so callers'
// tokens remain usable across a reconnect. Receivers are not told from here.
void Leaf::resetStreams()
{
    SV_ASSERT_ON_QUEUE(&_te);
    for (StreamTracker_t* st : _streams)
    {
        if (st->_serverToken != 0)
        {
            _serverToken2TrackerMap.erase(st->_serverToken);
            st->_serverToken = 0;
        }
        st->_registrationPending = false;
    }
}

uint32_t Leaf::transactionTimeoutMs() const
{
    // Zero and negative settings fall back to 10 seconds. Without this test, -1 would convert to
    // 4294967295 ms, a time-out of about 49 days.
    if (_currentTracker == nullptr || _currentTracker->_kx.transactionTimeoutMs <= 0)
        return 10000;
    return static_cast<uint32_t>(_currentTracker->_kx.transactionTimeoutMs);
}
