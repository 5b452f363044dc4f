/*
 * Checks how the host's JSON answer becomes device records. The fixture installs answer() as the
 * host hook: it returns g_answer for inputs and one fixed device for outputs, so a test sets
 * g_answer before it asks for inputs.
 */
#include "AudioDeviceInventory.h"
#include "CapturingLogger.h"
#include "PlatformHostHooks.h"

#include <gtest/gtest.h>

namespace
{
    std::string g_answer;

    std::string answer(bool forInput)
    {
        return forInput ? g_answer : std::string(R"({"list":[{"hardwareId":"out-1","name":"Out"}]})");
    }

    class AudioDeviceInventoryTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            PlatformEditHostHooks([](PlatformHostHooks_t& h) { h.getAudioDeviceList = answer; });
        }
        void TearDown() override
        {
            // Takes the hook out again, so that later tests in the process do not get this file's
            // devices.
            PlatformEditHostHooks([](PlatformHostHooks_t& h) { h.getAudioDeviceList = nullptr; });
        }

        CapturingLogger log;
    };
}

TEST_F(AudioDeviceInventoryTest, PlatformAnswerBecomesRecordsOrNothing)
{
    struct Case
    {
        const char* name;
        const char* answer;
        size_t added;
    };
    const Case cases[] = {
        {"empty answer", "", 0},
        {"not json", "{list", 0},
        {"no list", R"({"other":1})", 0},
        {"empty list", R"({"list":[]})", 0},
        {"two devices", R"({"list":[{"hardwareId":"12","name":"Mic","deviceId":44,"isDefault":true,)"
                        R"("manufacturer":"M","model":"X","serialNumber":"S","type":"usb","extra":"e"},)"
                        R"({"hardwareId":"13","name":"Mic 2"}]})",
         2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_answer = c.answer;
        // One record is there beforehand: with two devices the list grows from 1 to 3 and then to
        // 5, while a call that replaced it would stay at 2.
        std::vector<AudioUtils::_AudioDeviceInfo_t> list(1);     // kept: the call appends
        // Even an unreadable answer counts as success; it only adds no records.
        EXPECT_TRUE(AudioUtils::getAudioDeviceList(AudioUtils::adtInput, &list));
        ASSERT_EQ(1 + c.added, list.size());
        // A second call appends again.
        EXPECT_TRUE(AudioUtils::getAudioDeviceList(AudioUtils::adtInput, &list));
        EXPECT_EQ(1 + 2 * c.added, list.size());
    }

    std::vector<AudioUtils::_AudioDeviceInfo_t> list;
    // g_answer still holds the last case, the one with two devices, so list[0] is the fully
    // described one.
    AudioUtils::getAudioDeviceList(AudioUtils::adtInput, &list);
    const AudioUtils::_AudioDeviceInfo_t& d = list[0];
    EXPECT_EQ("12", d._id);
    EXPECT_EQ("Mic", d._name);
    EXPECT_EQ("M", d._manufacturer);
    EXPECT_EQ("X", d._model);
    EXPECT_EQ("S", d._serialNumber);
    EXPECT_TRUE(d._isDefault);
    EXPECT_EQ("usb", d._type);
    EXPECT_EQ("e", d._extra);

    list.clear();
    AudioUtils::getAudioDeviceList(AudioUtils::adtOutput, &list);
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("out-1", list[0]._id);

    std::string id;
    EXPECT_TRUE(AudioUtils::getDefaultAudioDeviceId(AudioUtils::adtOutput, &id));
    // The default is the id 0, not the hardwareId of the only output listed.
    EXPECT_EQ("0", id);
}
