// Payload, node and asset events of the groups, re-posted on "engineMainQ" like every group event.
// The byte copies of received payloads are made on the producer's thread and belong to the task:
// they go with its last copy, so a task the queue refuses or drops frees them too. Discovered assets
// become groups, but only under the rules that keep outside input from reaching the application's
// own groups or this machine's files.

#include "Engine.h"

#include "CryptoCertificates.h"
#include "Group.h"
#include "ILogger.h"
#include "UtilsText.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace
{
    const char* TAG = "Engine";

    // A null text becomes an empty string, because building a std::string from a null pointer is
    // undefined. The copies are made while the event call is still running, so the producer's
    // pointers need to stay valid only until that call returns. From then on null and "" look the
    // same, and a subscriber gets "" where the producer passed null.
    std::string copyOf(const char* s)
    {
        return (s != nullptr) ? std::string(s) : std::string();
    }

    // One copy of the bytes per event, shared by the copies of its task and released with the last.
    std::shared_ptr<const std::vector<uint8_t>> copyBytes(const uint8_t* pb, size_t cb)
    {
        // The vector exists even for a null pointer or a zero length, so the tasks can use
        // b->data() and b->size() without a null check. An empty payload therefore reaches the
        // subscriber with size 0.
        auto v = std::make_shared<std::vector<uint8_t>>();
        if (pb != nullptr && cb > 0)
        {
            v->assign(pb, pb + cb);
        }
        return v;
    }

    // Tested before a debug line is built, so that neither the log text nor the descriptor parsing
    // of the node events costs anything at higher log levels.
    bool debugOn()
    {
        return g_logger != nullptr && g_logger->proceedAtLevel(ILogger::debug);
    }

    // An asset id ends up in file names (captures, recordings): it must be one plain path component.
    bool isSafePathComponent(const std::string& id)
    {
        // An empty id names no file, and "." and ".." name directories. Only the exact texts are
        // refused here: "cam.1" and "..x" go on to the character check and pass it.
        if (id.empty() || id == "." || id == "..")
        {
            return false;
        }
        // The bytes are read as unsigned so that UTF-8 names survive. The byte 0xC3 is 195 here
        // and passes, while as a signed char it would be -61, fall below 0x20 and have the id
        // refused.
        for (unsigned char c : id)
        {
            if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
            {
                return false;
            }
        }
        return true;
    }

    // Certificate texts that came over the network are data: literal PEM only, never a reference
    // this process would resolve against its own files or store.
    void keepLiteral(std::string& pem, bool isKey)
    {
        // Both finalizers work on the caller's string in place. A key and a certificate go through
        // different ones, so the flag has to match the field being handed in.
        if (isKey)
        {
            Crypto::finalizeKeyPem(pem, Crypto::poReceived);
        }
        else
        {
            Crypto::finalizeCertPem(pem, Crypto::poReceived);
        }
        // Whatever still starts with '@' after finalizing is emptied instead of kept. The empty
        // string is also the mark by which the CA list drops the entry afterwards.
        if (!pem.empty() && pem[0] == '@')
        {
            pem.clear();
        }
    }

    // Changes the relays in place. A refused certificate or key stays behind as an empty field of
    // its relay, and the relay itself is kept.
    void keepLiteralCertificates(std::vector<ConfigurationObjects::Kestrix>& relays)
    {
        for (ConfigurationObjects::Kestrix& kx : relays)
        {
            keepLiteral(kx.certificate, false);
            keepLiteral(kx.certificateKey, true);
            for (std::string& ca : kx.caCertificates)
            {
                keepLiteral(ca, false);
            }
            // Emptied CA entries are removed, not left as blanks. With three entries of which the
            // second was emptied, remove moves the third into its place and erase cuts the tail,
            // leaving two in their old order. Entries that arrived empty go the same way.
            kx.caCertificates.erase(std::remove(kx.caCertificates.begin(), kx.caCertificates.end(), std::string()),
                                    kx.caCertificates.end());
        }
    }

    // What a descriptor would do to this machine rather than to the group on the network: devices,
    // interfaces, files, captures and impairments stay as this engine's defaults.
    void resetLocalEffects(ConfigurationObjects::Group& g)
    {
        // A default-constructed group supplies the values. Fields not reset below keep what the
        // descriptor says, so a new group field that touches this machine has to be added here, or
        // a discovered asset could set it.
        const ConfigurationObjects::Group defaults;
        g.interfaceName = defaults.interfaceName;
        g.audio = defaults.audio;
        g.timeline = defaults.timeline;
        g.rxCapture = defaults.rxCapture;
        g.txCapture = defaults.txCapture;
        g.rxImpairment = defaults.rxImpairment;
        g.txImpairment = defaults.txImpairment;
        g.appTransport = defaults.appTransport;
        g.allowLoopback = defaults.allowLoopback;
        g.bridgeTargetOutputDetail = defaults.bridgeTargetOutputDetail;
        g._attached.setNull();
        // Relays occur in two places of a group, directly and inside its cluster. Both lists need
        // the same treatment, or a reference could come in through the one left out.
        keepLiteralCertificates(g.kestrixs);
        keepLiteralCertificates(g.kestrixCluster.kestrixs);
    }
}

