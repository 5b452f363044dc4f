#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

template <typename T> class SmartBuffer;

// Turns a passphrase into a sample mission: a control presence group and a number of audio groups,
// each with its own id, password, multicast address and port. Every node that runs it with the same
// passphrase, certificate, key, group count, relay host and name gets the same document, apart from
// its creation time and run time. All values come from one pool derived from the passphrase.
class MissionGenerator
{
public:
    static constexpr size_t POOL_SIZE = 16384;

    // One pool gives every drawn value a start position of its own, so it can never hold more than
    // about 5459 audio groups; counts that come near that are refused long before.
    static constexpr int MAX_AUDIO_GROUP_COUNT = 1000;

    // Attempts whose groups clash (two addresses that map alike) are made again from the next seed;
    // this many in a row means something is wrong with the pool.
    static constexpr uint64_t MAX_ATTEMPTS = 64;

    MissionGenerator();
    virtual ~MissionGenerator();

    // The mission rendered with an indent of 3, or an empty text on failure (pool not made, group
    // count refused, search exhausted). passphrase must not be null; the other texts may be.
    std::string generateMission(const char* passphrase, int audioGroupCount, const char* kxAddress,
                                const char* name, const char* certificatePem, const char* privateKeyPem);

    void clearData();

private:
    MissionGenerator(const MissionGenerator&) = delete;
    MissionGenerator& operator=(const MissionGenerator&) = delete;

    // False when no start position is left whose bytes repeat no earlier value.
    bool generateRandomBytes(uint8_t* buff, size_t count);
    bool hasContentBeenAllocatedBefore(const SmartBuffer<unsigned char>* sb) const;
    std::string generateGuid();
    std::string generatePassword();
    uint16_t generatePort();
    void generateNetworking(bool forControlPlane, nlohmann::json& targetObject);
    void generateKxList(const char* kxAddress, nlohmann::json& targetObject);

    bool makeAttempt(const std::string& seed, int audioGroupCount, const char* kxAddress, const char* name,
                     const char* certificatePem, const char* privateKeyPem, nlohmann::json& mission);

    uint8_t*                                _lookupTableContent = nullptr;  // owned, the pool
    size_t                                  _lookupTableSize = 0;
    size_t                                  _nextRandomByte = 0;
    std::vector<SmartBuffer<unsigned char>*> _buffers;                     // owned, values drawn this attempt
    uint16_t                                _lastPort = 0;
    bool                                    _exhausted = false;             // a draw found no fresh start
};
