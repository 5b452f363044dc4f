// The requests a link sends: the gate for links that still owe their proof, the statistics, the
// dispatch by op, and the handlers that read each request and hand it to the routing queue.
#include "Connection.h"

#include "Kestrix.h"
#include "Log.h"
#include "ProtocolUtils.h"
#include "ReferencedBuffer.h"
#include "UtilsClock.h"

#include <strings.h>

namespace
{
    const char* const TAG = "Connection";

    // A view into the frame's own bytes, not a copy: the pointer is good only while someone holds
    // the frame, so read what you need before handing the frame to a handler.
    const ProtocolUtils::ProtocolHeader_t* headerOf(const Connection::Frame_t& rb)
    {
        return reinterpret_cast<const ProtocolUtils::ProtocolHeader_t*>(rb->getBuffer());
    }

    // Parses the request; on failure logs the handler's line.
    bool parsed(void* self, ProtocolUtils::InboundMessage& msg, const char* handler)
    {
        if (msg.parse())
        {
            return true;
        }
        LOG_E(TAG, "{%p} %s - cannot parse payload", self, handler);
        return false;
    }
}

// The entry point for a received frame. False is how a handler gives up on the link; true also
// covers frames that were merely held, dropped or not understood.
bool Connection::processIncomingRequestBuffer(Frame_t rb)
{
    if (_kx != nullptr)
    {
        // Counted ahead of the gate, so refused and held frames are included. Held frames are not
        // counted again, because they are replayed through dispatch and not through this method.
        _kx->counters().received(rb->getSize());
    }
    const ProtocolUtils::ProtocolHeader_t* h = headerOf(rb);
    if (h->op != ProtocolUtils::forwardStreamMessage)
    {
        LOG_D(TAG, "{%p} frame op=%u txn=%u payloadSize=%u", (void*)this, (unsigned)h->op, (unsigned)h->txn,
              (unsigned)h->payloadSize);
    }

    // Until the link is authenticated, only the proof itself gets through to a handler. Every
    // other op is held or refused, whatever it is.
    if (!_isClientAuthenticated)
    {
        if (h->op == ProtocolUtils::peerAuth_Response)
        {
            // A refused proof returns before the held list is touched, so none of those frames is
            // ever served.
            if (!handleIncoming_peerAuth_Response(std::move(rb)))
            {
                return false;
            }
            // What the far end sent before its proof is served now, in order; after a refusal the
            // rest is let go with the list.
            std::vector<Frame_t> held;
            // The swap leaves the member empty before any frame is served, so the loop walks a
            // list that no handler can change under it.
            held.swap(_framesBeforeAuthentication);
            for (Frame_t& b : held)
            {
                if (!dispatch(std::move(b)))
                {
                    return false;
                }
            }
            return true;
        }
        // A client asked right after its handshake may have spoken before the challenge reached it.
        if (_challengeAfterHandshake && _framesBeforeAuthentication.size() < MAX_FRAMES_BEFORE_AUTHENTICATION)
        {
            _framesBeforeAuthentication.push_back(std::move(rb));
            return true;
        }
        LOG_E(TAG, "{%p} unauthenticated client attempting to perform an operation", (void*)this);
        return false;
    }
    return dispatch(std::move(rb));
}

// Takes the frame only to name its op in the log; the frame is let go on return.
bool Connection::refusePeerOnly(Frame_t rb)
{
    // Subscriptions, blocking and loop checks wire streams past every certificate restriction of a
    // registration: only a relay server that completed its hello may ask for them.
    LOG_E(TAG, "{%p} op %u is served only on peer links - closing", (void*)this, (unsigned)headerOf(rb)->op);
    return false;
}

