/*
 * Runs the C API's device calls against a live engine: host audio and network devices, the network
 * interface list and the single application timer. Small callbacks play the host and record what
 * they are asked in mutex-guarded vectors, which the tests read as copies. The fixture gives each
 * test its own folder and shuts the engine down afterwards, but leaves starting it to the test, so
 * the answers given before initialisation can be checked too. The interface test needs no engine;
 * it builds network namespaces and compares the API's list with the ip command's.
 */
#include "ApplicationHighResTimerNotification.h"
#include "CapturingLogger.h"
#include "Engine.h"
#include "GlobalVars.h"
#include "IPacketReceiver.h"
#include "NetTestSupport.h"
#include "SonvekApiGlobals.h"
#include "SonvekApiLifecycle.h"
#include "SonvekInterface.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using nlohmann::json;

namespace
{
    const char* IDENTITY = R"({"nodeId":"{b6d9e3f1-2c3d-4e5f-9a01-23456789abcd}","userId":"api-devices"})";

    // dir goes into the JSON unescaped, so it must hold no quotes or backslashes; the mkdtemp
    // paths used here meet that.
    std::string policyFor(const std::string& dir)
    {
        return R"({"security":{"certificate":{"certificate":"test-certificate","key":"test-key"}},"dataDirectory":")" + dir +
               R"(","networking":{"defaultNic":"lo"},"internals":{"watchdog":{"enabled":false}}})";
    }

    // Accepts every operation without doing anything, which is enough for registering, listing and
    // unregistering.
    int audioCtl(int16_t, int16_t, SonvekAudioDeviceCtlOp_t, uintptr_t)
    {
        return 0;
    }

    // What the host's network device callback was asked.
    struct NetCall
    {
        int32_t op;
        std::string meta;
        // The callback's p1 to p5 in order, so p[0] is p1.
        uintptr_t p[5];
    };
    // Guards g_netCalls, since the engine may call back on a thread other than the test's.
    std::mutex g_netLock;
    // Calls are appended and never cleared, so the first and last entries can be checked as the
    // start and end of the device's use.
    std::vector<NetCall> g_netCalls;

    int netCtl(int16_t, SonvekNetworkDeviceCtlOp_t op, const char* meta, uintptr_t p1, uintptr_t p2, uintptr_t p3,
               uintptr_t p4, uintptr_t p5)
    {
        {
            // The inner block releases the lock before the sleep below, so a reader is not held
            // up. A null meta is stored as a visible text, which keeps it apart from an empty one.
            std::lock_guard<std::mutex> g(g_netLock);
            g_netCalls.push_back({op, meta ? meta : "(null)", {p1, p2, p3, p4, p5}});
        }
        // The pause keeps a caller that asks again at once from spinning and from flooding the
        // record.
        if (op == enetRecv)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));   // nothing arrives
        return 0;
    }

    std::vector<NetCall> netCalls()
    {
        // Returns a copy made under the lock, so callers can loop over it while the callback goes
        // on appending.
        std::lock_guard<std::mutex> g(g_netLock);
        return g_netCalls;
    }

    // Agrees to every event and supplies no buffer. It exists because a connection needs a
    // receiver; netCtl never delivers data for it to take.
    class NullReceiver : public IPacketReceiver
    {
    public:
        bool onPacketReceiverConnected(uintptr_t) override { return true; }
        bool onPacketReceiverConnectFailed(uintptr_t) override { return true; }
        bool onPacketReceiverDisconnected(uintptr_t) override { return true; }
        bool onPacketReceived(uintptr_t, ReferencedBuffer*) override { return true; }
        ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(uintptr_t, const uint8_t*, size_t) override
        {
            return nullptr;
        }
    };

    // The ticks the host's timer callback saw, as (type, count).
    std::mutex g_tickLock;
    std::condition_variable g_tickCv;
    std::vector<std::pair<uint32_t, uint64_t>> g_ticks;

    void onTick(uint32_t type, uint64_t count)
    {
        // The tick is appended and announced under the same lock that waitForCycles tests its
        // condition with, so no wake-up is lost.
        std::lock_guard<std::mutex> g(g_tickLock);
        g_ticks.emplace_back(type, count);
        g_tickCv.notify_all();
    }

    void clearTicks()
    {
        // Removes what was recorded so far but does not stop the timer, so new ticks may follow at
        // once.
        std::lock_guard<std::mutex> g(g_tickLock);
        g_ticks.clear();
    }

    std::vector<std::pair<uint32_t, uint64_t>> ticks()
    {
        std::lock_guard<std::mutex> g(g_tickLock);
        return g_ticks;
    }

    // Waits (bounded only to catch a hang) for n whole cycles after the ones already seen.
    bool waitForCycles(size_t n)
    {
        std::unique_lock<std::mutex> g(g_tickLock);
        // A cycle is three ticks. With 4 already seen and n = 5, it waits for 4 + 15 = 19. The
        // target is a total size, so the list must not be cleared during the wait.
        size_t want = g_ticks.size() + 3 * n;
        // Answers false on a timeout. The condition is checked before sleeping as well, so ticks
        // that are already there are not missed.
        return g_tickCv.wait_for(g, std::chrono::milliseconds(EVENT_WAIT_MS), [&] { return g_ticks.size() >= want; });
    }

    // Every cycle is 1, 2, 3 from the first whole one, and each type's count advances.
    void expectWholeAdvancingCycles(std::vector<std::pair<uint32_t, uint64_t>> seen)
    {
        // Recording may begin in the middle of a cycle, so the leading part is dropped: 3, 1, 2, 3
        // becomes 1, 2, 3.
        while (!seen.empty() && seen.front().first != 1)
            seen.erase(seen.begin());
        // At least three whole cycles, so each type is compared with its predecessor twice or
        // more. A failure here leaves only this helper, not the calling test.
        ASSERT_GE(seen.size(), 9u);
        std::map<uint32_t, uint64_t> last;
        for (size_t i = 0; i < seen.size(); i++)
        {
            // The expected type follows from the position alone: index 4 gives 1 + 4 % 3 = 2. A
            // missing or doubled tick therefore puts every later one out of step.
            EXPECT_EQ(1 + i % 3, seen[i].first) << "at " << i;
            // Counts are compared within a type and not across types. The first tick of a type has
            // no predecessor and is only remembered.
            auto it = last.find(seen[i].first);
            if (it != last.end())
            {
                EXPECT_GT(seen[i].second, it->second) << "type " << seen[i].first << " at " << i;
            }
            last[seen[i].first] = seen[i].second;
        }
    }

    // Holds the folder for one test. The library is set up once for the suite, while the engine is
    // created through initialize() and torn down after every test.
    class ApiDevicesTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite() { ASSERT_TRUE(SonvekApi::libraryInit()); }

        void SetUp() override
        {
            // mkdtemp writes the final name into its argument, so this has to be a writable array
            // and not a string literal.
            char tmpl[] = "/tmp/sv_api_devices_XXXXXX";
            _dir = mkdtemp(tmpl);
            clearTicks();
        }

        void TearDown() override
        {
            // A timer registration outlives both stop and shutdown, and it can be removed only
            // while the engine is started. A test that failed midway could otherwise hand its
            // timer to the next one, so the engine is started first, in case it was not running.
            if (SonvekApi::isInitialized())
            {
                sonvekStart();
                sonvekUnregisterFromHighResolutionTimerNative();
            }
            // Comes before the folder is removed, because the engine has that folder as its data
            // directory. It is also called when no engine exists, and its result is not checked.
            sonvekShutdown();
            commandOutput("rm -rf '" + _dir + "'");
        }

        int initialize() { return sonvekInitialize(policyFor(_dir).c_str(), IDENTITY, _dir.c_str()); }

        std::string _dir;
    };

    std::string audioDescriptor(int rate, int channels, int direction, const std::string& name = "host device")
    {
        // The id 99 and the false isAdad are values the engine must not keep: the listing has to
        // show its own id and a true isAdad instead.
        return json{{"deviceId", 99}, {"samplingRate", rate}, {"channels", channels}, {"direction", direction},
                    {"name", name},   {"isAdad", false},      {"manufacturer", "Acme"}}
            .dump();
    }
}

