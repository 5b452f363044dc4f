#pragma once

// The library as an application meets it: loaded once, every callback of the table recording into
// the Recorder, a data directory of its own per test and a policy on lo. Each test starts the
// engine itself (or not) and the fixture shuts it down again.

#include "ApiSubscribers.h"
#include "ApiTestSupport.h"
#include "NetTestSupport.h"
#include "SonvekApiLifecycle.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ApiTest
{
#include "ApiEventTable.inc"

    // What reached the logging override, in arrival order.
    struct HookLine
    {
        int level;
        std::string tag;
        std::string message;
    };

    class HookLog
    {
    public:
        static HookLog& get()
        {
            static HookLog log;
            return log;
        }

        void add(int level, const char* tag, const char* message)
        {
            std::lock_guard<std::mutex> g(_m);
            _lines.push_back({level, tag, message});
        }

        std::vector<HookLine> lines()
        {
            std::lock_guard<std::mutex> g(_m);
            return _lines;
        }

        void clear()
        {
            std::lock_guard<std::mutex> g(_m);
            _lines.clear();
        }

    private:
        std::mutex _m;
        std::vector<HookLine> _lines;
    };

    // The function to hand to sonvekSetLoggingOutputOverride.
    inline void hook(int level, const char* tag, const char* message) { HookLog::get().add(level, tag, message); }

    inline std::vector<HookLine> hookLines() { return HookLog::get().lines(); }

    // Lines whose "tag|message" holds the needle.
    inline size_t hookCount(const std::string& needle)
    {
        size_t n = 0;
        for (const HookLine& l : hookLines())
            n += ((l.tag + "|" + l.message).find(needle) != std::string::npos);
        return n;
    }

    // Started/stopped callbacks as "started"/"stopped", in delivery order.
    inline std::vector<std::string> lifeEvents()
    {
        std::vector<std::string> v;
        for (const Call& c : Recorder::get().calls())
        {
            if (c.field == 1) v.push_back("started");
            if (c.field == 2) v.push_back("stopped");
        }
        return v;
    }

    class ApiCallFixture : public ::testing::Test
    {
    protected:
        // What the policy adds to the common one: top-level members (each ending in a comma) and
        // members of "internals" (each starting with a comma).
        struct Options
        {
            const char* dirPrefix;
            const char* identity;
            std::string policyMembers;
            std::string internalsMembers;
        };

        explicit ApiCallFixture(Options options) : _options(std::move(options)) {}

        static void SetUpTestSuite() { ASSERT_TRUE(SonvekApi::libraryInit()); }

        void SetUp() override
        {
            std::string tmpl = std::string("/tmp/") + _options.dirPrefix + "_XXXXXX";
            const char* d = mkdtemp(&tmpl[0]);
            ASSERT_NE(d, nullptr);
            _dir = d;
            _policy = R"({"security":{"certificate":{"certificate":"test-certificate","key":"test-key"}},"dataDirectory":")" +
                      _dir + R"(","networking":{"defaultNic":"lo"},"timelines":{"enabled":false},)" +
                      _options.policyMembers + R"("internals":{"watchdog":{"enabled":false})" +
                      _options.internalsMembers + "}}";
            HookLog::get().clear();
            fillRecorders(_events);
            ASSERT_EQ(SONVEK_RESULT_OK, sonvekRegisterEventCallbacks(&_events));
            sonvekEnableNotifications(1);
            Recorder::get().clear();
        }

        void TearDown() override
        {
            sonvekShutdown();
            sonvekSetLoggingOutputOverride(nullptr);
            SonvekEvents_t none{};
            sonvekRegisterEventCallbacks(&none);
            if (!_dir.empty())
                commandOutput("rm -rf '" + _dir + "'");
        }

        void startApi()
        {
            ASSERT_EQ(SONVEK_RESULT_OK, sonvekInitialize(_policy.c_str(), _options.identity, _dir.c_str()));
            ASSERT_EQ(SONVEK_RESULT_OK, sonvekStart());
        }

        std::vector<Call> callsOf(int field)
        {
            std::vector<Call> v;
            for (const Call& c : Recorder::get().calls())
                if (c.field == field)
                    v.push_back(c);
            return v;
        }

        size_t count(int field) { return callsOf(field).size(); }

        // Calls of the field whose first argument is the id.
        size_t count(int field, const std::string& id)
        {
            size_t n = 0;
            for (const Call& c : callsOf(field))
                n += (!c.args.empty() && c.args[0] == id);
            return n;
        }

        bool waitUntil(const std::function<bool()>& pred) { return eventually(pred, 30000); }

        Options _options;
        std::string _dir;
        std::string _policy;
        SonvekEvents_t _events{};
    };
}