// Each case gives the frame away and passes on its handler's answer. An op that ends in break
// still owns its frame, which is why the header can be logged at the bottom. That path returns
// true, so an unknown op from a far end does not end the link.
bool Connection::dispatch(Frame_t rb)
{
    const ProtocolUtils::ProtocolHeader_t* h = headerOf(rb);
    switch (h->op)
    {
        case ProtocolUtils::registerStream:
            return handleIncoming_registerStream(std::move(rb));
        case ProtocolUtils::unregisterStream:
            return handleIncoming_unregisterStream(std::move(rb));
        // The peer test picks one of the two calls, so the frame is moved only once. The handlers
        // behind this test do not repeat it: a new caller of theirs would have to check for
        // itself.
        case ProtocolUtils::blockStream:
            return isPeerHelloDone() ? handleIncoming_blockStream(std::move(rb)) : refusePeerOnly(std::move(rb));
        case ProtocolUtils::unblockStream:
            return isPeerHelloDone() ? handleIncoming_unblockStream(std::move(rb)) : refusePeerOnly(std::move(rb));
        case ProtocolUtils::forwardStreamMessage:
            return handleIncoming_forwardStreamMessage(std::move(rb));
        case ProtocolUtils::roundtrip:
            return handleIncoming_roundtrip(std::move(rb));
        case ProtocolUtils::roundtrip_Response:
            // From a link that is not a peer this answer is logged as unsupported and ignored,
            // which is milder than refusePeerOnly: the link stays up.
            if (isAPeer())
            {
                return handleIncoming_roundtrip_Response(std::move(rb));
            }
            break;
        case ProtocolUtils::peerHello:
            return handleIncoming_peerHello(std::move(rb));
        case ProtocolUtils::peerHello_Response:
            return handleIncoming_peerHello_Response(std::move(rb));
        case ProtocolUtils::peerStreamSubscribe:
            return isPeerHelloDone() ? handleIncoming_peerStreamSubscribe(std::move(rb))
                                     : refusePeerOnly(std::move(rb));
        case ProtocolUtils::peerStreamUnsubscribe:
            return isPeerHelloDone() ? handleIncoming_peerStreamUnsubscribe(std::move(rb))
                                     : refusePeerOnly(std::move(rb));
        case ProtocolUtils::enableUdpStreaming:
            // Only the flag changes; the request is not parsed and gets no reply from here.
            _udpStreamingEnabled = true;
            return true;
        case ProtocolUtils::disableUdpStreaming:
            _udpStreamingEnabled = false;
            return true;
        case ProtocolUtils::hello:
            return handleIncoming_hello(std::move(rb));
        case ProtocolUtils::udpStreamingSenderReport:
            LOG_E(TAG, "todo: handleIncoming_udpStreamingSenderReport");
            return true;
        case ProtocolUtils::udpStreamingReceiverReport:
            LOG_E(TAG, "todo: handleIncoming_udpStreamingReceiverReport");
            return true;
        case ProtocolUtils::udpStreamingProbe_Request:
            LOG_E(TAG, "todo: handleIncoming_udpStreamingProbe_Request");
            return true;
        case ProtocolUtils::loopDetectionCheck:
            return isPeerHelloDone() ? handleIncoming_loopDetectionCheck(std::move(rb)) : refusePeerOnly(std::move(rb));
        // The first proof is taken by processIncomingRequestBuffer, which never puts one on the
        // held list, so this case serves a proof sent on a link that is already authenticated.
        case ProtocolUtils::peerAuth_Response:
            return handleIncoming_peerAuth_Response(std::move(rb));
        case ProtocolUtils::apiMessage:
            return handleIncoming_apiMessage(std::move(rb));
        default:
            break;
    }
    LOG_E(TAG, "{%p} unsupported op v=%u, f=%u, o=%u, t=%u, s=%u", (void*)this, (unsigned)h->version,
          (unsigned)h->flags, (unsigned)h->op, (unsigned)h->txn, (unsigned)h->payloadSize);
    return true;
}

