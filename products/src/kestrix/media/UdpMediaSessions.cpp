/*
 * Keeps the keys, counters and addresses of an encrypted UDP media path, one session per
 * connection. configure() picks the cipher and announce() makes a session from fresh key material,
 * which then waits in _unbound until open() sees a datagram that decrypts under its key and binds
 * it to the source address. From then on _byAddress leads straight to it, and getAddress() tells
 * where the output of seal() goes. The three containers must agree: _sessions owns, while
 * _byAddress holds plain pointers and _unbound ids, so a session has to leave both before it is
 * destroyed.
 */
#include "UdpMediaSessions.h"

#include "Crypto.h"
#include "ProtocolUtils.h"
#include "UtilsText.h"

#include <netinet/in.h>
#include <openssl/crypto.h>

#include <endian.h>

#include <algorithm>
#include <cstring>

using ConfigurationObjects::KestrixUdpStreaming;

bool UdpMediaSessions::AddressKey::operator<(const AddressKey& o) const
{
    if (family != o.family)
        return family < o.family;
    if (port != o.port)
        return port < o.port;
    // Compares raw bytes, so the order means nothing beyond giving the map a consistent one. It
    // relies on addressKeyOf() resetting the key first: an IPv4 address fills 4 of the 16 bytes,
    // and the other 12 must match for equal addresses.
    return memcmp(addr, o.addr, sizeof(addr)) < 0;
}

bool UdpMediaSessions::isAcceptedCryptoType(CryptoType_t type)
{
    return type == KestrixUdpStreaming::ctSharedKeyAes256FullIv || type == KestrixUdpStreaming::ctSharedKeyAes256IdxIv ||
           type == KestrixUdpStreaming::ctSharedKeyChaCha20FullIv;
}

bool UdpMediaSessions::configure(CryptoType_t type)
{
    // Sessions made under the previous type hold transformers of that cipher, so they go even when
    // the new type is refused.
    clear();
    if (!isAcceptedCryptoType(type))
    {
        _type = KestrixUdpStreaming::ctUnknown;
        return false;
    }
    _type = type;
    return true;
}

void UdpMediaSessions::clear()
{
    _sessions.clear();
    _byAddress.clear();
    _unbound.clear();
    _nextTrial = 0;
}

bool UdpMediaSessions::announce(uint64_t id, Announcement_t& out)
{
    out.streamingPwd.clear();
    out.bytesInIvField = 0;
    if (_type == KestrixUdpStreaming::ctUnknown)
        return false;

    bool ok = true;
    // Setting bit 7 and keeping the low byte gives 128 to 255 bytes: 0x1234 becomes 0x12B4, then
    // 0xB4, so 180 bytes and 360 hex digits.
    const size_t count = (Crypto::random16(&ok) | 0x80) & 0xFF;
    Crypto::SecretBytes secret(count);
    if (!ok || !Crypto::randomBytes(secret.data(), secret.size()))
        return false;
    uint16_t ivBytes = 0;
    if (_type == KestrixUdpStreaming::ctSharedKeyAes256IdxIv)
    {
        // The masked value is at most 32767, so the sum runs from 8192 to 40959 and fits the 16
        // bits of the announcement.
        ivBytes = static_cast<uint16_t>((Crypto::random16(&ok) & 0x7FFF) + MIN_IV_TABLE_BYTES);
        if (!ok)
            return false;
    }
    if (!makeSession(id, secret, ivBytes))
        return false;

    static const char* hex = "0123456789ABCDEF";
    out.streamingPwd.reserve(count * 2);
    for (uint8_t b : secret)
    {
        out.streamingPwd += hex[b >> 4];
        out.streamingPwd += hex[b & 0x0F];
    }
    out.bytesInIvField = ivBytes;
    return true;
}

bool UdpMediaSessions::announceWith(uint64_t id, const std::string& pwdHex, uint16_t bytesInIvField)
{
    if (_type == KestrixUdpStreaming::ctUnknown || pwdHex.empty())
        return false;
    // One byte more than half the digits leaves room for an odd last digit. The resize below cuts
    // the buffer to what was decoded, since the key is derived from its full length.
    Crypto::SecretBytes secret(pwdHex.size() / 2 + 1);
    size_t n = Utils::hexStringToBytes(pwdHex.c_str(), secret.data());
    if (n == 0)
        return false;
    secret.resize(n);
    return makeSession(id, secret, bytesInIvField);
}