// Registration refusals are one table; accepted devices are listed with the engine's id and the
// application mark; the plain descriptors answer without an engine.
TEST_F(ApiDevicesTest, AudioAndNetworkDevicesRegisterListAndRefuse)
{
    std::string mic = audioDescriptor(16000, 1, 1, "host mic");
    // Without an engine both registrations are refused and the list is an empty string, not an
    // empty JSON list, so a caller must not parse it unchecked.
    EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, sonvekAudioDeviceRegister(mic.c_str(), audioCtl));
    EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, sonvekNetworkDeviceRegister(R"({"name":"radio"})", netCtl));
    EXPECT_STREQ("", sonvekGetAudioDevices());
    EXPECT_STREQ("1.255.9095", sonvekGetVersion());
    EXPECT_STREQ("", sonvekGetHardwareReport());

    {
        // This build has no platform audio: the engine's enumeration asks the hook and is told so,
        // which is the normal case here and nothing fatal.
        CapturingLogger log;
        ASSERT_EQ(SONVEK_RESULT_OK, initialize());
        EXPECT_GE(log.count("no audio device list from the host"), 1u);
        for (const auto& l : log.lines())
            EXPECT_NE(ILogger::fatal, l.level) << l.text;
    }

    struct Refusal
    {
        const char* what;
        std::string descriptor;
        const char* line;
    };
    // Most rows spoil one value of a descriptor that would otherwise do. Direction is 1 for the
    // microphone and 2 for the speaker here, so 3 asks for both and 0 for neither.
    const Refusal refusals[] = {
        {"44100 Hz", audioDescriptor(44100, 1, 1), "audio device descriptor has an invalid sampling rate"},
        {"3 channels", audioDescriptor(16000, 3, 1), "audio device descriptor has an invalid channel count"},
        {"both directions", audioDescriptor(16000, 1, 3), "audio device descriptor has an invalid direction"},
        {"no direction", audioDescriptor(8000, 2, 0), "audio device descriptor has an invalid direction"},
        {"not JSON", "{\"samplingRate\":", "cannot parse audio device descriptor JSON configuration"},
    };
    for (const Refusal& r : refusals)
    {
        CapturingLogger log;
        // The return value carries either the new id or an error code, so a refusal is recognised
        // by the code itself.
        EXPECT_EQ(SONVEK_AUDIO_DEVICE_INVALID_CONFIGURATION, sonvekAudioDeviceRegister(r.descriptor.c_str(), audioCtl))
            << r.what;
        EXPECT_EQ(1u, log.count(r.line)) << r.what;
    }

    int16_t micId = sonvekAudioDeviceRegister(mic.c_str(), audioCtl);
    int16_t spkId = sonvekAudioDeviceRegister(audioDescriptor(8000, 2, 2, "host speaker").c_str(), audioCtl);
    // Ids are positive and grow with each registration. The rest of the test is built on micId,
    // hence the assertion that stops the test.
    ASSERT_GT(micId, 0);
    EXPECT_GT(spkId, micId);

    json list = json::parse(sonvekGetAudioDevices());
    // Looked up by name, so the check depends neither on the order of the list nor on other
    // devices in it.
    std::map<std::string, json> byName;
    for (const json& d : list["list"])
        byName[d["name"].get<std::string>()] = d;
    ASSERT_EQ(1u, byName.count("host mic")) << list;
    // The engine's id replaces the 99 sent in the descriptor, and isAdad comes back true although
    // false was sent.
    EXPECT_EQ(micId, byName["host mic"]["deviceId"]);
    EXPECT_TRUE(byName["host mic"]["isAdad"].get<bool>());
    EXPECT_EQ(16000, byName["host mic"]["samplingRate"]);
    EXPECT_EQ("Acme", byName["host mic"]["manufacturer"]);
    EXPECT_EQ(spkId, byName["host speaker"]["deviceId"]);
    EXPECT_EQ(2, byName["host speaker"]["direction"]);

    int16_t samples[160] = {0};
    // The device is registered but nothing has opened an instance 7 of it, so the pair of ids is
    // refused although the device id is valid.
    EXPECT_EQ(SONVEK_AUDIO_DEVICE_INVALID_COMBINED_DEVICE_ID_AND_INSTANCE_ID,
              sonvekAudioDeviceReadBuffer(spkId, 7, samples, 160));
    EXPECT_EQ(SONVEK_AUDIO_DEVICE_RESULT_OK, sonvekAudioDeviceUnregister(spkId));
    // Unregistering an id that was never given out also counts as success, so a host may repeat
    // the call without harm.
    EXPECT_EQ(SONVEK_AUDIO_DEVICE_RESULT_OK, sonvekAudioDeviceUnregister(1234));
    EXPECT_EQ(std::string::npos, std::string(sonvekGetAudioDevices()).find("host speaker"));

    // Network devices: a refusal, two ids, and a transport named after the device (case ignored)
    // driven through the host's callback.
    {
        CapturingLogger log;
        EXPECT_EQ(SONVEK_NETWORK_DEVICE_INVALID_CONFIGURATION, sonvekNetworkDeviceRegister("[", netCtl));
        EXPECT_EQ(1u, log.count("cannot parse network device descriptor JSON configuration"));
    }
    // The descriptor's own deviceId is 77, but the value to use afterwards is the one returned.
    int16_t radio = sonvekNetworkDeviceRegister(R"({"name":"Radio","deviceId":77})", netCtl);
    int16_t other = sonvekNetworkDeviceRegister(R"({"name":"other"})", netCtl);
    ASSERT_GT(radio, 0);
    EXPECT_GT(other, radio);
    EXPECT_EQ(SONVEK_NETWORK_DEVICE_RESULT_OK, sonvekNetworkDeviceUnregister(other));

    Engine* e = g_pEngine.load();
    ASSERT_NE(nullptr, e);
    // Declared before the connection and kept until the connection is removed, since the engine is
    // handed a plain pointer to it.
    NullReceiver receiver;
    IDatagramSocketConnection* sc =
        e->createDirectDatagramSocketConnection("RADIO", "GRP:api", IDatagramSocketConnection::pktPacket, &receiver, 0);
    ASSERT_NE(nullptr, sc);
    ASSERT_TRUE(sc->start());
    // Receiving does not have to begin before start() returns, so the record is polled until the
    // first receive request shows up.
    EXPECT_TRUE(eventually([] {
        for (const NetCall& c : netCalls())
            if (c.op == enetRecv) return true;
        return false;
    }));
    // Removed before the device is unregistered and before the record is read, so that the stop
    // request is already the last entry.
    e->removeDirectDatagramSocketConnection(sc);
    EXPECT_EQ(SONVEK_NETWORK_DEVICE_RESULT_OK, sonvekNetworkDeviceUnregister(radio));

    std::vector<NetCall> calls = netCalls();
    ASSERT_FALSE(calls.empty());
    // The device is started before anything else is asked of it, with an empty JSON object and all
    // five parameters zero.
    EXPECT_EQ(enetStart, calls.front().op);
    EXPECT_EQ("{}", calls.front().meta);
    for (uintptr_t p : calls.front().p)
        EXPECT_EQ(0u, p);
    bool sawRecv = false;
    // Every receive request must bring a non-null first parameter and the same two numbers after
    // it, not just the first one.
    for (const NetCall& c : calls)
    {
        if (c.op != enetRecv) continue;
        sawRecv = true;
        EXPECT_NE(0u, c.p[0]);
        EXPECT_EQ(4096u, c.p[1]);
        EXPECT_EQ(500u, c.p[2]);
    }
    // Without this the loop above would pass even if it had met no receive request.
    EXPECT_TRUE(sawRecv);
    EXPECT_EQ(enetStop, calls.back().op);

    // Shut down with the microphone still registered: afterwards its id is refused for want of an
    // engine, and the list is an empty string again.
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
    EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, sonvekAudioDeviceUnregister(micId));
    EXPECT_STREQ("", sonvekGetAudioDevices());
}

