// The group's voice road on a started engine, beside the bare Opus library doing the codec's share of
// the same work on the same frames in the same run:
// - receive, per talker and 20 ms Opus frame: one RTP packet through the talker's processor (header,
//   jitter buffer, decoder) and one mixing poll of 20 ms at the engine's format, against opus_decode;
// - transmit, per 20 ms frame: the group's pre-encode step, the engine's Opus encoder, the packet
//   with its header extension, encryption and the hand-over to the socket's send queue, against
//   opus_encode;
// - the engine's resident memory with ten joined audio groups, as counters.
// The engine runs on lo with multicast (scripts/bench.sh gives the program a namespace of its own).

#include "Engine.h"
#include "Group.h"
#include "IEncoder.h"
#include "InboundRtpProcessor.h"
#include "RtpPayloadManager.h"
#include "UtilsFiles.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <opus.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Reaches the transmitting group's file input, so that only the benchmark feeds the group.
class GroupTestAccess
{
public:
    // The engine attaches its own audio source when the transmission begins, so call this after
    // that, in the same engine-queue task.
    static void dropFileInput(Group& g) { g._transmit.releaseUriAudioInput(); }
};

namespace
{
    constexpr size_t FRAMES = 50;                   // one second of 20 ms frames, cycled
    constexpr int OPUS_CODER = 23;                  // ctOpus12000
    constexpr uint8_t OPUS_PT = 118;
    constexpr int CODEC_RATE = 16000;               // the codec's own format: mono
    constexpr int GROUPS_FOR_MEMORY = 10;

    // Voice-like audio: a few harmonics of a gliding pitch, their level varying, and a little noise.
    std::vector<int16_t> voiceLike(int rate, int channels)
    {
        // One second per channel, because FRAMES / 50 is 1: at 16000 Hz this gives 16000 sample
        // frames, which split evenly into 50 blocks of 320.
        const size_t frames = static_cast<size_t>(rate) * FRAMES / 50;
        std::vector<int16_t> out(frames * static_cast<size_t>(channels));
        // A fixed seed makes the signal identical in each run, so timings compare like with like.
        uint32_t noise = 12345;
        double phase = 0.0;
        for (size_t i = 0; i < frames; i++)
        {
            const double t = static_cast<double>(i) / rate;
            // The phase is summed step by step because the pitch moves between 100 and 180 Hz
            // three times a second; computing it as frequency times t would bend the pitch
            // wrongly.
            phase += 2.0 * M_PI * (140.0 + 40.0 * std::sin(2.0 * M_PI * 3.0 * t)) / rate;
            double v = 0.0;
            for (int h = 1; h <= 6; h++)
                v += std::sin(h * phase) / h;
            // The unsigned multiplication wraps modulo 2^32, which this generator relies on. Its
            // upper 16 bits, centred and divided by 32, add at most 1024 either way.
            noise = noise * 1664525u + 1013904223u;
            // The level swings between 1000 and 11000. The six harmonics can never add up to more
            // than 2.45, so a sample stays below 11000 * 2.45 + 1024, about 27974, and the cast to
            // 16 bits cannot overflow.
            const double level = 5000.0 * (1.2 + std::sin(2.0 * M_PI * 2.0 * t));
            const double s = level * v + static_cast<double>(static_cast<int32_t>(noise >> 16) - 32768) / 32.0;
            // Every channel gets the same sample, interleaved.
            for (int c = 0; c < channels; c++)
                out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = static_cast<int16_t>(std::lround(s));
        }
        return out;
    }

