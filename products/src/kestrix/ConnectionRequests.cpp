// The requests a link sends: the gate for links that still owe their proof, the statistics, the
// dispatch by op, and the handlers that read each request and hand it to the routing queue.
#include "Connection.h"

#include "Log.h"
#include "Kestrix.h"
#include "ProtocolUtils.h"
#include "ReferencedBuffer.h"
#include "UtilsClock.h"

#include <strings.h>

namespace
{
    const char* const TAG = "Connection";

    // A view into the buffer, not a copy: it is valid only while the reference is held, and the
    // caller must have a whole header in the buffer.
    const ProtocolUtils::ProtocolHeader_t* headerOf(ReferencedBuffer* rb)
    {
        return reinterpret_cast<const ProtocolUtils::ProtocolHeader_t*>(rb->getBuffer());
    }

    // Parses the request; on failure logs the handler's line and gives the buffer up.
    bool parseOrRelease(void* self, ProtocolUtils::InboundMessage& msg, ReferencedBuffer* rb, const char* handler)
    {
        if (msg.parse())
        {
            return true;
        }
        LOG_E(TAG, "{%p} %s - cannot parse payload", self, handler);
        // The caller must return at once without releasing or reading the buffer again.
        rb->__release_a_reference();
        return false;
    }
}

// Takes over the caller's reference to rb: each path releases it, keeps it in the held list or
// passes it on. True means carry on, which includes frames that were merely dropped; false means
// the request failed or was refused.
bool Connection::processIncomingRequestBuffer(ReferencedBuffer* rb)
{
    // Counted ahead of the authentication gate, so held and refused frames are included. Held
    // frames later go straight to dispatch and are not counted twice.
    if (_kx != nullptr)
    {
        _kx->_rxPackets++;
        _kx->_rxBytes += rb->getSize();
    }
    const ProtocolUtils::ProtocolHeader_t* h = headerOf(rb);
    if (h->op != ProtocolUtils::forwardStreamMessage)
    {
        LOG_D(TAG, "{%p} frame op=%u txn=%u payloadSize=%u", (void*)this, (unsigned)h->op, (unsigned)h->txn,
              (unsigned)h->payloadSize);
    }

    // Until the proof is accepted, a frame is either the proof itself, held for later, or refused.
    if (!_isClientAuthenticated)
    {
        if (h->op == ProtocolUtils::peerAuth_Response)
        {
            if (!handleIncoming_peerAuth_Response(rb))
            {
                return false;
            }
            // What the far end sent before its proof is served now, in order.
            std::vector<ReferencedBuffer*> held;
            // Moves the held buffers into a local list, leaving the member empty before any
            // handler runs, so that no buffer has two owners.
            held.swap(_framesBeforeAuthentication);
            bool ok = true;
            for (ReferencedBuffer* b : held)
            {
                // After the first failure the rest are only released. With three held frames of
                // which the second fails, the first is served, the second was given up by its own
                // handler, the third is released here and the result is false.
                if (!ok)
                {
                    b->__release_a_reference();
                    continue;
                }
                ok = dispatch(b);
            }
            return ok;
        }
        // A client asked right after its handshake may have spoken before the challenge reached it.
        if (_challengeAfterHandshake && _framesBeforeAuthentication.size() < MAX_FRAMES_BEFORE_AUTHENTICATION)
        {
            // The list keeps the reference until the proof arrives. Its size is capped: once it is
            // full, the next frame falls through to the refusal below.
            _framesBeforeAuthentication.push_back(rb);
            return true;
        }
        LOG_E(TAG, "{%p} unauthenticated client attempting to perform an operation", (void*)this);
        rb->__release_a_reference();
        return false;
    }
    return dispatch(rb);
}

bool Connection::refusePeerOnly(ReferencedBuffer* rb)
{
    // Subscriptions, blocking and loop checks wire streams past every certificate restriction of a
    // registration: only a relay server that completed its hello may ask for them.
    LOG_E(TAG, "{%p} op %u is served only on peer links - closing", (void*)this, (unsigned)headerOf(rb)->op);
    // Releases the buffer and returns false in one step, so that dispatch can use this call in
    // place of a handler.
    rb->__release_a_reference();
    return false;
}

