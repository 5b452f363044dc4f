/*
 * Tests the platform service calls with and without host hooks installed. The fixture puts empty
 * hooks in place before and after each test, because installed hooks outlive the test that set
 * them, and it collects the log lines. Without hooks, the audio and discovery calls give empty or
 * zero answers, while the network device calls go through the control callback passed to them.
 * With hooks installed, the hooks answer and the callback stays unused.
 */
#include "CapturingLogger.h"
#include "PlatformHostServices.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
    struct CtlCall
    {
        int16_t deviceId;
        int32_t op;
        std::string meta;
        uintptr_t p[5];
    };
    std::vector<CtlCall> g_calls;

    int recordingCtl(int16_t deviceId, int32_t op, const char* meta, uintptr_t p1, uintptr_t p2, uintptr_t p3,
                     uintptr_t p4, uintptr_t p5)
    {
        // A null meta is recorded as text, since building a std::string from a null pointer is
        // undefined.
        g_calls.push_back({deviceId, op, meta ? meta : "(null)", {p1, p2, p3, p4, p5}});
        // The result carries the operation back, so op 2 returns 42 and a test can tell that the
        // callback's own value was passed through.
        return 40 + op;
    }

    class PlatformHostServicesTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            g_calls.clear();
            PlatformSetHostHooks(PlatformHostHooks_t());
        }
        void TearDown() override { PlatformSetHostHooks(PlatformHostHooks_t()); }

        CapturingLogger log;
    };
}

TEST_F(PlatformHostServicesTest, WithoutAHostThePlatformHasNoAudioAndNoBrowser)
{
    EXPECT_EQ("", PlatformGetAudioDeviceList(true));
    EXPECT_EQ("", PlatformGetAudioDeviceList(false));
    PlatformRequestBeginServiceDiscovery("_cheetahs._tcp", 1);
    PlatformRequestEndServiceDiscovery("_cheetahs._tcp", 1);

    // No audio list is the normal case on a host without native audio: it is said at debug level.
    struct Line
    {
        const char* text;
        size_t times;
        ILogger::Level level;
    };
    const Line lines[] = {
        {"no audio device list from the host", 2, ILogger::debug},
        {"PlatformRequestBeginServiceDiscovery not defined for this platform", 1, ILogger::fatal},
        {"PlatformRequestEndServiceDiscovery not defined for this platform", 1, ILogger::fatal},
    };
    for (const Line& l : lines)
        EXPECT_EQ(l.times, log.count(l.text)) << l.text;
    // Checks level and tag line by line; a line matching none of the expected texts passes the
    // inner loop and is caught by the total below.
    for (const auto& l : log.lines())
    {
        for (const Line& want : lines)
        {
            if (l.text.find(want.text) != std::string::npos)
            {
                EXPECT_EQ(want.level, l.level) << l.text;
            }
        }
        EXPECT_EQ("====SonvekInterface====", l.tag);
    }
    // The expected lines add up to 2 + 1 + 1, so nothing else was logged.
    EXPECT_EQ(4u, log.lines().size());

    EXPECT_FALSE(PlatformHasHardwareAudio());
    EXPECT_EQ(0, getAndroidAudioSessionId());
    EXPECT_EQ(0, setupAndroidAudio(""));
    EXPECT_EQ(0, startAndroidRecording(nullptr));
    EXPECT_EQ(0, stopAndroidPlayout("{}"));
    createAndroidAudio("");
    destroyAndroidAudio();
}

TEST_F(PlatformHostServicesTest, NetworkDevicesRunThroughTheirOwnCallback)
{
    uint8_t out[3] = {1, 2, 3};
    uint8_t in[4096];

    EXPECT_EQ(40, PlatformAppNetworkDeviceStart(7, "{}", recordingCtl));
    EXPECT_EQ(42, PlatformAppNetworkDeviceSendSonvekDatagram(7, out, sizeof(out), 0, "{}", recordingCtl));
    EXPECT_EQ(43, PlatformAppNetworkDeviceRecvSonvekDatagram(7, in, sizeof(in), 500, "{}", recordingCtl));
    EXPECT_EQ(41, PlatformAppNetworkDeviceStop(7, "{}", recordingCtl));

    ASSERT_EQ(4u, g_calls.size());
    // A row holds p1 to p5 of one call: start and stop pass zeros, send passes the buffer, its
    // size and the 0, receive passes the buffer, 4096 and the 500.
    const uintptr_t expected[4][5] = {
        {0, 0, 0, 0, 0},
        {reinterpret_cast<uintptr_t>(out), 3, 0, 0, 0},
        {reinterpret_cast<uintptr_t>(in), 4096, 500, 0, 0},
        {0, 0, 0, 0, 0},
    };
    // In call order, so stop, which is op 1, comes last.
    const int32_t ops[4] = {0, 2, 3, 1};
    for (size_t i = 0; i < 4; i++)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(7, g_calls[i].deviceId);
        EXPECT_EQ(ops[i], g_calls[i].op);
        EXPECT_EQ("{}", g_calls[i].meta);
        for (size_t k = 0; k < 5; k++)
            EXPECT_EQ(expected[i][k], g_calls[i].p[k]);
    }

    // With neither a callback nor a hook there is nothing to run the device, and the calls return
    // -1.
    EXPECT_EQ(-1, PlatformAppNetworkDeviceStart(7, "{}", nullptr));
    EXPECT_EQ(-1, PlatformAppNetworkDeviceRecvSonvekDatagram(7, in, sizeof(in), 500, "{}", nullptr));
}

TEST_F(PlatformHostServicesTest, AnInstalledHostAnswersInstead)
{
    // Static, so the hook lambda can use it without a capture; cleared because it keeps its
    // content when the test is repeated in one process.
    static std::vector<std::string> asked;
    asked.clear();
    PlatformEditHostHooks([](PlatformHostHooks_t& h) {
        h.getAudioDeviceList = [](bool forInput) { return std::string(forInput ? "inputs" : "outputs"); };
        h.requestBeginServiceDiscovery = [](const char* type, int) { asked.push_back(std::string("begin ") + type); };
        h.appNetworkDeviceStart = [](int16_t id, const char*, PlatformNetworkDeviceCtl_t) { return 100 + id; };
        h.hasHardwareAudio = [] { return true; };
        h.getAndroidAudioSessionId = [] { return 77; };
    });

    EXPECT_EQ("inputs", PlatformGetAudioDeviceList(true));
    EXPECT_EQ("outputs", PlatformGetAudioDeviceList(false));
    PlatformRequestBeginServiceDiscovery("_qmxcorvanecore._tcp", 0);
    EXPECT_EQ(std::vector<std::string>{"begin _qmxcorvanecore._tcp"}, asked);
    // This is the hook's 100 + 5, not the 40 that recordingCtl would return.
    EXPECT_EQ(105, PlatformAppNetworkDeviceStart(5, "{}", recordingCtl));
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(PlatformHasHardwareAudio());
    EXPECT_EQ(77, getAndroidAudioSessionId());
    EXPECT_TRUE(log.lines().empty());
}
