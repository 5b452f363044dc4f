/*
 * Carries stream registrations and withdrawals from the I/O threads to the main queue and answers
 * them there. The posted tasks hold a connection id, not a pointer, and look the connection up
 * when they run, since it may have closed meanwhile. A registration passes refusalOf(), the
 * per-link limit, the wiring into the routing map and the signature; the first refusal skips the
 * remaining steps and becomes the reply's result. Peers are told only after all of these
 * succeeded.
 */
#include "Registrations.h"

#include "CryptoSignatures.h"
#include "Kestrix.h"
#include "Log.h"
#include "ProtocolUtils.h"
#include "QueueAssert.h"
#include "UtilsText.h"
#include "links/Connection.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

namespace
{
    const char* const TAG = "Kestrix";

    // Lets a null C string be copied; it becomes an empty string, which refusalOf() treats the
    // same as a missing id.
    std::string safe(const char* s)
    {
        return (s != nullptr) ? std::string(s) : std::string();
    }
}

bool Registrations::onRegisterStream(uint64_t connectionId, uint32_t txn, const char* leafId, const char* deviceId,
                                     const char* nodeId, const char* streamId, uint16_t remoteToken,
                                     const char* mcRxAddr, int mcRxPort, const char* mcTxAddr, int mcTxPort,
                                     bool forwardToUnicastMesh, uint32_t securityLevel)
{
    // Copied because the task runs after this call has returned, when the caller's pointers may no
    // longer be valid. The lambda captures the strings by value and takes c_str() from its own
    // copies.
    std::string l = safe(leafId), d = safe(deviceId), n = safe(nodeId), s = safe(streamId), rx = safe(mcRxAddr),
                tx = safe(mcTxAddr);
    if (_kx.getMainQueue().submit(
            "onRegisterStream",
            [this, connectionId, txn, l, d, n, s, remoteToken, rx, mcRxPort, tx, mcTxPort, forwardToUnicastMesh,
             securityLevel]() {
                internal_onRegisterStream(connectionId, txn, l.c_str(), d.c_str(), n.c_str(), s.c_str(), remoteToken,
                                          rx.c_str(), mcRxPort, tx.c_str(), mcTxPort, forwardToUnicastMesh,
                                          securityLevel, nullptr);
            },
            TaskExecutor::QF_LOW_PRIORITY, 0, Kestrix::OPS_BUCKET_REGISTRATIONS))
    {
        // True says only that the request was queued. Whether the stream was registered is told to
        // the client in the reply.
        return true;
    }
    LOG_F(TAG, "TaskExecutor enqueue failure for onRegisterStream()");
    return false;
}

// Posts plain numbers, so there is nothing to copy. As with onRegisterStream(), true means queued,
// and the reply carries the outcome.
bool Registrations::onUnregisterStream(uint64_t connectionId, uint32_t txn, uint16_t streamToken)
{
    if (_kx.getMainQueue().submit(
            "onUnregisterStream",
            [this, connectionId, txn, streamToken]() { internal_onUnregisterStream(connectionId, txn, streamToken); },
            TaskExecutor::QF_NORMAL_PRIORITY, 0, Kestrix::OPS_BUCKET_REGISTRATIONS))
    {
        return true;
    }
    LOG_F(TAG, "TaskExecutor enqueue failure for onUnregisterStream()");
    return false;
}

// The signed bytes are the client token, the server token, each low byte first, and then the
// link's key material. Tokens 0x1234 and 0x00AB give 34 12 AB 00 before the key material. Whoever
// verifies the signature must build the same bytes, so order and byte order are part of the
// protocol. Returns false, with sigHex not usable, when there is no certificate or key or when
// signing fails.
bool Registrations::signRegistration(IConnection* connection, uint16_t clientToken, uint16_t serverToken,
                                     std::string& sigHex)
{
    std::vector<uint8_t> src;
    src.push_back(static_cast<uint8_t>(clientToken & 0xFF));
    src.push_back(static_cast<uint8_t>(clientToken >> 8));
    src.push_back(static_cast<uint8_t>(serverToken & 0xFF));
    src.push_back(static_cast<uint8_t>(serverToken >> 8));
    const uint8_t* km = connection->getConnectionKeyMaterialBuffer();
    src.insert(src.end(), km, km + connection->getConnectionKeyMaterialSize());

    SSL_CTX* ctx = connection->getSslCtx();
    // A link without a TLS context of its own signs with the identity of the context found under
    // "*".
    if (ctx == nullptr)
    {
        ctx = _kx.tls().getSslCtxForForName("*");
    }
    // The get0 calls return pointers that the context keeps owning, so neither may be freed here.
    X509* cert = (ctx != nullptr) ? SSL_CTX_get0_certificate(ctx) : nullptr;
    EVP_PKEY* key = (ctx != nullptr) ? SSL_CTX_get0_privatekey(ctx) : nullptr;
    if (cert == nullptr || key == nullptr)
    {
        return false;
    }
    uint8_t* sig = nullptr;
    size_t sigLen = 0;
    std::string err;
    const bool signedOk = Crypto::signUsingCertificate(src.data(), src.size(), cert, key, &sig, &sigLen, err);
    // Takes the signature before the result is looked at, so it is freed on the failure path too.
    std::unique_ptr<uint8_t[]> owned(sig);
    if (!signedOk)
    {
        return false;
    }
    sigHex = Utils::bytesToHexString(sig, sigLen);
    return !sigHex.empty();
}