// Chooses the handler by op. The reference to rb passes to the handler, or is released in the
// branch itself; nothing may touch rb after a handler returns. Both live frames and those held
// before authentication come through here.
bool Connection::dispatch(ReferencedBuffer* rb)
{
    const ProtocolUtils::ProtocolHeader_t* h = headerOf(rb);
    switch (h->op)
    {
        case ProtocolUtils::registerStream:
            return handleIncoming_registerStream(rb);
        case ProtocolUtils::unregisterStream:
            return handleIncoming_unregisterStream(rb);
        case ProtocolUtils::blockStream:
            // The peer check comes before the handler, so a refused request is not even parsed.
            return isPeerHelloDone() ? handleIncoming_blockStream(rb) : refusePeerOnly(rb);
        case ProtocolUtils::unblockStream:
            return isPeerHelloDone() ? handleIncoming_unblockStream(rb) : refusePeerOnly(rb);
        case ProtocolUtils::forwardStreamMessage:
            return handleIncoming_forwardStreamMessage(rb);
        case ProtocolUtils::roundtrip:
            return handleIncoming_roundtrip(rb);
        case ProtocolUtils::roundtrip_Response:
            // From a link that is not a peer this ends at the unsupported-op line below: the frame
            // is dropped and the link goes on.
            if (isAPeer())
            {
                return handleIncoming_roundtrip_Response(rb);
            }
            break;
        case ProtocolUtils::peerHello:
            return handleIncoming_peerHello(rb);
        case ProtocolUtils::peerHello_Response:
            return handleIncoming_peerHello_Response(rb);
        case ProtocolUtils::peerStreamSubscribe:
            return isPeerHelloDone() ? handleIncoming_peerStreamSubscribe(rb) : refusePeerOnly(rb);
        case ProtocolUtils::peerStreamUnsubscribe:
            return isPeerHelloDone() ? handleIncoming_peerStreamUnsubscribe(rb) : refusePeerOnly(rb);
        // The op alone carries the meaning, so the payload is not parsed.
        case ProtocolUtils::enableUdpStreaming:
            _udpStreamingEnabled = true;
            rb->__release_a_reference();
            return true;
        case ProtocolUtils::disableUdpStreaming:
            _udpStreamingEnabled = false;
            rb->__release_a_reference();
            return true;
        case ProtocolUtils::hello:
            return handleIncoming_hello(rb);
        case ProtocolUtils::udpStreamingSenderReport:
            LOG_E(TAG, "todo: handleIncoming_udpStreamingSenderReport");
            rb->__release_a_reference();
            return true;
        case ProtocolUtils::udpStreamingReceiverReport:
            LOG_E(TAG, "todo: handleIncoming_udpStreamingReceiverReport");
            rb->__release_a_reference();
            return true;
        case ProtocolUtils::udpStreamingProbe_Request:
            LOG_E(TAG, "todo: handleIncoming_udpStreamingProbe_Request");
            rb->__release_a_reference();
            return true;
        case ProtocolUtils::loopDetectionCheck:
            return isPeerHelloDone() ? handleIncoming_loopDetectionCheck(rb) : refusePeerOnly(rb);
        // Reached by a link that is already past the gate; before that,
        // processIncomingRequestBuffer handles this op itself.
        case ProtocolUtils::peerAuth_Response:
            return handleIncoming_peerAuth_Response(rb);
        case ProtocolUtils::apiMessage:
            return handleIncoming_apiMessage(rb);
        default:
            break;
    }
    // The header lies inside rb, so it must be logged before the release. An unknown op returns
    // true and costs only the frame, which lets a far end send ops this side does not know.
    LOG_E(TAG, "{%p} unsupported op v=%u, f=%u, o=%u, t=%u, s=%u", (void*)this, (unsigned)h->version,
          (unsigned)h->flags, (unsigned)h->op, (unsigned)h->txn, (unsigned)h->payloadSize);
    rb->__release_a_reference();
    return true;
}

