/*
 * Derives a whole sample mission from a passphrase, the same each time apart from its time values.
 * generateMission runs numbered attempts: each hashes passphrase and counter into a seed,
 * stretches that into a byte pool, and draws ids, passwords, addresses and a starting port from
 * it. The draws share one cursor and one list of values already handed out, so their order decides
 * the outcome. An attempt whose groups clash is discarded whole and the next counter tried, while
 * a pool without fresh values ends the run.
 */
#include "MissionGenerator.h"

#include "ConfigJson.h"
#include "ConfigurationObjectsGroup.h"
#include "Crypto.h"
#include "Log.h"
#include "SmartBuffer.h"
#include "UtilsClock.h"
#include "UtilsText.h"

#include <chrono>
#include <cstdio>
#include <cstring>

using json = nlohmann::json;

namespace
{
    constexpr const char* TAG = "MissionGenerator";

    constexpr const char* DEFAULT_MISSION_NAME = "Sample Generated Mission";
    constexpr const char* MISSION_DESCRIPTION = "This mission was produced by the Sonvek mission generator.";
    // The 32 bytes of a SHA-256 digest as hexadecimal text. makeAttempt reads this many bytes of
    // the seed without looking at its length.
    constexpr size_t SEED_MATERIAL_SIZE = 64;

    constexpr int GROUP_TYPE_AUDIO = 1;
    constexpr int GROUP_TYPE_PRESENCE = 2;

    // Bounds on the previous port, not on the next: 6999 leads to 7000 or 7001, and 59999 to 60000
    // or 60001. A previous port outside them restarts the sequence.
    constexpr uint16_t PORT_RANGE_LOW = 6999;
    constexpr uint16_t PORT_RANGE_HIGH = 59999;
    constexpr uint16_t PORT_RESTART = 13333;
    constexpr int KX_PORT = 7443;

    // The seed of one attempt: SHA-256 of the passphrase and the attempt counter (little endian).
    bool makeSeed(const char* passphrase, uint64_t counter, std::string& seed)
    {
        uint8_t counterBytes[8];
        for (size_t i = 0; i < sizeof(counterBytes); i++)
        {
            // Shifting instead of copying the integer's memory gives the same bytes on every
            // machine: 258 becomes 02 01 and six zeros.
            counterBytes[i] = static_cast<uint8_t>(counter >> (8 * i));
        }
        Crypto::Digester d;
        if (!d.open() || !d.add(passphrase, strlen(passphrase)) || !d.add(counterBytes, sizeof(counterBytes)) ||
            !d.finalize())
        {
            return false;
        }
        seed = d.getDigestHexString();
        return true;
    }

    // Compares each pair of groups, and the mission id with each group id. Looking at rx is
    // enough, since generateNetworking gives tx the same endpoint.
    bool groupsClash(const json& mission)
    {
        const json& groups = mission["groups"];
        for (size_t g = 0; g < groups.size(); g++)
        {
            if (groups[g]["id"] == mission["id"])
            {
                return true;
            }
            for (size_t h = g + 1; h < groups.size(); h++)
            {
                if (groups[g]["id"] == groups[h]["id"] ||
                    groups[g]["cryptoPassword"] == groups[h]["cryptoPassword"] ||
                    groups[g]["rx"]["address"] == groups[h]["rx"]["address"] ||
                    groups[g]["rx"]["port"] == groups[h]["rx"]["port"])
                {
                    return true;
                }
            }
        }
        return false;
    }
}

MissionGenerator::MissionGenerator() = default;

MissionGenerator::~MissionGenerator()
{
    clearData();
}

void MissionGenerator::clearData()
{
    // The pool is released with delete[], so whatever fills _lookupTableContent must have
    // allocated it with new[]. The cursor, the last port and _exhausted stay as they are;
    // makeAttempt sets those.
    delete[] _lookupTableContent;
    _lookupTableContent = nullptr;
    _lookupTableSize = 0;
    for (SmartBuffer<unsigned char>* sb : _buffers)
    {
        delete sb;
    }
    _buffers.clear();
}

bool MissionGenerator::hasContentBeenAllocatedBefore(const SmartBuffer<unsigned char>* sb) const
{
    for (const SmartBuffer<unsigned char>* prev : _buffers)
    {
        // Only the shorter length is compared, so a shared beginning counts as a repeat: after a
        // 2-byte draw of 12 34, no 16-byte id starting with 12 34 is accepted. An empty candidate
        // would match any earlier value, which is why generateRandomBytes refuses a count of 0.
        size_t m = std::min(sb->getUsed(), prev->getUsed());
        if (memcmp(sb->getBuffer(), prev->getBuffer(), m) == 0)
        {
            return true;
        }
    }
    return false;
}

