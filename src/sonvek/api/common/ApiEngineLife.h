#pragma once

#include <functional>
#include <string>

namespace ConfigurationObjects
{
    class EnginePolicy;
}

// The engine's life as both bindings drive it: initialize, start, stop, shutdown and the stop they
// share, under the run state. Each binding calls these from its own entry points with the name it
// logs and queues under, and adds its own steps through the call's members.
namespace SonvekApi
{
    struct InitializeCall_t
    {
        const char* callName = "";      // in the log, and the name of the task on "apiCallQ"
        std::string policyText;
        std::string identityText;
        std::string tempStoragePath;

        // The binding's steps once the library checks have passed and before the documents are read
        // (the Java binding takes its host references there): SONVEK_RESULT_OK, or the result to
        // answer with nothing taken.
        std::function<int()> takeHostReferences;
        // Undoes them when the initialize fails afterwards, so a failed initialize leaves nothing.
        std::function<void()> releaseHostReferences;
        // The binding's own changes to the policy before the engine gets it.
        std::function<void(ConfigurationObjects::EnginePolicy&)> adjustPolicy;
    };

    int initializeEngine(InitializeCall_t& call);
    int startEngine(const char* callName);
    int stopEngine(const char* callName);
    // releaseHostReferences runs once the engine and both queues are gone.
    int shutdownEngine(const char* callName, const std::function<void()>& releaseHostReferences);

    // The stop of the stop call (sync false), of shutdown and of unload (sync true, waiting for the
    // stopped state).
    int internalStop(bool sync);

    // Closes the internal audio gate and waits until no internal speaker read is in progress.
    void waitForHostAudioToLeave();
}