bool Connection::handleIncoming_forwardStreamMessage(ReferencedBuffer* rb)
{
    // The frame goes out to others as it came in: anything but a well-formed stream message is
    // dropped here rather than relayed.
    const size_t len = rb->getSize();
    const ProtocolUtils::ProtocolHeader_t* h = headerOf(rb);
    // The length is tested first, so the later terms run only on a frame that is long enough. The
    // stated payload must match what arrived: a payloadSize of 100 needs a frame of HEADER_SIZE +
    // 100 bytes, no more and no less.
    if (len < ProtocolUtils::BLOB_HEADER_SIZE || h->version != ProtocolUtils::ACCEPTED_VERSION ||
        h->op != ProtocolUtils::forwardStreamMessage || static_cast<size_t>(h->payloadSize) != len - ProtocolUtils::HEADER_SIZE)
    {
        // A malformed frame is counted and dropped, and true keeps the link up.
        if (_kx != nullptr) _kx->countDroppedStreamMessage();
        rb->__release_a_reference();
        return true;
    }
    if (_kx == nullptr)
    {
        rb->__release_a_reference();
        return true;
    }
    // rb is handed over together with its reference: unlike the handlers that parse a request,
    // this one does not release it after the call. The peer and domain facts of the sending link
    // go along for the routing decision.
    return _kx->onForwardStreamMessage(Kestrix::fsClient, _id, rb, isAPeer(), _peerIsDomainLeaf, _peerDomainId);
}

// Copies the fields into locals, gives the buffer up and then calls the routing core. The
// transaction id goes along with the request.
bool Connection::handleIncoming_registerStream(ReferencedBuffer* reqBuff)
{
    try
    {
        ProtocolUtils::InboundMessage msg(reqBuff);
        if (!parseOrRelease(this, msg, reqBuff, "handleIncoming_registerStream"))
        {
            return false;
        }
        std::string leafId, missionId, streamId, deviceId, nodeId, mcRxAddr, mcTxAddr;
        uint16_t clientToken = 0, mcRxPort = 0, mcTxPort = 0;
        uint32_t securityLevel = 0;
        bool forwardToUnicastMesh = false;
        msg.get("leafId", leafId);
        msg.get("missionId", missionId);
        msg.get("streamId", streamId);
        msg.get("clientToken", clientToken);
        msg.get("deviceId", deviceId);
        msg.get("nodeId", nodeId);
        msg.get("securityLevel", securityLevel);
        msg.get("forwardToUnicastMesh", forwardToUnicastMesh);
        msg.get("multicastReflectRxAddress", mcRxAddr);
        msg.get("multicastReflectRxPort", mcRxPort);
        msg.get("multicastReflectTxAddress", mcTxAddr);
        msg.get("multicastReflectTxPort", mcTxPort);
        uint32_t txn = msg.getTxnId();
        reqBuff->__release_a_reference();
        // The null tells the catch block that the reference is already gone; without it, an
        // exception further down would release the buffer twice.
        reqBuff = nullptr;

        // Runs before the log line and the routing call, so that both work with the resulting id.
        applyStreamIdPrivacy(streamId);
        LOG_D(TAG,
              "{%p} handleIncoming_registerStream(leaf='%s', device='%s', node='%s', streamId='%s', "
              "missionId='%s', clientToken=%u, scl=%u)",
              (void*)this, leafId.c_str(), deviceId.c_str(), nodeId.c_str(), streamId.c_str(),
              missionId.c_str(), (unsigned)clientToken, (unsigned)securityLevel);
        // The text pointers refer to locals of this method, so the callee has to copy whatever it
        // keeps beyond the call. Without a routing core the request fails.
        return _kx != nullptr &&
               _kx->onRegisterStream(_id, txn, leafId.c_str(), deviceId.c_str(), nodeId.c_str(), streamId.c_str(),
                                     clientToken, mcRxAddr.c_str(), mcRxPort, mcTxAddr.c_str(), mcTxPort,
                                     forwardToUnicastMesh, securityLevel);
    }
    catch (...)
    {
        if (reqBuff != nullptr) reqBuff->__release_a_reference();
        return false;
    }
}