bool UdpMediaSessions::makeSession(uint64_t id, const Crypto::SecretBytes& secret, uint16_t bytesInIvField)
{
    // Drops an earlier session of this id first. That keeps an id from standing twice in _unbound,
    // and leaves no session with the old key if a later step fails.
    forget(id);
    // The same derivation as the engine's end of the path, from the bytes the hex text carries.
    uint8_t key[Crypto::KDF_KEY_SIZE];
    if (Crypto::aesKeyFromPassword(secret.data(), secret.size(), key) != sizeof(key))
    {
        OPENSSL_cleanse(key, sizeof(key));
        return false;
    }
    std::unique_ptr<Session> s(new Session());
    s->id = id;
    memset(&s->address, 0, sizeof(s->address));
    const Crypto::Transformer::Algorithm_t alg = (_type == KestrixUdpStreaming::ctSharedKeyChaCha20FullIv)
                                                     ? Crypto::Transformer::chacha20
                                                     : Crypto::Transformer::aes256Cbc;
    s->encryptor.reset(Crypto::newEncryptor(alg, key, 256));
    s->decryptor.reset(Crypto::newDecryptor(alg, key, 256));
    bool ok = s->encryptor != nullptr && s->decryptor != nullptr;
    if (ok && bytesInIvField != 0)
    {
        uint8_t* table = nullptr;
        ok = Crypto::createRandomBytesFromPassphrase(key, sizeof(key), bytesInIvField, &table, nullptr, nullptr) &&
             table != nullptr;
        if (ok)
        {
            // The transformers are given a pointer into this vector, so the copy must be in place
            // before setIvTable() and must not be resized while they use it. The length passed on
            // is half the byte count, 4096 for a table of 8192.
            s->ivTable.assign(table, table + bytesInIvField);
            OPENSSL_cleanse(table, bytesInIvField);
            s->encryptor->setIvTable(s->ivTable.data(), s->ivTable.size() / 2);
            s->decryptor->setIvTable(s->ivTable.data(), s->ivTable.size() / 2);
        }
        delete[] table;
    }
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok)
        return false;
    _unbound.push_back(id);
    _sessions[id] = std::move(s);
    return true;
}

void UdpMediaSessions::forget(uint64_t id)
{
    auto it = _sessions.find(id);
    if (it == _sessions.end())
        return;
    // Both references go before the owner: erasing the session first would leave a dangling
    // pointer in _byAddress, or an id in _unbound that open() would look up and dereference.
    unbind(*it->second);
    auto u = std::find(_unbound.begin(), _unbound.end(), id);
    if (u != _unbound.end())
        _unbound.erase(u);
    _sessions.erase(it);
}

std::vector<uint64_t> UdpMediaSessions::ids() const
{
    std::vector<uint64_t> out;
    out.reserve(_sessions.size());
    for (const auto& kv : _sessions)
        out.push_back(kv.first);
    return out;
}

bool UdpMediaSessions::isBound(uint64_t id) const
{
    auto it = _sessions.find(id);
    return it != _sessions.end() && it->second->bound;
}

bool UdpMediaSessions::addressKeyOf(const sockaddr_storage& src, AddressKey& key, socklen_t& size)
{
    key = AddressKey();
    key.family = src.ss_family;
    if (src.ss_family == AF_INET)
    {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&src);
        key.port = a->sin_port;
        memcpy(key.addr, &a->sin_addr, sizeof(a->sin_addr));
        size = sizeof(sockaddr_in);
        return true;
    }
    if (src.ss_family == AF_INET6)
    {
        const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(&src);
        key.port = a->sin6_port;
        memcpy(key.addr, &a->sin6_addr, sizeof(a->sin6_addr));
        size = sizeof(sockaddr_in6);
        return true;
    }
    size = 0;
    return false;
}

UdpMediaSessions::OpenResult_t UdpMediaSessions::tryOpen(Session& s, const uint8_t* datagram, size_t size,
                                                         Opened_t& out)
{
    ProtocolUtils::SkuDatagram_t d;
    if (ProtocolUtils::openSkuDatagram(datagram, size, s.decryptor.get(), _work, d) != ProtocolUtils::soOk)
        return orNoSession;
    // A datagram naming another session was made under another key or forged: it moves nothing.
    if (d.sessionId != s.id)
        return orNoSession;
    // Checked after the decryption and the id, and recorded only on acceptance, so a datagram that
    // fails a check cannot push the counter forward and shut out genuine ones.
    if (!ProtocolUtils::isUdpCounterAcceptable(s.lastRxCtr, d.ctr))
        return orReplayed;
    s.lastRxCtr = d.ctr;
    out.sessionId = s.id;
    out.op = d.op;
    out.ctr = d.ctr;
    out.content = d.payload;
    out.contentSize = d.payloadSize;
    return orAccepted;
}

UdpMediaSessions::OpenResult_t UdpMediaSessions::open(const uint8_t* datagram, size_t size,
                                                      const sockaddr_storage& src, Opened_t& out)
{
    out = Opened_t();
    if (size < ProtocolUtils::SKU_MIN_ENCRYPTED_DATAGRAM)
        return orNotSufficient;
    AddressKey key;
    socklen_t addrSize = 0;
    if (!addressKeyOf(src, key, addrSize))
        return orNoSession;

    OpenResult_t result = orNoSession;
    auto b = _byAddress.find(key);
    if (b != _byAddress.end())
    {
        // A replay under the bound session ends here; only a datagram which that session cannot
        // read goes on to the trials.
        result = tryOpen(*b->second, datagram, size, out);
        if (result != orNoSession)
            return result;
    }

    // Unknown address, or one whose session cannot read it (a client that came back from the same
    // port under a new announcement): a few of the sessions still waiting for their first datagram.
    const size_t n = std::min(_unbound.size(), MAX_TRIALS_PER_DATAGRAM);
    for (size_t i = 0; i < n; i++)
    {
        // Trials resume where the last datagram stopped. With 20 waiting sessions, one unreadable
        // datagram tries indexes 0 to 7, the next 8 to 15, the third 16 to 19 and then 0 to 3.
        if (_nextTrial >= _unbound.size())
            _nextTrial = 0;
        Session& s = *_sessions[_unbound[_nextTrial]];
        OpenResult_t r = tryOpen(s, datagram, size, out);
        if (r == orAccepted)
        {
            // bind() changes _unbound, so the loop must end here: n may no longer fit the list.
            // _nextTrial is not advanced, because the entry behind the removed one has moved into
            // its place.
            bind(s, key, src, addrSize);
            out.bound = true;
            return orAccepted;
        }
        _nextTrial++;
    }
    return result;
}