// The interface list agrees with `ip -j addr` of the namespace it is read in: one entry per
// address, with the interface's flags; no hardware address is given.
TEST_F(ApiDevicesTest, NetworkInterfacesAgreeWithIp)
{
    // The interfaces are created in private namespaces, so the addresses cannot clash with those
    // of the machine running the test.
    NetNamespace a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    VethPair pair(&a, "10.61.0.1/24", &b, "10.61.0.2/24");
    ASSERT_TRUE(pair.ok());
    // nodad skips duplicate address detection, which would otherwise leave the IPv6 address
    // tentative for a while.
    ASSERT_TRUE(a.ip("addr add fd00:61::1/64 dev " + pair.nameA() + " nodad"));
    // An interface without carrier: its far end is down.
    VethPair dark(&a, "10.62.0.1/24", &b, "");
    ASSERT_TRUE(dark.ok());
    // Taking one end of a veth pair down removes the carrier from the other, which keeps its
    // address and so must still be listed, but as not available.
    ASSERT_TRUE(b.ip("link set " + dark.nameB() + " down"));
    // The kernel settles the operational state a moment after the carrier goes.
    ASSERT_TRUE(eventually([&] {
        return a.exec("ip -j link show dev " + dark.nameA()).find("\"operstate\":\"DOWN\"") != std::string::npos;
    }));

    std::string ours;
    // The call has to run inside namespace a, or it would list the interfaces of the test
    // process's own namespace.
    ASSERT_TRUE(a.run([&] { ours = sonvekGetNetworkInterfaceDevices(); }));
    json list = json::parse(ours);
    json ip = json::parse(a.exec("ip -j addr"));

    typedef std::tuple<std::string, int, std::string> Entry;
    // Sets of name, family and address, so the order in which the two sides list their entries
    // does not matter.
    std::set<Entry> expected;
    std::map<std::string, json> flags;
    for (const json& link : ip)
    {
        std::set<std::string> f(link["flags"].begin(), link["flags"].end());
        std::string oper = link.value("operstate", "");
        // Available means the UP flag plus an operational state of UP or UNKNOWN. UNKNOWN has to
        // count because drivers that do not track the state, loopback among them, report it while
        // working.
        flags[link["ifname"]] = {{"available", f.count("UP") && (oper == "UP" || oper == "UNKNOWN")},
                                 {"isLoopback", f.count("LOOPBACK") > 0},
                                 {"supportsMulticast", f.count("MULTICAST") > 0}};
        // One entry per address, so an interface with IPv4 and IPv6 appears twice and one without
        // an address not at all. The numbers 2 and 10 are Linux's AF_INET and AF_INET6.
        for (const json& ai : link["addr_info"])
            expected.insert(Entry(link["ifname"], ai["family"] == "inet" ? 2 : 10, ai["local"]));
    }
    std::set<Entry> seen;
    for (const json& d : list["list"])
    {
        std::string name = d["name"];
        seen.insert(Entry(name, d["family"], d["address"]));
        EXPECT_EQ("", d["hardwareAddress"]) << name;
        // Checked first because operator[] on the map would quietly add an empty entry for an
        // unknown name.
        ASSERT_EQ(1u, flags.count(name)) << name;
        for (const char* k : {"available", "isLoopback", "supportsMulticast"})
            EXPECT_EQ(flags[name][k], d[k]) << name << " " << k;
    }
    // Comparing whole sets catches a missing address as well as an extra one.
    EXPECT_EQ(expected, seen) << ours << "\n" << ip.dump();
    // These named entries make sure the comparison was not between two lists that both lacked the
    // interesting cases: an IPv6 address and an interface without carrier.
    EXPECT_EQ(1u, seen.count(Entry(pair.nameA(), 10, "fd00:61::1")));
    EXPECT_EQ(1u, seen.count(Entry(dark.nameA(), 2, "10.62.0.1")));
    EXPECT_FALSE(flags[dark.nameA()]["available"].get<bool>());
}

