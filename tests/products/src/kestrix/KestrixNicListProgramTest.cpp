// The relay server program with an interface its configuration names but its host lacks: the refusal
// lists every interface of the namespace it runs in, each with its addresses, also one without any.
#include "NetTestSupport.h"
#include "ProgramInNamespace.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

TEST(KestrixNicListProgram, MissingInterfaceListsTheHostsInterfacesWithTheirAddresses)
{
    NetNamespace x, y;
    if (!x.ok() || !y.ok())
        GTEST_SKIP() << "named network namespaces cannot be made here";
    VethPair lit(&x, "10.84.0.1/24", &y, "10.84.0.2/24");
    VethPair bare(&x, "", &y, "");
    ASSERT_TRUE(lit.ok() && bare.ok());
    ASSERT_TRUE(x.ip("addr add fd00:84::1/64 dev " + lit.nameA() + " nodad"));
    ASSERT_TRUE(withoutLinkLocal(x, lit.nameA()) && withoutLinkLocal(x, bare.nameA()));

    TempDir dir("kestrix-nics");
    const std::string cfg = dir.file("relay.json");
    std::ofstream(cfg) << R"({"id":"relay-nics","interfaceName":"nope0","configurationCheckSignalName":""})";
    ProgramInNamespace relay(x, {KESTRIXD_PROGRAM, "-cfg:" + cfg, "-nosyslog"}, dir.file("relay.log"),
                             {"SONVEK_LOG_SYSLOG=n", "SONVEK_LOG_USE_COLORS=n"});
    ASSERT_TRUE(eventually([&] { return !relay.running(); }, 60000)) << relay.log();
    EXPECT_EQ(1, relay.stop());

    const std::string log = relay.log();
    EXPECT_EQ(1u, fatalMainLinesWith(log, "interface 'nope0' not found found - the following nics are present:")) << log;
    EXPECT_EQ(1u, fatalMainLinesWith(log, "name='" + lit.nameA() + "' (), description=, family=2, addresses='10.84.0.1', "))
        << log;
    EXPECT_EQ(1u, fatalMainLinesWith(log, "name='" + lit.nameA() + "' (), description=, family=10, addresses='fd00:84::1', "))
        << log;
    EXPECT_EQ(1u, fatalMainLinesWith(log, "name='" + bare.nameA() + "' (), description=, family=-1, addresses='', ")) << log;
    EXPECT_EQ(1u, fatalMainLinesWith(log, "name='lo' (Local Loopback), description=, family=2, addresses='127.0.0.1', "))
        << log;
}
