/*
 * Takes Engine objects through whole lives, from construction, initialization, policy and start to
 * stop, clean-up and deletion, and looks at what each step leaves behind. The first tests make
 * engines by hand and judge them from outside, by the names and number of the process's threads
 * and by captured log lines. The later ones use a fixture's engine and look inside it through
 * EngineTestAccess, at identity, policy, queues and discovery manager. The order matters:
 * performInitialization comes before use, performCleanup before deletion except where its absence
 * is the point, and a fresh policy before a start.
 */
#include "EngineTestSupport.h"

#include "DiscoveryManager.h"
#include "IDecoder.h"
#include "IEngineAudioFormat.h"
#include "RtpPayloadManager.h"
#include "UtilsText.h"

#include <algorithm>
#include <thread>

using namespace EngineTest;

namespace
{
    // Looks for an exact name in a snapshot of the process's threads. A thread that starts or ends
    // just after the call is not reflected, so a test waiting for a thread to appear has to poll.
    bool hasThread(const std::string& name)
    {
        auto names = threadNames();
        return std::find(names.begin(), names.end(), name) != names.end();
    }
}

TEST(EngineObjectTest, NewEngineRunsBothQueueThreadsAndDiesOnceThroughAnyBase)
{
    CapturingLogger log;

    // Each deleter goes through a different base; a destructor that is not virtual all the way, or
    // a base at the wrong offset, shows as an ASan error.
    const std::vector<std::pair<const char*, std::function<void(Engine*)>>> deleters = {
        {"IGroupEngine", [](Engine* e) { delete static_cast<IGroupEngine*>(e); }},
        {"IAudioDeviceEngine", [](Engine* e) { delete static_cast<IAudioDeviceEngine*>(e); }},
        {"IEngineAudioFormat", [](Engine* e) { delete static_cast<IEngineAudioFormat*>(e); }},
        {"ILeafNotifications", [](Engine* e) { delete static_cast<ILeafNotifications*>(e); }},
        {"IGroupTimelineEventNotifier", [](Engine* e) { delete static_cast<IGroupTimelineEventNotifier*>(e); }},
    };

    for (const auto& d : deleters)
    {
        SCOPED_TRACE(d.first);
        Engine* e = new Engine();
        // Both queue threads must be there as soon as the constructor returns; initialization has
        // not run yet.
        EXPECT_TRUE(hasThread("engineMainQ"));
        EXPECT_TRUE(hasThread("slowIo"));
        e->performInitialization();
        e->performCleanup();
        // Read once, without polling: performCleanup has to have ended both threads by the time it
        // returns, not merely asked them to end.
        EXPECT_FALSE(hasThread("engineMainQ"));
        EXPECT_FALSE(hasThread("slowIo"));
        // The clean-up is done, so the deletion through the chosen base has to cope with queues
        // that are stopped already.
        d.second(e);
    }
}

// Deleting an engine whose clean-up never ran stops its queues before its parts go: no task may
// run on a part that is already destroyed, and no queue thread is left behind.
TEST(EngineObjectTest, DeletionWithoutCleanupStopsBothQueuesFirst)
{
    CapturingLogger log;
    Engine* e = new Engine();
    e->performInitialization();
    // Nothing waits between these calls and the delete, so whatever work they queued may still be
    // pending when the destructor starts.
    for (int i = 0; i < 20; i++)
        e->refreshAudioDevices();
    delete e;
    // With no performCleanup before it, the destructor alone has to have ended both threads by
    // now.
    EXPECT_FALSE(hasThread("engineMainQ"));
    EXPECT_FALSE(hasThread("slowIo"));
}

