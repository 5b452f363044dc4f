#pragma once

// Missions from the engine, made on "apiCallQ" while the caller waits. The calling thread's result
// text: the mission, or empty before initialize and after shutdown. Nothing is thrown.
namespace SonvekApi
{
    const char* generateMission(const char* keyPhrase, int audioGroupCount, const char* kestrixHost,
                                const char* missionName);
    const char* generateMissionUsingCertStore(const char* keyPhrase, int audioGroupCount, const char* kestrixHost,
                                              const char* missionName, const char* certStoreFn,
                                              const char* certStorePasswordHexByteString,
                                              const char* certStoreElement);
}