bool Connection::handleIncoming_forwardStreamMessage(Frame_t rb)
{
    // The frame goes out to others as it came in: anything but a well-formed stream message is
    // dropped here rather than relayed.
    const size_t len = rb->getSize();
    const ProtocolUtils::ProtocolHeader_t* h = headerOf(rb);
    // The length test stands first, so the header fields are compared only on a frame long enough
    // to hold them. The claimed payload must match exactly: a frame of HEADER_SIZE + 100 bytes has
    // to say 100, and 99 or 101 gets it dropped. Dropping returns true, so one bad message does
    // not cost the link.
    if (len < ProtocolUtils::BLOB_HEADER_SIZE || h->version != ProtocolUtils::ACCEPTED_VERSION ||
        h->op != ProtocolUtils::forwardStreamMessage ||
        static_cast<size_t>(h->payloadSize) != len - ProtocolUtils::HEADER_SIZE)
    {
        if (_kx != nullptr) _kx->countDroppedStreamMessage();
        return true;
    }
    if (_kx == nullptr)
    {
        return true;
    }
    // A client speaks only on the streams it registered: anything else is dropped here, so a flood
    // on foreign tokens never shares the routing queue with the streams that flow. Peers speak on
    // their subscriptions, which the routing queue checks.
    if (!isAPeer())
    {
        const uint8_t* t = rb->getBuffer() + ProtocolUtils::HEADER_SIZE;
        // The token is the first two payload bytes, high byte first: 0x01 0x2C gives 1 * 256 + 44
        // = 300. Reading it byte by byte keeps the result independent of the host's byte order and
        // of alignment.
        const uint16_t token = static_cast<uint16_t>((t[0] << 8) | t[1]);
        if (!holdsStreamToken(token))
        {
            _kx->countDroppedStreamMessage();
            return true;
        }
    }
    // What the link knows of its peer goes along as arguments with the frame, next to the link's
    // id, so the routing side gets both together. Its answer becomes the answer for the link.
    return _kx->onForwardStreamMessage(Kestrix::fsClient, _id, std::move(rb), isAPeer(), _peerIsDomainLeaf,
                                       _peerDomainId);
}

bool Connection::handleIncoming_registerStream(Frame_t reqBuff)
{
    std::string leafId, missionId, streamId, deviceId, nodeId, mcRxAddr, mcTxAddr;
    uint16_t clientToken = 0, mcRxPort = 0, mcTxPort = 0;
    uint32_t securityLevel = 0;
    bool forwardToUnicastMesh = false;
    uint32_t txn = 0;
    {
        // The inner scope ends the message before its buffer is released below. The values live
        // outside it, as they are still needed for the log and the call.
        ProtocolUtils::InboundMessage msg(reqBuff.get());
        if (!parsed(this, msg, "handleIncoming_registerStream"))
        {
            return false;
        }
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
        txn = msg.getTxnId();
    }
    reqBuff.reset();

    // Must come before both the log line and the handoff, so that each of them sees the stream id
    // as this call leaves it.
    applyStreamIdPrivacy(streamId);
    LOG_D(TAG,
          "{%p} handleIncoming_registerStream(leaf='%s', device='%s', node='%s', streamId='%s', "
          "missionId='%s', clientToken=%u, scl=%u)",
          (void*)this, leafId.c_str(), deviceId.c_str(), nodeId.c_str(), streamId.c_str(), missionId.c_str(),
          (unsigned)clientToken, (unsigned)securityLevel);
    // Without a server the request fails instead of being ignored. The transaction id goes along
    // so that the outcome can be tied to this request.
    return _kx != nullptr &&
           _kx->onRegisterStream(_id, txn, leafId.c_str(), deviceId.c_str(), nodeId.c_str(), streamId.c_str(),
                                 clientToken, mcRxAddr.c_str(), mcRxPort, mcTxAddr.c_str(), mcTxPort,
                                 forwardToUnicastMesh, securityLevel);
}

// The stream is named by its serverToken here, whereas registerStream brought a clientToken; the
// two are not interchangeable.
bool Connection::handleIncoming_unregisterStream(Frame_t reqBuff)
{
    ProtocolUtils::InboundMessage msg(reqBuff.get());
    if (!parsed(this, msg, "handleIncoming_unregisterStream"))
    {
        return false;
    }
    uint16_t serverToken = 0;
    msg.get("serverToken", serverToken);
    uint32_t txn = msg.getTxnId();
    LOG_D(TAG, "{%p} handleIncoming_unregisterStream(serverToken=%u)", (void*)this, (unsigned)serverToken);
    return _kx != nullptr && _kx->onUnregisterStream(_id, txn, serverToken);
}

