/*
 * Holds one event's state and converts it to and from its JSON document. Setters store a value and
 * call markDirty(), which clears the saved flag of both the event and its timeline. Recorded audio
 * arrives through writeAudio(); commit() then ends the event, saves it, frees the samples on
 * success and hands over to the timeline, which may drop the event. For reading, deserialize()
 * resets the event, unwraps the stored form and passes it to fromJson(). _persisted and
 * _offloadFailed are atomic because a failed write is reported from the i/o queue's thread.
 */
#include "TimelineEvent.h"

#include <vector>

#include "AudioRecordingBuffer.h"
#include "Log.h"
#include "Timeline.h"
#include "UtilsClock.h"
#include "UtilsText.h"

namespace
{
    constexpr const char* TAG = "TimelineEvent";

    using json = nlohmann::json;

    // Readers that say whether the key was there with a usable type; nothing else throws.
    const json* member(const json& doc, const std::string& key)
    {
        if (!doc.is_object())
        {
            return nullptr;
        }
        auto it = doc.find(key);
        // Points into doc, so it is valid only while doc lives and is not changed.
        return (it == doc.end()) ? nullptr : &(*it);
    }

    // Leaves out untouched when it returns false, as the other readers do; callers choose their
    // own default.
    bool readString(const json& doc, const std::string& key, std::string& out)
    {
        const json* v = member(doc, key);
        if (v == nullptr || !v->is_string())
        {
            return false;
        }
        out = v->get<std::string>();
        return true;
    }

    // Integral numbers only: a floating value would need a range check before any conversion.
    template <typename T>
    bool readUnsigned(const json& doc, const std::string& key, T& out)
    {
        const json* v = member(doc, key);
        if (v == nullptr)
        {
            return false;
        }
        // Tested first because is_number_integer() is also true for unsigned numbers, and values
        // above the int64_t maximum must not pass through int64_t.
        if (v->is_number_unsigned())
        {
            // The cast keeps the low bits: read into a uint16_t, 65537 becomes 1.
            out = static_cast<T>(v->get<uint64_t>());
            return true;
        }
        if (v->is_number_integer())
        {
            // Going through uint64_t makes negative numbers wrap in a defined way: -1 read into a
            // uint16_t gives 65535.
            out = static_cast<T>(static_cast<uint64_t>(v->get<int64_t>()));
            return true;
        }
        return false;
    }

    // Accepts JSON true and false only; a 0 or 1 counts as absent.
    bool readBool(const json& doc, const std::string& key, bool& out)
    {
        const json* v = member(doc, key);
        if (v == nullptr || !v->is_boolean())
        {
            return false;
        }
        out = v->get<bool>();
        return true;
    }

    template <typename T>
    void readOptionalString(const json& doc, TimelineEvent::OptionalValue<T>& ov)
    {
        std::string s;
        // A missing or mistyped key leaves the member unset, so toJson() will not write it back.
        if (readString(doc, ov.getName(), s))
        {
            ov.set(s);
        }
    }

    template <typename T>
    void readOptionalUnsigned(const json& doc, TimelineEvent::OptionalValue<T>& ov)
    {
        T v{};
        if (readUnsigned(doc, ov.getName(), v))
        {
            ov.set(v);
        }
    }

    // The buffer's lock is held by the caller while the file is written from its samples.
    class BufferLock
    {
    public:
        explicit BufferLock(AudioRecordingBuffer* b) : _b(b) { _b->lock(); }
        ~BufferLock() { _b->unlock(); }

    private:
        AudioRecordingBuffer* _b;
    };
}

// These names are the document's keys for both writing and reading, so changing one changes the
// stored format. clearContent() resets values but not names.
TimelineEvent::TimelineEvent()
{
    _thisNodeId.setName("thisNodeId");
    _direction.setName("direction");
    _groupId.setName("groupId");
    _groupName.setName("groupName");
    _alias.setName("alias");
    _nodeId.setName("nodeId");
    _rxTxFlags.setName("rxTxFlags");
    _rxTxPriority.setName("rxTxPriority");
    _rxTxSubchannelTag.setName("rxTxSubchannelTag");
    _txId.setName("txId");
    _jsonAttachment.setName("jsonAttachment");
    clearContent();
}

TimelineEvent::~TimelineEvent() = default;

