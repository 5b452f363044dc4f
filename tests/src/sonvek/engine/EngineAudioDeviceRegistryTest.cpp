/*
 * Tests how the engine's audio device registry numbers, keeps and rebuilds its entries, seen
 * through the JSON list the engine hands out. A host hook feeds the engine from two strings, so a
 * test changes the "hardware" with setPlatform() and then has the engine look again with
 * refresh(). Applying a policy fills the registry, and summary() flattens each entry into one line
 * so that a whole list can be compared at once. Notifications arrive in a recorder that refresh()
 * waits on, so it must be subscribed before the first refresh.
 */
#include "EngineTestSupport.h"

#include "PlatformHostHooks.h"

#include <nlohmann/json.hpp>

using namespace EngineTest;
using Descriptor = ConfigurationObjects::AudioDeviceDescriptor;

namespace
{
    // What the test's platform reports, per direction.
    std::mutex g_platformLock;
    // JSON texts in the shape listOf() builds; read and written only under g_platformLock.
    std::string g_platformInputs;
    std::string g_platformOutputs;

    // Installed as the getAudioDeviceList hook. It returns a copy made while the lock is held, so
    // a later setPlatform() cannot change a text already handed out.
    std::string platformList(bool forInput)
    {
        std::lock_guard<std::mutex> g(g_platformLock);
        return forInput ? g_platformInputs : g_platformOutputs;
    }

    // Changes nothing in the registry by itself: the new lists show up once the engine asks the
    // hook again, so call refresh() or apply a policy afterwards.
    void setPlatform(const std::string& inputs, const std::string& outputs)
    {
        std::lock_guard<std::mutex> g(g_platformLock);
        g_platformInputs = inputs;
        g_platformOutputs = outputs;
    }

    // Every device claims deviceId 999, yet the tests expect 1, 2, 3 and so on: the ids must come
    // from the registry, not from the platform.
    std::string device(const char* hwId, const char* name, bool isDefault)
    {
        nlohmann::json j = {{"hardwareId", hwId}, {"name", name}, {"manufacturer", "Acme"},
                            {"model", "M1"}, {"isDefault", isDefault}, {"deviceId", 999}};
        return j.dump();
    }

    std::string listOf(const std::vector<std::string>& devices)
    {
        std::string s = R"({"list":[)";
        // The comma goes before every element but the first, so an empty vector gives {"list":[]}
        // and two devices give one comma.
        for (size_t i = 0; i < devices.size(); i++)
            s += (i ? "," : "") + devices[i];
        return s + "]}";
    }

    class Refreshed : public IEngineNotifications
    {
    public:
        void onEngineStarted(const char*) override {}
        void onEngineStopped(const char*) override {}
        // Stores the text as a std::string, so the recorder does not depend on how long the
        // engine's pointer stays valid.
        void onEngineAudioDevicesRefreshed(const char* json) override
        {
            std::lock_guard<std::mutex> g(_m);
            lists.push_back(json);
        }
        void onEngineGroupByGroupPcmPowerLevels(const char*) override {}
        void onEngineAudioDeviceEvent(const char*) override {}

        size_t count()
        {
            std::lock_guard<std::mutex> g(_m);
            return lists.size();
        }
        // Needs at least one recorded list, since back() on an empty vector is undefined; call it
        // after refresh() has succeeded.
        std::string last()
        {
            std::lock_guard<std::mutex> g(_m);
            return lists.back();
        }

    private:
        std::mutex _m;
        std::vector<std::string> lists;
    };

    class EngineRegistryTest : public EngineFixture
    {
    protected:
        void SetUp() override
        {
            EngineFixture::SetUp();
            PlatformEditHostHooks([](PlatformHostHooks_t& h) { h.getAudioDeviceList = platformList; });
            setPlatform(listOf({device("mic-1", "Mic One", true), device("mic-2", "Mic Two", false)}),
                        listOf({device("spk-1", "Speaker", true)}));
        }