// Reads the pool as a ring. A draw of 16 bytes at 16380 takes 16380 to 16383, then 0 to 11, and
// leaves the cursor at 12. When the bytes repeat an earlier value, the start moves on by one and
// the draw is tried again. On failure buff is left untouched.
bool MissionGenerator::generateRandomBytes(uint8_t* buff, size_t count)
{
    if (_lookupTableContent == nullptr || _lookupTableSize == 0 || count == 0)
    {
        _exhausted = true;
        return false;
    }

    size_t start = (_nextRandomByte >= _lookupTableSize) ? 0 : _nextRandomByte;
    SmartBuffer<unsigned char>* candidate = new SmartBuffer<unsigned char>();
    candidate->reserveSize(count);

    // Every start position is tried at most once: a pool that has none left fails the draw instead
    // of searching for ever.
    for (size_t tries = 0; tries < _lookupTableSize; tries++)
    {
        candidate->rewind();
        size_t pos = start;
        for (size_t i = 0; i < count; i++)
        {
            candidate->getBuffer()[i] = _lookupTableContent[pos];
            pos = (pos + 1 == _lookupTableSize) ? 0 : pos + 1;
        }
        candidate->setUsed(count);

        if (!hasContentBeenAllocatedBefore(candidate))
        {
            _nextRandomByte = pos;
            memcpy(buff, candidate->getBuffer(), count);
            _buffers.push_back(candidate);
            return true;
        }
        start = (start + 1 == _lookupTableSize) ? 0 : start + 1;
    }

    delete candidate;
    // The flag stays set until the next attempt, so callers that ignore the result, such as
    // generatePort, still have their failure noticed by generateMission.
    _exhausted = true;
    return false;
}

std::string MissionGenerator::generateGuid()
{
    uint8_t bytes[16];
    std::string rc;
    if (generateRandomBytes(bytes, sizeof(bytes)))
    {
        Utils::stringFromGuid(bytes, &rc);
    }
    return rc;
}

// 32 drawn bytes become 64 hexadecimal characters; a failed draw gives an empty text.
std::string MissionGenerator::generatePassword()
{
    uint8_t bytes[32];
    if (!generateRandomBytes(bytes, sizeof(bytes)))
    {
        return std::string();
    }
    return Utils::bytesToHexString(bytes, sizeof(bytes));
}