// The registration is named by the server token together with this connection's id; no stream id
// is read.
bool Connection::handleIncoming_unregisterStream(ReferencedBuffer* reqBuff)
{
    ProtocolUtils::InboundMessage msg(reqBuff);
    if (!parseOrRelease(this, msg, reqBuff, "handleIncoming_unregisterStream"))
    {
        return false;
    }
    uint16_t serverToken = 0;
    msg.get("serverToken", serverToken);
    uint32_t txn = msg.getTxnId();
    reqBuff->__release_a_reference();
    LOG_D(TAG, "{%p} handleIncoming_unregisterStream(serverToken=%u)", (void*)this, (unsigned)serverToken);
    return _kx != nullptr && _kx->onUnregisterStream(_id, txn, serverToken);
}

// The whole parsed request goes to the routing core, which owns it on success.
bool Connection::passToKestrix(ReferencedBuffer* reqBuff, const char* handlerName,
                               bool (Kestrix::*op)(uint64_t, ProtocolUtils::InboundMessage*))
{
    // Declared outside the try so that the catch block can delete it. If the constructor throws it
    // is still null, and deleting null does nothing.
    ProtocolUtils::InboundMessage* msg = nullptr;
    try
    {
        msg = new ProtocolUtils::InboundMessage(reqBuff);
        if (!msg->parse())
        {
            LOG_E(TAG, "{%p} %s - cannot parse payload", (void*)this, handlerName);
            // The message goes before the buffer it was built on.
            delete msg;
            reqBuff->__release_a_reference();
            return false;
        }
        // The return value decides who owns msg: on true the core has it and it must not be
        // touched here again, on false it is still ours to delete. A missing core counts as false.
        bool ok = _kx != nullptr && (_kx->*op)(_id, msg);
        if (!ok)
        {
            delete msg;
        }
        // This method's own reference ends here whether or not the core took the message.
        reqBuff->__release_a_reference();
        return ok;
    }
    catch (...)
    {
        delete msg;
        reqBuff->__release_a_reference();
        return false;
    }
}

// This and the other peer requests below rely on dispatch having checked isPeerHelloDone; they
// make no such check themselves.
bool Connection::handleIncoming_blockStream(ReferencedBuffer* reqBuff)
{
    return passToKestrix(reqBuff, "handleIncoming_blockStream", &Kestrix::onPeerBlockStreamsRequest);
}

bool Connection::handleIncoming_unblockStream(ReferencedBuffer* reqBuff)
{
    return passToKestrix(reqBuff, "handleIncoming_unblockStream", &Kestrix::onPeerUnblockStreamsRequest);
}

bool Connection::handleIncoming_peerStreamSubscribe(ReferencedBuffer* reqBuff)
{
    return passToKestrix(reqBuff, "handleIncoming_peerStreamSubscribe", &Kestrix::onPeerSubscriptionRequest);
}

bool Connection::handleIncoming_peerStreamUnsubscribe(ReferencedBuffer* reqBuff)
{
    return passToKestrix(reqBuff, "handleIncoming_peerStreamUnsubscribe", &Kestrix::onPeerUnsubscriptionRequest);
}

bool Connection::handleIncoming_loopDetectionCheck(ReferencedBuffer* reqBuff)
{
    return passToKestrix(reqBuff, "handleIncoming_loopDetectionCheck", &Kestrix::onPeerLoopDetectionCheck);
}

// Unlike the peer requests that share passToKestrix, this one is dispatched without asking for a
// finished peer hello.
bool Connection::handleIncoming_apiMessage(ReferencedBuffer* reqBuff)
{
    return passToKestrix(reqBuff, "handleIncoming_apiMessage", &Kestrix::onApiMessage);
}

