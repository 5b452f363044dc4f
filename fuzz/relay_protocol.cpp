// Relay protocol readers under arbitrary input: the TLS and WebSocket frame readers, message parsing
// with its typed gets, the transaction look-up of an answer's txn, and the datagram checks of the
// shared-key UDP path. The first byte picks the reader, the rest is what arrives.

#include "ProtocolUtils.h"
#include "RelayFrameReader.h"
#include "SkuDatagram.h"
#include "TransactionManager.h"

#include "BufferPool.h"
#include "Crypto.h"
#include "ReferencedBuffer.h"
#include "SmartBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace
{
    using namespace ProtocolUtils;

    const uint8_t KEY[32] = {0x5a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                             16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

    // Built once and kept for the whole process: the pool, the tracked transactions, the
    // decryptors and lastCtr carry over from one input to the next, so what an input does can
    // depend on those before it.
    struct State
    {
        BufferPool pool;
        TransactionManager txns;
        std::unique_ptr<Crypto::Transformer> aes{Crypto::newDecryptor(Crypto::Transformer::aes256Cbc, KEY, 256)};
        std::unique_ptr<Crypto::Transformer> chacha{Crypto::newDecryptor(Crypto::Transformer::chacha20, KEY, 256)};
        std::unique_ptr<Crypto::Transformer> aesTable{Crypto::newDecryptor(Crypto::Transformer::aes256Cbc, KEY, 256)};
        std::vector<uint8_t> table = std::vector<uint8_t>(8192, 0x33);
        SmartBuffer<uint8_t> work;
        uint32_t lastCtr = 0;

        State()
        {
            aesTable->setIvTable(table.data(), table.size() / 2);
            // Gives cancelTracking in handleFrame entries to search; nothing later in the run
            // begins more.
            for (int i = 0; i < 64; i++)
                txns.beginTracking(nullptr, nullptr, 1000000, 0);
        }
    };

    State& state()
    {
        static State s;
        return s;
    }

    // The common end of each path that yields a frame. The buffer from the pool comes with a
    // reference, which is given back by hand at the end, so a return added after the null check
    // must release it too.
    void handleFrame(const uint8_t* frame, size_t size)
    {
        State& s = state();
        ReferencedBuffer* rb = s.pool.allocate(frame, size);
        if (rb == nullptr)
            return;
        InboundMessage in(rb);
        // Taken before parse(), so the transaction look-up is reached even by a message that then
        // fails to parse. An id of 0 skips it.
        uint32_t txn = in.getTxnId();
        if (txn != 0)
            s.txns.cancelTracking(txn);
        if (in.parse())
        {
            std::string str;
            uint16_t u16;
            uint32_t u32;
            uint64_t u64;
            bool b;
            nlohmann::json j;
            // Each key is asked for as all six types, 36 gets a message, so a value also meets
            // getters of the wrong type. The results are ignored and the variables never read.
            for (const char* k : {"clientTs", "sessionId", "streamingPwd", "capabilities", "result", "id"})
            {
                in.get(k, str);
                in.get(k, u16);
                in.get(k, u32);
                in.get(k, u64);
                in.get(k, b);
                in.get(k, j);
            }
            (void)in.dumpJson();
        }
        rb->__release_a_reference();
    }

    void readFrames(bool webSocket, const uint8_t* data, size_t size)
    {
        RelayFrameReader r(webSocket);
        // Arrive in uneven pieces, as reads from a socket do.
        size_t off = 0;
        size_t piece = 1;
        while (off < size)
        {
            size_t n = std::min(piece, size - off);
            r.append(data + off, n);
            off += n;
            // Pieces grow 1, 4, 13, 40 and so on; 20 bytes arrive as 1, 4, 13 and 2.
            piece = piece * 3 + 1;
            uint8_t* f;
            size_t fs;
            RelayFrameReader::Result_t res;
            // One piece may complete several frames, so the reader is drained before the next
            // append. Any result other than rrNeedMore ends the input, and the bytes left are
            // dropped.
            while ((res = r.next(&f, &fs)) == RelayFrameReader::rrFrame)
                handleFrame(f, fs);
            if (res != RelayFrameReader::rrNeedMore)
                return;
        }
    }

    void openDatagram(Crypto::Transformer* dec, const uint8_t* data, size_t size)
    {
        State& s = state();
        SkuDatagram_t d{};
        if (openSkuDatagram(data, size, dec, s.work, d) != soOk)
            return;
        // lastCtr moves only on an accepted counter and is shared by the three decryptors. A
        // refused one does not stop the payload from being read below.
        if (dec != nullptr && isUdpCounterAcceptable(s.lastCtr, d.ctr))
            s.lastCtr = d.ctr;
        if (d.op == SKU_OP_NONE && d.payloadSize > 0)
        {
            // A block of exactly payloadSize bytes, so a read past the payload leaves the vector
            // instead of landing in neighbouring datagram bytes.
            std::vector<uint8_t> frame(d.payload, d.payload + d.payloadSize);
            if (acceptUdpFrameFromRelay(frame.data(), frame.size()))
                handleFrame(frame.data(), frame.size());
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // A first byte of 11 gives mode 4. The remainder is 0 to 6, so the switch needs no default.
    const uint8_t mode = data[0] % 7;
    data++;
    size--;
    switch (mode)
    {
    case 0:
        readFrames(false, data, size);
        break;
    case 1:
        readFrames(true, data, size);
        break;
    case 2:
        handleFrame(data, size);
        break;
    case 3:
        // With no decryptor, the counter check is skipped and lastCtr stays untouched.
        openDatagram(nullptr, data, size);
        break;
    case 4:
        openDatagram(state().aes.get(), data, size);
        break;
    case 5:
        openDatagram(state().chacha.get(), data, size);
        break;
    case 6:
        openDatagram(state().aesTable.get(), data, size);
        break;
    }
    return 0;
}
