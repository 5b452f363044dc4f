#pragma once

#include <string>
#include <vector>

// Set from SONVEK_FORCE_CRASH_ON_TX / SONVEK_FORCE_CRASH_ON_RX: the group voice channel then ends the
// process on the next transmission or received packet (crash testing only).
extern bool g_forceCrashOnTx;
extern bool g_forceCrashOnRx;

// The part of library load and unload that every API layer shares. The API layer runs initialize
// first on load (then its own steps) and, on unload, stops and shuts down the engine before it
// calls deinitialize.
namespace LibraryLifecycle
{
    struct Options_t
    {
        const char* loggerName = "com.quilmar.sonvek";  // also the syslog identity
        bool syslogOn = true;                           // before SONVEK_LOG_SYSLOG is applied
    };

    // Creates GlobalVars (with the empty library certificate store), runs PlatformInit, creates and
    // publishes the process logger, applies the environment, starts the cryptography service with
    // the certificate-store loaders and sets the CA bundle locations. Only the first call after
    // start or after deinitialize acts; later calls return true. False when the platform refuses to
    // start (nothing is left behind then).
    bool initialize(const Options_t& options = Options_t());

    // Clears the library certificate store, stops the cryptography service, deletes the logger,
    // runs PlatformDeinit and deletes GlobalVars; the reverse of initialize. The module libraries the
    // engine kept mapped are closed first (on a dlclose of this library, by the thread that holds the
    // loader's lock already).
    void deinitialize();

    bool isInitialized();

    // SONVEK_TRUSTED_ROOT_CERTIFICATE_LOCATIONS: the texts between ";" in order, empty ones dropped.
    std::vector<std::string> splitLocations(const std::string& text);
}
