/*
 * Times two steps of the relay library, building and wrapping a stream message for a WebSocket and
 * encrypting a media datagram, each paired with a hand-written counterpart. Both halves of a pair
 * get the same payload from payloadOf and the same sizes, so their difference is what the library
 * adds. Keys, contexts, pools and work buffers are set up before each loop, which leaves only the
 * cost per message in the timing. Throughput counts payload bytes alone, without headers, IV or
 * padding.
 */
#include "Crypto.h"
#include "ProtocolUtils.h"
#include "SkuDatagram.h"

#include "BufferPool.h"
#include "ReferencedBuffer.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

// Each measurement of the relay library stands beside the bare work it wraps, on the same bytes in
// the same program: a hand-written frame build and WebSocket wrap, and one EVP encryption.

namespace
{
    using namespace ProtocolUtils;

    // A fixed pattern, the same in each run; values wrap at 256, so index 9 holds 279 - 256 = 23.
    std::vector<uint8_t> payloadOf(size_t n)
    {
        std::vector<uint8_t> p(n);
        for (size_t i = 0; i < n; i++)
            p[i] = static_cast<uint8_t>(i * 31);
        return p;
    }

    // Frame build from the pool, header to network order, WebSocket wrap with a fresh random key.
    void BM_FrameBuildAndWebSocketWrap(benchmark::State& state)
    {
        const std::vector<uint8_t> blob = payloadOf(static_cast<size_t>(state.range(0)));
        BufferPool pool;
        std::vector<uint8_t> ws;
        ReferencedBuffer* keep = nullptr;

        // Stands in for a connection's send queue: it stores the frame that send() enqueues where
        // the loop can reach it. It has one slot and no list, so each frame must be taken and
        // released before the next send.
        class Keep : public IReferencedBufferQueue
        {
        public:
            explicit Keep(ReferencedBuffer** slot) : _slot(slot) {}
            void enqueue(ReferencedBuffer* rb) override
            {
                // The frame has to outlive the message that built it, since the loop goes on using
                // it after send() returns. This reference is the one the loop releases at its end.
                rb->__add_a_reference();
                *_slot = rb;
            }
            bool isQueueEmpty() override { return true; }

        private:
            ReferencedBuffer** _slot;
        } q(&keep);

        for (auto _ : state)
        {
            OutboundMessage m(&pool, &q, forwardStreamMessage);
            m.send(0, blob.data(), blob.size(), 0x1234);
            // Changes the header in place, so it must come before the wrap, which reads the same
            // buffer, and must run once per frame, since a second swap would undo the first on a
            // little-endian machine.
            headerToNetworkOrder(keep->getBuffer());
            buildWebSocketFrame(keep->getBuffer(), keep->getSize(), Crypto::random32(), ws);
            benchmark::DoNotOptimize(ws.data());
            // Pairs with the reference taken in enqueue(). Without it no frame would return to the
            // pool, and each iteration would need new memory.
            keep->__release_a_reference();
        }
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(blob.size()));
    }
    BENCHMARK(BM_FrameBuildAndWebSocketWrap)->Arg(160)->Arg(1200);

    // The same bytes put together by hand: header, token, copy, RAND_bytes key, invert and mask.
    void BM_FrameBuildAndWebSocketWrap_Bare(benchmark::State& state)
    {
        const std::vector<uint8_t> blob = payloadOf(static_cast<size_t>(state.range(0)));
        std::vector<uint8_t> frame(12 + blob.size());
        // Fourteen is the longest WebSocket header: 2 fixed bytes, 8 of extended length and 4 of
        // mask key.
        std::vector<uint8_t> ws(14 + frame.size());
        for (auto _ : state)
        {
            const size_t n = frame.size();
            frame[0] = 1;
            frame[1] = 0;
            frame[2] = 0;
            frame[3] = 9;
            memset(frame.data() + 4, 0, 4);
            // The length covers the two token bytes as well as the blob, high byte first: 160
            // gives 162, or 0x00 0xA2.
            frame[8] = static_cast<uint8_t>((blob.size() + 2) >> 8);
            frame[9] = static_cast<uint8_t>(blob.size() + 2);
            frame[10] = 0x12;
            frame[11] = 0x34;
            memcpy(frame.data() + 12, blob.data(), blob.size());
            uint8_t key[4];
            RAND_bytes(key, sizeof(key));
            size_t h = 2;
            // Final fragment with the binary opcode.
            ws[0] = 0x82;
            // A length up to 125 fits the second byte beside the mask bit; above that, 126
            // announces a 16-bit length, good up to 65535. Both sizes run here take the longer
            // form: a blob of 160 makes a frame of 172, sent as 0x00 0xAC, and the header with its
            // key comes to 8 bytes.
            if (n <= 125)
            {
                ws[1] = static_cast<uint8_t>(0x80 | n);
            }
            else
            {
                ws[1] = 0x80 | 126;
                ws[2] = static_cast<uint8_t>(n >> 8);
                ws[3] = static_cast<uint8_t>(n);
                h = 4;
            }
            memcpy(ws.data() + h, key, 4);
            h += 4;
            // Each byte is inverted and then masked, with the four key bytes taken in turn. The
            // first frame byte, 1, becomes 0xFE before the mask. A reader has to unmask and then
            // invert to get the frame back.
            for (size_t i = 0; i < n; i++)
                ws[h + i] = static_cast<uint8_t>(~frame[i]) ^ key[i & 3];
            benchmark::DoNotOptimize(ws.data());
        }
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(blob.size()));
    }
    BENCHMARK(BM_FrameBuildAndWebSocketWrap_Bare)->Arg(160)->Arg(1200);

    // Used by the library's encryptor and the bare one alike; its 32 bytes are the 256 bits passed
    // to newEncryptor.
    const uint8_t KEY[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

    // One media datagram as the streamer makes it: header, seal, copy into a pooled buffer.
    void datagramEncryption(benchmark::State& state, Crypto::Transformer::Algorithm_t algo)
    {
        const std::vector<uint8_t> frame = payloadOf(static_cast<size_t>(state.range(0)));
        // Made once and reused for all datagrams, as the bare version reuses its context, so
        // neither side's loop includes creating a cipher.
        std::unique_ptr<Crypto::Transformer> enc(Crypto::newEncryptor(algo, KEY, 256));
        SmartBuffer<uint8_t> work;
        BufferPool pool;
        uint32_t ctr = 0;
        uint8_t header[sizeof(SkuHeaderForCrypto_t)];
        for (auto _ : state)
        {
            // The counter moves on before the header is made, so each datagram carries a new value
            // and the starting 0 itself is never passed on directly.
            ctr = nextUdpTxCounter(ctr);
            makeSkuHeader(header, SKU_OP_NONE, 0x0102030405060708ull, ctr);
            size_t n = sealSkuDatagram(header, frame.data(), frame.size(), enc.get(), work);
            // Only the n sealed bytes are copied. The work buffer is used again by the next
            // datagram, so the pooled copy is what could be kept or queued.
            ReferencedBuffer* rb = pool.allocate(work.getBuffer(), n);
            benchmark::DoNotOptimize(rb->getBuffer());
            rb->__release_a_reference();
        }
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
    }

    // The bare EVP calls on the same plaintext: random IV, init, update, final.
    void datagramEncryptionBare(benchmark::State& state, const EVP_CIPHER* cipher)
    {
        const std::vector<uint8_t> frame = payloadOf(static_cast<size_t>(state.range(0)));
        std::vector<uint8_t> plain(15);   // the header's place, then the frame
        plain.insert(plain.end(), frame.begin(), frame.end());
        // Holds the IV, the ciphertext and CBC padding. A frame of 172 makes 187 bytes of
        // plaintext, padded to 192 by CBC, so 208 of the 235 bytes are used; with ChaCha20 it is
        // 203.
        std::vector<uint8_t> out(plain.size() + 48);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, cipher, nullptr, KEY, nullptr);
        for (auto _ : state)
        {
            RAND_bytes(out.data(), 16);
            // Null cipher and key leave those set above in place, so only the new IV is loaded. It
            // sits at the front of the output, where it would travel with the datagram.
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, out.data());
            int n = 0;
            int f = 0;
            EVP_EncryptUpdate(ctx, out.data() + 16, &n, plain.data(), static_cast<int>(plain.size()));
            EVP_EncryptFinal_ex(ctx, out.data() + 16 + n, &f);
            benchmark::DoNotOptimize(out.data());
        }
        EVP_CIPHER_CTX_free(ctx);
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
    }

    // Each cipher runs once through the library and once bare; a change to the sizes of one must
    // be made to its partner too, or the two figures no longer compare.
    void BM_DatagramEncryptAes256Cbc(benchmark::State& s) { datagramEncryption(s, Crypto::Transformer::aes256Cbc); }
    void BM_DatagramEncryptAes256Cbc_BareEvp(benchmark::State& s) { datagramEncryptionBare(s, EVP_aes_256_cbc()); }
    void BM_DatagramEncryptChaCha20(benchmark::State& s) { datagramEncryption(s, Crypto::Transformer::chacha20); }
    void BM_DatagramEncryptChaCha20_BareEvp(benchmark::State& s) { datagramEncryptionBare(s, EVP_chacha20()); }
    BENCHMARK(BM_DatagramEncryptAes256Cbc)->Arg(172)->Arg(1200);
    BENCHMARK(BM_DatagramEncryptAes256Cbc_BareEvp)->Arg(172)->Arg(1200);
    BENCHMARK(BM_DatagramEncryptChaCha20)->Arg(172)->Arg(1200);
    BENCHMARK(BM_DatagramEncryptChaCha20_BareEvp)->Arg(172)->Arg(1200);
}