// Passes the sender's timestamp on unchanged, with the time of arrival here. clientTs belongs to
// the sender's clock, so it is not compared with anything on this side.
bool Connection::handleIncoming_roundtrip(ReferencedBuffer* reqBuff)
{
    ProtocolUtils::InboundMessage msg(reqBuff);
    if (!parseOrRelease(this, msg, reqBuff, "handleIncoming_roundtrip"))
    {
        return false;
    }
    uint64_t clientTs = 0;
    msg.get("clientTs", clientTs);
    // Taken before the request goes to the routing core, so that time spent there comes after this
    // stamp. It is in nanoseconds, while the round trip itself is measured in milliseconds.
    uint64_t ioRxTsNs = Utils::getTickNanos();
    uint32_t txn = msg.getTxnId();
    reqBuff->__release_a_reference();
    return _kx != nullptr && _kx->onRoundtrip(_id, txn, clientTs, ioRxTsNs);
}

// Works out the round trip from the timestamp this side sent and got back, stores the figures for
// the link and reports them to the core.
bool Connection::handleIncoming_roundtrip_Response(ReferencedBuffer* reqBuff)
{
    ProtocolUtils::InboundMessage msg(reqBuff);
    if (!parseOrRelease(this, msg, reqBuff, "handleIncoming_roundtrip_Response"))
    {
        return false;
    }
    // Read before the fields are fetched, to keep that work out of the measured time. It has to be
    // the millisecond clock, as clientTs is subtracted from it.
    uint64_t now = Utils::getTickMs();
    uint64_t clientTs = 0, serverIoRxTsNs = 0, serverIoTxTsNs = 0;
    msg.get("clientTs", clientTs);
    msg.get("serverIoRxTsNs", serverIoRxTsNs);
    msg.get("serverIoTxTsNs", serverIoTxTsNs);
    reqBuff->__release_a_reference();
    // Guards the unsigned subtraction below: with now 1000 and clientTs 1005 the difference would
    // wrap round to a huge number instead of -5.
    if (now < clientTs)
    {
        LOG_E(TAG, "{%p} handleIncoming_roundtrip_Response - now %llu is before clientTs %llu !!", (void*)this,
              (unsigned long long)now, (unsigned long long)clientTs);
        return false;
    }
    // Both stamps come from the far end, so the two clocks need not agree. Nanoseconds become
    // milliseconds: a difference of 2500000 gives 2.5. A stamp of 0 counts as absent, and -1 then
    // marks the time as unknown.
    _peerLastServerProcessingMs = (serverIoTxTsNs != 0 && serverIoRxTsNs != 0)
                                      ? static_cast<float>(static_cast<double>(serverIoTxTsNs - serverIoRxTsNs) / 1000000.0)
                                      : -1.0f;
    // The whole trip, with the far end's processing time still in it: sent at 1200 and back at
    // 1250 gives 50 ms.
    uint32_t rtMs = static_cast<uint32_t>(now - clientTs);
    _peerLastRtMs = rtMs;
    _peerLastRtRating = ProtocolUtils::rateRoundtrip(rtMs);
    return _kx != nullptr && _kx->onRoundtripResponse(_id, rtMs, _peerLastRtRating);
}

// The hello of an ordinary client: it brings capabilities only, where a peer's hello also carries
// an identity, a domain and restrictions.
bool Connection::handleIncoming_hello(ReferencedBuffer* reqBuff)
{
    // Cleared before parsing, so that a hello that cannot be read does not leave these three
    // standing from an earlier one.
    _udpStreamingSupported = false;
    _peerSupportsRt = false;
    _peerSupportsApi = false;
    try
    {
        ProtocolUtils::InboundMessage msg(reqBuff);
        if (!parseOrRelease(this, msg, reqBuff, "handleIncoming_hello"))
        {
            return false;
        }
        nlohmann::json caps;
        msg.get("capabilities", caps);
        reqBuff->__release_a_reference();
        reqBuff = nullptr;
        processCaps(caps);
        // Must follow processCaps, which sets this flag and also withdraws it when the two sides
        // share no crypto type.
        if (_udpStreamingSupported && _kx != nullptr)
        {
            _kx->sendServerMediaStreamingInfo(_id);
        }
        // Set last: a capability list that throws ends in the catch block and never gets here.
        _helloDone = true;
        return true;
    }
    catch (...)
    {
        if (reqBuff != nullptr) reqBuff->__release_a_reference();
        return false;
    }
}

