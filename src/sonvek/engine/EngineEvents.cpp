/*
 * Delivers engine, audio recording and relay link events to their subscribers on the main queue.
 * Each event method copies its arguments into a small callable and hands it to post, which submits
 * a task that reads the subscriber slot when it runs and drops the event if the slot is null. Link
 * events first pass through postLeafEvent, which turns the link and its JSON into plain strings.
 * The slots are changed and read on that queue alone, so they need no lock.
 */
#include "EngineEvents.h"

#include "EngineText.h"
#include "IAudioRecordingNotifications.h"
#include "IEngineNotifications.h"
#include "IKestrixNotifications.h"
#include "Leaf.h"
#include "Log.h"
#include "QueueAssert.h"

#include <string>

using EngineText::copyOf;

namespace
{
    constexpr const char* TAG = "Engine";

    // Gives 0 for an absent key, a value that is not a number, or a j that is not an object.
    // Fractions are cut off, so 42.9 becomes 42, and only the low 32 bits are kept.
    uint32_t numberAt(const nlohmann::json& j, const char* key)
    {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number())
        {
            return 0;
        }
        return static_cast<uint32_t>(it->get<int64_t>());
    }
}

EngineEvents::EngineEvents(TaskExecutor& mainQueue) : _te(mainQueue)
{
}

// The slot changes when the task runs, not when this call returns. The old subscriber may still be
// called in between, so it must stay alive until then. Null turns the events off. The other
// setters work the same way.
void EngineEvents::setEngineNotificationSubscriber(IEngineNotifications* subscriber)
{
    _te.submit("setEngineNotificationSubscriber", [this, subscriber]() { _pEN = subscriber; });
}

void EngineEvents::setGroupNotificationSubscriber(IGroupNotifications* subscriber)
{
    _te.submit("setGroupNotificationSubscriber", [this, subscriber]() { _pGN = subscriber; });
}

void EngineEvents::setBridgeNotificationSubscriber(IBridgeNotifications* subscriber)
{
    _te.submit("setBridgeNotificationSubscriber", [this, subscriber]() { _pBN = subscriber; });
}

void EngineEvents::setKestrixNotificationSubscriber(IKestrixNotifications* subscriber)
{
    _te.submit("setKestrixNotificationSubscriber", [this, subscriber]() { _pKXN = subscriber; });
}

void EngineEvents::setAudioRecordingNotificationSubscriber(IAudioRecordingNotifications* subscriber)
{
    _te.submit("setAudioRecordingNotificationSubscriber", [this, subscriber]() { _pARN = subscriber; });
}

// Takes effect at once, unlike the setters. Event tasks already queued then find an empty slot and
// deliver nothing.
void EngineEvents::clearSubscribers()
{
    SV_ASSERT_ON_QUEUE(&_te);
    _pEN = nullptr;
    _pGN = nullptr;
    _pBN = nullptr;
    _pARN = nullptr;
    _pKXN = nullptr;
}

// May return null. Ask again in each task instead of keeping the pointer, since a later task can
// replace or clear it.
IGroupNotifications* EngineEvents::groupSubscriber() const
{
    SV_ASSERT_ON_QUEUE(&_te);
    return _pGN;
}

IBridgeNotifications* EngineEvents::bridgeSubscriber() const
{
    SV_ASSERT_ON_QUEUE(&_te);
    return _pBN;
}

// The slot is passed as a pointer to member, so the subscriber is looked up when the task runs;
// passing its value would freeze the one set when the event was raised. The task's lambda is not
// mutable, so deliver must be callable as const.
template <typename Subscriber, typename Deliver>
void EngineEvents::post(const char* name, Subscriber* EngineEvents::*subscriber, Deliver deliver)
{
    _te.submit(name, [this, subscriber, deliver = std::move(deliver)]() {
        Subscriber* s = this->*subscriber;
        if (s != nullptr)
        {
            deliver(*s);
        }
    });
}

void EngineEvents::onEngineAudioDevicesRefreshed(const char* pEventExtraJson)
{
    post("onEngineAudioDevicesRefreshed", &EngineEvents::_pEN,
         [j = copyOf(pEventExtraJson)](IEngineNotifications& s) { s.onEngineAudioDevicesRefreshed(j.c_str()); });
}

void EngineEvents::onEngineGroupByGroupPcmPowerLevels(const char* pEventExtraJson)
{
    post("onEngineGroupByGroupPcmPowerLevels", &EngineEvents::_pEN,
         [j = copyOf(pEventExtraJson)](IEngineNotifications& s) { s.onEngineGroupByGroupPcmPowerLevels(j.c_str()); });
}

void EngineEvents::onEngineAudioDeviceEvent(const char* pEventExtraJson)
{
    post("onEngineAudioDeviceEvent", &EngineEvents::_pEN,
         [j = copyOf(pEventExtraJson)](IEngineNotifications& s) { s.onEngineAudioDeviceEvent(j.c_str()); });
}