// Runs the checks that need no routing state, and the first failure decides. The returned text is
// sent to the client as the reply's result, so changing a string changes what clients see. The key
// is left untouched when the leaf or stream id is missing.
const char* Registrations::refusalOf(IConnection* connection, const char* leafId, const char* streamId,
                                     uint32_t securityLevel, std::string& key)
{
    if (leafId == nullptr || leafId[0] == 0) return "No leaf";
    if (streamId == nullptr || streamId[0] == 0) return "No stream";
    // Upper case makes "Alpha" and "ALPHA" the same stream, and matches the upper-cased ids that
    // isGroupAllowed() looks up.
    key = Restrictions::upperCased(streamId);
    // The maximum itself is allowed: with a limit of 3, level 3 passes and level 4 is refused.
    if (securityLevel > _kx.getConfiguration().maxSecurityLevel)
    {
        LOG_W(TAG, "onRegisterStream denying registration of %s due to its security classification level of %u",
              key.c_str(), (unsigned)securityLevel);
        return "SecurityClassificationLevelTooHigh";
    }
    if (!_kx.restrictions().isGroupAllowed(key.c_str()))
    {
        LOG_W(TAG, "onRegisterStream will NOT allow %s", key.c_str());
        return "NotAllowed";
    }
    const char* refusal =
        _kx.restrictions().extendedGroupRestrictionRefusal(dynamic_cast<Connection*>(connection), key.c_str());
    if (refusal != nullptr)
    {
        return refusal;
    }
    LOG_D(TAG, "onRegisterStream will allow %s", key.c_str());
    return nullptr;
}

