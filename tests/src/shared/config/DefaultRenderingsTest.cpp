// Renderings of freshly built objects against golden files written out from the member tables.
#include "ConfigJson.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

using namespace ConfigurationObjects;

namespace
{
    // Reads the file as raw bytes; without binary mode some platforms would translate line ends
    // and the exact comparison would suffer. A file that cannot be opened gives an empty string
    // and no error, so the caller has to check for that.
    std::string readGolden(const std::string& fileName)
    {
        std::ifstream in(std::string(SV_TEST_SOURCE_DIR) + "/data/tls_certs_policy/" + fileName, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Writer-only and reader-less classes are rendered through their JSON writer.
    template <class T>
    std::string renderThroughWriter(int indent)
    {
        // Starts as JSON null and is filled by the class's own to_json. Going through
        // renderDocument gives these classes the same compact and indented forms as those with a
        // serialize() of their own.
        json j;
        to_json(j, T());
        return ConfigJson::renderDocument(j, indent);
    }

    // For classes that have serialize(); this also covers the member function itself, which the
    // variant above goes around.
    template <class T>
    std::string renderThroughSerialize(int indent)
    {
        return T().serialize(indent);
    }

    struct RenderCase
    {
        const char* name;
        // Takes the indent and returns the text. Both templates fit this signature, so one table
        // can hold classes rendered either way.
        std::function<std::string(int)> render;
    };
}

TEST(DefaultRenderings, MatchGoldenFilesCompactAndIndented)
{
    // The name does two jobs: it labels failures and it is the stem of the two file names, so it
    // must match the files in the data directory exactly.
    const RenderCase cases[] = {
        {"CertificateSubjectElement", renderThroughWriter<CertificateSubjectElement>},
        {"CertificateDescriptor", renderThroughSerialize<CertificateDescriptor>},
        {"SecurityCertificate", renderThroughWriter<SecurityCertificate>},
        {"SecureSignature", renderThroughSerialize<SecureSignature>},
        {"RiffDescriptor", renderThroughSerialize<RiffDescriptor>},
        {"StringRestrictionList", renderThroughSerialize<StringRestrictionList>},
        {"Tls", renderThroughSerialize<Tls>},
        {"Advertising", renderThroughSerialize<Advertising>},
        {"DiscoveryCorvane", renderThroughSerialize<DiscoveryCorvane>},
        {"DiscoverySsdp", renderThroughSerialize<DiscoverySsdp>},
        {"DiscoverySap", renderThroughSerialize<DiscoverySap>},
        {"DiscoveryCistech", renderThroughSerialize<DiscoveryCistech>},
        {"DiscoveryTrellisware", renderThroughSerialize<DiscoveryTrellisware>},
        {"DiscoveryLimits", renderThroughSerialize<DiscoveryLimits>},
        {"DiscoveryConfiguration", renderThroughSerialize<DiscoveryConfiguration>},
        {"KvPair", renderThroughWriter<KvPair>},
        {"CertStoreCertificate", renderThroughWriter<CertStoreCertificate>},
        {"CertStore", renderThroughSerialize<CertStore>},
        {"CertStoreCertificateElement", renderThroughWriter<CertStoreCertificateElement>},
        {"CertStoreDescriptor", renderThroughSerialize<CertStoreDescriptor>},
        {"EnginePolicySecurity", renderThroughSerialize<EnginePolicySecurity>},
        {"EnginePolicyDatabase", renderThroughSerialize<EnginePolicyDatabase>},
        {"EngineStatusReportConfiguration", renderThroughSerialize<EngineStatusReportConfiguration>},
        {"EnginePolicy", renderThroughSerialize<EnginePolicy>},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string compact = readGolden(std::string(c.name) + ".compact.json");
        const std::string indented = readGolden(std::string(c.name) + ".indent4.json");
        // Catches a file that is absent or empty before the comparison. ASSERT ends the whole test
        // at that row, while a mismatch in the EXPECT lines below lets the remaining classes run.
        ASSERT_FALSE(compact.empty());
        ASSERT_FALSE(indented.empty());
        EXPECT_EQ(compact, c.render(-1));
        // The indent of 4 belongs to the .indent4.json suffix; the two have to change together.
        EXPECT_EQ(indented, c.render(4));
    }
}