// Recording events use a slot of their own, so an engine subscriber alone does not receive them.
void EngineEvents::onAudioRecordingStarted(const char* pszId, const char* pEventExtraJson)
{
    post("onAudioRecordingStarted", &EngineEvents::_pARN,
         [id = copyOf(pszId), j = copyOf(pEventExtraJson)](IAudioRecordingNotifications& s) {
             s.onAudioRecordingStarted(id.c_str(), j.c_str());
         });
}

void EngineEvents::onAudioRecordingFailed(const char* pszId, const char* pEventExtraJson)
{
    post("onAudioRecordingFailed", &EngineEvents::_pARN,
         [id = copyOf(pszId), j = copyOf(pEventExtraJson)](IAudioRecordingNotifications& s) {
             s.onAudioRecordingFailed(id.c_str(), j.c_str());
         });
}

void EngineEvents::onAudioRecordingEnded(const char* pszId, const char* pEventExtraJson)
{
    post("onAudioRecordingEnded", &EngineEvents::_pARN,
         [id = copyOf(pszId), j = copyOf(pEventExtraJson)](IAudioRecordingNotifications& s) {
             s.onAudioRecordingEnded(id.c_str(), j.c_str());
         });
}

// Reads the host and dumps the JSON on the calling thread, so neither pointer has to outlive the
// call. A null link or record becomes an empty string. Deliver receives the subscriber, the host
// and the dumped text, and picks the notification to call.
template <typename Deliver>
void EngineEvents::postLeafEvent(const char* name, Leaf* l, const nlohmann::json* rcd, Deliver deliver)
{
    LOG_D(TAG, "{%p} %s %p", static_cast<void*>(this), name, static_cast<void*>(l));
    std::string host = (l != nullptr) ? l->getHost() : std::string();
    std::string extra = (rcd != nullptr) ? rcd->dump() : std::string();
    post(name, &EngineEvents::_pKXN,
         [deliver = std::move(deliver), host = std::move(host), extra = std::move(extra)](IKestrixNotifications& s) {
             deliver(s, host, extra);
         });
}

void EngineEvents::onLeafConnecting(Leaf* l, void*, const nlohmann::json* rcd)
{
    postLeafEvent("onLeafConnecting", l, rcd, [](IKestrixNotifications& s, const std::string& host, const std::string& x) {
        s.onKxLeafConnecting(host.c_str(), x.c_str());
    });
}

void EngineEvents::onLeafPausingConnectionAttempt(Leaf* l, void*, const nlohmann::json* rcd)
{
    postLeafEvent("onLeafPausingConnectionAttempt", l, rcd,
                  [](IKestrixNotifications& s, const std::string& host, const std::string& x) {
                      s.onKxLeafPausingConnectionAttempt(host.c_str(), x.c_str());
                  });
}

void EngineEvents::onLeafConnected(Leaf* l, void*, const nlohmann::json* rcd)
{
    postLeafEvent("onLeafConnected", l, rcd, [](IKestrixNotifications& s, const std::string& host, const std::string& x) {
        s.onKxLeafConnected(host.c_str(), x.c_str());
    });
}

void EngineEvents::onLeafDisconnected(Leaf* l, void*, const nlohmann::json* rcd)
{
    postLeafEvent("onLeafDisconnected", l, rcd,
                  [](IKestrixNotifications& s, const std::string& host, const std::string& x) {
                      s.onKxLeafDisconnected(host.c_str(), x.c_str());
                  });
}

// For {"kestrixConnectionDetail":{"rtMs":42,"rating":3}} the subscriber gets 42 and 3, along with
// the text of the whole record and not just the nested part.
void EngineEvents::onLeafRoundtripReport(Leaf* l, void*, const nlohmann::json* rcd)
{
    // The link's report nests its figures in its connection detail; the subscriber's numbers are
    // those figures.
    const nlohmann::json* detail = rcd;
    // If the nested object is absent or is not an object, detail stays on the record itself, and
    // figures at its top level are used.
    if (rcd != nullptr && rcd->is_object())
    {
        auto it = rcd->find("kestrixConnectionDetail");
        if (it != rcd->end() && it->is_object())
        {
            detail = &*it;
        }
    }
    // Read before posting because detail points into the caller's record; the task carries only
    // the two numbers. A null record gives 0 for both.
    const uint32_t ms = (detail != nullptr) ? numberAt(*detail, "rtMs") : 0;
    const uint32_t rating = (detail != nullptr) ? numberAt(*detail, "rating") : 0;
    postLeafEvent("onLeafRoundtripReport", l, rcd,
                  [ms, rating](IKestrixNotifications& s, const std::string& host, const std::string& x) {
                      s.onKxLeafRoundtripReport(host.c_str(), ms, rating, x.c_str());
                  });
}
