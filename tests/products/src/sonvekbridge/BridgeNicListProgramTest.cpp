// The bridge service program with a default interface its host lacks: the refusal lists every
// interface of the namespace it runs in, each with its addresses, also one without any.
#include "NetTestSupport.h"
#include "ProgramInNamespace.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

TEST(BridgeNicListProgram, MissingDefaultInterfaceListsTheHostsInterfacesWithTheirAddresses)
{
    NetNamespace x, y;
    if (!x.ok() || !y.ok())
        GTEST_SKIP() << "named network namespaces cannot be made here";
    VethPair lit(&x, "10.85.0.1/24", &y, "10.85.0.2/24");
    VethPair bare(&x, "", &y, "");
    ASSERT_TRUE(lit.ok() && bare.ok());
    ASSERT_TRUE(x.ip("addr add 10.85.1.1/24 dev " + lit.nameA()));
    ASSERT_TRUE(withoutLinkLocal(x, lit.nameA()) && withoutLinkLocal(x, bare.nameA()));

    TempDir dir("bridge-nics");
    const std::string cfg = dir.file("bridge.json");
    std::ofstream(cfg) << R"({"id":"bridge-nics","configurationCheckSignalName":"",)"
                          R"("enginePolicy":{"networking":{"defaultNic":"nope0"}}})";
    ProgramInNamespace bridge(x, {SONVEKBRIDGED_PROGRAM, "-cfg:" + cfg, "-nosyslog"}, dir.file("bridge.log"),
                              {"SONVEK_LOG_SYSLOG=n", "SONVEK_LOG_USE_COLORS=n"});
    ASSERT_TRUE(eventually([&] { return !bridge.running(); }, 60000)) << bridge.log();
    EXPECT_EQ(1, bridge.stop());

    const std::string log = bridge.log();
    EXPECT_EQ(1u, fatalMainLinesWith(log, "interface 'nope0' not found found - the following nics are present:"))
        << log;
    // Two addresses of one family: one line that names both.
    EXPECT_EQ(1u, fatalMainLinesWith(log, "name='" + lit.nameA() + "' (), description=, family=2, "
                                            "addresses='10.85.0.1, 10.85.1.1', "))
        << log;
    EXPECT_EQ(1u, fatalMainLinesWith(log, "name='" + lit.nameA() + "' ")) << log;
    EXPECT_EQ(1u, fatalMainLinesWith(log, "name='" + bare.nameA() + "' (), description=, family=-1, addresses='', "))
        << log;
    EXPECT_EQ(1u, fatalMainLinesWith(log, "name='lo' (Local Loopback), description=, family=2, addresses='127.0.0.1', "))
        << log;
}
