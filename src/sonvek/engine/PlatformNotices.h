#pragma once

#include <string>

class RelayLinks;
class TaskExecutor;

// The host's notices of platform changes (a JSON array of change names): network up and down reach
// the process flag and the relay links; every name goes on to the platform's own listeners.
// Runs on: "engineMainQ"; the notices are posted from the host's thread.
class PlatformNotices
{
public:
    PlatformNotices(TaskExecutor& mainQueue, RelayLinks& relayLinks);

    PlatformNotices(const PlatformNotices&) = delete;
    PlatformNotices& operator=(const PlatformNotices&) = delete;

    void platformNotifyChanges(const char* jsonChangesArray);

private:
    void runPlatformNotifyChanges(const std::string& text);
    void handleChange(const std::string& name);

    TaskExecutor& _te;          // borrowed: "engineMainQ"
    RelayLinks& _relayLinks;    // borrowed: a part of the same engine
};
