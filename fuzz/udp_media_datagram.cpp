// The relay's datagram task over outside datagrams, for each accepted crypto type: decryption under
// the waiting sessions' keys, the header, the session look-up by address, the counter rule and the
// stream message an engine may send. Input: a crypto type, a mode, a sender, then the bytes. In the
// raw mode the bytes are the datagram; in the sealed mode they are the plaintext (header and
// content), sealed under the key of the session they are sent for, so that mutations reach what
// lies behind the decryption.
#include "Crypto.h"
#include "CryptoTransformer.h"
#include "SkuDatagram.h"
#include "UtilsText.h"
#include "media/UdpMediaSessions.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using ConfigurationObjects::KestrixUdpStreaming;

namespace
{
    // Sessions announced in each table. Their ids run from 1 to SESSIONS, so the arrays below are
    // indexed by id minus one.
    constexpr int SESSIONS = 3;
    const char* const PASSWORDS[SESSIONS] = {
        "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"
        "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF"
        "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF",
        "F0E1D2C3B4A5968778695A4B3C2D1E0FF0E1D2C3B4A5968778695A4B3C2D1E0FF0E1D2C3B4A5968778695A4B3C2D1E0F"
        "F0E1D2C3B4A5968778695A4B3C2D1E0FF0E1D2C3B4A5968778695A4B3C2D1E0FF0E1D2C3B4A5968778695A4B3C2D1E0F"
        "F0E1D2C3B4A5968778695A4B3C2D1E0FF0E1D2C3B4A5968778695A4B3C2D1E0F",
        "13579BDF02468ACE13579BDF02468ACE13579BDF02468ACE13579BDF02468ACE13579BDF02468ACE13579BDF02468ACE"
        "13579BDF02468ACE13579BDF02468ACE13579BDF02468ACE13579BDF02468ACE13579BDF02468ACE13579BDF02468ACE"
        "13579BDF02468ACE13579BDF02468ACE13579BDF02468ACE13579BDF02468ACE",
    };
    // The first input byte modulo 3 picks from this order; changing it makes a saved input run
    // under another crypto type.
    const KestrixUdpStreaming::CryptoType_t TYPES[] = {KestrixUdpStreaming::ctSharedKeyAes256FullIv,
                                                       KestrixUdpStreaming::ctSharedKeyAes256IdxIv,
                                                       KestrixUdpStreaming::ctSharedKeyChaCha20FullIv};

    // Both ends of one crypto type: the relay's sessions and, for each of them, the encryptor an
    // engine would use. The vectors in tables hold the bytes whose address is given to setIvTable,
    // so they live as long as the encryptors and are not resized after that.
    struct Table
    {
        KestrixUdpStreaming::CryptoType_t type;
        UdpMediaSessions sessions;
        std::unique_ptr<Crypto::Transformer> engineEncryptors[SESSIONS];
        std::vector<uint8_t> tables[SESSIONS];
    };

    // Builds the relay side from the password text and the engine side from a key derived here out
    // of the same password. The two must agree, or nothing sealed by the target would open.
    Table* makeTable(KestrixUdpStreaming::CryptoType_t type)
    {
        Table* t = new Table();
        t->type = type;
        t->sessions.configure(type);
        // Only the indexed IV type gets a table; 0 also serves below as the sign that there is
        // none.
        const uint16_t ivBytes = (type == KestrixUdpStreaming::ctSharedKeyAes256IdxIv) ? 8192 : 0;
        for (int i = 0; i < SESSIONS; i++)
        {
            t->sessions.announceWith(static_cast<uint64_t>(i + 1), PASSWORDS[i], ivBytes);
            // Two hex digits make one byte, with one byte to spare: 8 digits reserve 5 bytes for 4
            // decoded ones.
            std::vector<uint8_t> secret(strlen(PASSWORDS[i]) / 2 + 1);
            size_t n = Utils::hexStringToBytes(PASSWORDS[i], secret.data());
            uint8_t key[32];
            Crypto::aesKeyFromPassword(secret.data(), n, key);
            // Both AES types share one cipher here and differ in the IV table set below.
            auto alg = (type == KestrixUdpStreaming::ctSharedKeyChaCha20FullIv) ? Crypto::Transformer::chacha20
                                                                                : Crypto::Transformer::aes256Cbc;
            t->engineEncryptors[i].reset(Crypto::newEncryptor(alg, key, 256));
            if (ivBytes != 0)
            {
                uint8_t* table = nullptr;
                Crypto::createRandomBytesFromPassphrase(key, 32, ivBytes, &table, nullptr, nullptr);
                t->tables[i].assign(table, table + ivBytes);
                delete[] table;
                // The count passed is half the number of bytes: 8192 bytes give 4096.
                t->engineEncryptors[i]->setIvTable(t->tables[i].data(), t->tables[i].size() / 2);
            }
        }
        return t;
    }

