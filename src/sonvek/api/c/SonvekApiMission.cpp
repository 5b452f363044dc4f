/*
 * Exports the two mission generators with C linkage. Both forward their arguments in order and
 * return the API layer's text pointer without copying it.
 */
#include "ApiCallGuard.h"
#include "ApiMissionCalls.h"
#include "SonvekInterface.h"

// Missions: the bodies are the API layer's, shared with the Java binding.
extern "C" {

SONVEK_API const char* sonvekGenerateMission(const char* keyPhrase, int audioGroupCount, const char* kestrixHost,
                                            const char* missionName)
{
    return SonvekApi::generateMission(keyPhrase, audioGroupCount, kestrixHost, missionName);
}

// Takes the same first four arguments as sonvekGenerateMission, then three for the certificate
// store. Those three are all text, so a swapped pair would compile unnoticed.
SONVEK_API const char* sonvekGenerateMissionUsingCertStore(const char* keyPhrase, int audioGroupCount,
                                                          const char* kestrixHost, const char* missionName,
                                                          const char* certStoreFn,
                                                          const char* certStorePasswordHexByteString,
                                                          const char* certStoreElement)
{
    return SonvekApi::generateMissionUsingCertStore(keyPhrase, audioGroupCount, kestrixHost, missionName, certStoreFn,
                                                    certStorePasswordHexByteString, certStoreElement);
}

}