// Checks who is calling, then records capabilities, traffic permission and group restrictions, and
// only then marks the link as an inbound peer and tells the core. A refusal by the identity or
// domain check leaves the link's type and peer id as they were.
bool Connection::handleIncoming_peerHello(ReferencedBuffer* reqBuff)
{
    resetCaps();
    _peerLastRtMs = 0;
    _peerLastRtRating = 0;
    try
    {
        ProtocolUtils::InboundMessage msg(reqBuff);
        if (!parseOrRelease(this, msg, reqBuff, "handleIncoming_peerHello"))
        {
            return false;
        }
        uint32_t txn = msg.getTxnId();
        std::string id, domainName;
        msg.get("id", id);
        msg.get("domainName", domainName);
        if (_kx == nullptr)
        {
            reqBuff->__release_a_reference();
            return false;
        }
        // The same id means that this server has connected to itself.
        if (id == _kx->_configuration.id)
        {
            LOG_E(TAG, "{%p} far-end is this kx - ignoring", (void*)this);
            reqBuff->__release_a_reference();
            return false;
        }
        if (!_kx->isDomainAllowed(domainName.c_str()))
        {
            LOG_E(TAG, "{%p} far-end is not allowed to connect to domain '%s' - ignoring", (void*)this,
                  domainName.c_str());
            reqBuff->__release_a_reference();
            return false;
        }
        // Needed already here, because the traffic decision below compares it with our own domain.
        _peerDomainId = _kx->getDomainIdForName(domainName.c_str());
        bool isMeshLeaf = false;
        msg.get("isMeshLeaf", isMeshLeaf);
        // A mesh leaf may pass traffic whatever its domain; any other peer only when its domain is
        // ours.
        setAllowTraffic(isMeshLeaf ? true : (_kx->_myDomainId == _peerDomainId));

        nlohmann::json caps;
        msg.get("capabilities", caps);
        processCaps(caps);
        if (_udpStreamingSupported)
        {
            _kx->sendServerMediaStreamingInfo(_id);
        }

        nlohmann::json gr;
        // A hello without this field leaves the restrictions as they stand.
        if (msg.get("groupRestrictions", gr))
        {
            // A later hello replaces what an earlier one said; it never adds to it.
            _groupRestrictionsSet.clear();
            // The order of the tests matters: the type must be an object and the key present
            // before it is indexed, since indexing a JSON value of another kind can throw and
            // would fail the whole hello.
            bool readable = gr.is_object() && gr.contains("type") && gr["type"].is_number_integer() &&
                            gr.contains("elements") && gr["elements"].is_array();
            if (readable)
            {
                for (const auto& e : gr["elements"])
                {
                    // One element that is not a string spoils the whole list: ["a", 5] is treated
                    // as unreadable rather than cut down to "a".
                    if (!e.is_string()) readable = false;
                }
            }
            if (!readable)
            {
                // Unreadable restrictions are reset to none and logged, and the hello itself
                // carries on.
                _groupRestrictionsType = ConfigurationObjects::rtUndefined;
                _groupRestrictionsSet.clear();
                LOG_E(TAG, "{%p} groupRestrictions.elements cannot be converted to a set", (void*)this);
            }
            else
            {
                _groupRestrictionsType = static_cast<ConfigurationObjects::RestrictionType_t>(gr["type"].get<int>());
                const auto& elements = gr["elements"];
                // Elements without a type have no meaning, so the set stays empty.
                if (_groupRestrictionsType == ConfigurationObjects::rtUndefined && !elements.empty())
                {
                    LOG_W(TAG, "{%p} far-end passed on group restrictions with no type - ignoring", (void*)this);
                }
                else if (_groupRestrictionsType == ConfigurationObjects::rtWhitelist && elements.empty())
                {
                    LOG_W(TAG,
                          "{%p} far-end passed on a whitelisted group restriction with no elements - no groups "
                          "will be allowed",
                          (void*)this);
                }
                else
                {
                    for (const auto& e : elements)
                    {
                        // The elements were all found to be strings above, so this conversion does
                        // not throw for a wrong type.
                        _groupRestrictionsSet.insert(e.get<std::string>());
                    }
                }
            }
        }
        reqBuff->__release_a_reference();
        reqBuff = nullptr;

        // From here on the buffer is gone, and the code uses only copies made from the message.
        _type = ctPeerInbound;
        _peerId = id;
        _peerDomainName = domainName;
        _peerDomainId = _kx->getDomainIdForName(domainName.c_str());
        // A peer counts as a leaf when it says so; otherwise the link's own forced setting
        // decides.
        _peerIsDomainLeaf = isMeshLeaf ? true : _forcePeerIsDomainLeaf;
        LOG_D(TAG, "{%p} handleIncoming_peerHello(id=%s, dn=%s (%llu), isDomainLeaf=%d, gri=%d, grs=%zu)",
              (void*)this, id.c_str(), domainName.c_str(), (unsigned long long)_peerDomainId, isMeshLeaf ? 1 : 0,
              (int)_groupRestrictionsType, _groupRestrictionsSet.size());
        if (!_kx->onPeerHello(_id, txn, id.c_str(), domainName.c_str(), _peerDomainId))
        {
            return false;
        }
        // Set only once the core has accepted the peer; a refusal returns before this.
        _helloDone = true;
        return true;
    }
    catch (...)
    {
        if (reqBuff != nullptr) reqBuff->__release_a_reference();
        return false;
    }
}

