#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ConfigurationObjectsEvents.h"
#include "RefPtr.h"
#include "ReferenceCountedObject.h"
#include "SmartBuffer.h"

class AudioRecordingBuffer;
class Timeline;

// One entry of a group's voice history: a transmission sent or received, or an application event
// with a JSON document and optional bytes. Its document is a JSON object whose members are written
// in ascending byte order of their keys; the stored form wraps it as {"sonvekEvent": ...}.
class TimelineEvent : public ReferenceCountedObject
{
public:
    typedef enum
    {
        atNone = 0,
        atAudio = 1,
        atPd = 2,
        atText = 3,
        atImage = 4,
        atBlob = 5,
        atJson = 6
    } AttachmentType_t;

    // A member that is written into the document only once it has been set; its key is named once.
    template <typename T>
    class OptionalValue
    {
    public:
        void set(const T& v)
        {
            _val = v;
            _isSet = true;
        }
        void clear(const T& v)
        {
            _val = v;
            _isSet = false;
        }
        void unset() { _isSet = false; }
        bool isSet() const { return _isSet; }
        T& get() { return _val; }
        const T& get() const { return _val; }
        void setName(const char* name) { _name = name; }
        const std::string& getName() const { return _name; }

    private:
        std::string _name;
        T           _val{};
        bool        _isSet = false;
    };

    TimelineEvent();
    ~TimelineEvent() override;

    void clearContent();

    nlohmann::json toJson();
    std::string toJsonString(bool wrapped);
    bool fromJson(const nlohmann::json& doc);
    bool deserialize(const char* text);
    const nlohmann::json* getCachedJson() const { return &_cachedJson; }
    const nlohmann::json& getAttachmentDepersistenceDetails() const { return _attachmentDepersistenceDetails; }

    void markDirty();

    void setAlias(const char* alias);
    void setGroupInfo(const char* groupId, const char* groupName);
    void setNodeId(const char* nodeId);
    void setThisNodeId(const char* nodeId);
    void setId(const char* id);
    void setDirection(ConfigurationObjects::TimelineEvent::Direction_t direction);
    void setTsStarted(uint64_t ts);
    void setTsEnded(uint64_t ts);
    void setRxTxFlags(uint16_t flags);
    void setRxTxPriority(uint16_t priority);
    void setRxTxSubchannelTag(uint16_t tag);
    void setTxId(uint32_t txId);
    void setBlobAttachment(const uint8_t* data, size_t size);
    void setJsonAttachment(const char* text);
    void setAttachment(ReferenceCountedObject* obj);
    void setType(ConfigurationObjects::TimelineEvent::EventType_t type);
    void setAttachmentType(AttachmentType_t type);
    void setUri(const char* uri) { _uri = (uri != nullptr) ? uri : ""; }
    void setTimeline(Timeline* timeline) { _timeline = timeline; }
    void setPersisted(bool persisted) { _persisted = persisted; }

    ConfigurationObjects::TimelineEvent::EventType_t getType() const { return _type; }
    AttachmentType_t getAttachmentType() const { return _attachmentType; }
    const std::string& getId() const { return _id; }
    uint64_t getTsStarted() const { return _tsStarted; }
    uint64_t getTsEnded() const { return _tsEnded; }
    bool getInProgress() const { return _inProgress; }
    bool getArchived() const { return _archived; }
    bool getCrashed() const { return _crashed; }
    const std::string& getUri() const { return _uri; }
    ReferenceCountedObject* getAttachment() const { return _attachment.get(); }
    Timeline* getTimeline() const { return _timeline; }
    bool getPersisted() const { return _persisted; }
    const std::string& getThisNodeId() const { return _thisNodeId.get(); }
    ConfigurationObjects::TimelineEvent::Direction_t getDirection() const { return _direction.get(); }
    const std::string& getGroupId() const { return _groupId.get(); }
    const std::string& getGroupName() const { return _groupName.get(); }
    const std::string& getAlias() const { return _alias.get(); }
    const std::string& getNodeId() const { return _nodeId.get(); }
    uint16_t getRxTxFlags() const { return _rxTxFlags.get(); }
    uint16_t getRxTxPriority() const { return _rxTxPriority.get(); }
    uint16_t getRxTxSubchannelTag() const { return _rxTxSubchannelTag.get(); }
    uint32_t getTxId() const { return _txId.get(); }
    const nlohmann::json& getJsonAttachment() const { return _jsonAttachment.get(); }
    bool isJsonAttachmentSet() const { return _jsonAttachment.isSet(); }
    const SmartBuffer<unsigned char>& getBlobAttachment() const { return _blobAttachment; }

    void writeAudio(const int16_t* samples, size_t count);
    void commit();

    // Writes the event's file and database row; false when they could not be written, in which
    // case the event stays unsaved and the next save tries again.
    bool save();
    // Rebuilds the event from a WAVE event file. With verify, the file's signature must check out
    // and its certificate must be the owning timeline's signing certificate.
    bool restoreFromFile(const char* fileName, bool verify);
    // A write handed to the i/o queue failed or was dropped: the event is not saved.
    void noteSaveFailed();

private:
    TimelineEvent(const TimelineEvent&) = delete;
    TimelineEvent& operator=(const TimelineEvent&) = delete;

    // The steps of save(): the file, then the database row.
    bool saveDocumentFile(const std::string& path, std::string& stored);
    bool saveAudioFile(AudioRecordingBuffer* arb, const std::string& path, const std::string& stored,
                       std::shared_ptr<std::atomic<int>>& fileOutcome);
    bool queueDatabaseRow(const std::string& stored, const std::shared_ptr<std::atomic<int>>& fileOutcome);

    ConfigurationObjects::TimelineEvent::EventType_t    _type = ConfigurationObjects::TimelineEvent::etUndefined;
    AttachmentType_t                                    _attachmentType = atNone;
    std::string                                         _id;
    uint64_t                                            _tsStarted = 0;
    uint64_t                                            _tsEnded = 0;
    bool                                                _inProgress = true;
    bool                                                _archived = false;
    bool                                                _crashed = false;
    nlohmann::json                                      _attachmentDepersistenceDetails;
    std::string                                         _uri;
    RefPtr<ReferenceCountedObject>                      _attachment;
    Timeline*                                           _timeline = nullptr;    // borrowed: the owner
    // Cleared from the i/o queue when an offloaded write fails.
    std::atomic<bool>                                   _persisted{false};
    std::atomic<bool>                                   _offloadFailed{false};  // since the last save()
    OptionalValue<std::string>                          _thisNodeId;
    OptionalValue<ConfigurationObjects::TimelineEvent::Direction_t> _direction;
    OptionalValue<std::string>                          _groupId;
    OptionalValue<std::string>                          _groupName;
    OptionalValue<std::string>                          _alias;
    OptionalValue<std::string>                          _nodeId;
    OptionalValue<uint16_t>                             _rxTxFlags;
    OptionalValue<uint16_t>                             _rxTxPriority;
    OptionalValue<uint16_t>                             _rxTxSubchannelTag;
    OptionalValue<uint32_t>                             _txId;
    nlohmann::json                                      _cachedJson;
    OptionalValue<nlohmann::json>                       _jsonAttachment;
    SmartBuffer<unsigned char>                          _blobAttachment;
    bool                                                _overflowMessageHasBeenLogged = false;
};