void UdpMediaSessions::bind(Session& s, const AddressKey& key, const sockaddr_storage& src, socklen_t size)
{
    auto old = _byAddress.find(key);
    if (old != _byAddress.end() && old->second != &s)
    {
        // The address now belongs to the session that proved it; the earlier one waits again.
        Session* prev = old->second;
        _byAddress.erase(old);
        prev->bound = false;
        prev->addressSize = 0;
        _unbound.push_back(prev->id);
    }
    unbind(s);
    auto u = std::find(_unbound.begin(), _unbound.end(), s.id);
    if (u != _unbound.end())
        _unbound.erase(u);
    s.bound = true;
    s.key = key;
    memcpy(&s.address, &src, sizeof(s.address));
    s.addressSize = size;
    _byAddress[key] = &s;
}

void UdpMediaSessions::unbind(Session& s)
{
    // Does not put the id back into _unbound: forget() is about to destroy the session, and bind()
    // binds it again at once.
    if (!s.bound)
        return;
    auto it = _byAddress.find(s.key);
    if (it != _byAddress.end() && it->second == &s)
        _byAddress.erase(it);
    s.bound = false;
    s.addressSize = 0;
}

size_t UdpMediaSessions::seal(uint64_t id, uint8_t op, const uint8_t* content, size_t contentSize,
                              SmartBuffer<uint8_t>& out)
{
    auto it = _sessions.find(id);
    if (it == _sessions.end())
        return 0;
    Session& s = *it->second;
    // Advanced before sealing, so a failed encryption uses up its counter value rather than
    // letting the next datagram repeat it. The session need not be bound for this.
    s.lastTxCtr = ProtocolUtils::nextUdpTxCounter(s.lastTxCtr);
    uint8_t header[sizeof(ProtocolUtils::SkuHeaderForCrypto_t)];
    ProtocolUtils::makeSkuHeader(header, op, id, s.lastTxCtr);
    return ProtocolUtils::sealSkuDatagram(header, content, contentSize, s.encryptor.get(), out);
}

socklen_t UdpMediaSessions::getAddress(uint64_t id, sockaddr_storage& out) const
{
    auto it = _sessions.find(id);
    if (it == _sessions.end() || !it->second->bound)
        return 0;
    memcpy(&out, &it->second->address, sizeof(out));
    return it->second->addressSize;
}

uint32_t UdpMediaSessions::getLastRxCtr(uint64_t id) const
{
    auto it = _sessions.find(id);
    return it == _sessions.end() ? 0 : it->second->lastRxCtr;
}

uint32_t UdpMediaSessions::getLastTxCtr(uint64_t id) const
{
    auto it = _sessions.find(id);
    return it == _sessions.end() ? 0 : it->second->lastTxCtr;
}

void UdpMediaSessions::setLastTxCtr(uint64_t id, uint32_t ctr)
{
    auto it = _sessions.find(id);
    if (it != _sessions.end())
        it->second->lastTxCtr = ctr;
}

bool UdpMediaSessions::readStreamMessageFromEngine(const uint8_t* content, size_t contentSize,
                                                   ProtocolUtils::ProtocolHeader_t& out)
{
    if (content == nullptr || contentSize < ProtocolUtils::BLOB_HEADER_SIZE ||
        content[0] != ProtocolUtils::ACCEPTED_VERSION)
        return false;
    // The fields are copied out because content may not be aligned for 16- or 32-bit reads. They
    // sit at offsets 2, 4 and 8, after the version and flags bytes.
    uint16_t op, payloadSize;
    uint32_t txn;
    memcpy(&op, content + 2, sizeof(op));
    memcpy(&txn, content + 4, sizeof(txn));
    memcpy(&payloadSize, content + 8, sizeof(payloadSize));
    op = le16toh(op);
    txn = le32toh(txn);
    payloadSize = le16toh(payloadSize);
    // The length must match exactly, so a truncated message and one with trailing bytes are both
    // refused, and out is written only after this.
    if (op != ProtocolUtils::forwardStreamMessage || payloadSize > ProtocolUtils::MAX_PAYLOAD_SIZE ||
        ProtocolUtils::HEADER_SIZE + payloadSize != contentSize)
        return false;
    out.version = content[0];
    out.flags = content[1];
    out.op = op;
    out.txn = txn;
    out.payloadSize = payloadSize;
    return true;
}
