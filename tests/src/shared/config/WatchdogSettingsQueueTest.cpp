#include "ConfigurationObjectsPolicy.h"
#include "CapturingLogger.h"
#include "TaskExecutor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The policy's watchdog section is handed to a task queue as it is; the queue takes its values
// member by member into settings of its own.
TEST(WatchdogSettings, StartTheQueueWatchdogWithThePolicyValues)
{
    ConfigurationObjects::WatchdogSettings w;
    ASSERT_TRUE(w.deserialize(R"({"intervalMs":5000,"hangDetectionMs":2500,"abortOnHang":false})"));

    CapturingLogger log;
    TaskExecutor te;
    te.setName("policyQ");
    te.start(TaskExecutor::DT_NORMAL);
    te.startWatchdog(&w);
    te.stopWatchdog();
    te.stop();

    EXPECT_EQ((std::vector<std::string>{
                  "watchdog('policyQ') configured poorly, changing to interval of 5000ms with detection of 2500ms"}),
              log.texts(ILogger::warning));
}
