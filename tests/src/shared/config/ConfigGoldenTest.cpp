// The default rendering of every class, compact and indented, against committed files. The files
// are checked once more by an independent JSON implementation (check_golden.py) when python3 is
// present. Run with SV_UPDATE_GOLDEN=1 to rewrite the files after a deliberate change.
#include "ConfigurationObjects.h"
#include "GoldenFiles.h"

#include <gtest/gtest.h>

#include <string>

using namespace ConfigurationObjects;
using GoldenFiles::Golden;

namespace
{

    // Builds a new T on every call, so each rendering shows the state right after construction and
    // nothing carries over from one indent to the next. T needs a default constructor and a
    // serialize(int).
    template <class T>
    Golden golden(const char* name)
    {
        return {name, [](int indent) { return T().serialize(indent); }};
    }

    const std::vector<Golden>& goldens()
    {
        // Built once, on the first call, and then shared by reference. A class is compared with
        // its committed files only if it has a row here, so a new configuration class needs one
        // too.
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
        // SV_TEST_SOURCE_DIR has to be defined by the build as a string literal. The closing slash
        // lets a file name be appended directly.
        return std::string(SV_TEST_SOURCE_DIR) + "/data/golden/";
    }
}

TEST(ConfigGolden, DefaultRenderingsMatchTheCommittedFiles)
{
    GoldenFiles::expectRenderingsMatchFiles(goldenDir(), goldens());
}

TEST(ConfigGolden, FilesParseWithAnIndependentParserWithKeysInByteOrder)
{
    // Gets only the directory and no renderings, so it judges the files as they are on disk,
    // whatever the serializer under test would produce.
    GoldenFiles::expectIndependentCheckPasses(goldenDir());
}
