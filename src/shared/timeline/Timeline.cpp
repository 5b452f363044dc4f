/*
 * Makes a group's events and keeps each one listed in _activeEvents until it is saved or
 * abandoned. allocateEvent() lists a new event; when that event commits it calls back into
 * onEventCommitted(), which notifies the engine and drops the event if its save succeeded. An
 * event whose save failed stays listed, and save() writes it again and then drops it. _lock guards
 * the list, while _persisted tells save() whether there is anything to write.
 */
#include "Timeline.h"

#include <algorithm>

#include <openssl/x509.h>

#include "AudioRecordingBuffer.h"
#include "CryptoCertificates.h"
#include "IGroupTimelineEventNotifier.h"
#include "OpenSslHolders.h"
#include "UtilsClock.h"
#include "UtilsText.h"

Timeline::Timeline(const char* groupId, const char* groupName)
{
    setGroupInfo(groupId, groupName);
}

Timeline::~Timeline()
{
    clear();
}

// Events already allocated keep the group id and name they were given, since allocateEvent()
// passes these on only once.
void Timeline::setGroupInfo(const char* groupId, const char* groupName)
{
    _groupId = (groupId != nullptr) ? groupId : "";
    _groupName = (groupName != nullptr) ? groupName : "";
}

bool Timeline::canPerformSigningOperations() const
{
    return !_disableSigningAndVerification && !_signingCertificate.empty() && !_signingKey.empty();
}

// Verifying needs only the certificate; signing needs the private key as well.
bool Timeline::canPerformVerificationOperations() const
{
    return !_disableSigningAndVerification && !_signingCertificate.empty();
}

// Compares parsed certificates, not text, so differences in PEM line breaks or spacing do not
// matter. Text that does not parse on either side gives false.
bool Timeline::isOwnSigningCertificate(const char* pem) const
{
    if (pem == nullptr || _signingCertificate.empty())
    {
        return false;
    }
    // The file's copy is received data; the timeline's own may be a reference into local storage.
    OpenSsl::X509Cert theirs(Crypto::certificateFromPem(pem, Crypto::poReceived));
    // Finalized on a copy, which leaves the stored certificate text as it was configured.
    std::string ownPem = _signingCertificate;
    Crypto::finalizeCertPem(ownPem, Crypto::poLocal);
    OpenSsl::X509Cert ours(Crypto::certificateFromPem(ownPem.c_str(), Crypto::poLocal));
    return theirs && ours && X509_cmp(theirs.get(), ours.get()) == 0;
}

TimelineEvent* Timeline::allocateEvent(ConfigurationObjects::TimelineEvent::EventType_t type,
                                       TimelineEvent::AttachmentType_t attachmentType,
                                       ConfigurationObjects::TimelineEvent::Direction_t direction, size_t maxMemBytes)
{
    TimelineEvent* ev = new TimelineEvent();
    // Comes before the other setters because their markDirty() reaches this timeline through the
    // pointer.
    ev->setTimeline(this);
    ev->setId(Utils::makeUuidString().c_str());
    ev->setThisNodeId(_thisNodeId.c_str());
    ev->setType(type);
    ev->setAttachmentType(attachmentType);
    ev->setDirection(direction);
    ev->setTsStarted(Utils::getWallclockMs());
    ev->setGroupInfo(_groupId.c_str(), _groupName.c_str());
    ev->setUri(("file://" + _storagePath + "/" + ev->getId() +
                ((attachmentType == TimelineEvent::atAudio) ? ".wav" : ".json"))
                   .c_str());

    if (attachmentType == TimelineEvent::atAudio)
    {
        AudioRecordingBuffer* arb = new AudioRecordingBuffer();
        arb->setQuotaManager(_quotaManager);
        arb->setMaxMemBytes(maxMemBytes);
        ev->setAttachment(arb);
    }

    {
        // Listed only once fully set up, so another thread calling getActiveEvent() cannot find a
        // half-built event.
        std::lock_guard<std::recursive_mutex> g(_lock);
        _activeEvents.push_back(RefPtr<TimelineEvent>(ev));
    }
    // Cleared after the push: if it came first, a save() running in between could set it back to
    // true without having seen this event.
    _persisted = false;
    return ev;
}

