#include "ProgramInNamespace.h"
#include "TempDir.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// The daemons' tests start their programs, and the tools around them, through ProgramInNamespace:
// whatever a program starts in its group must end with it, or the suite leaves processes behind.

namespace
{
// How many processes of the group still run, as ps lists them (zombies have ended).
int liveInGroup(long pgid)
{
    const std::string out = commandOutput("ps -e -o pgid=,stat= | awk -v g=" + std::to_string(pgid) +
                                          " '$1 == g && $2 !~ /^Z/' | wc -l");
    return atoi(out.c_str());
}
}

TEST(ProgramInNamespace, EndsTheWholeGroupWhenStoppedOrWhenTheProgramLeavesAlone)
{
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << "named network namespaces cannot be made here";
    struct Case
    {
        const char* name;
        const char* script;             // run by /bin/sh -c; writes its own pid, the group's id
        int runningMembers;             // the group's live processes once it is under way
        bool leavesAlone;
        int exitCode;
    };
    const Case cases[] = {
        {"a pipeline stopped while it runs", "echo $$ > leader; sleep 3600 | sleep 3600", 3, false, -1},
        {"a shell that leaves a background job behind", "sleep 3600 & echo $$ > leader; exit 3", 1, true, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        long pgid = 0;
        {
            ProgramInNamespace program(ns, {"/bin/sh", "-c", std::string("cd ") + dir.path() + "; " + c.script},
                                       dir.file("log"));
            ASSERT_TRUE(eventually([&] {
                pgid = atol(readFileText(dir.file("leader")).c_str());
                return pgid > 0 && liveInGroup(pgid) == c.runningMembers;
            }, 30000)) << "group " << pgid << ": " << liveInGroup(pgid) << " running";
            if (c.leavesAlone)
            {
                EXPECT_TRUE(eventually([&] { return !program.running(); }, 30000));
                EXPECT_EQ(0, liveInGroup(pgid)) << "left running by a program that has ended";
            }
            EXPECT_EQ(c.exitCode, program.stop());
            EXPECT_EQ(0, liveInGroup(pgid)) << "left running by a stop";
        }
        // The members that outlived it hold the group's number, so this reaches them only.
        if (liveInGroup(pgid) > 0)
            kill(static_cast<pid_t>(-pgid), SIGKILL);
    }
}