TEST(EngineObjectTest, RepeatedLivesLeaveNoThreadBehind)
{
    CapturingLogger log;
    TempDir dir;
    // A thread runtime may start a helper thread of its own with the first thread the process
    // makes (ThreadSanitizer does): one made and joined first keeps it out of the count.
    std::thread([] {}).join();
    // The baseline is taken after the logger and the directory exist, so anything they start
    // counts as present before the first engine.
    const size_t before = threadNames().size();

    for (int cycle = 0; cycle < 3; cycle++)
    {
        SCOPED_TRACE(cycle);
        Engine* e = new Engine();
        e->performInitialization();
        ASSERT_TRUE(e->setPolicy(policyWith(R"("dataDirectory":")" + dir.path() + R"(")").c_str()));
        ASSERT_TRUE(e->start());

        // A timer client that does nothing. Its reference methods are empty, so the engine cannot
        // keep it alive: it sits on the stack and has to outlast the registration. It is not
        // unregistered here; stop and performCleanup run before it leaves scope at the end of the
        // cycle.
        struct Tick : IHighResTimerNotification
        {
            void onHighResTimerPreTick(uint64_t, uint64_t) override {}
            void onHighResTimerTick(uint64_t, uint64_t) override {}
            void onHighResTimerPostTick(uint64_t, uint64_t) override {}
            void onAddHighResTimerReference() override {}
            void onReleaseHighResTimerReference() override {}
        } tick;
        e->registerForCoreTimer(&tick, 20000000);
        // The thread comes up in its own time, hence the polling. Exactly one is expected in each
        // cycle, so a timer thread left over from the cycle before would make the count two and
        // fail here.
        EXPECT_TRUE(eventually([] { return countThreadsNamed("HRT") == 1u; }));

        e->stop();
        e->performCleanup();
        delete e;
    }

    // The total also catches threads whose names the test does not know. It is polled because the
    // listing may lag a little behind a thread's end.
    EXPECT_TRUE(eventually([&] { return threadNames().size() == before; }))
        << "threads left: " << threadNames().size() - before;
    // Equal totals could hide one thread lost and another left behind, so the known names are
    // checked as well.
    for (const char* name : {"engineMainQ", "slowIo", "HRT", "processMonitor"})
        EXPECT_FALSE(hasThread(name)) << name;
}

TEST(EngineObjectTest, SystemFlagWordZeroComesFromTheEnvironment)
{
    struct Case
    {
        const char* value;          // null: unset
        uint64_t word;
        const char* line;           // null: no line at all
    };
    // The number is read leniently. In "  -1" the spaces are skipped and the minus wraps, giving
    // 2^64 - 1 = 18446744073709551615. "abc" reads as 0 but still logs its line, so a zero word
    // alone does not tell whether the variable was set.
    const Case cases[] = {
        {"12", 12, "SONVEK_SYS_FLAGS_0 set to 12"},
        {"  -1", 0xffffffffffffffffULL, "SONVEK_SYS_FLAGS_0 set to 18446744073709551615"},
        {"abc", 0, "SONVEK_SYS_FLAGS_0 set to 0"},
        {"", 0, nullptr},
        {nullptr, 0, nullptr},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // The variable changes before the engine is made, so construction and initialization both
        // see this row's value. The logger below is new in each round too, which keeps one row's
        // line from satisfying the next.
        if (c.value != nullptr)
            setenv("SONVEK_SYS_FLAGS_0", c.value, 1);
        else
            unsetenv("SONVEK_SYS_FLAGS_0");

        CapturingLogger log;
        Engine* e = new Engine();
        e->performInitialization();
        EXPECT_EQ(c.word, e->getSysFlagsWord(Engine::SYSFLAG_INDEX_0));
        // The flag is expected to be the lowest bit: 12 is binary 1100, so it is clear, while the
        // all-ones word has it set.
        EXPECT_EQ(c.word != 0 && (c.word & 1) != 0,
                  (e->getSysFlagsWord(Engine::SYSFLAG_INDEX_0) & Engine::SYSFLAG_FLAG_0) != 0);
        for (int i = 1; i < Engine::SYSFLAG_WORD_COUNT; i++)
            EXPECT_EQ(0u, e->getSysFlagsWord(i));
        // An index one past the last word has to answer zero rather than read beyond the array.
        EXPECT_EQ(0u, e->getSysFlagsWord(Engine::SYSFLAG_WORD_COUNT));
        if (c.line != nullptr)
        {
            EXPECT_TRUE(log.contains(c.line));
        }
        else
        {
            EXPECT_FALSE(log.contains("SONVEK_SYS_FLAGS_0"));
        }
        e->performCleanup();
        delete e;
    }
    // The environment belongs to the whole process; engines made by later tests must not inherit a
    // value from here.
    unsetenv("SONVEK_SYS_FLAGS_0");
}

class EngineInitTest : public EngineFixture
{
};