void Timeline::add(TimelineEvent* entry)
{
    if (entry == nullptr)
    {
        return;
    }
    std::lock_guard<std::recursive_mutex> g(_lock);
    _activeEvents.push_back(RefPtr<TimelineEvent>(entry));
}

// The reference is copied under the lock, so the event outlives a concurrent abandonEvent() for as
// long as the caller holds it.
RefPtr<TimelineEvent> Timeline::getActiveEvent(const char* id)
{
    if (id == nullptr)
    {
        return RefPtr<TimelineEvent>();
    }
    std::lock_guard<std::recursive_mutex> g(_lock);
    for (const RefPtr<TimelineEvent>& ev : _activeEvents)
    {
        if (ev->getId() == id)
        {
            return ev;
        }
    }
    return RefPtr<TimelineEvent>();
}

// Matches by address, and does nothing for an event that is not listed. The lock is recursive,
// which lets save() call this while holding it.
void Timeline::abandonEvent(TimelineEvent* event)
{
    // Released after the lock: the last reference may save or delete the event.
    RefPtr<TimelineEvent> found;
    {
        std::lock_guard<std::recursive_mutex> g(_lock);
        auto it = std::find_if(_activeEvents.begin(), _activeEvents.end(),
                               [event](const RefPtr<TimelineEvent>& ev) { return ev.get() == event; });
        if (it != _activeEvents.end())
        {
            found = std::move(*it);
            _activeEvents.erase(it);
        }
    }
}

// Runs as the last step of TimelineEvent::commit(). The notification goes out whether or not the
// save succeeded, and before the event can be released.
void Timeline::onEventCommitted(TimelineEvent* event)
{
    if (_groupTimelineEventNotifier != nullptr)
    {
        std::string text = event->toJsonString(false);
        _groupTimelineEventNotifier->onGroupTimelineEventEnded(_groupId.c_str(), text.c_str(), nullptr);
    }

    // An event whose save failed stays listed so that the next save pass writes it.
    if (event->getPersisted())
    {
        abandonEvent(event);
    }
}

void Timeline::fireEventNotification(EventNotificationType_t type, const char* pszEventJson)
{
    IGroupTimelineEventNotifier* n = _groupTimelineEventNotifier;
    if (n == nullptr)
    {
        return;
    }
    switch (type)
    {
        case ntStarted:
            n->onGroupTimelineEventStarted(_groupId.c_str(), pszEventJson, nullptr);
            break;
        case ntUpdated:
            n->onGroupTimelineEventUpdated(_groupId.c_str(), pszEventJson, nullptr);
            break;
        case ntEnded:
            n->onGroupTimelineEventEnded(_groupId.c_str(), pszEventJson, nullptr);
            break;
        default:
            break;
    }
}

// Returns true without writing when there is no storage path or nothing has changed since a fully
// successful pass.
bool Timeline::save()
{
    std::lock_guard<std::recursive_mutex> g(_lock);
    if (_storagePath.empty() || _persisted)
    {
        return true;
    }

    bool allSaved = true;
    std::vector<TimelineEvent*> finished;
    for (const RefPtr<TimelineEvent>& ev : _activeEvents)
    {
        // Read before saving, to pick out events that were still unsaved when this pass reached
        // them.
        bool wasPersisted = ev->getPersisted();
        if (!ev->save())
        {
            allSaved = false;
        }
        else if (!wasPersisted && !ev->getInProgress())
        {
            // A committed event whose earlier save failed: now it is written, so it is done.
            finished.push_back(ev.get());
        }
    }
    // Done after the loop above because abandonEvent() erases from _activeEvents, which would
    // invalidate its iterators.
    for (TimelineEvent* ev : finished)
    {
        ev->setPersisted(true);
        AudioRecordingBuffer* arb = dynamic_cast<AudioRecordingBuffer*>(ev->getAttachment());
        if (arb != nullptr && ev->getAttachmentType() == TimelineEvent::atAudio)
        {
            arb->unload();
        }
        abandonEvent(ev);
    }
    // One failure keeps the flag false, so the next call goes through the list again.
    _persisted = allSaved;
    return allSaved;
}

void Timeline::clear()
{
    // Declared outside the locked block, so the references are released after the lock is given
    // up.
    std::vector<RefPtr<TimelineEvent>> released;
    {
        std::lock_guard<std::recursive_mutex> g(_lock);
        released.swap(_activeEvents);
    }
}