// The whole parsed request goes to the routing core, which keeps it for its task.
bool Connection::passToKestrix(Frame_t reqBuff, const char* handlerName,
                               bool (Kestrix::*op)(uint64_t, std::unique_ptr<ProtocolUtils::InboundMessage>))
{
    // On the heap because ownership moves on to the routing core and outlives this call. Parsing
    // happens here first, so an unreadable request ends at the link and never takes up a place
    // there.
    auto msg = std::make_unique<ProtocolUtils::InboundMessage>(reqBuff.get());
    if (!msg->parse())
    {
        LOG_E(TAG, "{%p} %s - cannot parse payload", (void*)this, handlerName);
        return false;
    }
    // Calls whichever Kestrix member the handler named. A new request of this kind needs a handler
    // with its own name and target, and a case in dispatch that decides who may send it.
    return _kx != nullptr && (_kx->*op)(_id, std::move(msg));
}

bool Connection::handleIncoming_blockStream(Frame_t reqBuff)
{
    return passToKestrix(std::move(reqBuff), "handleIncoming_blockStream", &Kestrix::onPeerBlockStreamsRequest);
}

bool Connection::handleIncoming_unblockStream(Frame_t reqBuff)
{
    return passToKestrix(std::move(reqBuff), "handleIncoming_unblockStream", &Kestrix::onPeerUnblockStreamsRequest);
}

bool Connection::handleIncoming_peerStreamSubscribe(Frame_t reqBuff)
{
    return passToKestrix(std::move(reqBuff), "handleIncoming_peerStreamSubscribe", &Kestrix::onPeerSubscriptionRequest);
}

bool Connection::handleIncoming_peerStreamUnsubscribe(Frame_t reqBuff)
{
    return passToKestrix(std::move(reqBuff), "handleIncoming_peerStreamUnsubscribe",
                         &Kestrix::onPeerUnsubscriptionRequest);
}

bool Connection::handleIncoming_loopDetectionCheck(Frame_t reqBuff)
{
    return passToKestrix(std::move(reqBuff), "handleIncoming_loopDetectionCheck", &Kestrix::onPeerLoopDetectionCheck);
}

// Unlike the other requests that go through passToKestrix, this one is let through by dispatch
// without a completed peer hello.
bool Connection::handleIncoming_apiMessage(Frame_t reqBuff)
{
    return passToKestrix(std::move(reqBuff), "handleIncoming_apiMessage", &Kestrix::onApiMessage);
}

bool Connection::handleIncoming_roundtrip(Frame_t reqBuff)
{
    ProtocolUtils::InboundMessage msg(reqBuff.get());
    if (!parsed(this, msg, "handleIncoming_roundtrip"))
    {
        return false;
    }
    uint64_t clientTs = 0;
    msg.get("clientTs", clientTs);
    // The receive time is in nanoseconds of this server's own clock, while clientTs belongs to the
    // sender and is passed on unread. A later send time from the same clock, less this one, gives
    // the time spent here, which the response handler works out.
    uint64_t ioRxTsNs = Utils::getTickNanos();
    uint32_t txn = msg.getTxnId();
    return _kx != nullptr && _kx->onRoundtrip(_id, txn, clientTs, ioRxTsNs);
}

bool Connection::handleIncoming_roundtrip_Response(Frame_t reqBuff)
{
    // Taken before anything else, so that parsing the answer is not counted as time on the wire.
    uint64_t now = Utils::getTickMs();
    uint64_t clientTs = 0, serverIoRxTsNs = 0, serverIoTxTsNs = 0;
    {
        ProtocolUtils::InboundMessage msg(reqBuff.get());
        if (!parsed(this, msg, "handleIncoming_roundtrip_Response"))
        {
            return false;
        }
        msg.get("clientTs", clientTs);
        msg.get("serverIoRxTsNs", serverIoRxTsNs);
        msg.get("serverIoTxTsNs", serverIoTxTsNs);
    }
    reqBuff.reset();
    // Both are unsigned, so without this test a clientTs of 1005 against a now of 1000 would wrap
    // to an enormous roundtrip instead of -5.
    if (now < clientTs)
    {
        LOG_E(TAG, "{%p} handleIncoming_roundtrip_Response - now %llu is before clientTs %llu !!", (void*)this,
              (unsigned long long)now, (unsigned long long)clientTs);
        return false;
    }
    // Nanoseconds to milliseconds: stamps 2,500,000 apart give 2.5. A zero stamp counts as not
    // reported, and -1 marks the figure as unknown, distinct from a true 0.
    _peerLastServerProcessingMs =
        (serverIoTxTsNs != 0 && serverIoRxTsNs != 0)
            ? static_cast<float>(static_cast<double>(serverIoTxTsNs - serverIoRxTsNs) / 1000000.0)
            : -1.0f;
    // The full trip as this side saw it, with the far end's processing time still inside: sent at
    // 10,000 and answered at 10,250 gives 250 ms. The rating is made from this same figure.
    uint32_t rtMs = static_cast<uint32_t>(now - clientTs);
    _peerLastRtMs = rtMs;
    _peerLastRtRating = ProtocolUtils::rateRoundtrip(rtMs);
    return _kx != nullptr && _kx->onRoundtripResponse(_id, rtMs, _peerLastRtRating);
}