TEST_F(EngineInitTest, InitializationGivesANodeIdAndADiscoveryManagerThatKeepsItsDefaults)
{
    const std::string id = EngineTestAccess::identity(*engine).nodeId;
    // 32 hexadecimal digits, 4 hyphens and 2 braces make 38 characters.
    ASSERT_EQ(38u, id.size());
    EXPECT_EQ('{', id.front());

    // A second engine alongside the first shows that the id belongs to the instance and not to the
    // process or the machine.
    Engine* other = new Engine();
    other->performInitialization();
    EXPECT_NE(id, EngineTestAccess::identity(*other).nodeId);
    other->performCleanup();
    delete other;

    DiscoveryManager* dm = EngineTestAccess::discoveryManager(*engine);
    ASSERT_NE(nullptr, dm);
    EXPECT_EQ(id, dm->getAdvertisedNodeId());
    EXPECT_EQ(std::string("Sonvek Engine ") + Engine::VERSION_TEXT, dm->getAdvertisedTool());
    EXPECT_EQ(engine->getTaskExecutor(), dm->getTaskExecutor());
    // The casts give the interface pointers the manager holds; with several bases such an address
    // can differ from the object's own.
    EXPECT_EQ(static_cast<IPooledPacket::IAllocator*>(&EngineTestAccess::pools(*engine)), dm->getPooledPacketAllocator());
    EXPECT_EQ(static_cast<IDiscoveryListener*>(&EngineTestAccess::discovery(*engine)), dm->getDiscoveryListener());

    ASSERT_TRUE(engine->setPolicy(policyWith(R"("dataDirectory":")" + dir.path() +
                                             R"(","networking":{"multicastRejoinSecs":20})")
                                      .c_str()));
    EXPECT_EQ(20, EngineTestAccess::policy(*engine).networking.multicastRejoinSecs);
    // The policy's 20 is stored in the engine, yet the manager made during initialization still
    // answers 8: setPolicy does not pass this value on.
    EXPECT_EQ(8, dm->getMulticastRejoinSecs());
}

TEST_F(EngineInitTest, IdentityReplacesTheNodeIdOnlyWithAGuid)
{
    const std::string initial = EngineTestAccess::identity(*engine).nodeId;
    const std::string guid = "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}";

    struct Case
    {
        const char* name;
        std::string json;
        std::string nodeId;         // expected afterwards; empty: the one before
        const char* userId;
        const char* errorLine;      // null: none
    };
    // The rows build on one another. The first installs the GUID, and the later rows expect it to
    // survive a missing id, an id that is not a GUID and a text that does not parse.
    const Case cases[] = {
        {"guid", R"({"nodeId":")" + guid + R"(","userId":"u1","displayName":"One"})", guid, "u1", nullptr},
        {"no node id", R"({"userId":"u2","displayName":"Two","avatar":"a"})", "", "u2", nullptr},
        {"not a guid", R"({"nodeId":"node-1","userId":"u3"})", "", "u3",
         "invalid user identity nodeId - not a GUID - resetting to"},
        {"not json", "this is not json", "", "", "invalid user identity json configuration"},
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string before = EngineTestAccess::identity(*engine).nodeId;
        // The log runs through all rows, so a row compares counts from before and after its own
        // call.
        const size_t errorsBefore = c.errorLine ? log.count(c.errorLine) : 0;

        engine->setUserIdentity(c.json.c_str());

        const std::string expected = c.nodeId.empty() ? before : c.nodeId;
        EXPECT_EQ(expected, EngineTestAccess::identity(*engine).nodeId);
        EXPECT_EQ(c.userId, EngineTestAccess::identity(*engine).userId);
        _SonvekNodeId_t bin;
        // The id is kept in three places: as text in the identity, as bytes in the settings and in
        // what discovery advertises. All three must agree after each call, whether it was accepted
        // or not.
        ASSERT_TRUE(Utils::nodeIdFromString(expected.c_str(), &bin));
        EXPECT_EQ(0, memcmp(bin.id, EngineTestAccess::settings(*engine).binaryNodeId().id, sizeof(bin.id)));
        EXPECT_EQ(expected, EngineTestAccess::discoveryManager(*engine)->getAdvertisedNodeId());
        if (c.errorLine)
        {
            EXPECT_EQ(errorsBefore + 1, log.count(c.errorLine));
        }
    }
    // An earlier row set a display name; it has not survived the rows that followed.
    EXPECT_TRUE(EngineTestAccess::identity(*engine).displayName.empty());
    EXPECT_NE(initial, EngineTestAccess::identity(*engine).nodeId);
}