// Gives the point the port sequence starts from, not a port that is used itself. A failed draw
// yields 0, which lies below the range and so leads to the restart port.
uint16_t MissionGenerator::generatePort()
{
    uint8_t bytes[2] = {0, 0};
    generateRandomBytes(bytes, sizeof(bytes));
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Control groups get odd ports and audio groups even ones. From a starting value of 4660, outside
// the range, the control group gets 13333 and the audio groups 13334, 13336 and so on.
void MissionGenerator::generateNetworking(bool forControlPlane, json& targetObject)
{
    uint32_t c = (_lastPort >= PORT_RANGE_LOW && _lastPort <= PORT_RANGE_HIGH) ? _lastPort + 1u : PORT_RESTART;
    bool wantOdd = forControlPlane;
    if (((c & 1u) != 0) != wantOdd)
    {
        // At most 60001 comes out of this step, so the cast to 16 bits loses nothing.
        c++;
    }
    _lastPort = static_cast<uint16_t>(c);

    uint8_t b[3] = {0, 0, 0};
    generateRandomBytes(b, sizeof(b));
    for (size_t i = 0; i < sizeof(b); i++)
    {
        if (b[i] == 0 || b[i] == 255)
        {
            b[i] = static_cast<uint8_t>(i + 1);
        }
    }
    char address[32];
    snprintf(address, sizeof(address), "239.%u.%u.%u", b[0], b[1], b[2]);

    json ep = json::object();
    ep["address"] = address;
    ep["port"] = _lastPort;
    targetObject["rx"] = ep;
    targetObject["tx"] = ep;
}

void MissionGenerator::generateKxList(const char* kxAddress, json& targetObject)
{
    // Without a relay address the group gets no "kestrixs" key at all, rather than an empty list.
    if (kxAddress == nullptr || kxAddress[0] == 0)
    {
        return;
    }
    json host = json::object();
    host["address"] = kxAddress;
    host["port"] = KX_PORT;
    json entry = json::object();
    entry["host"] = host;
    entry["verifyPeer"] = true;
    entry["allowSelfSignedCertificate"] = false;
    targetObject["kestrixs"] = json::array({entry});
}

// The order of the draws is part of the result: port, mission id, then id, password and address of
// each group, the control group first. Moving, adding or dropping a draw changes the missions that
// existing passphrases produce.
bool MissionGenerator::makeAttempt(const std::string& seed, int audioGroupCount, const char* kxAddress,
                                   const char* name, const char* certificatePem, const char* privateKeyPem,
                                   json& mission)
{
    clearData();
    _exhausted = false;
    _lookupTableSize = POOL_SIZE;
    _nextRandomByte = 0;

    uint8_t* pool = nullptr;
    if (!Crypto::createRandomBytesFromPassphrase(reinterpret_cast<const uint8_t*>(seed.data()), SEED_MATERIAL_SIZE,
                                                 POOL_SIZE, &pool, certificatePem, privateKeyPem) ||
        pool == nullptr)
    {
        // Keeps the size in step with the null pool pointer that clearData left.
        _lookupTableSize = 0;
        return false;
    }
    // From here the object owns the pool, and clearData frees it.
    _lookupTableContent = pool;

    mission = json::object();
    json groups = json::array();

    _lastPort = generatePort();
    mission["id"] = generateGuid();
    mission["name"] = (name != nullptr && name[0] != 0) ? name : DEFAULT_MISSION_NAME;
    mission["description"] = MISSION_DESCRIPTION;

    Utils::Timepoint_t now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    json meta = json::object();
    meta["created"] = Utils::timepointStringIso8601(now);
    meta["version"] = 1;
    mission["meta"] = meta;

    {
        json g = json::object();
        g["type"] = GROUP_TYPE_PRESENCE;
        g["id"] = generateGuid();
        g["name"] = "Mission Control";
        g["cryptoPassword"] = generatePassword();
        g["blockAdvertising"] = true;
        generateNetworking(true, g);
        generateKxList(kxAddress, g);
        groups.push_back(std::move(g));
    }

    // A count of zero or less leaves just the control group. Each audio group draws 16 + 32 + 3 =
    // 51 bytes, so 1000 groups go round the 16384-byte pool about three times, and later values
    // overlap earlier ones from other start positions.
    for (int i = 1; i <= audioGroupCount; i++)
    {
        json g = json::object();
        g["type"] = GROUP_TYPE_AUDIO;
        g["id"] = generateGuid();
        g["name"] = "Group " + std::to_string(i);
        g["cryptoPassword"] = generatePassword();
        g["blockAdvertising"] = true;
        generateNetworking(false, g);
        generateKxList(kxAddress, g);

        json txAudio = json::object();
        txAudio["encoder"] = ConfigurationObjects::TxAudio::ctOpus16000;
        txAudio["framingMs"] = 60;
        txAudio["fdx"] = false;
        txAudio["maxTxSecs"] = 30;
        g["txAudio"] = txAudio;

        json timeline = json::object();
        timeline["enabled"] = true;
        timeline["maxAudioTimeMs"] = 60000;
        g["timeline"] = timeline;

        groups.push_back(std::move(g));
    }

    mission["groups"] = std::move(groups);
    return true;
}

std::string MissionGenerator::generateMission(const char* passphrase, int audioGroupCount, const char* kxAddress,
                                              const char* name, const char* certificatePem,
                                              const char* privateKeyPem)
{
    // makeSeed calls strlen on the passphrase, so null has to be turned away first.
    if (passphrase == nullptr)
    {
        return std::string();
    }
    if (audioGroupCount > MAX_AUDIO_GROUP_COUNT)
    {
        LOG_E(TAG, "refusing %d audio groups; at most %d fit in one mission", audioGroupCount,
              MAX_AUDIO_GROUP_COUNT);
        return std::string();
    }

    try
    {
        uint64_t startNanos = Utils::getTickNanos();
        json mission;

        // Nodes with the same inputs reject the same attempts and so stop at the same counter.
        // Starting anywhere but 1 would change the results.
        for (uint64_t counter = 1;; counter++)
        {
            if (counter > MAX_ATTEMPTS)
            {
                LOG_E(TAG, "no clash-free mission after %llu attempts",
                      static_cast<unsigned long long>(MAX_ATTEMPTS));
                return std::string();
            }

            std::string seed;
            if (!makeSeed(passphrase, counter, seed) ||
                !makeAttempt(seed, audioGroupCount, kxAddress, name, certificatePem, privateKeyPem, mission))
            {
                return std::string();
            }
            // Tested before the clashes: failed draws leave empty ids and passwords, which would
            // look like a clash and cause pointless further attempts.
            if (_exhausted)
            {
                LOG_E(TAG, "the pool has no fresh values left for %d audio groups",
                      audioGroupCount);
                return std::string();
            }
            if (!groupsClash(mission))
            {
                break;
            }
        }

        Crypto::Digester d;
        // Hashes the pool of the accepted attempt, so this has to run before anything calls
        // clearData.
        if (!d.open() || !d.add(_lookupTableContent, _lookupTableSize) || !d.finalize())
        {
            return std::string();
        }
        json generator = json::object();
        generator["fieldHash"] = d.getDigestHexString();
        // Covers the rejected attempts and the digest but not the rendering; 2500000 ns is written
        // as 2.5.
        generator["execMs"] = static_cast<double>(Utils::getTickNanos() - startNanos) / 1000000.0;
        mission["generator"] = generator;

        return ConfigurationObjects::ConfigJson::renderDocument(mission, 3);
    }
    catch (...)
    {
        // Exceptions, from the JSON library or from allocation for instance, end here and reach
        // the caller as the same empty text as other failures.
        return std::string();
    }
}
