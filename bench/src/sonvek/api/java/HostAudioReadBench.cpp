// A Java host's pull of 160 speaker samples (20 ms at engine mode 1's 8 kHz) through
// sonvekInternalReadAndroidAudio, every 20 ms as a host pulls them, on an engine with a joined audio
// group that a talker feeds (plain RTP of a 1 kHz tone in mu-law from loopback, so each read mixes
// the talker's samples), quiet and under a flood of 1000 events a second on the same engine (group
// health queries, each answered by an event to the host's method). The floor is a bare native that
// copies 160 samples into the same Java array. Each case reports p50 and p99 of one call and its
// ratio to the floor's, and how many of its reads carried the tone; a host reading every 20 ms
// falls behind when p99 reaches 20 ms.

#include "TestJavaVm.h"

#include "com_quilmar_sonvek_engine_Engine.h"

#include <benchmark/benchmark.h>
#include <jni.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
    constexpr jint FRAME = 160;
    // At one read every 20 ms, 1000 calls make each case last about 20 seconds.
    constexpr int CALLS = 1000;
    constexpr auto READ_PERIOD = std::chrono::milliseconds(20);
    constexpr int FLOOD_PER_SECOND = 1000;

    // The single %s takes the temporary data directory when the Bench constructor formats this
    // text.
    const char* POLICY_TEMPLATE =
        R"({"security":{"certificate":{"certificate":"bench-certificate","key":"bench-key"}},)"
        R"("dataDirectory":"%s","networking":{"defaultNic":"lo"},"timelines":{"enabled":false},)"
        R"("database":{"enabled":false},"internals":{"watchdog":{"enabled":false}},)"
        R"("audio":{"android":{"engineMode":1},)"
        R"("registry":{"inputs":[{"hardwareId":"mic","isDefault":true,"name":"mic"}],)"
        R"("outputs":[{"hardwareId":"spk","isDefault":true,"name":"spk"}]}}})";
    const char* IDENTITY = R"({"nodeId":"{a5c8e2f0-1b2c-4d5e-8f90-0000000be0c1}","userId":"bench"})";
    // The talker sends to this address and port, which are written out again inside GROUP. They
    // have to change together, or the group hears nothing.
    const char* GROUP_ADDRESS = "239.42.63.30";
    constexpr uint16_t GROUP_PORT = 42660;
    const char* GROUP = R"({"id":"voice","type":1,"name":"voice",)"
                        R"("rx":{"address":"239.42.63.30","port":42660},)"
                        R"("tx":{"address":"239.42.63.30","port":42660},"timeline":{"enabled":false},)"
                        R"("txAudio":{"encoder":1,"enabled":true,"framingMs":20}})";

    // The floor: what any native handing 160 samples to Java costs at least.
    int16_t g_floorSamples[FRAME] = {};
    // Copies at most one frame into the array and returns the number of samples copied. It has the
    // same signature as the engine's read, so measure() times both through one function pointer.
    jint bareCopyNative(JNIEnv* env, jobject, jshortArray jsa, jint ofs, jint len)
    {
        const jint n = std::min(len, FRAME);
        env->SetShortArrayRegion(jsa, ofs, n, g_floorSamples);
        return n;
    }

    jint engineReadNative(JNIEnv* env, jobject host, jshortArray jsa, jint ofs, jint len)
    {
        return Java_com_quilmar_sonvek_engine_Engine_sonvekInternalReadAndroidAudio(env, host, jsa, ofs, len);
    }

    typedef jint (*ReadNative)(JNIEnv*, jobject, jshortArray, jint, jint);

    // Encodes one 16-bit sample as a mu-law byte from its sign, a 3-bit exponent and a 4-bit
    // mantissa, all inverted. For 1000 the biased value is 1132, its highest set bit gives
    // exponent 3, the mantissa is (1132 >> 6) & 15 = 1, and ~0x31 gives 0xCE. Zero gives 0xFF.
    uint8_t muLaw(int sample)
    {
        constexpr int BIAS = 0x84;
        constexpr int CLIP = 32635;
        const int sign = sample < 0 ? 0x80 : 0;
        // Clipping comes before the bias, so the largest value is 32635 + 132 = 32767 and its top
        // bit is the one the first mask tests. The bias also keeps bit 7 or a higher one set,
        // which exponent 0 relies on.
        sample = std::min(std::abs(sample), CLIP) + BIAS;
        int exponent = 7;
        // Looks for the highest set bit from bit 14 downwards, lowering the exponent by one for
        // each clear bit and stopping at 0.
        for (int mask = 0x4000; exponent > 0 && (sample & mask) == 0; mask >>= 1)
        {
            exponent--;
        }
        const int mantissa = (sample >> (exponent + 3)) & 0x0f;
        return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa) & 0xff);
    }

    // Plain RTP packets of 20 ms of a 1 kHz tone (payload type 0, the group's encoder 1) to the
    // group's address from loopback, every 20 ms, until destroyed: what a talker's engine sends.
    class Talker
    {
    public:
        // Prepares the socket for multicast that stays on this machine: sent through loopback,
        // with a hop limit of 1, and delivered back to local receivers. If any step fails, no
        // thread is started and the object stays silent.
        Talker() : _fd(socket(AF_INET, SOCK_DGRAM, 0))
        {
            in_addr lo{};
            lo.s_addr = htonl(INADDR_LOOPBACK);
            const unsigned char ttl = 1;
            const unsigned char loop = 1;
            if (_fd < 0 || setsockopt(_fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo) != 0 ||
                setsockopt(_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
                setsockopt(_fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
            {
                fprintf(stderr, "the talker has no socket\n");
                return;
            }
            _thread = std::thread([this] { run(); });
        }

        ~Talker()
        {
            // The thread is told to stop and joined before the socket is closed, since it sends on
            // that socket. The join can take up to one period, as the thread may be asleep.
            _running.store(false);
            // The thread does not exist when the constructor gave up early, and joining it then
            // would throw.
            if (_thread.joinable())
            {
                _thread.join();
            }
            if (_fd >= 0)
            {
                close(_fd);
            }
        }

    private:
        void run()
        {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(GROUP_PORT);
            inet_pton(AF_INET, GROUP_ADDRESS, &to.sin_addr);
            // A 12-byte RTP header followed by 160 payload bytes, one per sample. The first byte
            // sets RTP version 2 and the second holds payload type 0.
            uint8_t packet[12 + FRAME] = {0x80, 0};
            const uint32_t ssrc = htonl(0x5eed1);
            // The source identifier stays the same in all packets, so they form a single RTP
            // stream.
            memcpy(packet + 8, &ssrc, 4);
            // 1 kHz at 8 kHz repeats every 8 samples, so every packet carries the same payload.
            for (int i = 0; i < FRAME; i++)
            {
                // With a peak of 16000, sample 0 is 0 and sample 2, a quarter of the way through
                // the cycle, is the peak.
                packet[12 + i] = muLaw(static_cast<int>(16000 * std::sin(2 * M_PI * i / 8.0)));
            }
            auto next = std::chrono::steady_clock::now();
            // The sequence number goes up by 1 and the timestamp by 160 samples per packet, so
            // packet 3 carries timestamp 480. The sequence field is 16 bits wide and wraps from
            // 65535 to 0, as RTP expects.
            for (uint32_t seq = 0; _running.load(); seq++)
            {
                const uint16_t s = htons(static_cast<uint16_t>(seq));
                const uint32_t ts = htonl(seq * FRAME);
                memcpy(packet + 2, &s, 2);
                memcpy(packet + 4, &ts, 4);
                if (sendto(_fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
                {
                    fprintf(stderr, "the talker could not send: %s\n", strerror(errno));
                    return;
                }
                // The next deadline is counted from the previous one and not from now, so late
                // wake-ups do not add up and the average rate holds.
                next += READ_PERIOD;
                std::this_thread::sleep_until(next);
            }
        }

        int _fd;
        std::atomic<bool> _running{true};
        std::thread _thread;
    };

    // Calls a Java method that takes nothing and returns a boolean. The class reference is deleted
    // by hand because the polling loops call this repeatedly from native code, where local
    // references would otherwise pile up.
    bool callBool(JNIEnv* env, jobject o, const char* name)
    {
        jclass c = env->GetObjectClass(o);
        jboolean v = env->CallBooleanMethod(o, env->GetMethodID(c, name, "()Z"));
        env->DeleteLocalRef(c);
        return v == JNI_TRUE;
    }

    // The same for a method that returns a long.
    long long callLong(JNIEnv* env, jobject o, const char* name)
    {
        jclass c = env->GetObjectClass(o);
        jlong v = env->CallLongMethod(o, env->GetMethodID(c, name, "()J"));
        env->DeleteLocalRef(c);
        return v;
    }

    // One VM and one started engine, with the group joined, for the whole run.
    class Bench
    {
    public:
        // The first call does the whole setup and may take many seconds. Later calls return the
        // same object, even if its setup failed, so callers check ok().
        static Bench& get()
        {
            static Bench b;
            return b;
        }

        bool ok() const { return _ok; }
        JavaVM* vm() const { return _vm; }
        JNIEnv* env() const { return _env; }
        jobject host() const { return _host; }
        jshortArray frame() const { return _frame; }

        // Median of the floor case in nanoseconds, written by measure(). Zero means the floor has
        // not been measured, and the ratios are then left out.
        double floorP50Ns = 0;

    private:
        // Goes step by step from the VM to a group that is heard. Each early return leaves _ok
        // false, which makes the benchmarks skip with an error.
        Bench()
        {
            // The environment pointer obtained here belongs to the attaching thread. Other threads
            // must attach themselves and use their own.
            _vm = makeTestJavaVm(std::string(SV_BENCH_HOST_JARS));
            if (_vm == nullptr || _vm->AttachCurrentThread(reinterpret_cast<void**>(&_env), nullptr) != JNI_OK)
            {
                return;
            }
            // Called directly, in the way a VM calls it when loading a native library. A lower
            // result, such as JNI_ERR, ends the setup.
            if (JNI_OnLoad(_vm, nullptr) < JNI_VERSION_1_6)
            {
                return;
            }
            jclass cls = _env->FindClass("com/quilmar/sonvek/engine/bench/BenchHost");
            if (cls == nullptr)
            {
                // Prints the pending Java exception, typically a class missing from the class
                // path, and clears it.
                _env->ExceptionDescribe();
                return;
            }
            jobject local = _env->NewObject(cls, _env->GetMethodID(cls, "<init>", "()V"));
            // A global reference is needed because the flood thread uses the host object too, and
            // a local reference is valid only in the thread that created it.
            _host = _env->NewGlobalRef(local);
            _env->DeleteLocalRef(local);
            _env->DeleteLocalRef(cls);
            _frame = static_cast<jshortArray>(_env->NewGlobalRef(_env->NewShortArray(FRAME)));

            char dir[] = "/tmp/sv-bench-java-XXXXXX";
            if (mkdtemp(dir) == nullptr)
            {
                return;
            }
            _dir = dir;
            // The template's length still counts the two characters of %s, so the buffer has room
            // for the directory and the terminating null.
            std::vector<char> policy(strlen(POLICY_TEMPLATE) + _dir.size() + 1);
            snprintf(policy.data(), policy.size(), POLICY_TEMPLATE, _dir.c_str());
            jstring p = _env->NewStringUTF(policy.data());
            jstring i = _env->NewStringUTF(IDENTITY);
            jstring d = _env->NewStringUTF(_dir.c_str());
            jstring g = _env->NewStringUTF(GROUP);
            jstring id = _env->NewStringUTF("voice");
            // Warnings and errors only, so the figures are not lost among the engine's lines.
            _ok = Java_com_quilmar_sonvek_engine_Engine_sonvekInitialize(_env, _host, p, i, d) == 0 &&
                  Java_com_quilmar_sonvek_engine_Engine_sonvekSetLogLevel(_env, _host, 2) == 0 &&
                  Java_com_quilmar_sonvek_engine_Engine_sonvekStart(_env, _host) == 0 &&
                  Java_com_quilmar_sonvek_engine_Engine_sonvekCreateGroup(_env, _host, g) == 0 &&
                  Java_com_quilmar_sonvek_engine_Engine_sonvekJoinGroup(_env, _host, id) == 0;
            for (jstring s : {p, i, d, g, id})
                _env->DeleteLocalRef(s);
            // A successful join call does not yet mean the group is connected. The host object is
            // polled every 10 ms for up to 20 seconds, and the final state decides.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (_ok && !callBool(_env, _host, "isConnected") && std::chrono::steady_clock::now() < end)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            _ok = _ok && callBool(_env, _host, "isConnected");
            if (_ok)
            {
                // The talker starts after the group is connected. The setup then waits until the
                // host reports reception, so the timed reads start with audio already arriving.
                _talker.reset(new Talker());
                const auto heard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!callBool(_env, _host, "isReceiving") && std::chrono::steady_clock::now() < heard)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                _ok = callBool(_env, _host, "isReceiving");
            }
        }

        ~Bench()
        {
            // The talker stops first, then the engine is stopped and shut down, and last its data
            // directory is removed.
            _talker.reset();
            if (_env != nullptr && _host != nullptr)
            {
                Java_com_quilmar_sonvek_engine_Engine_sonvekStop(_env, _host);
                Java_com_quilmar_sonvek_engine_Engine_sonvekShutdown(_env, _host);
            }
            // The directory name is empty when the setup ended before creating it, and there is
            // then nothing to remove.
            if (!_dir.empty())
            {
                std::string rm = "rm -rf '" + _dir + "'";
                if (system(rm.c_str()) != 0)
                {
                    fprintf(stderr, "could not remove %s\n", _dir.c_str());
                }
            }
        }

        bool _ok = false;
        JavaVM* _vm = nullptr;
        JNIEnv* _env = nullptr;
        jobject _host = nullptr;
        jshortArray _frame = nullptr;
        std::string _dir;
        std::unique_ptr<Talker> _talker;
    };

    // A thread of the VM asking for the group's health FLOOD_PER_SECOND times a second until stopped.
    class Flood
    {
    public:
        // The thread starts in the initialiser list and reads _running at once, so _running has to
        // stay declared before _thread.
        explicit Flood(Bench& b) : _thread([this, &b] { run(b); }) {}
        ~Flood()
        {
            _running.store(false);
            _thread.join();
        }

    private:
        void run(Bench& b)
        {
            // A JNI environment is valid for one thread, so this thread attaches to the VM for its
            // own and does not use the one in Bench.
            JNIEnv* env = nullptr;
            if (b.vm()->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK)
            {
                return;
            }
            jstring id = env->NewStringUTF("voice");
            // At 1000 queries a second the period is 1000 microseconds.
            const auto period = std::chrono::microseconds(1000000 / FLOOD_PER_SECOND);
            auto next = std::chrono::steady_clock::now();
            while (_running.load())
            {
                Java_com_quilmar_sonvek_engine_Engine_sonvekQueryGroupHealth(env, b.host(), id);
                next += period;
                std::this_thread::sleep_until(next);
            }
            env->DeleteLocalRef(id);
            // An attached native thread has to detach before it ends.
            b.vm()->DetachCurrentThread();
        }

        std::atomic<bool> _running{true};
        std::thread _thread;
    };

    // Runs one case: paced reads through the given function, with or without the flood, then the
    // percentiles and counters. Only the call itself is timed; the checks and the pause between
    // reads are not.
    void measure(benchmark::State& state, ReadNative read, bool flood, bool isFloor)
    {
        Bench& b = Bench::get();
        if (!b.ok())
        {
            state.SkipWithError("the engine did not start with its group joined and the talker heard");
            return;
        }
        JNIEnv* env = b.env();
        // The host's count runs on across cases, so the starting value is kept and subtracted
        // later.
        const long long reportsBefore = callLong(env, b.host(), "healthReportCount");
        // The flood runs from before the first read until it is reset after the loop. Without a
        // flood the pointer is null and the reset does nothing.
        std::unique_ptr<Flood> f(flood ? new Flood(b) : nullptr);
        std::vector<double> ns;
        // Space is reserved up front so the vector does not reallocate between reads.
        ns.reserve(CALLS);
        long long shortReads = 0;
        long long toneReads = 0;
        jshort samples[FRAME];
        const auto started = std::chrono::steady_clock::now();
        auto next = started;
        for (auto _ : state)
        {
            const auto t0 = std::chrono::steady_clock::now();
            const jint n = read(env, b.host(), b.frame(), 0, FRAME);
            const auto t1 = std::chrono::steady_clock::now();
            const double d = std::chrono::duration<double, std::nano>(t1 - t0).count();
            state.SetIterationTime(d / 1e9);
            ns.push_back(d);
            // Adds 1 when the read returned anything but a full frame of 160 samples.
            shortReads += (n != FRAME);
            env->GetShortArrayRegion(b.frame(), 0, FRAME, samples);
            // One non-zero sample is enough for the read to count as carrying the tone. The floor
            // copies an array of zeros, so its count stays 0.
            toneReads += std::any_of(samples, samples + FRAME, [](jshort v) { return v != 0; });
            // Reads follow fixed deadlines 20 ms apart. After a slow call the following sleep is
            // shorter, so the pace recovers.
            next += READ_PERIOD;
            std::this_thread::sleep_until(next);
        }
        // The duration is taken before the flood is stopped, so the time spent joining its thread
        // does not lower the event rate.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        f.reset();
        std::sort(ns.begin(), ns.end());
        // With 1000 sorted times the median is at index 500 and p99 at index 990, so nine calls
        // were at least as slow as the p99 value. The minimum keeps the index within the vector.
        const double p50 = ns[ns.size() / 2];
        const double p99 = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)];
        if (isFloor)
        {
            // Stored before the ratios below are computed, so the floor case reports its own p50
            // ratio as 1.
            b.floorP50Ns = p50;
        }
        state.counters["p50_us"] = p50 / 1000.0;
        state.counters["p99_us"] = p99 / 1000.0;
        state.counters["short_reads"] = static_cast<double>(shortReads);
        state.counters["tone_reads"] = static_cast<double>(toneReads);
        if (b.floorP50Ns > 0)
        {
            state.counters["p50_vs_floor"] = p50 / b.floorP50Ns;
            // p99 is set against the floor's median, not its p99, so outliers in the floor run do
            // not hide slow reads.
            state.counters["p99_vs_floor_p50"] = p99 / b.floorP50Ns;
        }
        if (flood)
        {
            // Counts the answers that reached the host, not the queries sent, so the figure shows
            // the load actually delivered.
            const long long reports = callLong(env, b.host(), "healthReportCount") - reportsBefore;
            state.counters["events_per_s"] = static_cast<double>(reports) / seconds;
        }
    }

    void BM_Floor_BareCopyNative(benchmark::State& state) { measure(state, bareCopyNative, false, true); }
    void BM_Read_Quiet(benchmark::State& state) { measure(state, engineReadNative, false, false); }
    void BM_Read_UnderEventFlood(benchmark::State& state) { measure(state, engineReadNative, true, false); }
}

// In this order: the floor first, so the others report their ratio to it.
BENCHMARK(BM_Floor_BareCopyNative)->Iterations(CALLS)->UseManualTime()->Unit(benchmark::kMicrosecond);
// The fixed iteration count matches the reserved space and the pacing, and keeps the library from
// choosing its own. Manual time leaves the 20 ms pauses out of the reported time.
BENCHMARK(BM_Read_Quiet)->Iterations(CALLS)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Read_UnderEventFlood)->Iterations(CALLS)->UseManualTime()->Unit(benchmark::kMicrosecond);