bool Connection::handleIncoming_hello(Frame_t reqBuff)
{
    // Cleared before the parse, so a hello that cannot be read leaves these capabilities off
    // instead of keeping those of an earlier one.
    _udpStreamingSupported = false;
    _peerSupportsRt = false;
    _peerSupportsApi = false;
    nlohmann::json caps;
    {
        ProtocolUtils::InboundMessage msg(reqBuff.get());
        if (!parsed(this, msg, "handleIncoming_hello"))
        {
            return false;
        }
        msg.get("capabilities", caps);
    }
    reqBuff.reset();
    if (!processCaps(caps))
    {
        return false;
    }
    // Has to follow processCaps, which takes the flag back when the two sides share no crypto
    // type; such a far end gets no streaming details.
    if (_udpStreamingSupported && _kx != nullptr)
    {
        _kx->sendServerMediaStreamingInfo(_id);
    }
    _helloDone = true;
    return true;
}

bool Connection::handleIncoming_peerHello(Frame_t reqBuff)
{
    resetCaps();
    _peerLastRtMs = 0;
    _peerLastRtRating = 0;
    // Both the message and its frame stay alive through the call below, which reads further fields
    // from the message by reference.
    ProtocolUtils::InboundMessage msg(reqBuff.get());
    if (!parsed(this, msg, "handleIncoming_peerHello"))
    {
        return false;
    }
    return handlePeerHelloRequest(msg, msg.getTxnId());
}

// Refusals come first: the far end's id and the inbound peer type are written only after the
// identity, domain and capability checks have passed.
bool Connection::handlePeerHelloRequest(const ProtocolUtils::InboundMessage& msg, uint32_t txn)
{
    std::string id, domainName;
    msg.get("id", id);
    msg.get("domainName", domainName);
    if (_kx == nullptr)
    {
        return false;
    }
    // Equal ids mean the server has reached itself, and a peer link to itself would hand its own
    // streams back to it.
    if (id == _kx->getConfiguration().id)
    {
        LOG_E(TAG, "{%p} far-end is this kx - ignoring", (void*)this);
        return false;
    }
    if (!_kx->isDomainAllowed(domainName.c_str()))
    {
        LOG_E(TAG, "{%p} far-end is not allowed to connect to domain '%s' - ignoring", (void*)this,
              domainName.c_str());
        return false;
    }
    _peerDomainId = _kx->getDomainIdForName(domainName.c_str());
    bool isMeshLeaf = false;
    msg.get("isMeshLeaf", isMeshLeaf);
    // A mesh leaf may always pass traffic; another server only within the same domain. With domain
    // ids 7 and 7 traffic flows, with 7 and 9 it does not unless the far end is a leaf.
    setAllowTraffic(isMeshLeaf ? true : (_kx->myDomainId() == _peerDomainId));

    nlohmann::json caps;
    msg.get("capabilities", caps);
    if (!processCaps(caps))
    {
        return false;
    }
    if (_udpStreamingSupported)
    {
        _kx->sendServerMediaStreamingInfo(_id);
    }

    nlohmann::json gr;
    // The answer of readGroupRestrictions is not looked at: restrictions that cannot be read are
    // logged there and do not fail the hello.
    if (msg.get("groupRestrictions", gr))
    {
        readGroupRestrictions(gr);
    }

    _peerId = id;
    _peerDomainName = domainName;
    _peerDomainId = _kx->getDomainIdForName(domainName.c_str());
    // The forced setting can make a leaf of a far end that did not call itself one, but it cannot
    // undo the far end's own claim.
    _peerIsDomainLeaf = isMeshLeaf ? true : _forcePeerIsDomainLeaf;
    // Last: the routing queue's reports read a peer's id once they see its type.
    _type = ctPeerInbound;
    LOG_D(TAG, "{%p} handleIncoming_peerHello(id=%s, dn=%s (%llu), isDomainLeaf=%d, gri=%d, grs=%zu)", (void*)this,
          id.c_str(), domainName.c_str(), (unsigned long long)_peerDomainId, isMeshLeaf ? 1 : 0,
          (int)_groupRestrictionsType, _groupRestrictionsSet.size());
    if (!_kx->onPeerHello(_id, txn, id.c_str(), domainName.c_str(), _peerDomainId))
    {
        return false;
    }
    // Set only after the routing core has accepted the hello, so a refusal there leaves this unset
    // by the current request.
    _helloDone = true;
    return true;
}