    // The top bit chooses IPv6 or IPv4 and the low two bits one of four address and port pairs.
    // For example 0x82 is IPv6 with last address byte 2 and port 5002. So few senders make it
    // likely that inputs meet an address again.
    sockaddr_storage sender(uint8_t which)
    {
        sockaddr_storage s;
        // Zeroing the whole storage makes equal selectors give equal bytes, unused fields
        // included.
        memset(&s, 0, sizeof(s));
        if (which & 0x80)
        {
            sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&s);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<uint16_t>(5000 + (which & 3)));
            a->sin6_addr.s6_addr[15] = static_cast<uint8_t>(which & 3);
        }
        else
        {
            sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&s);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(5000 + (which & 3)));
            a->sin_addr.s_addr = htonl(0x0A000001u + (which & 3));
        }
        return s;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first call and kept for the run, so whatever the sessions remember carries over
    // from one input to the next.
    static Table* tables[3] = {makeTable(TYPES[0]), makeTable(TYPES[1]), makeTable(TYPES[2])};
    static SmartBuffer<uint8_t> sealed;
    static SmartBuffer<uint8_t> reply;
    if (size < 3)
        return 0;
    Table& t = *tables[data[0] % 3];
    const bool sealMode = (data[1] & 1) != 0;
    // Bit 0 is the mode and the bits above it pick the session: 5 means sealed, with 5 >> 1 = 2,
    // which is session id 3.
    const int forSession = (data[1] >> 1) % SESSIONS;
    const sockaddr_storage from = sender(data[2]);
    data += 3;
    size -= 3;

    const uint8_t* datagram = data;
    size_t datagramSize = size;
    if (sealMode)
    {
        Crypto::Transformer::EncryptionSource_t src[1] = {{data, size}};
        // Leaves 48 bytes beyond the plaintext for the longer encrypted form.
        sealed.reserveSize(size + 48);
        // An empty plaintext is not encrypted; open() then gets a datagram of length 0.
        datagramSize = size ? t.engineEncryptors[forSession]->encryptSources(src, 1, sealed.getBuffer()) : 0;
        datagram = sealed.getBuffer();
    }

    UdpMediaSessions::Opened_t o;
    // Being turned away is an ordinary outcome; the checks below hold for accepted datagrams only.
    if (t.sessions.open(datagram, datagramSize, from, o) != UdpMediaSessions::orAccepted)
        return 0;
    // Only ids 1 to SESSIONS were announced, and content with a length needs a pointer.
    if (o.sessionId < 1 || o.sessionId > SESSIONS || (o.content == nullptr && o.contentSize != 0))
        __builtin_trap();
    if (o.op == ProtocolUtils::SKU_OP_KEEPALIVE)
    {
        // The keep-alive's content goes back in the response. A session that has just opened a
        // datagram must be able to seal one, so a result of 0 is a failure.
        if (t.sessions.seal(o.sessionId, ProtocolUtils::SKU_OP_KEEPALIVE_RESPONSE, o.content, o.contentSize, reply) == 0)
            __builtin_trap();
    }
    else if (o.op == ProtocolUtils::SKU_OP_NONE)
    {
        ProtocolUtils::ProtocolHeader_t h;
        // Refusing the content is fine. Once a header is accepted, it must be a stream message
        // whose header and payload fill the content exactly.
        if (UdpMediaSessions::readStreamMessageFromEngine(o.content, o.contentSize, h) &&
            (h.op != ProtocolUtils::forwardStreamMessage || ProtocolUtils::HEADER_SIZE + h.payloadSize != o.contentSize))
            __builtin_trap();
    }
    return 0;
}
