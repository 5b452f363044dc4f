// The relay's UDP step of forwarding, per receiver: seal one stream message under the receiver's
// own key with its next counter and send it, beside the bare OpenSSL encryption of the same bytes
// sent the same way.
#include "media/UdpMediaSessions.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

using ConfigurationObjects::KestrixUdpStreaming;

namespace
{
    // A loopback pair: tx sends to the address rx is bound to. Nothing reads rx, so when its
    // buffer is full the kernel drops further datagrams, and the sender still pays for the system
    // call.
    struct Sink
    {
        Sink()
        {
            rx = socket(AF_INET, SOCK_DGRAM, 0);
            tx = socket(AF_INET, SOCK_DGRAM, 0);
            to.sin_family = AF_INET;
            inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            // The port in the address is still zero here, so the kernel picks a free one.
            // getsockname then writes it back into the same variable, which send() uses as its
            // destination; without that step the datagrams would go to port 0.
            bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            socklen_t n = sizeof(to);
            getsockname(rx, reinterpret_cast<sockaddr*>(&to), &n);
        }
        ~Sink()
        {
            close(rx);
            close(tx);
        }
        void send(const uint8_t* d, size_t n)
        {
            // The flag keeps a full send buffer from blocking the loop, and the result is ignored
            // because a lost datagram does not matter to the timing.
            sendto(tx, d, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        }
        int rx = -1, tx = -1;
        sockaddr_in to{};
    };

    std::vector<uint8_t> streamMessage(size_t payload)
    {
        // Twelve bytes of header, then the payload. Bytes 8 and 9 hold a length, high byte first,
        // that counts the payload and the two bytes before it: 172 gives 174, or 0x00 0xAE, and
        // 1200 gives 1202, or 0x04 0xB2.
        std::vector<uint8_t> m(12 + payload, 0x5A);
        m[0] = 1;
        m[3] = 9;
        m[8] = static_cast<uint8_t>((payload + 2) >> 8);
        m[9] = static_cast<uint8_t>(payload + 2);
        return m;
    }

    void udpStep(benchmark::State& state, KestrixUdpStreaming::CryptoType_t type)
    {
        const int receivers = 8;
        UdpMediaSessions t;
        t.configure(type);
        // Ids run from 1 to 8, and each is announced with a different string, all 'B' for 1 up to
        // all 'I' for 8.
        for (int i = 1; i <= receivers; i++)
            t.announceWith(static_cast<uint64_t>(i), std::string(256, 'A' + static_cast<char>(i)), 0);
        const std::vector<uint8_t> msg = streamMessage(static_cast<size_t>(state.range(0)));
        SmartBuffer<uint8_t> out;
        Sink sink;
        uint64_t next = 0;
        for (auto _ : state)
        {
            // Goes round the receivers, 1 to 8 and then 1 again, so successive messages never use
            // the same receiver's state.
            const uint64_t id = 1 + (next++ % receivers);
            size_t n = t.seal(id, 0, msg.data(), msg.size(), out);
            sink.send(out.getBuffer(), n);
        }
        state.SetItemsProcessed(state.iterations());
    }

    void udpStepBare(benchmark::State& state, const EVP_CIPHER* cipher)
    {
        const uint8_t key[32] = {7};
        const std::vector<uint8_t> msg = streamMessage(static_cast<size_t>(state.range(0)));
        std::vector<uint8_t> plain(15 + msg.size());
        std::copy(msg.begin(), msg.end(), plain.begin() + 15);
        // Room for the 16-byte IV in front and up to 16 bytes of CBC padding behind, with 16 to
        // spare. A payload of 172 makes 199 bytes of plaintext, which CBC pads to 208, so 224 are
        // sent; ChaCha20 adds no padding and sends 215.
        std::vector<uint8_t> out(plain.size() + 48);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // Cipher and key are set once, before the loop. The later init passes null for both, which
        // keeps them and changes only the IV.
        EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr);
        Sink sink;
        for (auto _ : state)
        {
            RAND_bytes(out.data(), 16);
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, out.data());
            int n = 0, f = 0;
            EVP_EncryptUpdate(ctx, out.data() + 16, &n, plain.data(), static_cast<int>(plain.size()));
            // Final writes behind what Update produced, hence the offset n. For 199 bytes under
            // CBC, Update gives 192 and Final the last 16.
            EVP_EncryptFinal_ex(ctx, out.data() + 16 + n, &f);
            sink.send(out.data(), static_cast<size_t>(16 + n + f));
        }
        EVP_CIPHER_CTX_free(ctx);
        state.SetItemsProcessed(state.iterations());
    }

    void BM_UdpStepPerReceiverAes256Cbc(benchmark::State& s) { udpStep(s, KestrixUdpStreaming::ctSharedKeyAes256FullIv); }
    void BM_UdpStepPerReceiverAes256Cbc_BareEvp(benchmark::State& s) { udpStepBare(s, EVP_aes_256_cbc()); }
    void BM_UdpStepPerReceiverChaCha20(benchmark::State& s) { udpStep(s, KestrixUdpStreaming::ctSharedKeyChaCha20FullIv); }
    void BM_UdpStepPerReceiverChaCha20_BareEvp(benchmark::State& s) { udpStepBare(s, EVP_chacha20()); }
    BENCHMARK(BM_UdpStepPerReceiverAes256Cbc)->Arg(172)->Arg(1200);
    BENCHMARK(BM_UdpStepPerReceiverAes256Cbc_BareEvp)->Arg(172)->Arg(1200);
    BENCHMARK(BM_UdpStepPerReceiverChaCha20)->Arg(172)->Arg(1200);
    BENCHMARK(BM_UdpStepPerReceiverChaCha20_BareEvp)->Arg(172)->Arg(1200);
}