// Handles the far end's answer to a peer hello. It does the same domain check and traffic decision
// as handleIncoming_peerHello, but reads no group restrictions and leaves _type alone.
bool Connection::handleIncoming_peerHello_Response(ReferencedBuffer* reqBuff)
{
    try
    {
        ProtocolUtils::InboundMessage msg(reqBuff);
        if (!parseOrRelease(this, msg, reqBuff, "handleIncoming_peerHello_Response"))
        {
            return false;
        }
        std::string result;
        msg.get("result", result);
        // Only the exact text "OK" is accepted; an empty or differently written result ends in
        // failure.
        if (result != "OK" || _kx == nullptr)
        {
            reqBuff->__release_a_reference();
            return false;
        }
        bool isMeshLeaf = false;
        std::string domainName;
        msg.get("isMeshLeaf", isMeshLeaf);
        msg.get("domainName", domainName);
        _peerDomainName = domainName;
        _peerDomainId = _kx->getDomainIdForName(domainName.c_str());
        if (!_kx->isDomainAllowed(domainName.c_str()))
        {
            LOG_W(TAG, "{%p} far-end is not allowed to connect to domain '%s' - ignoring", (void*)this,
                  domainName.c_str());
            reqBuff->__release_a_reference();
            return false;
        }
        _peerIsDomainLeaf = isMeshLeaf ? true : _forcePeerIsDomainLeaf;
        // The same rule as for an inbound hello: leaves always, others within our own domain.
        setAllowTraffic(isMeshLeaf ? true : (_kx->_myDomainId == _peerDomainId));
        nlohmann::json caps;
        msg.get("capabilities", caps);
        reqBuff->__release_a_reference();
        reqBuff = nullptr;
        processCaps(caps);
        // The response is not read for an id, so _peerId is whatever the link already held. The 0
        // stands where an inbound hello passes its transaction id.
        if (!_kx->onPeerHelloResponse(_id, 0, _peerId.c_str(), domainName.c_str(), _peerDomainId))
        {
            return false;
        }
        _helloDone = true;
        return true;
    }
    catch (...)
    {
        if (reqBuff != nullptr) reqBuff->__release_a_reference();
        return false;
    }
}

