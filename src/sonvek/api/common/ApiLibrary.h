#pragma once

#include "LibraryLifecycle.h"

class IAudioRecordingNotifications;
class IBridgeNotifications;
class IEngineNotifications;
class IGroupNotifications;
class IKestrixNotifications;

namespace SonvekApi
{
    // What a binding (the C API, the Java binding) hands the shared layer when its library loads: its
    // event subscribers, which every initialize gives the engine, and its own steps of the set-up and
    // the teardown.
    struct Binding_t
    {
        IEngineNotifications* engineEvents = nullptr;
        IGroupNotifications* groupEvents = nullptr;
        IBridgeNotifications* bridgeEvents = nullptr;
        IKestrixNotifications* kestrixEvents = nullptr;
        IAudioRecordingNotifications* recordingEvents = nullptr;    // null: recording outcomes stay inside
        void (*install)() = nullptr;        // after the shared set-up, such as the binding's platform hooks
        void (*uninstall)() = nullptr;      // before the shared teardown
        LibraryLifecycle::Options_t lifecycle;  // the process logger's name and first settings
    };

    // The one-time set-up: the shared library life (GlobalVars, platform, process logger,
    // environment, cryptography and trusted roots), the event switches, the G.711 tables, the
    // engine's up-calls into the API layer and the binding's own steps. A later call returns true and
    // changes nothing. False when the platform refuses to start: then nothing is left behind, not
    // even the mark of a set-up, and a later call tries again.
    bool libraryInit(const Binding_t& binding);

    // The reverse of libraryInit, for a library whose engine is stopped and shut down: no event
    // reaches the host any more, the certificate store is emptied, cryptography, logger and GlobalVars
    // go, held-back log lines are dropped. Safe to repeat; a later libraryInit sets up again.
    void libraryTeardown();

    // The subscribers of the binding that set the library up.
    const Binding_t& binding();

    // The engine's stop work has ended for an engine that had started: the stopped event is queued
    // first, then the run state returns to stopped. The engine calls it on "engineMainQ".
    void engineHasStopped();
}