        void TearDown() override
        {
            // The engine is taken down first, so the hook stays in place for as long as the
            // fixture may still use it.
            EngineFixture::TearDown();
            PlatformEditHostHooks([](PlatformHostHooks_t& h) { h.getAudioDeviceList = nullptr; });
        }

        // members is raw JSON without a leading comma, such as "audio":{"enabled":false}; it is
        // joined on behind the data directory.
        bool applyPolicy(const std::string& members = "")
        {
            std::string m = R"("dataDirectory":")" + dir.path() + R"(")";
            if (!members.empty())
                m += "," + members;
            return engine->setPolicy(policyWith(m).c_str());
        }

        ConfigurationObjects::ListOfAudioDeviceDescriptor devices()
        {
            std::string json;
            engine->getAudioDevicesJson(&json);
            ConfigurationObjects::ListOfAudioDeviceDescriptor l;
            // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function
            // returning void. After a failure the caller still gets a list, perhaps an empty one,
            // so check its size before indexing.
            EXPECT_TRUE(l.deserialize(json.c_str())) << json;
            return l;
        }

        // id, direction, hardware id, present, default of every entry, in id order.
        std::vector<std::string> summary()
        {
            std::vector<std::string> out;
            // Binding to the list member keeps the whole temporary from devices() alive for the
            // loop; a getter returning a reference would not.
            for (const Descriptor& d : devices().list)
                out.push_back(std::to_string(d.deviceId) + (d.direction == Descriptor::dirInput ? " in " : " out ") +
                              d.hardwareId + (d.isPresent ? " present" : " absent") + (d.isDefault ? " default" : ""));
            return out;
        }

        void refresh()
        {
            Refreshed* r = &refreshed;
            // The count is taken before the request, so a notification that arrives at once is
            // still seen as new. A failed ASSERT here leaves only refresh(), not the calling test.
            const size_t before = r->count();
            engine->refreshAudioDevices();
            ASSERT_TRUE(eventually([&] { return r->count() > before; }));
        }

        Refreshed refreshed;
    };
}

TEST_F(EngineRegistryTest, PlatformDevicesKeepTheirIdsAcrossRefreshes)
{
    engine->setEngineNotificationSubscriber(&refreshed);
    ASSERT_TRUE(applyPolicy());

    const std::string nullDev = Engine::NULL_OUTPUT_DEVICE_ID;
    // Ids run through the inputs first, then the outputs, with the null output behind the
    // platform's own.
    EXPECT_EQ((std::vector<std::string>{"1 in mic-1 present default", "2 in mic-2 present", "3 out spk-1 present default",
                                        "4 out " + nullDev + " present"}),
              summary());
    const Descriptor first = devices().list[0];
    EXPECT_EQ("Mic One", first.name);
    EXPECT_EQ("Acme", first.manufacturer);
    // The platform's text names neither rate nor channels, so these values are filled in on the
    // engine's side.
    EXPECT_EQ(16000, first.samplingRate);
    EXPECT_EQ(2, first.channels);
    EXPECT_FALSE(first.isAdad);
    const Descriptor nullOut = devices().list[3];
    EXPECT_EQ(nullDev, nullOut.name);
    EXPECT_EQ("Quillon", nullOut.manufacturer);

    // The second microphone goes, the default moves to it... and back: an application device
    // stays present through all of it.
    const int16_t adad = EngineTestAccess::addApplicationDevice(*engine, "app mic");
    // The application device takes the next free id after 1 to 4. It has no hardware id, hence the
    // double space in its summary line "5 in  present".
    EXPECT_EQ(5, adad);

    setPlatform(listOf({device("mic-1", "Mic One", true)}), listOf({device("spk-1", "Speaker", true)}));
    // A device that vanished keeps its entry and its id 2, marked absent, which lets it return
    // under the same id below.
    refresh();
    EXPECT_EQ((std::vector<std::string>{"1 in mic-1 present default", "2 in mic-2 absent", "3 out spk-1 present default",
                                        "4 out " + nullDev + " present", "5 in  present"}),
              summary());

    setPlatform(listOf({device("mic-1", "Mic One", false), device("mic-2", "Mic Two", true)}),
                listOf({device("spk-1", "Speaker", true)}));
    refresh();
    EXPECT_EQ((std::vector<std::string>{"1 in mic-1 present", "2 in mic-2 present default", "3 out spk-1 present default",
                                        "4 out " + nullDev + " present", "5 in  present"}),
              summary());

    // A renamed device is another device.
    setPlatform(listOf({device("mic-1", "Mic Renamed", false), device("mic-2", "Mic Two", true)}),
                listOf({device("spk-1", "Speaker", true)}));
    refresh();
    const auto l = devices().list;
    ASSERT_EQ(6u, l.size());
    // The hardware id mic-1 is unchanged, so the name counts towards identity: the old entry 1
    // turns absent and the new name gets id 6, after the application device's 5.
    EXPECT_FALSE(l[0].isPresent);
    EXPECT_EQ(6, l[5].deviceId);
    EXPECT_EQ("Mic Renamed", l[5].name);
    EXPECT_TRUE(l[5].isPresent);

    // The event carries the same list, and it is JSON that Python reads.
    EXPECT_EQ(l.size(), nlohmann::json::parse(refreshed.last())["list"].size());
    const std::string file = dir.path() + "/devices.json";
    std::string json;
    engine->getAudioDevicesJson(&json);
    writeFile(file, json);
    // The script exits with 0 only if the sixth entry has id 6. It sits in double quotes for the
    // shell, so its own strings use single quotes.
    EXPECT_EQ(0, run("python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
                     "sys.exit(0 if len(d['list'])==6 and d['list'][5]['deviceId']==6 else 1)\" '" + file + "'"));
}

