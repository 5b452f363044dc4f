// Streams on the link: the hello, registration and unregistration of the groups' streams, the
// registration monitor, and the relay's answers.
#include "Leaf.h"

#include "LeafLog.h"
#include "Platform.h"
#include "ProtocolUtils.h"
#include "ReferencedBuffer.h"

namespace
{
    // The capabilities the link announces. ChaCha20 with an IV table is left out: indices into a
    // table of IVs reuse ChaCha20 key stream, so the link never agrees to it.
    const char* const HELLO_CAPABILITIES[] = {"udpStreaming", "sharedKeyAes256FullIv", "sharedKeyAes256IdxIv",
                                              "sharedKeyChaCha20FullIv", "noMessageSigning"};
}

void Leaf::sendHello()
{
    _te.submit("sendHello", [this] {
        if (!_transportEstablished || !_isConnectionToKx)
            return;
        SV_LLOGD("{%p} sending hello", static_cast<void*>(this));
        nlohmann::json caps = nlohmann::json::array();
        for (const char* c : HELLO_CAPABILITIES)
            caps.push_back(c);
        ProtocolUtils::OutboundMessage msg(_bufferPool, &_tcpSslWriter, ProtocolUtils::hello);
        msg.put("capabilities", caps);
        msg.send(0);
    });
}

uint16_t Leaf::registerStream(IStreamNotifications* pSN, const char* missionId, const char* streamId)
{
    return registerStream(pSN, missionId, streamId, nullptr, 0, nullptr, 0, false, 0);
}

uint16_t Leaf::registerStream(IStreamNotifications* pSN, const char* missionId, const char* streamId,
                              const char* multicastReflectRxAddress, int multicastReflectRxPort,
                              const char* multicastReflectTxAddress, int multicastReflectTxPort,
                              bool forwardToUnicastMesh, uint32_t securityLevel)
{
    StreamTracker_t* st = new StreamTracker_t();
    st->_pSN = pSN;
    st->_missionId = (missionId != nullptr) ? missionId : "";
    st->_streamId = (streamId != nullptr) ? streamId : "";
    st->_multicastReflectRxAddress = (multicastReflectRxAddress != nullptr) ? multicastReflectRxAddress : "";
    st->_multicastReflectRxPort = multicastReflectRxPort;
    st->_multicastReflectTxAddress = (multicastReflectTxAddress != nullptr) ? multicastReflectTxAddress : "";
    st->_multicastReflectTxPort = multicastReflectTxPort;
    st->_forwardToUnicastMesh = forwardToUnicastMesh;
    st->_securityLevel = securityLevel;

    uint16_t token = 0;
    bool ran = _te.submitAndWait("registerStream", [this, &st, &token] {
        for (StreamTracker_t* other : _streams)
        {
            if (other->_missionId == st->_missionId && other->_streamId == st->_streamId)
            {
                SV_LLOGE("{%p} stream already registered", static_cast<void*>(this));
                return;
            }
        }
        const uint16_t t = nextClientToken();
        if (t == 0)
        {
            SV_LLOGE("{%p} no free stream token", static_cast<void*>(this));
            return;
        }
        st->_token = t;
        token = t;
        _streams.push_back(st);
        _clientToken2TrackerMap[t] = st;
        st = nullptr;
        _registrationRequired.notify();
    });
    if (!ran || token == 0)
    {
        delete st;
        return 0;
    }
    return token;
}

uint16_t Leaf::nextClientToken()
{
    // The counter wraps after 65535 streams; 0 means "refused" to the caller and a token still in
    // use would hand one stream's traffic to another.
    for (uint32_t tries = 0; tries < 0x10000; tries++)
    {
        const uint16_t t = ++_localStreamToken;
        if (t != 0 && _clientToken2TrackerMap.find(t) == _clientToken2TrackerMap.end())
            return t;
    }
    return 0;
}

