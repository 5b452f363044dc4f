// The default rendering of every class, compact and indented, against committed files. The files
// are checked once more by an independent JSON implementation (check_golden.py) when python3 is
// present. Run with SV_UPDATE_GOLDEN=1 to rewrite the files after a deliberate change.
#include "ConfigurationObjects.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

using namespace ConfigurationObjects;

namespace
{
    struct Golden
    {
        const char* name;
        std::function<std::string(int)> render;
    };

    template <class T>
    Golden golden(const char* name)
    {
        return {name, [](int indent) { return T().serialize(indent); }};
    }

    const std::vector<Golden>& goldens()
    {
        static const std::vector<Golden> all = {
            golden<NetworkAddress>("NetworkAddress"),
            golden<RtpProfile>("RtpProfile"),
            golden<EngineNetworkingKxUdpStreaming>("EngineNetworkingKxUdpStreaming"),
            golden<EnginePolicyNetworking>("EnginePolicyNetworking"),
            golden<EnginePolicyLogging>("EnginePolicyLogging"),
            golden<WatchdogSettings>("WatchdogSettings"),
            golden<TuningSettings>("TuningSettings"),
            golden<EnginePolicyInternals>("EnginePolicyInternals"),
            golden<Identity>("Identity"),
            golden<AudioRegistryDevice>("AudioRegistryDevice"),
            golden<AudioRegistry>("AudioRegistry"),
            golden<NamedAudioDevice>("NamedAudioDevice"),
            golden<EnginePolicyNamedAudioDevices>("EnginePolicyNamedAudioDevices"),
            golden<Aec>("Aec"),
            golden<Vad>("Vad"),
            golden<AndroidAudio>("AndroidAudio"),
            golden<Agc>("Agc"),
            golden<EnginePolicyAudio>("EnginePolicyAudio"),
            golden<ExternalModule>("ExternalModule"),
            golden<RtpMapEntry>("RtpMapEntry"),
            golden<EnginePolicyTimelines>("EnginePolicyTimelines"),
            golden<NetworkInterfaceDevice>("NetworkInterfaceDevice"),
            golden<ListOfNetworkInterfaceDevice>("ListOfNetworkInterfaceDevice"),
        };
        return all;
    }

    std::string goldenDir()
    {
        return std::string(SV_TEST_SOURCE_DIR) + "/data/golden/";
    }

    bool readFile(const std::string& path, std::string& out)
    {
        std::ifstream f(path, std::ios::binary);
        if (!f)
            return false;
        std::ostringstream ss;
        ss << f.rdbuf();
        out = ss.str();
        return true;
    }
}

TEST(ConfigGolden, DefaultRenderingsMatchTheCommittedFiles)
{
    const bool update = std::getenv("SV_UPDATE_GOLDEN") != nullptr;
    for (const auto& g : goldens())
    {
        for (int indent : {-1, 4})
        {
            const std::string path = goldenDir() + g.name + (indent < 0 ? ".compact.json" : ".json");
            SCOPED_TRACE(path);
            const std::string text = g.render(indent);
            if (update)
            {
                std::ofstream(path, std::ios::binary) << text;
                continue;
            }
            std::string expected;
            ASSERT_TRUE(readFile(path, expected));
            EXPECT_EQ(expected, text);
        }
    }
}

TEST(ConfigGolden, FilesParseWithAnIndependentParserWithKeysInByteOrder)
{
    if (std::system("command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 not installed";
    const std::string cmd = "python3 " + std::string(SV_TEST_SOURCE_DIR) + "/check_golden.py " + goldenDir();
    EXPECT_EQ(0, std::system(cmd.c_str()));
}