// A later hello replaces what an earlier one said of the groups its far end takes; it never adds to
// it. Unreadable restrictions restrict nothing and are logged.
bool Connection::readGroupRestrictions(const nlohmann::json& gr)
{
    _groupRestrictionsSet.clear();
    // The order of the tests matters: on a const json object, [] with a missing key is undefined
    // behaviour, so contains has to come before each lookup.
    bool readable = gr.is_object() && gr.contains("type") && gr["type"].is_number_integer() && gr.contains("elements") &&
                    gr["elements"].is_array();
    if (readable)
    {
        for (const auto& e : gr["elements"])
        {
            // The whole list is checked before any element is stored, because get<std::string>
            // further down throws on other types. One wrong entry spoils it all: ["a", 5] stores
            // nothing, not just "a".
            if (!e.is_string()) readable = false;
        }
    }
    if (!readable)
    {
        _groupRestrictionsType = ConfigurationObjects::rtUndefined;
        LOG_E(TAG, "{%p} groupRestrictions.elements cannot be converted to a set", (void*)this);
        return false;
    }
    _groupRestrictionsType = static_cast<ConfigurationObjects::RestrictionType_t>(gr["type"].get<int>());
    const auto& elements = gr["elements"];
    // The set was cleared above and stays empty in this branch and the next. The type is kept, and
    // that is what tells the two apart: an empty whitelist admits nothing, an undefined type sets
    // no limit.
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
        // Repeated names collapse in the set. An undefined type with an empty list also arrives
        // here and passes through without effect.
        for (const auto& e : elements)
        {
            _groupRestrictionsSet.insert(e.get<std::string>());
        }
    }
    return true;
}

bool Connection::handleIncoming_peerHello_Response(Frame_t reqBuff)
{
    bool isMeshLeaf = false;
    std::string domainName;
    nlohmann::json caps;
    {
        ProtocolUtils::InboundMessage msg(reqBuff.get());
        if (!parsed(this, msg, "handleIncoming_peerHello_Response"))
        {
            return false;
        }
        std::string result;
        msg.get("result", result);
        // Anything but exactly "OK" ends the attempt before any field of the answer is stored on
        // the link.
        if (result != "OK" || _kx == nullptr)
        {
            return false;
        }
        msg.get("isMeshLeaf", isMeshLeaf);
        msg.get("domainName", domainName);
        _peerDomainName = domainName;
        _peerDomainId = _kx->getDomainIdForName(domainName.c_str());
        if (!_kx->isDomainAllowed(domainName.c_str()))
        {
            LOG_W(TAG, "{%p} far-end is not allowed to connect to domain '%s' - ignoring", (void*)this,
                  domainName.c_str());
            return false;
        }
        _peerIsDomainLeaf = isMeshLeaf ? true : _forcePeerIsDomainLeaf;
        // The same traffic rule as in handlePeerHelloRequest, so both ends of a link judge by leaf
        // status and domain alike; a change to one belongs in the other too.
        setAllowTraffic(isMeshLeaf ? true : (_kx->myDomainId() == _peerDomainId));
        msg.get("capabilities", caps);
    }
    reqBuff.reset();
    if (!processCaps(caps))
    {
        return false;
    }
    // The id is the one the link already had, not one read from the answer, and the transaction id
    // is passed as 0.
    if (!_kx->onPeerHelloResponse(_id, 0, _peerId.c_str(), domainName.c_str(), _peerDomainId))
    {
        return false;
    }
    _helloDone = true;
    return true;
}