// Returns the event to a fresh, in-progress state while keeping its timeline pointer.
// deserialize() relies on this, because fromJson() leaves optional members alone when their keys
// are absent.
void TimelineEvent::clearContent()
{
    _attachment.reset();

    _id.clear();
    _uri.clear();
    _type = ConfigurationObjects::TimelineEvent::etUndefined;
    _attachmentType = atNone;
    _tsStarted = 0;
    _tsEnded = 0;
    _inProgress = true;
    _archived = false;
    _crashed = false;
    _persisted = false;

    // clear() stores the default and marks the member unset: getters return the default, but the
    // document omits the key.
    _thisNodeId.clear(std::string());
    _direction.clear(ConfigurationObjects::TimelineEvent::dNone);
    _groupId.clear(std::string());
    _groupName.clear(std::string());
    _alias.clear(std::string());
    _nodeId.clear(std::string());
    _rxTxFlags.clear(0);
    _rxTxPriority.clear(0);
    _rxTxSubchannelTag.clear(0);
    _txId.clear(0);
    _jsonAttachment.clear(json());
    _overflowMessageHasBeenLogged = false;
}

// Flags are written only when true and the end time only when it is not 0, so a reader must take
// an absent key as false or not ended. The order of the assignments does not matter, since the
// JSON object sorts its keys.
json TimelineEvent::toJson()
{
    json doc = json::object();
    doc["id"] = _id;
    doc["type"] = static_cast<uint32_t>(_type);
    doc["started"] = _tsStarted;

    if (!_uri.empty())
    {
        doc["uri"] = _uri;
    }
    if (_crashed)
    {
        doc["crashed"] = true;
    }
    if (_inProgress)
    {
        doc["inProgress"] = true;
    }
    if (_archived)
    {
        doc["archived"] = true;
    }
    if (_tsEnded != 0)
    {
        doc["ended"] = _tsEnded;
    }

    if (_direction.isSet())
    {
        doc[_direction.getName()] = static_cast<uint32_t>(_direction.get());
    }
    for (OptionalValue<std::string>* s : {&_thisNodeId, &_groupId, &_groupName, &_alias, &_nodeId})
    {
        if (s->isSet())
        {
            doc[s->getName()] = s->get();
        }
    }
    for (OptionalValue<uint16_t>* n : {&_rxTxFlags, &_rxTxPriority, &_rxTxSubchannelTag})
    {
        if (n->isSet())
        {
            doc[n->getName()] = n->get();
        }
    }
    if (_txId.isSet())
    {
        doc[_txId.getName()] = _txId.get();
    }

    if (_attachmentType == atJson)
    {
        if (_jsonAttachment.isSet())
        {
            doc[_jsonAttachment.getName()] = _jsonAttachment.get();
        }
    }
    else if (_attachmentType == atAudio)
    {
        AudioRecordingBuffer* arb = dynamic_cast<AudioRecordingBuffer*>(_attachment.get());
        if (arb != nullptr)
        {
            // Keeps the count and the format figures consistent while another thread may be
            // writing samples.
            BufferLock g(arb);
            size_t count = arb->getCount();
            json audio = json::object();
            // The count covers all channels, and the cast avoids integer division. 16000 samples
            // at 8000 Hz last 2000 ms in mono and 1000 ms in stereo.
            audio["ms"] = static_cast<double>(count) / arb->getSamplingRate() / arb->getChannels() * 1000.0;
            audio["samples"] = count;
            doc["audio"] = audio;
        }
        else if (_attachmentDepersistenceDetails.is_object())
        {
            // Read back from a document: its figures are all there is.
            doc["audio"] = _attachmentDepersistenceDetails;
        }
    }

    // Written whatever the attachment type, so a JSON or audio event can carry bytes as well.
    if (_blobAttachment.getUsed() > 0)
    {
        doc["blobAttachment"] = Utils::bytesToHexString(_blobAttachment.getBuffer(), _blobAttachment.getUsed());
    }
    return doc;
}

std::string TimelineEvent::toJsonString(bool wrapped)
{
    // Compact output. The replace handler puts U+FFFD in place of invalid UTF-8, where the default
    // handler would throw on, say, a badly encoded alias.
    std::string text = toJson().dump(-1, ' ', false, json::error_handler_t::replace);
    if (!wrapped)
    {
        return text;
    }
    // Wrapping the finished text keeps the inner document byte for byte the same as the unwrapped
    // form.
    return "{\"sonvekEvent\":" + text + "}";
}

