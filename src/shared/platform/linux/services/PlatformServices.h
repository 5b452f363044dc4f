#pragma once

#include "Platform.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/types.h>

// The platform services that report through the process logger: process start-up and change
// notices, the platform's echo canceller, its secret store and its trusted roots. Linux build.

// How many PlatformInit calls have no matching PlatformDeinit yet; never below 0.
extern int g_initializationCount;

extern "C" {

// Process start-up and shut-down. PlatformInit always succeeds here; only the first of nested calls
// sets up the process (SIGPIPE ignored), every call clears the audio-offline flag.
bool PlatformInit();
void PlatformDeinit();

void PlatformOnProcessStarted();
void PlatformOnProcessEnded();
void PlatformOnThreadStarted();
void PlatformOnThreadEnded();

// A change name that the host posts ("SONVEK_PLATFORM_CHANGE_APP_..."); only the audio system
// offline/online names act here, unknown names are ignored.
void PlatformOnPlatformChangeNotification(const char* notification);
bool PlatformIsAudioAllowed();

// The platform's own acoustic echo canceller; p1 is the audio session id.
void PlatformEnableAec(intptr_t p1, intptr_t p2, intptr_t p3, intptr_t p4);
void PlatformDisableAec(intptr_t p1, intptr_t p2, intptr_t p3, intptr_t p4);

// What the Java binding provides on Android; this platform has no echo canceller of its own.
void PlatformEnableAec_Android(intptr_t p1, intptr_t p2, intptr_t p3, intptr_t p4);
void PlatformDisableAec_Android(intptr_t p1, intptr_t p2, intptr_t p3, intptr_t p4);

// No platform secret store here: all three answer false and touch nothing.
bool PlatformStoreSecret(const char* key, const char* val);
bool PlatformDeleteSecret(const char* key);
bool PlatformGetSecret(const char* key, char** retval);

// Trusted roots. The defaults are the system's PEM bundle file; every location is read as a PEM
// bundle and each certificate that parses is added to the store. A host application that supplies
// its roots through the platform host hooks (PlatformHostHooks.h) replaces the locations. Returns
// the number added, 0 for a null store.
void PlatformSetDefaultTrustedRootCertificateLocations(std::vector<std::string>* locations);
int PlatformAddTrustedRootCertificates(X509_STORE* store, std::vector<std::string>* locations);

}