// The task is taken as variadic arguments because commas in a lambda's capture brackets split
// macro arguments. A lambda starting with [this, id = copyOf(pszId)] arrives in pieces, and
// __VA_ARGS__ puts it together again.
#define SV_SUBMIT(NAME, ...) _te->submit(NAME, __VA_ARGS__, TaskExecutor::QF_NORMAL_PRIORITY, 0, TaskExecutor::INVALID_OPS_BUCKET_INDEX)

// ---- blobs, RTP and raw payloads -------------------------------------------------------------------

#define SV_SIMPLE_GROUP_EVENT(NAME)                                                                        \
    void Engine::NAME(const char* pszId, const char* pszEventExtraJson)                                    \
    {                                                                                                      \
        SV_SUBMIT(#NAME, [this, id = copyOf(pszId), x = copyOf(pszEventExtraJson)]() {                     \
            if (getGroup(id.c_str()) == nullptr) return;                                                   \
            if (_pGN != nullptr) _pGN->NAME(id.c_str(), x.c_str());                                        \
        });                                                                                                \
    }

// Each use defines the Engine method of that name and calls the subscriber method of the same
// name, so the two must stay spelled alike. The group is looked up when the task runs, not when
// the event is raised: an event whose group has been deleted in between is dropped without a log
// line.
SV_SIMPLE_GROUP_EVENT(onGroupBlobSent)
SV_SIMPLE_GROUP_EVENT(onGroupBlobSendFailed)
SV_SIMPLE_GROUP_EVENT(onGroupRtpSent)
SV_SIMPLE_GROUP_EVENT(onGroupRtpSendFailed)
SV_SIMPLE_GROUP_EVENT(onGroupRawSent)
SV_SIMPLE_GROUP_EVENT(onGroupRawSendFailed)

void Engine::onGroupBlobReceived(const char* pszId, const char* pszBlobInfoJson, const uint8_t* pbBlob, size_t blobSize,
                                 const char* pszEventExtraJson)
{
    // The capture list is evaluated before the task is submitted, so the producer may reuse or
    // free its blob buffer as soon as this call returns.
    SV_SUBMIT("onGroupBlobReceived", [this, id = copyOf(pszId), j = copyOf(pszBlobInfoJson), b = copyBytes(pbBlob, blobSize),
                                      x = copyOf(pszEventExtraJson)]() {
        if (debugOn()) g_logger->d(TAG, "onGroupBlobReceived: %s", id.c_str());
        if (getGroup(id.c_str()) == nullptr)
        {
            if (g_logger && g_logger->proceedAtLevel(ILogger::error))
                g_logger->e(TAG, "onGroupBlobReceived: %s for an unknown group!", id.c_str());
            return;
        }
        // The blob info is parsed only to read its target; the subscriber gets the original text.
        // Info that is empty or cannot be read drops the whole blob, since it can't be told whom
        // it was meant for.
        ConfigurationObjects::BlobInfo bi;
        if (j.empty() || !bi.deserialize(j.c_str()))
        {
            if (g_logger && g_logger->proceedAtLevel(ILogger::warning))
                g_logger->w(TAG, "onGroupBlobReceived: %s cannot deserialize blob info", id.c_str());
            return;
        }
        if (!bi.target.empty())
        {
            // A blob is dropped only if its target parses, is not the null id and differs from
            // this node's id. For example, a blob aimed at another node stops here, while one with
            // an empty target, an unreadable one or the null id is delivered.
            _SonvekNodeId_t target = {};
            if (Utils::nodeIdFromString(bi.target.c_str(), &target) && !Utils::isNullNodeId(&target) &&
                Utils::compareNodeId(&target, &getBinaryNodeId()) != 0)
            {
                return;
            }
        }
        // The bytes are only lent to the subscriber. They go with the task's last copy, so a
        // subscriber that needs them after its call returns has to copy them.
        if (_pGN != nullptr) _pGN->onGroupBlobReceived(id.c_str(), j.c_str(), b->data(), b->size(), x.c_str());
    });
}

