#pragma once

#include <cstdint>
#include <string>

class IConnection;
class Kestrix;

// Stream registrations of client links: the request checked against the restrictions, wired into
// the routing map, answered with the signed token pair (or the refusal), and passed on to the
// linked peers; and withdrawn again.
// Runs on: kxMainQ; onRegisterStream() and onUnregisterStream() are called on the links' I/O threads
// and only post.
class Registrations
{
public:
    explicit Registrations(Kestrix& kx) : _kx(kx) {}

    Registrations(const Registrations&) = delete;
    Registrations& operator=(const Registrations&) = delete;

    bool onRegisterStream(uint64_t connectionId, uint32_t txn, const char* leafId, const char* deviceId,
                          const char* nodeId, const char* streamId, uint16_t remoteToken, const char* mcRxAddr,
                          int mcRxPort, const char* mcTxAddr, int mcTxPort, bool forwardToUnicastMesh,
                          uint32_t securityLevel);
    bool internal_onRegisterStream(uint64_t connectionId, uint32_t txn, const char* leafId, const char* deviceId,
                                   const char* nodeId, const char* streamId, uint16_t remoteToken,
                                   const char* mcRxAddr, int mcRxPort, const char* mcTxAddr, int mcTxPort,
                                   bool forwardToUnicastMesh, uint32_t securityLevel, uint16_t* pServerToken);
    bool onUnregisterStream(uint64_t connectionId, uint32_t txn, uint16_t streamToken);
    bool internal_onUnregisterStream(uint64_t connectionId, uint32_t txn, uint16_t streamToken);
    // The signature over both tokens and the link's session material, with the link's identity.
    bool signRegistration(IConnection* connection, uint16_t clientToken, uint16_t serverToken, std::string& sigHex);

private:
    // The refusal a registration gets before it is wired (null when it may go on); key receives the
    // stream's key.
    const char* refusalOf(IConnection* connection, const char* leafId, const char* streamId, uint32_t securityLevel,
                          std::string& key);

    Kestrix& _kx;                   // borrowed: the owner
};
