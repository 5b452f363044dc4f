#pragma once

#include "ConfigurationObjectsKestrixServer.h"
#include "CryptoTransformer.h"
#include "SecretBytes.h"
#include "SkuDatagram.h"
#include "SmartBuffer.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// The relay's side of the encrypted UDP media path, apart from sockets and connections: each client
// connection gets its own key material (and IV table) when it is announced, and a datagram belongs
// to a session only when it decrypts under that session's key, names that session and passes the
// counter rule. A session is found by the address its datagrams come from once it is bound; a
// datagram from an unknown address is tried against a few of the sessions announced and not yet
// bound, taking turns, so that the work one datagram can cause stays bounded.
//
// Not thread-safe: the relay uses it on its routing queue only.
class UdpMediaSessions
{
public:
    typedef ConfigurationObjects::KestrixUdpStreaming::CryptoType_t CryptoType_t;

    // Unbound sessions one datagram from an unknown address is tried against.
    static constexpr size_t MAX_TRIALS_PER_DATAGRAM = 8;
    static constexpr size_t MIN_KEY_MATERIAL_BYTES = 128;
    static constexpr size_t MIN_IV_TABLE_BYTES = 8192;

    typedef enum
    {
        orAccepted = 0,
        orNotSufficient = 1,        // shorter than any encrypted datagram
        orNoSession = 2,            // decrypted, named and counted under no session
        orReplayed = 3,             // right session, counter not ahead of the last accepted one
    } OpenResult_t;

    typedef struct _Opened_t
    {
        uint64_t sessionId = 0;
        uint8_t op = 0;
        uint32_t ctr = 0;
        const uint8_t* content = nullptr;   // into the work area: valid until the next open
        size_t contentSize = 0;
        bool bound = false;                 // this datagram bound (or moved) the session's address
    } Opened_t;

    typedef struct _Announcement_t
    {
        std::string streamingPwd;           // upper-case hex of the session's key material
        uint16_t bytesInIvField = 0;
    } Announcement_t;

    UdpMediaSessions() = default;
    UdpMediaSessions(const UdpMediaSessions&) = delete;
    UdpMediaSessions& operator=(const UdpMediaSessions&) = delete;

    // Types 1 to 3. Type 4 (ChaCha20 over an IV table) would repeat key stream under one key and is
    // refused like an unknown type. Forgets every session.
    bool configure(CryptoType_t type);
    CryptoType_t getCryptoType() const { return _type; }
    static bool isAcceptedCryptoType(CryptoType_t type);

    // New key material for the session (a new one each time it is announced), unbound, counters 0.
    // False when no key could be made; the session then does not exist.
    bool announce(uint64_t id, Announcement_t& out);
    // Same, from given key material (tests and fuzzing).
    bool announceWith(uint64_t id, const std::string& pwdHex, uint16_t bytesInIvField);
    void forget(uint64_t id);
    void clear();
    bool has(uint64_t id) const { return _sessions.count(id) != 0; }
    bool isBound(uint64_t id) const;
    size_t size() const { return _sessions.size(); }
    std::vector<uint64_t> ids() const;

    // One received datagram from src. On orAccepted, out describes it; the session's receive counter
    // and (when out.bound) its address have moved.
    OpenResult_t open(const uint8_t* datagram, size_t size, const sockaddr_storage& src, Opened_t& out);

    // Content of a data datagram from an engine must be one whole stream message (op 9), its op,
    // transaction and payload size little-endian and its token big-endian. On true, out holds the
    // header in host order.
    static bool readStreamMessageFromEngine(const uint8_t* content, size_t contentSize,
                                            ProtocolUtils::ProtocolHeader_t& out);

    // Seals content for the session with its next transmit counter; the datagram is in out, its size
    // returned (0: no such session or encryption failed).
    size_t seal(uint64_t id, uint8_t op, const uint8_t* content, size_t contentSize, SmartBuffer<uint8_t>& out);

    // The session's bound address (size 0 when unbound or unknown).
    socklen_t getAddress(uint64_t id, sockaddr_storage& out) const;
    uint32_t getLastRxCtr(uint64_t id) const;
    uint32_t getLastTxCtr(uint64_t id) const;
    void setLastTxCtr(uint64_t id, uint32_t ctr);

private:
    struct AddressKey
    {
        sa_family_t family = 0;
        uint16_t port = 0;
        uint8_t addr[16] = {};
        bool operator<(const AddressKey& o) const;
    };

    struct Session
    {
        uint64_t id = 0;
        std::unique_ptr<Crypto::Transformer> encryptor;
        std::unique_ptr<Crypto::Transformer> decryptor;
        std::vector<uint8_t> ivTable;       // borrowed by both transformers
        uint32_t lastRxCtr = 0;
        uint32_t lastTxCtr = 0;
        bool bound = false;
        AddressKey key;
        sockaddr_storage address;
        socklen_t addressSize = 0;
    };

    static bool addressKeyOf(const sockaddr_storage& src, AddressKey& key, socklen_t& size);
    bool makeSession(uint64_t id, const Crypto::SecretBytes& secret, uint16_t bytesInIvField);
    // Decrypts under s and checks the session id and counter; on success records the counter.
    OpenResult_t tryOpen(Session& s, const uint8_t* datagram, size_t size, Opened_t& out);
    void bind(Session& s, const AddressKey& key, const sockaddr_storage& src, socklen_t size);
    void unbind(Session& s);

    CryptoType_t _type = ConfigurationObjects::KestrixUdpStreaming::ctUnknown;
    std::unordered_map<uint64_t, std::unique_ptr<Session>> _sessions;
    std::map<AddressKey, Session*> _byAddress;
    std::vector<uint64_t> _unbound;         // announced, not yet bound, oldest first
    size_t _nextTrial = 0;                  // where the next unknown address starts in _unbound
    SmartBuffer<uint8_t> _work;             // plaintext of the datagram being opened
};