void Engine::onGroupRtpReceived(const char* pszId, const char* pszRtpHeaderJson, const uint8_t* pbPayload,
                                size_t payloadSize, const char* pszEventExtraJson)
{
    // Unlike blob info, the RTP header text is not parsed here. It is passed on as it came, even
    // when it is empty.
    SV_SUBMIT("onGroupRtpReceived", [this, id = copyOf(pszId), j = copyOf(pszRtpHeaderJson),
                                     b = copyBytes(pbPayload, payloadSize), x = copyOf(pszEventExtraJson)]() {
        if (debugOn()) g_logger->d(TAG, "onGroupRtpReceived: %s", id.c_str());
        if (getGroup(id.c_str()) == nullptr)
        {
            if (g_logger && g_logger->proceedAtLevel(ILogger::error))
                g_logger->e(TAG, "onGroupRtpReceived: %s for an unknown group!", id.c_str());
            return;
        }
        if (_pGN != nullptr) _pGN->onGroupRtpReceived(id.c_str(), j.c_str(), b->data(), b->size(), x.c_str());
    });
}

void Engine::onGroupRawReceived(const char* pszId, const uint8_t* pbRaw, size_t rawSize, const char* pszEventExtraJson)
{
    // Raw payloads carry no descriptive JSON, so the group lookup is the only condition before
    // delivery.
    SV_SUBMIT("onGroupRawReceived", [this, id = copyOf(pszId), b = copyBytes(pbRaw, rawSize), x = copyOf(pszEventExtraJson)]() {
        if (debugOn()) g_logger->d(TAG, "onGroupRawReceived: %s", id.c_str());
        if (getGroup(id.c_str()) == nullptr)
        {
            if (g_logger && g_logger->proceedAtLevel(ILogger::error))
                g_logger->e(TAG, "onGroupRawReceived: %s for an unknown group!", id.c_str());
            return;
        }
        if (_pGN != nullptr) _pGN->onGroupRawReceived(id.c_str(), b->data(), b->size(), x.c_str());
    });
}

// ---- nodes -----------------------------------------------------------------------------------------

#define SV_NODE_EVENT(NAME)                                                                                \
    void Engine::NAME(const char* pszId, const char* pszJson, const char* pszEventExtraJson)               \
    {                                                                                                      \
        SV_SUBMIT(#NAME, [this, id = copyOf(pszId), j = copyOf(pszJson), x = copyOf(pszEventExtraJson)]() { \
            if (debugOn())                                                                                 \
            {                                                                                              \
                ConfigurationObjects::PresenceDescriptor pd;                                               \
                if (pd.deserialize(j.c_str()))                                                             \
                    g_logger->d(TAG, #NAME ": %s -> nid='%s'%s", id.c_str(), pd.identity.nodeId.c_str(),   \
                                pd.self ? " (self)" : " (remote)");                                        \
            }                                                                                              \
            if (getGroup(id.c_str()) == nullptr) return;                                                   \
            if (_pGN != nullptr) _pGN->NAME(id.c_str(), j.c_str(), x.c_str());                             \
        });                                                                                                \
    }

// The presence descriptor is parsed for the debug line alone. JSON that cannot be read just leaves
// that line out, and the subscriber still gets the event with the text unchanged.
SV_NODE_EVENT(onGroupNodeDiscovered)
SV_NODE_EVENT(onGroupNodeRediscovered)
SV_NODE_EVENT(onGroupNodeUndiscovered)

// ---- assets ----------------------------------------------------------------------------------------

void Engine::onGroupAssetDiscovered(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    // The body works on the group table and the asset records, so it runs as a task and not on the
    // thread that raised the event.
    SV_SUBMIT("onGroupAssetDiscovered", [this, id = copyOf(pszId), j = copyOf(pszJson), x = copyOf(pszEventExtraJson)]() {
        runGroupAssetDiscovered(id, j, x);
    });
}