// Turns the far end's list into flags and crypto types by way of one table, so a new capability is
// one more row. It serves all three hello handlers, and false makes each of them fail its hello.
bool Connection::processCaps(const nlohmann::json& caps)
{
    typedef ConfigurationObjects::KestrixUdpStreaming K;
    // What each capability the far end names turns on: a flag of the link, or a crypto type of its
    // UDP media path.
    static const struct
    {
        // A row with a flag uses only the flag, and a row with a null flag uses only its crypto
        // type. The line is used as a format string with the link's address as its one argument,
        // so it must hold exactly one %p and no other conversion.
        const char* name;
        std::atomic<bool> Connection::*flag;
        K::CryptoType_t cryptoType;
        const char* line;
    } KNOWN[] = {
        {"udpStreaming", &Connection::_udpStreamingSupported, K::ctUnknown, "{%p} - far-end supports UDP streaming"},
        {"peerRt", &Connection::_peerSupportsRt, K::ctUnknown, "{%p} far-end supports peer roundtrip requests"},
        {"api", &Connection::_peerSupportsApi, K::ctUnknown, "{%p} far-end supports api messages"},
        {"interDomainRouting1", &Connection::_peerSupportsInterDomainRouting1, K::ctUnknown,
         "{%p} far-end supports inter-domain routing v1"},
        {"tokenBlocking", &Connection::_peerSupportsTokenBlocking, K::ctUnknown, "{%p} far-end supports token blocking"},
        {"sharedKeyChaCha20IdxIv", nullptr, K::ctSharedKeyChaCha20IdxIv, "{%p} far-end supports etSharedKeyChaCha20IdxIv"},
        {"sharedKeyChaCha20FullIv", nullptr, K::ctSharedKeyChaCha20FullIv, "{%p} far-end supports etSharedKeyChaCha20FullIv"},
        {"sharedKeyAes256IdxIv", nullptr, K::ctSharedKeyAes256IdxIv, "{%p} far-end supports etSharedKeyAes256IdxIv"},
        {"sharedKeyAes256FullIv", nullptr, K::ctSharedKeyAes256FullIv, "{%p} far-end supports etSharedKeyAes256FullIv"},
        {"noMessageSigning", &Connection::_peerSupportsNoMessageSigning, K::ctUnknown,
         "{%p} far-end supports no message signing"},
    };

    // Starts from nothing, so each hello replaces the last one's capabilities. A far end that
    // sends no array is taken to have none, which is not a failure.
    resetCaps();
    if (!caps.is_array())
    {
        return true;
    }
    for (const auto& element : caps)
    {
        // A capability that is not a string fails the hello.
        if (!element.is_string())
        {
            return false;
        }
        const std::string& c = element.get_ref<const std::string&>();
        {
            // The lock covers just the shared set of names and is held for one insert at a time.
            // Unknown names are stored as well, in the far end's own spelling, although the table
            // is matched without regard to case.
            std::lock_guard<std::mutex> g(_capsLock);
            _allCaps.insert(c);
        }
        bool known = false;
        for (const auto& k : KNOWN)
        {
            if (strcasecmp(c.c_str(), k.name) != 0)
            {
                continue;
            }
            if (k.flag != nullptr)
            {
                this->*k.flag = true;
            }
            else
            {
                _udpStreamingCryptoTypesSupported.insert(k.cryptoType);
            }
            LOG_D(TAG, k.line, (void*)this);
            known = true;
            break;
        }
        if (!known)
        {
            LOG_W(TAG, "{%p} far-end supports unknown capability '%s'", (void*)this, c.c_str());
        }
    }
    // Judged after the loop because the list has no fixed order: "udpStreaming" may come before
    // the crypto types it depends on. If the far end names only "sharedKeyAes256FullIv" while this
    // server is configured for ctSharedKeyAes256IdxIv, streaming is switched off and the hello
    // still succeeds.
    if (_udpStreamingSupported && _kx != nullptr &&
        !isUdpStreamingCryptoTypeSupported(_kx->getConfiguration().udpStreaming.cryptoType))
    {
        LOG_I(TAG, "{%p} far-end supports UDP streaming but has no matching crypto - ignoring UDP streaming capability",
              (void*)this);
        _udpStreamingSupported = false;
    }
    return true;
}
