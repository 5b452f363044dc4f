// Datagrams read from a reflector's multicast group, turned into stream messages of the reflector's
// stream: the header must say op 9, transaction 0 and a payload of the datagram plus its token, and
// the datagram must follow unchanged. The first two bytes are the stream token.
#include "BufferPool.h"
#include "Kestrix.h"
#include "ProtocolUtils.h"
#include "ReferencedBuffer.h"
#include "routing/Reflectors.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ConfigurationObjects::KestrixServer cfg;
    static Kestrix* kx = new Kestrix(&cfg);
    static BufferPool pool;
    if (size < 2)
        return 0;
    const uint16_t token = static_cast<uint16_t>((data[0] << 8) | data[1]);
    data += 2;
    size -= 2;

    RefPtr<ReferencedBuffer> msg = Reflectors::datagramToStreamMessage(&pool, token, data, size);
    if (size + 2 > ProtocolUtils::MAX_PAYLOAD_SIZE)
    {
        if (msg)
            __builtin_trap();
    }
    else
    {
        if (!msg)
            return 0;
        ProtocolUtils::ProtocolHeader_t h;
        memcpy(&h, msg->getBuffer(), sizeof(h));
        uint16_t netToken;
        memcpy(&netToken, msg->getBuffer() + ProtocolUtils::HEADER_SIZE, sizeof(netToken));
        if (msg->getSize() != size + 12 || h.version != 1 || h.op != ProtocolUtils::forwardStreamMessage || h.txn != 0 ||
            h.payloadSize != size + 2 || ntohs(netToken) != token ||
            (size > 0 && memcmp(msg->getBuffer() + 12, data, size) != 0))
            __builtin_trap();
    }

    // The reflector's receiver: the message goes to forwarding or is dropped, never kept.
    ReferencedBuffer* rb = pool.allocate(data, size);
    if (rb != nullptr)
        kx->onPacketReceived(token, rb);
    return 0;
}