// The one application timer: ticks 1, 2, 3 per period with advancing counts, refused twice, silent
// once removed, and carried over a stop and start and over a shutdown and a new initialisation.
TEST_F(ApiDevicesTest, ApplicationTimerTicksOnceAndSurvivesRestarts)
{
    // The call tells three states apart: no engine, an engine that is not started, and a started
    // one. Only the last accepts a timer.
    EXPECT_EQ(SONVEK_RESULT_NOT_INITIALIZED, sonvekRegisterForHighResolutionTimerNative(20, onTick));
    ASSERT_EQ(SONVEK_RESULT_OK, initialize());
    EXPECT_EQ(SONVEK_RESULT_NOT_STARTED, sonvekRegisterForHighResolutionTimerNative(20, onTick));
    EXPECT_EQ(SONVEK_RESULT_NOT_STARTED, sonvekUnregisterFromHighResolutionTimerNative());
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekStart());

    // Removing a timer when none is registered is not an error.
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekUnregisterFromHighResolutionTimerNative());
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterForHighResolutionTimerNative(20, onTick));
    // There is one slot. A second registration is refused whether its period is the same or
    // different, and the first one keeps ticking.
    EXPECT_EQ(SONVEK_RESULT_HIGH_RES_TIMER_ALREADY_EXISTS, sonvekRegisterForHighResolutionTimerNative(20, onTick));
    EXPECT_EQ(SONVEK_RESULT_HIGH_RES_TIMER_ALREADY_EXISTS, sonvekRegisterForHighResolutionTimerNative(40, onTick));
    ASSERT_TRUE(waitForCycles(5));
    expectWholeAdvancingCycles(ticks());

    // A period of 0 removes it; nothing comes afterwards (the tick in flight may finish first).
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekRegisterForHighResolutionTimerNative(0, onTick));
    EXPECT_EQ(nullptr, g_globalVars->appHighResTimerNotification);
    // Gives a tick already in flight time to land before the record is cleared, so that it is not
    // taken for a new one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clearTicks();
    // 300 ms is 15 periods of 20 ms, so a timer still running would have shown itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(ticks().empty());

    // A null callback removes it too; a period beyond 32 bits of nanoseconds keeps its length.
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterForHighResolutionTimerNative(5000, onTick));
    ASSERT_NE(nullptr, g_globalVars->appHighResTimerNotification);
    // 5000 ms is 5,000,000,000 ns, above the 32-bit limit of 4,294,967,295. Kept in 32 bits it
    // would wrap to 705,032,704, about 0.7 s.
    EXPECT_EQ(5000000000ULL, g_globalVars->appHighResTimerNotification->getDurationNanos());
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekRegisterForHighResolutionTimerNative(20, nullptr));
    EXPECT_EQ(nullptr, g_globalVars->appHighResTimerNotification);

    // Over a stop and a start the registration stands and ticks again.
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterForHighResolutionTimerNative(20, onTick));
    ASSERT_TRUE(waitForCycles(2));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekStop());
    // Stopping may still be under way when sonvekStop returns, so the state is polled before the
    // engine is started again.
    EXPECT_TRUE(eventually([] { return g_globalVars->runState.load() == rsStopped; }));
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekStart());
    // Cleared after the restart, so the cycles counted next have to come from the restarted timer
    // and not from before the stop.
    clearTicks();
    ASSERT_TRUE(waitForCycles(3));
    expectWholeAdvancingCycles(ticks());
    // The refusal proves that the old registration still fills the slot after the restart.
    EXPECT_EQ(SONVEK_RESULT_HIGH_RES_TIMER_ALREADY_EXISTS, sonvekRegisterForHighResolutionTimerNative(20, onTick));

    // And over a shutdown and a new engine.
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekShutdown());
    ASSERT_EQ(SONVEK_RESULT_OK, initialize());
    ASSERT_EQ(SONVEK_RESULT_OK, sonvekStart());
    // Nothing was registered with the new engine, so this refusal shows that the registration was
    // carried over to it.
    EXPECT_EQ(SONVEK_RESULT_HIGH_RES_TIMER_ALREADY_EXISTS, sonvekRegisterForHighResolutionTimerNative(20, onTick));
    clearTicks();
    ASSERT_TRUE(waitForCycles(3));
    expectWholeAdvancingCycles(ticks());

    // Once removed, the slot takes a new registration again. The last call empties it, because a
    // registration left here would outlive the shutdown and reach the next test.
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekUnregisterFromHighResolutionTimerNative());
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekRegisterForHighResolutionTimerNative(20, onTick));
    EXPECT_EQ(SONVEK_RESULT_OK, sonvekUnregisterFromHighResolutionTimerNative());
}