void Leaf::unregisterStream(uint16_t token)
{
    _te.submitAndWait("unregisterStream", [this, token] {
        auto it = _clientToken2TrackerMap.find(token);
        if (it == _clientToken2TrackerMap.end())
        {
            SV_LLOGD("{%p} stream not registered", static_cast<void*>(this));
            return;
        }
        StreamTracker_t* st = it->second;
        const uint16_t serverToken = st->_serverToken;
        _clientToken2TrackerMap.erase(it);
        if (serverToken != 0)
            _serverToken2TrackerMap.erase(serverToken);
        _streams.remove(st);
        if (st->_pSN != nullptr)
            st->_pSN->onStreamDisconnected(this, token, IStreamNotifications::drUnregistered);
        delete st;

        if (_started && _transportEstablished && _isConnectionToKx && serverToken != 0)
        {
            const uint32_t ttms = transactionTimeoutMs();
            SV_LLOGD("{%p} sending stream unregistration, ttms=%d", static_cast<void*>(this), static_cast<int>(ttms));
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

void Leaf::startRegistrationMonitor()
{
    _sigRegistrationMonitorThreadRunning.reset();
    _sigRegistrationMonitorThreadDone.reset();
    _registrationMonitorRunning = true;
    _registrationMonitorThreadHandle = std::thread(&Leaf::registrationMonitorThread, this);
    _sigRegistrationMonitorThreadRunning.wait();
}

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

void Leaf::registrationMonitorThread()
{
    PlatformSetThreadName("leafRegMonitor");
    SV_LLOGD("{%p} registration monitor started", static_cast<void*>(this));
    _sigRegistrationMonitorThreadRunning.notify();
    while (_registrationMonitorRunning)
    {
        _registrationRequired.wait();
        if (_registrationMonitorRunning)
            _te.submit("registrationMonitorThread", [this] { checkIfRegistrationsAreRequired(); });
    }
    SV_LLOGD("{%p} registration monitor stopped", static_cast<void*>(this));
    _sigRegistrationMonitorThreadDone.notify();
}

void Leaf::checkIfRegistrationsAreRequired()
{
    if (!_transportEstablished || !_isConnectionToKx)
        return;

    const uint32_t ttms = transactionTimeoutMs();
    for (StreamTracker_t* st : _streams)
    {
        if (st->_serverToken != 0 || st->_registrationPending)
            continue;
        st->_registrationPending = true;
        SV_LLOGD("{%p} sending stream registration for [%s/%s] [%u], ttms=%d", static_cast<void*>(this),
                 st->_missionId.c_str(), st->_streamId.c_str(), static_cast<unsigned>(st->_token),
                 static_cast<int>(ttms));

        ProtocolUtils::OutboundMessage msg(_bufferPool, &_tcpSslWriter, ProtocolUtils::registerStream);
        msg.put("leafId", _id.c_str());
        msg.put("deviceId", _deviceId.c_str());
        msg.put("nodeId", _nodeId.c_str());
        msg.put("missionId", st->_missionId.c_str());
        msg.put("streamId", st->_streamId.c_str());
        msg.put("clientToken", st->_token);
        msg.put("multicastReflectRxAddress", st->_multicastReflectRxAddress.c_str());
        msg.put("multicastReflectRxPort", static_cast<uint16_t>(st->_multicastReflectRxPort & 0xFFFF));
        msg.put("multicastReflectTxAddress", st->_multicastReflectTxAddress.c_str());
        msg.put("multicastReflectTxPort", static_cast<uint16_t>(st->_multicastReflectTxPort & 0xFFFF));
        msg.put("forwardToUnicastMesh", st->_forwardToUnicastMesh);
        msg.put("securityLevel", st->_securityLevel);
        msg.send(_txnManager.beginTracking(&Leaf::onTransactionTimeoutHelper, this, ttms));
    }
}

bool Leaf::handleIncoming_registerStream_Response(ReferencedBuffer* rb)
{
    void* self = static_cast<void*>(this);
    ProtocolUtils::InboundMessage msg(rb);
    if (!msg.parse())
    {
        SV_LLOGE("{%p} handleIncoming_registerStream_Response - cannot parse payload", self);
        rb->__release_a_reference();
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

    const bool ok = (result == "OK");
    if (!ok)
        SV_LLOGW("{%p} handleIncoming_registerStream_Response - %s for token %u", self, LeafLog::peerText(result).c_str(),
                 static_cast<unsigned>(clientToken));

    if (st != nullptr && ok)
    {
        if (serverToken != 0)
        {
            // A stream is in the server-token table under its one current token only: a second
            // answer must not leave the first token pointing at it once it is gone.
            if (st->_serverToken != 0 && st->_serverToken != serverToken)
                _serverToken2TrackerMap.erase(st->_serverToken);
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
        if (st->_pSN != nullptr)
            st->_pSN->onStreamDisconnected(this, clientToken,
                                           (result == "NotAllowed") ? IStreamNotifications::drNotAllowed
                                                                    : IStreamNotifications::drGeneralDenial);
    }
    else
    {
        SV_LLOGD("{%p} handleIncoming_registerStream_Response cannot find client token %u", self,
                 static_cast<unsigned>(clientToken));
    }

    SV_LLOGD("{%p} (result='%s')", self, LeafLog::peerText(result).c_str());
    rb->__release_a_reference();
    return true;
}

bool Leaf::handleIncoming_unregisterStream_Response(ReferencedBuffer* rb)
{
    ProtocolUtils::InboundMessage msg(rb);
    bool ok = msg.parse();
    if (!ok)
        SV_LLOGE("{%p} handleIncoming_unregisterStream_Response - cannot parse payload", static_cast<void*>(this));
    rb->__release_a_reference();
    return ok;
}

bool Leaf::handleIncoming_blockStream_Response(ReferencedBuffer* rb)
{
    SV_LLOGD("{%p} handleIncoming_blockStream_Response", static_cast<void*>(this));
    rb->__release_a_reference();
    return true;
}

bool Leaf::handleIncoming_unblockStream_Response(ReferencedBuffer* rb)
{
    SV_LLOGD("{%p} handleIncoming_unblockStream_Response", static_cast<void*>(this));
    rb->__release_a_reference();
    return true;
}

bool Leaf::handleIncoming_hello(ReferencedBuffer* rb)
{
    SV_LLOGD("{%p} handleIncoming_hello", static_cast<void*>(this));
    rb->__release_a_reference();
    return true;
}

void Leaf::resetStreams()
{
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
    if (_currentTracker == nullptr || _currentTracker->_kx.transactionTimeoutMs <= 0)
        return 10000;
    return static_cast<uint32_t>(_currentTracker->_kx.transactionTimeoutMs);
}