TEST_F(EngineRegistryTest, PolicySourcesAndRebuilds)
{
    struct Case
    {
        const char* name;
        std::string members;
        std::vector<std::string> expected;
    };
    const std::string nullDev = Engine::NULL_OUTPUT_DEVICE_ID;
    // Ids continue over rebuilds: each case starts after the highest id of the one before.
    const Case cases[] = {
        {"hardware audio off", R"("audio":{"hardwareEnabled":false})", {"1 out " + nullDev + " present"}},
        {"policy inputs hide the platform's",
         R"("audio":{"registry":{"inputs":[{"hardwareId":"pol-in","name":"P"}]}})",
         {"2 in pol-in present", "3 out spk-1 present default", "4 out " + nullDev + " present"}},
        {"named devices come after their direction",
         R"("audio":{"hardwareEnabled":false},"namedAudioDevices":{"inputs":[{"id":"named-in","name":"N"}],)"
         R"("outputs":[{"id":"named-out","name":"O","isDefault":true}]})",
         {"5 in named-in present", "6 out " + nullDev + " present", "7 out named-out present default"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // ASSERT, because the cases build on each other: they use ids 1, then 2 to 4, then 5 to 7,
        // and a skipped rebuild would shift every later expectation.
        ASSERT_TRUE(applyPolicy(c.members));
        EXPECT_EQ(c.expected, summary());
    }

    // Audio off leaves the registry exactly as it was.
    ASSERT_TRUE(applyPolicy(R"("audio":{"enabled":false})"));
    // Still ids 5 to 7: a rebuild would have continued from 8.
    EXPECT_EQ(cases[2].expected, summary());
    EXPECT_TRUE(log.contains("hardware audio disabled"));
}

TEST_F(EngineRegistryTest, EmptyRegistryAndAStoppedQueueGiveEmptyAnswers)
{
    // A starting value that no answer equals shows that the call really writes to the string.
    std::string json = "untouched";
    engine->getAudioDevicesJson(&json);
    EXPECT_EQ(R"({"list":[]})", json);

    engine->stop();
    engine->getAudioDevicesJson(&json);
    // After stop() the previous answer is overwritten with an empty text, which is not even an
    // empty JSON list, so a caller must check before parsing.
    EXPECT_EQ("", json);
}