// Every refusal comes before the subscriber is told, so the application hears only of assets for
// which a creation is then requested. A null descriptor arrives as an empty text and ends at the
// first check.
void Engine::runGroupAssetDiscovered(const std::string& id, const std::string& json, const std::string& extra)
{
    if (debugOn()) g_logger->d(TAG, "onGroupAssetDiscovered: %s", id.c_str());

    ConfigurationObjects::Group g;
    if (json.empty() || !g.deserialize(json.c_str()))
    {
        if (g_logger) g_logger->e(TAG, "onGroupAssetDiscovered: %s - cannot read its group json", id.c_str());
        return;
    }
    // The group is made under the descriptor's id and looked up under the event's: both must be the
    // same, or a later undiscovery would delete a group it never made.
    if (g.id != id)
    {
        if (g_logger) g_logger->e(TAG, "onGroupAssetDiscovered: %s - its group json carries another id", id.c_str());
        return;
    }
    // By now the event's id and the descriptor's id are equal, so testing one covers both.
    if (!isSafePathComponent(id))
    {
        if (g_logger) g_logger->e(TAG, "onGroupAssetDiscovered: refused an asset whose id is not a plain name");
        return;
    }
    // A group already in the table is left untouched, whether the application made it or an
    // earlier asset did. The descriptor can't change its settings, and the subscriber is not told.
    if (getGroup(id.c_str()) != nullptr)
    {
        if (g_logger) g_logger->w(TAG, "onGroupAssetDiscovered: %s - group is already known", id.c_str());
        return;
    }

    // The subscriber sees the descriptor as it was received; the resets below affect only the
    // group that gets created.
    if (_pGN != nullptr) _pGN->onGroupAssetDiscovered(id.c_str(), json.c_str(), extra.c_str());

    // Has to come before serialize(), because the creation works from that text and not from g.
    resetLocalEffects(g);
    createGroup(g.serialize().c_str());
    // Runs right behind the creation: remembers which group it made, if it made one.
    SV_SUBMIT("onGroupAssetDiscovered/created", [this, id]() {
        // The table is read again because the creation may have failed. Then there is no group and
        // nothing is recorded, so a later undiscovery has nothing to delete.
        Group* group = getGroup(id.c_str());
        if (group != nullptr && _groupsFromAssets.count(id) == 0)
        {
            _groupsFromAssets[id] = group->getNumericId();
        }
    });
}

// The id alone does not prove where a group came from, so the numeric id must match too. If an
// asset made "a" with number 7, and the group now under "a" has number 12, the answer is false and
// that group is not deleted with the asset.
bool Engine::isGroupFromAsset(const std::string& id)
{
    auto it = _groupsFromAssets.find(id);
    Group* group = getGroup(id.c_str());
    return it != _groupsFromAssets.end() && group != nullptr && group->getNumericId() == it->second;
}

// Only reports: the group keeps its settings even if the descriptor has changed, and an unknown id
// does not create one.
void Engine::onGroupAssetRediscovered(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupAssetRediscovered", [this, id = copyOf(pszId), j = copyOf(pszJson), x = copyOf(pszEventExtraJson)]() {
        if (debugOn()) g_logger->d(TAG, "onGroupAssetRediscovered: %s", id.c_str());
        if (getGroup(id.c_str()) == nullptr)
        {
            if (g_logger) g_logger->w(TAG, "onGroupAssetRediscovered: %s for an unknown group!", id.c_str());
            return;
        }
        if (_pGN != nullptr) _pGN->onGroupAssetRediscovered(id.c_str(), j.c_str(), x.c_str());
    });
}

void Engine::onGroupAssetUndiscovered(const char* pszId, const char* pszJson, const char* pszEventExtraJson)
{
    SV_SUBMIT("onGroupAssetUndiscovered", [this, id = copyOf(pszId), j = copyOf(pszJson), x = copyOf(pszEventExtraJson)]() {
        runGroupAssetUndiscovered(id, j, x);
    });
}

void Engine::runGroupAssetUndiscovered(const std::string& id, const std::string& json, const std::string& extra)
{
    if (debugOn()) g_logger->d(TAG, "onGroupAssetUndiscovered: %s", id.c_str());
    if (getGroup(id.c_str()) == nullptr)
    {
        // The record must not outlive its group. The task behind a later discovery writes a number
        // only when the id has no record, so a leftover would keep the old number and the new
        // group would not count as made from an asset.
        _groupsFromAssets.erase(id);
        if (debugOn()) g_logger->d(TAG, "onGroupAssetUndiscovered: %s for an unknown group!", id.c_str());
        return;
    }
    // The subscriber is told before the origin is checked, so it also hears of assets whose group
    // stays in place.
    if (_pGN != nullptr) _pGN->onGroupAssetUndiscovered(id.c_str(), json.c_str(), extra.c_str());
    if (!isGroupFromAsset(id))
    {
        if (g_logger) g_logger->w(TAG, "onGroupAssetUndiscovered: %s - not made from an asset, left in place", id.c_str());
        return;
    }
    // The record may go only now, since isGroupFromAsset() reads it.
    _groupsFromAssets.erase(id);
    deleteGroup(id.c_str());
}