bool Registrations::internal_onRegisterStream(uint64_t connectionId, uint32_t txn, const char* leafId,
                                              const char* deviceId, const char* nodeId, const char* streamId,
                                              uint16_t remoteToken, const char* mcRxAddr, int mcRxPort,
                                              const char* mcTxAddr, int mcTxPort, bool forwardToUnicastMesh,
                                              uint32_t securityLevel, uint16_t* pServerToken)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    _kx.getMainQueue().addToCounter(Kestrix::qocConnection, 1);
    IConnection* connection = _kx.connections().find(connectionId);
    // With the connection gone there is nobody to answer, so this is the one case that returns
    // false and sends no reply.
    if (connection == nullptr)
    {
        return false;
    }
    LOG_D(TAG, "onRegisterStream(%llu, '%s', ''%s', %s', '%s', %u, %s, %d, %s, %d, %d)",
          (unsigned long long)connectionId, leafId, deviceId, nodeId, streamId, (unsigned)remoteToken, mcRxAddr,
          mcRxPort, mcTxAddr, mcTxPort, forwardToUnicastMesh ? 1 : 0);

    RoutingMap& routing = _kx.routingMap();
    ProtocolUtils::OutboundMessage reply(_kx.getBufferPool(), connection, ProtocolUtils::registerStream_Response);
    std::string key;
    const char* refusal = refusalOf(connection, leafId, streamId, securityLevel, key);
    // Whether this request lists the connection anew: only then may a failure take it back out.
    bool wasListed = false;
    uint16_t serverToken = 0;
    RoutingMap::SendSubscriptionToPeersType_t sstp = RoutingMap::subNone;
    if (refusal == nullptr)
    {
        // A token of 0 means that the stream has none yet, so this connection cannot be holding
        // it.
        uint16_t knownToken = routing.tokens().tokenOf(key);
        wasListed = knownToken != 0 && connection->hasStreamToken(knownToken);
        const uint32_t perLink = _kx.getConfiguration().limits.maxRegisteredStreamsPerLink;
        // Only a new stream counts against the limit. With a limit of 100 and 100 streams held,
        // repeating one of them goes through and a further one is refused; a limit of 0 means no
        // limit.
        if (!wasListed && perLink > 0 && connection->streamTokenCount() >= perLink)
        {
            LOG_W(TAG, "onRegisterStream refusing %s: the link holds its limit of %u registrations", key.c_str(),
                  (unsigned)perLink);
            refusal = "General failure";
        }
    }
    if (refusal == nullptr)
    {
        serverToken = routing.wireUpRegistration(key.c_str(), false, connection, &sstp, mcRxAddr, mcRxPort, mcTxAddr,
                                                 mcTxPort, 0, nullptr, nullptr,
                                                 ConfigurationObjects::KestrixReflector::drNone);
        // Token 0 is the routing map's failure value and must not reach the client as a server
        // token.
        if (serverToken == 0)
        {
            refusal = "General failure";
        }
    }
    if (refusal == nullptr)
    {
        // The posted path passes null here; a direct caller can pass a pointer to receive the
        // token.
        if (pServerToken != nullptr) *pServerToken = serverToken;
        reply.put("result", "OK");
        reply.put("clientToken", remoteToken);
        reply.put("serverToken", serverToken);
        // Either side can switch signing off: the peer by supporting unsigned messages, or this
        // server by configuration. When signing is on, a missing signature fails the registration
        // and is not just left out of the reply.
        const bool signing =
            !connection->doesPeerSupportNoMessageSigning() && !_kx.getConfiguration().disableMessageSigning;
        std::string sigHex;
        if (signing && signRegistration(connection, remoteToken, serverToken, sigHex))
        {
            reply.put("sig", sigHex.c_str());
        }
        else if (signing)
        {
            LOG_E(TAG, "failed to sign registration message");
            // An unsigned answer is refused; so is the wiring it would have confirmed.
            if (!wasListed)
            {
                // The routing map and the connection each keep a record of the registration, so
                // both are undone. A stream that was listed before this request keeps its earlier
                // wiring.
                routing.removeConnectionStreamToken(connection, serverToken);
                connection->removeStreamToken(serverToken);
            }
            refusal = "General failure";
        }
    }
    // Comes after signing, so peers never hear of a registration that was just taken back. subNone
    // means that the wiring left nothing to tell them.
    if (refusal == nullptr && sstp != RoutingMap::subNone)
    {
        _kx.peerSubscriptions().sendStreamTokenSubscriptionToPeers(key.c_str(), serverToken, connection, sstp);
    }
    if (refusal != nullptr)
    {
        // A signing failure gets here with "OK" and the server token already in the reply, so
        // those are dropped first. The client token is put back to let the client tell which
        // request was refused.
        reply.clear();
        reply.put("result", refusal);
        reply.put("clientToken", remoteToken);
    }
    _kx.counters().sent(reply.send(txn));
    // Also true for a refused request: it means that the request was answered.
    return true;
}

bool Registrations::internal_onUnregisterStream(uint64_t connectionId, uint32_t txn, uint16_t streamToken)
{
    SV_ASSERT_ON_QUEUE(&_kx.getMainQueue());
    _kx.getMainQueue().addToCounter(Kestrix::qocConnection, 1);
    IConnection* connection = _kx.connections().find(connectionId);
    if (connection == nullptr)
    {
        return false;
    }
    LOG_D(TAG, "onUnregisterStream(%llu, %u)", (unsigned long long)connectionId, (unsigned)streamToken);
    ProtocolUtils::OutboundMessage reply(_kx.getBufferPool(), connection, ProtocolUtils::unregisterStream_Response);
    // Only what this connection registered can be withdrawn by it.
    if (streamToken == 0 || !connection->hasStreamToken(streamToken))
    {
        // Covers token 0, which never names a registration, as well as a stream that this
        // connection does not hold. The routing map is not touched.
        reply.put("result", "NotRegistered");
    }
    else
    {
        // Both records are removed, so the per-link limit no longer counts the stream and a later
        // registration of it is treated as new.
        _kx.routingMap().removeConnectionStreamToken(connection, streamToken);
        connection->removeStreamToken(streamToken);
        reply.put("result", "OK");
    }
    _kx.counters().sent(reply.send(txn));
    return true;
}