// Turns the far end's list of names into flags and a set of crypto types, then checks that UDP
// streaming can really be used. Each hello starts afresh through resetCaps, so that a list
// replaces the one before it.
void Connection::processCaps(nlohmann::json& caps)
{
    resetCaps();
    // Anything but an array, such as a missing list, counts as having no capabilities and does not
    // fail the hello.
    if (!caps.is_array())
    {
        return;
    }
    for (const auto& element : caps)
    {
        // A capability that is not a string fails the hello (the caller catches it).
        std::string c = element.get<std::string>();
        {
            // Held just for the insertion into _allCaps; the flags below are set without it.
            std::lock_guard<std::mutex> g(_capsLock);
            _allCaps.insert(c);
        }
        const char* s = c.c_str();
        void* me = this;
        // Names match without regard to case, so "UDPStreaming" works too, while _allCaps keeps
        // the spelling that was sent.
        if (strcasecmp(s, "udpStreaming") == 0)
        {
            _udpStreamingSupported = true;
            LOG_D(TAG, "{%p} - far-end supports UDP streaming", me);
        }
        else if (strcasecmp(s, "peerRt") == 0)
        {
            _peerSupportsRt = true;
            LOG_D(TAG, "{%p} far-end supports peer roundtrip requests", me);
        }
        else if (strcasecmp(s, "api") == 0)
        {
            _peerSupportsApi = true;
            LOG_D(TAG, "{%p} far-end supports api messages", me);
        }
        else if (strcasecmp(s, "interDomainRouting1") == 0)
        {
            _peerSupportsInterDomainRouting1 = true;
            LOG_D(TAG, "{%p} far-end supports inter-domain routing v1", me);
        }
        else if (strcasecmp(s, "tokenBlocking") == 0)
        {
            _peerSupportsTokenBlocking = true;
            LOG_D(TAG, "{%p} far-end supports token blocking", me);
        }
        else if (strcasecmp(s, "sharedKeyChaCha20IdxIv") == 0)
        {
            // Crypto types are gathered in a set, as a far end may offer several; the configured
            // one is looked up after the loop.
            _udpStreamingCryptoTypesSupported.insert(ConfigurationObjects::KestrixUdpStreaming::ctSharedKeyChaCha20IdxIv);
            LOG_D(TAG, "{%p} far-end supports etSharedKeyChaCha20IdxIv", me);
        }
        else if (strcasecmp(s, "sharedKeyChaCha20FullIv") == 0)
        {
            _udpStreamingCryptoTypesSupported.insert(ConfigurationObjects::KestrixUdpStreaming::ctSharedKeyChaCha20FullIv);
            LOG_D(TAG, "{%p} far-end supports etSharedKeyChaCha20FullIv", me);
        }
        else if (strcasecmp(s, "sharedKeyAes256IdxIv") == 0)
        {
            _udpStreamingCryptoTypesSupported.insert(ConfigurationObjects::KestrixUdpStreaming::ctSharedKeyAes256IdxIv);
            LOG_D(TAG, "{%p} far-end supports etSharedKeyAes256IdxIv", me);
        }
        else if (strcasecmp(s, "sharedKeyAes256FullIv") == 0)
        {
            _udpStreamingCryptoTypesSupported.insert(ConfigurationObjects::KestrixUdpStreaming::ctSharedKeyAes256FullIv);
            LOG_D(TAG, "{%p} far-end supports etSharedKeyAes256FullIv", me);
        }
        else if (strcasecmp(s, "noMessageSigning") == 0)
        {
            _peerSupportsNoMessageSigning = true;
            LOG_D(TAG, "{%p} far-end supports no message signing", me);
        }
        else
        {
            // An unknown name is only logged, so a far end with further capabilities can still
            // connect. The name has already been kept in _allCaps.
            LOG_W(TAG, "{%p} far-end supports unknown capability '%s'", me, s);
        }
    }
    // Has to wait for the end of the loop, because names come in any order: "udpStreaming" may
    // stand before the crypto type that makes it usable.
    if (_udpStreamingSupported && _kx != nullptr &&
        !isUdpStreamingCryptoTypeSupported(_kx->_configuration.udpStreaming.cryptoType))
    {
        LOG_I(TAG, "{%p} far-end supports UDP streaming but has no matching crypto - ignoring UDP streaming capability",
              (void*)this);
        // The callers look at this flag next, so clearing it also keeps them from sending the
        // media streaming information.
        _udpStreamingSupported = false;
    }
}