// Requires id, type and started; without one of them it returns false with the members read so far
// already changed. It assigns members directly rather than through the setters, so reading a
// document marks nothing dirty.
bool TimelineEvent::fromJson(const json& doc)
{
    if (!readString(doc, "id", _id))
    {
        _id.clear();
        return false;
    }
    uint16_t type = 0;
    if (!readUnsigned(doc, "type", type))
    {
        return false;
    }
    _type = static_cast<ConfigurationObjects::TimelineEvent::EventType_t>(type);
    if (!readUnsigned(doc, "started", _tsStarted))
    {
        _tsStarted = 0;
        return false;
    }

    // toJson() leaves this key out when false, so absence has to mean false here; otherwise the
    // true set by clearContent() would make a finished event look open.
    if (!readBool(doc, "inProgress", _inProgress))
    {
        _inProgress = false;
    }
    if (!readBool(doc, "archived", _archived))
    {
        _archived = false;
    }
    if (!readUnsigned(doc, "ended", _tsEnded))
    {
        _tsEnded = 0;
    }
    if (!readString(doc, "uri", _uri))
    {
        _uri.clear();
    }

    readOptionalString(doc, _thisNodeId);
    {
        uint16_t d = 0;
        if (readUnsigned(doc, _direction.getName(), d))
        {
            _direction.set(static_cast<ConfigurationObjects::TimelineEvent::Direction_t>(d));
        }
    }
    readOptionalString(doc, _groupId);
    readOptionalString(doc, _groupName);
    readOptionalString(doc, _alias);
    readOptionalString(doc, _nodeId);
    readOptionalUnsigned(doc, _rxTxFlags);
    readOptionalUnsigned(doc, _rxTxPriority);
    readOptionalUnsigned(doc, _rxTxSubchannelTag);
    readOptionalUnsigned(doc, _txId);

    // Audio wins if both keys are present. Only the figures are restored, not the samples, and
    // toJson() writes them out again when there is no buffer.
    if (const json* audio = member(doc, "audio"))
    {
        _attachmentDepersistenceDetails = *audio;
        _attachmentType = atAudio;
    }
    else if (const json* ja = member(doc, _jsonAttachment.getName()))
    {
        _attachmentType = atJson;
        _jsonAttachment.set(*ja);
    }

    const json* blob = member(doc, "blobAttachment");
    if (blob != nullptr && blob->is_string() && !blob->get_ref<const std::string&>().empty())
    {
        const std::string& hex = blob->get_ref<const std::string&>();
        // Two digits make one byte, and the extra byte leaves room for an odd digit: "abcd" gets 3
        // bytes of space, "abc" gets 2.
        std::vector<uint8_t> bytes(hex.size() / 2 + 1);
        size_t n = Utils::hexStringToBytes(hex.c_str(), bytes.data());
        if (n > 0 && !_blobAttachment.isLocked())
        {
            // Emptied first because append() adds to what is there.
            _blobAttachment.setUsed(0);
            _blobAttachment.append(bytes.data(), n);
        }
    }
    return true;
}

// Accepts only the wrapped form. Null text, invalid JSON, a non-object or a missing wrapper key
// gives false and leaves the event cleared.
bool TimelineEvent::deserialize(const char* text)
{
    clearContent();
    // A document left from an earlier read must never stand in for this one.
    _cachedJson = json();
    _attachmentDepersistenceDetails = json();

    if (text == nullptr)
    {
        return false;
    }
    // With exceptions turned off, a syntax error yields a discarded value, which the next check
    // catches.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
    {
        return false;
    }
    auto it = parsed.find("sonvekEvent");
    if (it == parsed.end())
    {
        return false;
    }
    // Kept after reading so that getCachedJson() still offers the whole object, including keys
    // fromJson() does not use.
    _cachedJson = std::move(*it);
    return fromJson(_cachedJson);
}

// Both flags must be cleared: Timeline::save() returns at once while the timeline's own flag is
// true, and would never reach this event.
void TimelineEvent::markDirty()
{
    _persisted = false;
    if (_timeline != nullptr)
    {
        _timeline->setPersisted(false);
    }
}

// Null sets an empty alias rather than unsetting it, so the key is still written, as "". The group
// and node setters do the same.
void TimelineEvent::setAlias(const char* alias)
{
    _alias.set(alias != nullptr ? alias : "");
    markDirty();
}

void TimelineEvent::setGroupInfo(const char* groupId, const char* groupName)
{
    _groupId.set(groupId != nullptr ? groupId : "");
    _groupName.set(groupName != nullptr ? groupName : "");
    markDirty();
}

void TimelineEvent::setNodeId(const char* nodeId)
{
    _nodeId.set(nodeId != nullptr ? nodeId : "");
    markDirty();
}

void TimelineEvent::setThisNodeId(const char* nodeId)
{
    _thisNodeId.set(nodeId != nullptr ? nodeId : "");
    markDirty();
}

void TimelineEvent::setId(const char* id)
{
    _id = (id != nullptr) ? id : "";
    markDirty();
}

void TimelineEvent::setDirection(ConfigurationObjects::TimelineEvent::Direction_t direction)
{
    _direction.set(direction);
    markDirty();
}

void TimelineEvent::setTsStarted(uint64_t ts)
{
    _tsStarted = ts;
    markDirty();
}

