#pragma once

#include "ConfigurationObjects.h"
#include "SonvekTypes.h"

#include <cstdint>
#include <string>

class CertStore;

// What the host tells the engine about itself and how it is to run: the policy with its defaults
// and checks applied, the user identity and its binary node id, the mission id, the system flags,
// the certificate store and the temporary storage path.
// Runs on: the host's thread while the engine is set up (initialisation, identity, policy), and
// "engineMainQ" for the mission id; every queue reads it while the engine runs.
class EngineSettings
{
public:
    static constexpr int SYSFLAG_WORD_COUNT = 10;

    // A fresh node id, no mission id, no store, and the first word of system flags from the
    // environment.
    void reset();

    void setTempStoragePath(const char* pszTempStoragePath);
    void setCertStore(CertStore* pCertStore) { _pCertStore = pCertStore; }
    void setUserIdentity(const char* pszJson);
    // "engineMainQ" only.
    void setMissionId(const std::string& id);
    // The policy with its defaults, references and ranges settled; false keeps nothing usable.
    bool applyPolicy(const char* pszJson);

    const ConfigurationObjects::EnginePolicy& policy() const { return _policy; }
    ConfigurationObjects::EnginePolicy& policy() { return _policy; }
    const ConfigurationObjects::Identity& identity() const { return _userIdentity; }
    const _SonvekNodeId_t& binaryNodeId() const { return _binaryNodeId; }
    // Read on "engineMainQ", where setMissionId writes it.
    const std::string& missionId() const { return _missionId; }
    int maxTxSecs() const { return _maxTxSecs; }
    uint64_t sysFlagsWord(int index) const;
    // The file the primary database opens, as the policy names it.
    const std::string& databaseFilename() const { return _databaseFilename; }

private:
    static void checkAndDefaultTuningValue(const char* nm, uint32_t* var, uint32_t invalidValue, uint32_t defaultValue);

    // The steps of applyPolicy, in their order.
    void applyTuningDefaults();
    bool resolveDefaultCertificates();
    void applyInternalsDefaults();
    void applyTimelineDefaults();
    void applyRangeChecks();
    void applyAudioFormat();
    void resolveDataDirectory();
    void chooseDatabaseFile();
    void resolveTimelineStorage();
    void checkUdpStreaming();

    ConfigurationObjects::EnginePolicy _policy;
    ConfigurationObjects::Identity _userIdentity;
    _SonvekNodeId_t _binaryNodeId = {};
    std::string _missionId;
    std::string _tempStoragePath;
    std::string _databaseFilename;
    int _maxTxSecs = 0;
    uint64_t _sysFlags[SYSFLAG_WORD_COUNT] = {};
    CertStore* _pCertStore = nullptr;   // borrowed: the API layer owns the store
};