    // The bare library set up as the engine's Opus codec sets it up.
    OpusEncoder* bareOpusEncoder()
    {
        // The caller owns the returned encoder and has to destroy it.
        int err = 0;
        OpusEncoder* enc = opus_encoder_create(CODEC_RATE, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
        // 12000 bit/s over 20 ms is 240 bits, so a frame averages about 30 bytes.
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(12000));
        opus_encoder_ctl(enc, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_20_MS));
        opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        return enc;
    }

    // One second of Opus frames, shared by the engine's path and the bare decoder.
    const std::vector<std::vector<uint8_t>>& opusFrames()
    {
        // Encoded on the first call only; later calls return the same vector, so no benchmark that
        // fetches it before its loop times this work.
        static const std::vector<std::vector<uint8_t>> frames = [] {
            std::vector<int16_t> mono = voiceLike(CODEC_RATE, 1);
            const size_t frame = mono.size() / FRAMES;
            OpusEncoder* enc = bareOpusEncoder();
            std::vector<std::vector<uint8_t>> out;
            uint8_t buf[1500];
            // One encoder runs through all the frames and carries its state along, so they belong
            // in this order; only the step from the last frame back to the first is a break in the
            // signal.
            for (size_t b = 0; b < FRAMES; b++)
            {
                const int n = opus_encode(enc, mono.data() + b * frame, static_cast<int>(frame), buf, sizeof(buf));
                // A failed encode still adds an entry, an empty one, so that indices taken modulo
                // FRAMES stay valid.
                out.emplace_back(buf, buf + (n > 0 ? n : 0));
            }
            opus_encoder_destroy(enc);
            return out;
        }();
        return frames;
    }

    // Counts the calling thread only, so both readings of an interval must be taken on the same
    // thread.
    double threadCpuSeconds()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }

    // The second field of statm is the resident set in pages. If the file can't be read, both
    // values stay 0 and so does the result.
    size_t residentBytes()
    {
        std::ifstream f("/proc/self/statm");
        size_t pages = 0, resident = 0;
        f >> pages >> resident;
        return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    }

    void writeWave(const std::string& fn, int rate, int channels, const std::vector<int16_t>& pcm)
    {
        // WAV numbers are little-endian; this writes the lowest n bytes of v, lowest first.
        auto le = [](std::ofstream& o, uint32_t v, int n) {
            for (int i = 0; i < n; i++)
                o.put(static_cast<char>((v >> (8 * i)) & 0xff));
        };
        const uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
        std::ofstream o(fn, std::ios::binary);
        o.write("RIFF", 4);
        // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk
        // and 8 for the data header make 36. One second of 16 kHz mono has 32000 data bytes, so
        // 32036 is written.
        le(o, 36 + data, 4);
        o.write("WAVEfmt ", 8);
        le(o, 16, 4);
        // Format 1 is uncompressed PCM; channels, sample rate, bytes per second, bytes per sample
        // frame and bits per sample follow in this fixed order.
        le(o, 1, 2);
        le(o, static_cast<uint32_t>(channels), 2);
        le(o, static_cast<uint32_t>(rate), 4);
        le(o, static_cast<uint32_t>(rate * channels * 2), 4);
        le(o, static_cast<uint32_t>(channels * 2), 2);
        le(o, 16, 2);
        o.write("data", 4);
        le(o, data, 4);
        // Samples go out as they lie in memory, which matches the format on a little-endian host.
        o.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(data));
    }

    nlohmann::json audioGroup(const std::string& id, int n, bool encrypted)
    {
        const std::string address = "239.71.0." + std::to_string(n);
        nlohmann::json g = {{"id", id},
                            {"type", 1},
                            {"name", id},
                            {"rx", {{"address", address}, {"port", 31000 + n}}},
                            {"tx", {{"address", address}, {"port", 31000 + n}}},
                            {"txAudio", {{"encoder", OPUS_CODER}, {"enabled", true}, {"framingMs", 20},
                                         {"enableSmoothing", false}}},
                            {"audio", {{"enabled", false}}}};
        if (encrypted)
            g["cryptoPassword"] = "0123456789abcdef0123456789abcdef";
        return g;
    }

    // One started engine for the whole program, made after the memory baseline was read.
    struct Bench
    {
        size_t rssBeforeEngine = 0;
        size_t rssStarted = 0;
        size_t rssJoined = 0;
        Engine* engine = nullptr;
        std::string dir;

        Bench()
        {
            // Builds the shared Opus frames before the baseline is read, so that their memory
            // isn't charged to the engine. It also makes them outlive this object at exit.
            opusFrames();
            rssBeforeEngine = residentBytes();
            // The process id keeps the data of parallel runs apart.
            dir = Utils::getTempDirectory() + "/sv-group-bench-" + std::to_string(getpid());
            engine = new Engine();
            engine->performInitialization();
            const nlohmann::json policy = {
                {"dataDirectory", dir},
                {"security", {{"certificate", {{"certificate", "c"}, {"key", "k"}}}}},
                {"networking", {{"defaultNic", "lo"}}},
                {"timelines", {{"enabled", false}}},
                {"internals", {{"watchdog", {{"enabled", false}}}}}};
            engine->setPolicy(policy.dump().c_str());
            engine->start();
            rssStarted = residentBytes();
            // join() waits for each group's link, so the reading below is taken with the groups
            // connected, not while they are still being set up.
            for (int i = 1; i <= GROUPS_FOR_MEMORY; i++)
                join(audioGroup("mem" + std::to_string(i), i, true));
            rssJoined = residentBytes();
            // Joined after the last memory reading, so this eleventh group stays out of the
            // ten-group figures. The receive and transmit benchmarks look it up by its id.
            join(audioGroup("tx", 100, true));
        }

        // Runs at program exit, since the one instance is a function-local static; the engine is
        // stopped and cleaned up before it is deleted.
        ~Bench()
        {
            engine->stop();
            engine->performCleanup();
            delete engine;
        }

        // Callers capture locals by reference and read the results right afterwards, so this must
        // not return before fn has finished.
        void onQueue(const std::function<void()>& fn) { engine->getTaskExecutor()->submitAndWait("bench", fn); }

        void join(const nlohmann::json& doc)
        {
            const std::string id = doc["id"];
            engine->createGroup(doc.dump().c_str());
            engine->joinGroup(id.c_str());
            // Polls up to 500 times with 10 ms between, about 5 seconds. The sleep is outside the
            // queue task, so the engine's thread is free to make the connection meanwhile. On a
            // timeout it only prints a message and the program goes on.
            for (int i = 0; i < 500; i++)
            {
                bool up = false;
                onQueue([&] {
                    Group* g = engine->getGroup(id.c_str());
                    up = g != nullptr && g->isActiveLinkConnected();
                });
                if (up)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            fprintf(stderr, "group %s did not connect\n", id.c_str());
        }
    };

    Bench& bench()
    {
        // Built on the first call, so a run filtered to the bare Opus benchmarks starts no engine.
        // Benchmarks call this before their timed loop to keep the start-up out of the result.
        static Bench b;
        return b;
    }

    // ---- receive ---------------------------------------------------------------------------------

    std::vector<uint8_t> rtpPacket(uint16_t seq, uint32_t ts, uint32_t ssrc, const std::vector<uint8_t>& payload)
    {
        std::vector<uint8_t> p(12 + payload.size());
        // Version 2 with no padding, extension or contributing sources, hence a header of exactly
        // 12 bytes.
        p[0] = 0x80;
        p[1] = OPUS_PT;
        // Header fields are in network byte order: sequence number 1000 (0x03E8) becomes 03 E8.
        p[2] = static_cast<uint8_t>(seq >> 8);
        p[3] = static_cast<uint8_t>(seq);
        for (int i = 0; i < 4; i++)
        {
            p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
            p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
        }
        std::memcpy(p.data() + 12, payload.data(), payload.size());
        return p;
    }

    void BM_ReceivePathPerTalker(benchmark::State& state)
    {
        Bench& b = bench();
        Group* group = nullptr;
        b.onQueue([&] { group = b.engine->getGroup("tx"); });
        const int rate = b.engine->getInternalRate();
        const int channels = b.engine->getInternalChannels();
        // Counts samples over all channels: 48000 Hz stereo, for example, would give 960 * 2 =
        // 1920.
        const size_t block = static_cast<size_t>(rate / 50 * channels);

        // A talker as the group sets one up, with the group's profile.
        InboundRtpProcessor irp(b.engine, group, 0x5eed);
        ConfigurationObjects::RtpProfile profile;
        profile.mode = ConfigurationObjects::RtpProfile::jmReleaseOnTxEnd;
        irp.setRtpProfile(profile);
        // No audio output drives this processor; the loop below polls it in that role.
        irp.setHasBeenRegisteredWithAudioOutput(true);

        // The datagrams are made once; each round only writes its sequence number and timestamp.
        std::vector<std::vector<uint8_t>> packets;
        for (const auto& frame : opusFrames())
            packets.push_back(rtpPacket(0, 0, 0x5eed, frame));
        uint16_t seq = 1000;
        uint32_t ts = 5000;
        std::vector<int16_t> mix(block);
        size_t i = 0;
        size_t delivered = 0;
        for (auto _ : state)
        {
            // The payloads repeat after 50 rounds, but the sequence number and timestamp keep
            // rising, so a repeated frame arrives as a new packet and not as a duplicate.
            std::vector<uint8_t>& pkt = packets[i++ % FRAMES];
            pkt[2] = static_cast<uint8_t>(seq >> 8);
            pkt[3] = static_cast<uint8_t>(seq);
            // This b is a byte index and hides the Bench reference of the same name.
            for (int b = 0; b < 4; b++)
                pkt[4 + b] = static_cast<uint8_t>(ts >> (24 - 8 * b));
            seq++;
            // 20 ms at the codec's 16000 Hz is 320 ticks, so the timestamp has to advance by that
            // for each packet: 5000, 5320, 5640. Both counters may wrap, as RTP allows.
            ts += 320;
            benchmark::DoNotOptimize(irp.process(pkt.data(), pkt.size()));
            // One packet in and one 20 ms block out per round keeps the jitter buffer's level from
            // drifting. The returned counts are added up for the share below.
            delivered += irp.pollSourceAudio(mix.data(), block, true);
            benchmark::ClobberMemory();
        }
        // 1.0 means that every poll returned a full block. A clearly lower share means that many
        // rounds delivered little audio, and the time is then no fair match for the bare decoder.
        state.counters["delivered_share"] =
            static_cast<double>(delivered) / static_cast<double>(block * static_cast<size_t>(state.iterations()));
        state.SetItemsProcessed(state.iterations());
    }
    BENCHMARK(BM_ReceivePathPerTalker)->Unit(benchmark::kMicrosecond);

    void BM_BareOpusDecode(benchmark::State& state)
    {
        const auto& frames = opusFrames();
        int err = 0;
        OpusDecoder* dec = opus_decoder_create(CODEC_RATE, 1, &err);
        // Room for the longest Opus packet, 120 ms at 48 kHz; a 20 ms frame here fills only 320
        // samples.
        std::vector<int16_t> out(5760);
        size_t i = 0;
        for (auto _ : state)
        {
            const std::vector<uint8_t>& p = frames[i++ % FRAMES];
            benchmark::DoNotOptimize(opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), out.data(),
                                                 static_cast<int>(out.size()), 0));
        }
        opus_decoder_destroy(dec);
        state.SetItemsProcessed(state.iterations());
    }
    BENCHMARK(BM_BareOpusDecode)->Unit(benchmark::kMicrosecond);

    // ---- transmit --------------------------------------------------------------------------------

    // The group transmits (begun with a file input that is dropped at once), and each batch of one
    // second of frames runs in one engine-queue task, as the microphone's frames do. The time is the
    // engine thread's processor time (compare it with the bare encoder's CPU column): at the machine's
    // load the wall time mostly says how often that thread was preempted.
    void BM_TransmitPathPerFrame(benchmark::State& state)
    {
        Bench& b = bench();
        const int rate = b.engine->getInternalRate();
        const int channels = b.engine->getInternalChannels();
        const std::vector<int16_t> pcm = voiceLike(rate, channels);
        // Samples of all channels in one 20 ms frame, the unit that the pre-encode step and the
        // encoder are both given.
        const size_t block = pcm.size() / FRAMES;
        const std::string wav = b.dir + "/tx.wav";
        writeWave(wav, rate, channels, pcm);

        // The benchmark owns this encoder and drives it itself, handing its packets to the group;
        // framing and block count are set before it starts.
        std::unique_ptr<IEncoder> enc(b.engine->getRtpPayloadManager()->getEncoderByCoderCode(
            static_cast<ConfigurationObjects::TxAudio::TxCodec_t>(OPUS_CODER), false));
        enc->setFramingMs(20);
        enc->setBlockCount(1);
        enc->start();

        Group* g = nullptr;
        bool transmitting = false;
        const std::string params = R"({"audioUri":{"uri":"file://)" + wav + R"(","repeatCount":100}})";
        // Beginning and dropping the file input share one task, so no other task on the queue can
        // run between them.
        b.onQueue([&] {
            g = b.engine->getGroup("tx");
            g->beginTxAdvanced(params.c_str(), false);
            GroupTestAccess::dropFileInput(*g);
            transmitting = g->isTransmitting();
        });
        if (!transmitting)
        {
            state.SkipWithError("the group did not begin to transmit");
            return;
        }

        uint8_t out[IEncoder::MAX_PAYLOAD_BYTES];
        double wallTotal = 0;
        // The library may call this function several times while it looks for an iteration count,
        // and the group's counter runs on, so only the difference counts.
        const uint64_t sentBefore = g->getTxTraffic().packets;
        for (auto _ : state)
        {
            double seconds = 0;
            double wall = 0;
            // Both clocks are read inside the task, which leaves the hand-over to the queue and
            // the wait for it out of the figures, and keeps the CPU readings on one thread.
            b.onQueue([&] {
                const auto t0 = std::chrono::steady_clock::now();
                const double cpu0 = threadCpuSeconds();
                for (size_t f = 0; f < FRAMES; f++)
                {
                    const int16_t* s = pcm.data() + f * block;
                    // A refused frame is neither encoded nor sent, and shows up as a lower
                    // sent_per_frame.
                    if (!g->onAudioCapturePreEncode(s, block, AudioUtils::Vad::vrUnknown))
                        continue;
                    enc->feed(s, block, AudioUtils::Vad::vrUnknown);
                    size_t samples = 0;
                    // Drains the encoder until it returns 0, since one feed may yield no packet or
                    // several.
                    while (size_t n = enc->extract(out, &samples))
                        g->onEncodedAudioCaptured(out, n, samples, AudioUtils::Vad::vrUnknown);
                }
                seconds = threadCpuSeconds() - cpu0;
                wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            });
            // An iteration covers 50 frames but reports the time of one: a batch of 5 ms is
            // recorded as 100 us. That also makes the item rate below frames per second.
            state.SetIterationTime(seconds / FRAMES);
            wallTotal += wall;
        }
        uint64_t sent = 0;
        // Queued behind the batches, so it reads the counter after the last frame. Ending the
        // transmission lets the next call of this function begin a new one.
        b.onQueue([&] {
            sent = g->getTxTraffic().packets - sentBefore;
            g->endTx(ConfigurationObjects::GroupTxDetail::txsTxEnded);
        });
        // Wall time is kept as a counter beside the reported CPU time; a large gap between the two
        // points to preemption or waiting.
        state.counters["wall_us_per_frame"] =
            wallTotal * 1e6 / static_cast<double>(FRAMES * static_cast<size_t>(state.iterations()));
        state.counters["sent_per_frame"] =
            static_cast<double>(sent) / static_cast<double>(FRAMES * static_cast<size_t>(state.iterations()));
        state.SetItemsProcessed(state.iterations());
    }
    // Manual time makes the library use the values given to SetIterationTime instead of timing the
    // loop.
    BENCHMARK(BM_TransmitPathPerFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

    void BM_BareOpusEncode(benchmark::State& state)
    {
        OpusEncoder* enc = bareOpusEncoder();
        // Made before the loop, with the same settings and signal as the shared Opus frames, so
        // only encoding is timed.
        const std::vector<int16_t> mono = voiceLike(CODEC_RATE, 1);
        const size_t frame = mono.size() / FRAMES;
        uint8_t out[1500];
        size_t i = 0;
        for (auto _ : state)
            benchmark::DoNotOptimize(
                opus_encode(enc, mono.data() + (i++ % FRAMES) * frame, static_cast<int>(frame), out, sizeof(out)));
        opus_encoder_destroy(enc);
        state.SetItemsProcessed(state.iterations());
    }
    BENCHMARK(BM_BareOpusEncode)->Unit(benchmark::kMicrosecond);

    // ---- memory ----------------------------------------------------------------------------------

    void BM_EngineResidentMemoryTenJoinedGroups(benchmark::State& state)
    {
        Bench& b = bench();
        // Nothing is measured here: the readings were taken while the engine was being set up, and
        // the loop is there because the library expects one.
        for (auto _ : state)
            benchmark::DoNotOptimize(b.rssJoined);
        const double mb = 1024.0 * 1024.0;
        // This figure is the sum of the two below: 12 MB for the started engine and 8 MB for the
        // groups would give 20 MB.
        state.counters["engine_with_10_groups_MB"] = static_cast<double>(b.rssJoined - b.rssBeforeEngine) / mb;
        state.counters["started_engine_MB"] = static_cast<double>(b.rssStarted - b.rssBeforeEngine) / mb;
        state.counters["ten_groups_MB"] = static_cast<double>(b.rssJoined - b.rssStarted) / mb;
    }
    // One iteration is enough, since the stored readings don't change.
    BENCHMARK(BM_EngineResidentMemoryTenJoinedGroups)->Iterations(1);
}

BENCHMARK_MAIN();
