#pragma once

#include "BufferPool.h"
#include "CapturingLogger.h"
#include "Engine.h"
#include "EngineHostHooks.h"
#include "Eventually.h"
#include "IAudioRecordingNotifications.h"
#include "IBridgeNotifications.h"
#include "IEngineNotifications.h"
#include "IGroupNotifications.h"
#include "IKestrixNotifications.h"
#include "TempDir.h"
#include "UtilsFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Reaches the engine's parts that these tests check.
class EngineTestAccess
{
public:
    static EngineQueues& queues(Engine& e) { return e._queues; }
    static EngineSettings& settings(Engine& e) { return e._settings; }
    static const ConfigurationObjects::EnginePolicy& policy(Engine& e) { return e._settings.policy(); }
    static const ConfigurationObjects::Identity& identity(Engine& e) { return e._settings.identity(); }
    static EnginePools& pools(Engine& e) { return e._pools; }
    static BufferPool& inputAudioPool(Engine& e) { return e._pools.inputAudioBufferPool(); }
    static BufferPool& inboundPacketPool(Engine& e) { return e._pools.inboundPacketBufferPool(); }
    static IPoolBase& blobPool(Engine& e) { return e._pools.blobPacketPool(); }
    static IPoolBase& rtpPool(Engine& e) { return e._pools.rtpPacketPool(); }
    static size_t coreTimerCount(Engine& e) { return e._timers.coreTimerCount(); }
    // How many subscribers the core timer of that period has (0 when it has none).
    static size_t coreTimerSubscribers(Engine& e, uint64_t periodNanos)
    {
        return e._timers.coreTimerSubscribers(periodNanos);
    }
    static const std::string& missionId(Engine& e) { return e._settings.missionId(); }
    // Read on the engine's queue, where the start and stop work changes it.
    static sqlite3* primaryDatabase(Engine& e) { return e._database.handle(); }
    static RelayLinks::LeafList_t& leaves(Engine& e) { return e._relayLinks.leaves(); }
    static size_t externalCodecCount(Engine& e) { return e._codecs.moduleCount(); }
    static GroupRegistry& groups(Engine& e) { return e._groups; }
    static GroupEventDispatch& groupEvents(Engine& e) { return e._groupEvents; }
    static BridgeRegistry& bridges(Engine& e) { return e._bridges; }
    static AudioDeviceFactory& audioDevices(Engine& e) { return e._audioDevices; }
    static CaptureSubscriptions& captures(Engine& e) { return e._captures; }
    static AudioResourceCache& audioResources(Engine& e) { return e._audioResources; }
    static EngineDiscovery& discovery(Engine& e) { return e._discovery; }
    static DiscoveryManager* discoveryManager(Engine& e) { return e._discovery.manager(); }

    // An application-defined device as registration files one (the registration call comes with
    // the engine's device plumbing).
    static int16_t addApplicationDevice(Engine& e, const char* name)
    {
        AudioDeviceRegistry& r = e._audioRegistry;
        std::lock_guard<std::mutex> g(r._lock);
        RefPtr<AudioDeviceRegistry::RegistryAudioDevice> rad(new AudioDeviceRegistry::RegistryAudioDevice());
        r._nextEngineAudioDeviceId++;
        rad->_descriptor.deviceId = static_cast<int16_t>(r._nextEngineAudioDeviceId);
        rad->_descriptor.direction = ConfigurationObjects::AudioDeviceDescriptor::dirInput;
        rad->_descriptor.name = name;
        rad->_descriptor.isAdad = true;
        rad->_descriptor.isPresent = true;
        r._audioDeviceRegistry[static_cast<int16_t>(r._nextEngineAudioDeviceId)] = rad;
        return static_cast<int16_t>(r._nextEngineAudioDeviceId);
    }
};

namespace EngineTest
{
    // Bounds waits for things that normally take milliseconds; only a hang reaches it.
    constexpr auto EVENT_WAIT = std::chrono::seconds(20);

    using ::TempDir;

    inline int run(const std::string& cmd)
    {
        return system(cmd.c_str());
    }

    inline std::string readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    inline void writeFile(const std::string& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    // The names of this process's threads.
    inline std::vector<std::string> threadNames()
    {
        std::vector<std::string> names;
        DIR* d = opendir("/proc/self/task");
        if (d == nullptr)
            return names;
        while (struct dirent* e = readdir(d))
        {
            if (e->d_name[0] == '.')
                continue;
            std::string comm = readFile(std::string("/proc/self/task/") + e->d_name + "/comm");
            while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r'))
                comm.pop_back();
            names.push_back(comm);
        }
        closedir(d);
        return names;
    }

    inline size_t countThreadsNamed(const std::string& name)
    {
        size_t n = 0;
        for (const auto& t : threadNames())
            n += (t == name);
        return n;
    }

    // Waits until pred holds, within the engine tests' bound; false when the bound ran out. A template,
    // so that where both are visible a call with a lambda alone picks this bound over the shared
    // default.
    template <typename Pred>
    bool eventually(Pred&& pred)
    {
        return ::eventually(std::forward<Pred>(pred), static_cast<int>(std::chrono::milliseconds(EVENT_WAIT).count()));
    }

    // A policy that passes the certificate check without a store: the texts are never loaded here.
    inline std::string policyWith(const std::string& members)
    {
        std::string doc = R"("security":{"certificate":{"certificate":"test-certificate","key":"test-key"}})";
        if (!members.empty())
            doc += "," + members;
        return "{" + doc + "}";
    }

    // The policy of a running engine under test: one NIC, no timelines, no watchdog, a quick housekeeper.
    inline nlohmann::json enginePolicy(const std::string& dataDirectory, const std::string& nic)
    {
        return {{"dataDirectory", dataDirectory},
                {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
                {"networking", {{"defaultNic", nic}}},
                {"internals", {{"housekeeperIntervalMs", 100}, {"watchdog", {{"enabled", false}}}}},
                {"timelines", {{"enabled", false}}}};
    }

    // Stops, cleans up and deletes the engine, if there is one.
    inline void haltEngine(Engine*& e)
    {
        if (e == nullptr)
            return;
        e->stop();
        e->performCleanup();
        delete e;
        e = nullptr;
    }

    // A started engine whose group events go to the subscriber; subscribe hooks up anything else
    // before the policy is set. Null (and nothing left behind) when the policy or the start fails.
    inline Engine* launchEngine(const nlohmann::json& policy, IGroupNotifications* groups,
                                const std::function<void(Engine&)>& subscribe = {})
    {
        Engine* e = new Engine();
        e->performInitialization();
        e->setGroupNotificationSubscriber(groups);
        if (subscribe)
            subscribe(*e);
        if (!e->setPolicy(policy.dump().c_str()) || !e->start())
        {
            e->performCleanup();
            delete e;
            return nullptr;
        }
        return e;
    }

    // An initialised engine, cleaned up and deleted at the end of the test.
    class EngineFixture : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            engine = new Engine();
            engine->performInitialization();
        }

        void TearDown() override
        {
            haltEngine(engine);
            EngineSetHostHooks(EngineHostHooks_t());
        }

        // Runs fn on the engine's queue and waits for it.
        void onEngineQueue(const std::function<void()>& fn)
        {
            engine->getTaskExecutor()->submitAndWait("test", fn);
        }

        CapturingLogger log;
        TempDir dir;
        Engine* engine = nullptr;
    };
}
