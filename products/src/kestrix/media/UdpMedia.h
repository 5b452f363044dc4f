#pragma once

#include "ConfigurationObjectsKestrixServer.h"
#include "ProtocolUtils.h"
#include "RefPtr.h"
#include "SmartBuffer.h"
#include "UdpMediaSessions.h"

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>

class IConnection;
class Kestrix;
class ReferencedBuffer;
struct event;
struct event_base;

// The relay's encrypted UDP media path: the media socket, the datagrams read from it, keep-alive
// replies, the announcement of each connection's keys (op 16), the UDP step of forwarding and the
// recovery from a broken socket.
// Runs on: kxMainQ; the socket's read callback runs on its loop's I/O thread and only posts;
// configureKeys() and stopUdpStreaming() run on the owner's start and stop while kxMainQ is not
// running.
class UdpMedia
{
public:
    explicit UdpMedia(Kestrix& kx) : _kx(kx) {}

    UdpMedia(const UdpMedia&) = delete;
    UdpMedia& operator=(const UdpMedia&) = delete;

    // The media path's settings of this run, completed in place; the path stays off without keys.
    void configureKeys(ConfigurationObjects::KestrixUdpStreaming& us,
                       ConfigurationObjects::KestrixServer::IpFamilyType_t family);
    bool openUdpStreamingSocket();
    void closeUdpStreamingSocket();
    // The socket's event goes before the loops are freed (the loops have ended).
    void freeSocketEvent();
    void stopUdpStreaming();

    // Makes the media socket's next read fail, as a broken socket would (developer test 4).
    void injectUdpMediaReadFailure();
    void closeUdpStreamingSocketForTest() { injectUdpMediaReadFailure(); }

    // The keys of a link that said it takes UDP (called on the links' I/O threads; posts).
    void sendServerMediaStreamingInfo(uint64_t connectionId);
    // A closed connection's media session goes with it.
    void forgetUdpMediaSession(uint64_t connectionId);

    // The media path's steps of forwarding: the output prepared once per message, then one call per
    // client it serves; true from forwardToUdpClient when the client's copy went out as a datagram.
    bool isUdpMediaPathAvailable() const { return _enabled && _isAvailable; }
    void prepareUdpForwarding(ReferencedBuffer* rb);
    bool isClientServedByUdp(IConnection* client);
    bool forwardToUdpClient(IConnection* client, ReferencedBuffer* rb);

    bool isEnabled() const { return _enabled; }
    int socketFd() const { return _socket; }
    UdpMediaSessions& getUdpMediaSessions() { return _udpSessions; }
    uint64_t getUdpMediaDropCount() const { return _udpMediaDrops.load(); }

private:
    static void cb_onUdpMediaSocketEvent(int sock, short which, void* arg);
    void onUdpMediaSocketEvent(int sock, short which);
    void onSocketFailure();
    void tellClientsUdpIsDown();
    void reopenAndAnnounceAgain();
    void processUdpMediaDatagram(RefPtr<ReferencedBuffer> rb, int sock);
    void sendUdpKeepaliveReply(IConnection* connection, int sock, const uint8_t* content, size_t contentSize,
                               const sockaddr_storage& to, socklen_t toSize);
    void handleUdpMediaData(IConnection* connection, const uint8_t* content, size_t contentSize);
    void sendHeaderOnlyMessage(IConnection* connection, ProtocolUtils::OpCode_t op);
    void announceUdpMedia(uint64_t connectionId, bool evenIfNotMarked);
    void pruneUdpMediaSessions();

    Kestrix& _kx;                               // borrowed: the owner
    // Fixed at start; off again when the socket cannot open. Read by the links' I/O threads.
    std::atomic<bool> _enabled{false};
    int _keepaliveIntervalSecs = 0;
    int _socket = -1;                           // owned
    event* _evEvent = nullptr;                  // owned: the socket's read event on _udpMediaBase
    event_base* _udpMediaBase = nullptr;        // borrowed: a loop of the pool
    std::atomic<bool> _isAvailable{false};      // written by the socket's I/O thread on a failure
    uint8_t _readBuffer[8192];                  // the socket's I/O thread only
    std::atomic<bool> _udpInjectReadFailure{false};
    std::atomic<uint64_t> _udpMediaDrops{0};
    UdpMediaSessions _udpSessions;              // kxMainQ only
    SmartBuffer<uint8_t> _udpOutput;            // kxMainQ only: the datagram being sealed
    std::set<uint64_t> _udpReannounce;          // kxMainQ only: cleared by a socket failure
};

// Set and cleared by the console's developer test 5; the media socket drops what it receives while set.
extern std::atomic<bool> g_ignoreUdpTraffic;