TEST_F(EngineInitTest, MissionIdIsStoredOnlyWhileTheQueueTakesIt)
{
    EXPECT_TRUE(engine->setMissionId(nullptr));
    // Read straight after the call returns, with no waiting, so setMissionId must have stored the
    // value by then.
    EXPECT_EQ("{00000000-0000-0000-0000-000000000000}", EngineTestAccess::missionId(*engine));
    EXPECT_TRUE(engine->setMissionId("mission-a"));
    EXPECT_EQ("mission-a", EngineTestAccess::missionId(*engine));

    // After a stop the queue refuses the task: that is not a stored id.
    engine->stop();
    EXPECT_FALSE(engine->setMissionId("mission-b"));
    EXPECT_EQ("mission-a", EngineTestAccess::missionId(*engine));

    // The same engine object starts again after a stop, and its queue takes tasks once more.
    ASSERT_TRUE(engine->setPolicy(policyWith(R"("dataDirectory":")" + dir.path() + R"(")").c_str()));
    ASSERT_TRUE(engine->start());
    EXPECT_TRUE(engine->setMissionId("mission-c"));
    EXPECT_EQ("mission-c", EngineTestAccess::missionId(*engine));
}

TEST_F(EngineInitTest, EngineAnswersTheCodecMapsEngineFormat)
{
    ASSERT_TRUE(engine->setPolicy(policyWith(R"("dataDirectory":")" + dir.path() +
                                             R"(","audio":{"internalRate":8000,"internalChannels":1})")
                                      .c_str()));
    const IEngineAudioFormat* format = engine;
    EXPECT_EQ(8000, format->getInternalRate());
    EXPECT_EQ(1, format->getInternalChannels());

    // A decoder from the engine's codec map decodes into the engine's format: G.711 gives one
    // sample per byte at 8000 Hz mono.
    RtpPayloadManager* map = engine->getRtpPayloadManager();
    ASSERT_NE(nullptr, map);
    // Payload type 0 is G.711 mu-law in the standard RTP audio profile.
    ASSERT_TRUE(map->isSupportedPayloadType(0));
    IDecoder* dec = map->getDecoderByPayloadType(0);
    ASSERT_NE(nullptr, dec);
    ASSERT_TRUE(dec->start());
    // 160 bytes are 20 ms at 8000 samples a second, so 160 samples must come out; a decoder that
    // resampled to another rate would return a different count.
    std::vector<uint8_t> payload(160, 0xff);
    std::vector<int16_t> pcm(IDecoder::DEFAULT_MAX_OUTPUT_SAMPLES);
    EXPECT_EQ(160, dec->decode(payload.data(), payload.size(), pcm.data(), pcm.size()));
    // The map hands out a decoder that the caller owns and has to delete.
    delete dec;
}

TEST_F(EngineInitTest, CleanupAfterStopReleasesWhatInitializationMade)
{
    ASSERT_TRUE(engine->setPolicy(policyWith(R"("dataDirectory":")" + dir.path() + R"(")").c_str()));
    ASSERT_TRUE(engine->start());
    engine->stop();
    engine->performCleanup();
    // The queue objects can still be asked after the clean-up: it stops them but leaves them in
    // place until the engine is deleted.
    EXPECT_FALSE(engine->getTaskExecutor()->getIsRunning());
    EXPECT_FALSE(EngineTestAccess::queues(*engine).slowIo().getIsRunning());
    EXPECT_EQ(nullptr, EngineTestAccess::discoveryManager(*engine));
    EXPECT_EQ(nullptr, engine->getRtpPayloadManager());
    // These lines would mean that a speaker or a microphone was still running when the audio side
    // was shut down.
    EXPECT_FALSE(log.contains("speakers are still active during deinitialize"));
    EXPECT_FALSE(log.contains("microphones are still active during deinitialize"));
    delete engine;
    // The fixture holds this pointer as well, so it is cleared to keep the teardown from using a
    // deleted engine.
    engine = nullptr;
}