// 0 stands for not ended: toJson() omits it and commit() replaces it with the current time.
void TimelineEvent::setTsEnded(uint64_t ts)
{
    _tsEnded = ts;
    markDirty();
}

// 0 is a value like any other here: once set, it is written to the document.
void TimelineEvent::setRxTxFlags(uint16_t flags)
{
    _rxTxFlags.set(flags);
    markDirty();
}

void TimelineEvent::setRxTxPriority(uint16_t priority)
{
    _rxTxPriority.set(priority);
    markDirty();
}

void TimelineEvent::setRxTxSubchannelTag(uint16_t tag)
{
    _rxTxSubchannelTag.set(tag);
    markDirty();
}

void TimelineEvent::setTxId(uint32_t txId)
{
    _txId.set(txId);
    markDirty();
}

// Replaces the earlier bytes. Null or a size of 0 leaves none, and the document then omits the
// key.
void TimelineEvent::setBlobAttachment(const uint8_t* data, size_t size)
{
    _blobAttachment.setUsed(0);
    if (data != nullptr && size > 0)
    {
        _blobAttachment.append(data, size);
    }
    markDirty();
}

// Takes effect only after setAttachmentType(atJson). Text that does not parse is ignored and the
// previous document stays; any valid JSON value is accepted, not just an object.
void TimelineEvent::setJsonAttachment(const char* text)
{
    if (_attachmentType != atJson || text == nullptr)
    {
        return;
    }
    json parsed = json::parse(text, nullptr, false, false);
    if (parsed.is_discarded())
    {
        return;
    }
    _jsonAttachment.set(parsed);
    markDirty();
}

void TimelineEvent::setAttachment(ReferenceCountedObject* obj)
{
    _attachment = RefPtr<ReferenceCountedObject>(obj);
    markDirty();
}

void TimelineEvent::setType(ConfigurationObjects::TimelineEvent::EventType_t type)
{
    _type = type;
    markDirty();
}

// Changes only the type; an attachment already held is kept.
void TimelineEvent::setAttachmentType(AttachmentType_t type)
{
    _attachmentType = type;
    markDirty();
}

void TimelineEvent::writeAudio(const int16_t* samples, size_t count)
{
    if (_attachmentType == atAudio)
    {
        AudioRecordingBuffer* arb = dynamic_cast<AudioRecordingBuffer*>(_attachment.get());
        if (arb != nullptr)
        {
            arb->write(samples, count);
            // Warns once per event, not on every later write; clearContent() re-arms the warning.
            if (arb->inOverflow() && !_overflowMessageHasBeenLogged)
            {
                _overflowMessageHasBeenLogged = true;
                LOG_W(TAG, "event %s buffer overflowed - oldest audio discarded", _id.c_str());
            }
        }
    }
    markDirty();
}

// The order pairs with commit(). Were _persisted cleared first, commit() could set it to true and
// read _offloadFailed as still false just before it is raised here, and the lost write would count
// as saved.
void TimelineEvent::noteSaveFailed()
{
    _offloadFailed = true;
    _persisted = false;
}

// An end time that is already set is kept. The audio buffer is finalized before saving, and its
// samples are unloaded only after a successful save, since a retry needs them.
void TimelineEvent::commit()
{
    if (_tsEnded == 0)
    {
        _tsEnded = Utils::getWallclockMs();
    }
    // Cleared before saving, so that toJson() no longer reports the event as in progress.
    // Timeline::save() also uses it to tell a committed event from one still recording.
    _inProgress = false;

    AudioRecordingBuffer* arb =
        (_attachmentType == atAudio) ? dynamic_cast<AudioRecordingBuffer*>(_attachment.get()) : nullptr;
    if (arb != nullptr)
    {
        arb->finalize();
    }

    bool saved = save();
    if (saved)
    {
        // A failure on the i/o queue marks the flag first and clears _persisted after, so in every
        // order of the two threads a failure that has happened leaves the event unsaved.
        _persisted = true;
        // Checked even though save() returned true, because writes handed to the i/o queue can
        // fail after it returns.
        if (_offloadFailed)
        {
            _persisted = false;
            saved = false;
        }
    }
    if (saved)
    {
        if (arb != nullptr)
        {
            arb->unload();
        }
    }
    else if (_timeline != nullptr)
    {
        // The samples stay in memory and the event stays listed, so the timeline's next save
        // pass writes it again.
        _timeline->setPersisted(false);
    }

    // Must stay the last step: the timeline may release its reference to this event, possibly the
    // last one, so no member may be touched afterwards.
    if (_timeline != nullptr)
    {
        _timeline->onEventCommitted(this);
    }
}
