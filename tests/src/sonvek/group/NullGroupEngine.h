/*
 * Stands in for an IGroupEngine in tests, with no behaviour behind the interface. Requests for
 * objects return null, and registrations and notifications return without recording anything, so
 * calls may come in any order. The exceptions are the policy and identity getters, which return
 * the addresses of two public members that a test can fill in. Those pointers are valid only while
 * the engine object lives.
 */
#pragma once
// An engine that gives a group nothing of its own: no queue, codecs, sockets, devices, timelines or
// packets, an 8 kHz mono format, and every event dropped. A fake engine overrides the few parts the
// group steps it drives need.

#include "ConfigurationObjects.h"
#include "IGroupEngine.h"

#include <cstddef>
#include <cstdint>

class NullGroupEngine : public IGroupEngine
{
public:
    TaskExecutor* getEngineTaskExecutor() override { return nullptr; }
    // Not a copy: a change made through this pointer, or directly to the member, shows up in later
    // reads by everyone holding it.
    ConfigurationObjects::EnginePolicy* getEnginePolicy() override { return &policy; }
    const ConfigurationObjects::Identity* getEngineUserIdentity() override { return &identity; }
    RtpPayloadManager* getRtpPayloadManager() override { return nullptr; }
    // Overloaded with the (const char*, int) form below. A subclass that overrides just one hides
    // the other for calls made through the subclass type, though calls through IGroupEngine still
    // reach both.
    AudioInput* createAudioInput(int) override { return nullptr; }
    AudioOutput* createAudioOutput(int) override { return nullptr; }
    // Frees nothing, so a fake that returns a real input from createAudioInput must keep ownership
    // of it or override this too.
    void destroyAudioInput(AudioInput*) override {}
    void destroyAudioOutput(AudioOutput*) override {}
    Timeline* allocateTimeline(const char*, const char*) override { return nullptr; }
    IDatagramSocketConnection* createDirectDatagramSocketConnection(const char*, const char*,
                                                                    IDatagramSocketConnection::PacketType_t,
                                                                    IPacketReceiver*, uintptr_t) override
    {
        return nullptr;
    }
    void removeDirectDatagramSocketConnection(IDatagramSocketConnection*) override {}
    ReferencedBuffer* allocateInboundReferencedBuffer(const uint8_t*, size_t) override { return nullptr; }
    void connectLeaf(Leaf*) override {}
    void disconnectLeaf(Leaf*) override {}
    void updatePresenceForGroup(const char*) override {}
    void advertiseGroup(const char*, int, const char*, int, const char*, int) override {}
    void unadvertiseGroup(const char*) override {}
    void onGroupConnected(const char*, const char*) override {}
    void onGroupConnectFailed(const char*, const char*) override {}
    void onGroupDisconnected(const char*, const char*) override {}
    void onGroupJoined(const char*, const char*) override {}
    void onGroupLeft(const char*, const char*) override {}
    void onGroupNodeUndiscovered(const char*, const char*, const char*) override {}
    AudioInput* createAudioInput(const char*, int) override { return nullptr; }
    // Reports failure and does not keep the notification pointer, so no captured audio is
    // delivered from here.
    bool subscribeToAudioInput(AudioInput*, IAudioCapturedNotification*) override { return false; }
    void unsubscribeFromAudioInput(AudioInput*, IAudioCapturedNotification*) override {}
    // With the single channel below, a 20 ms frame is 8000 * 20 / 1000 = 160 samples.
    int getInternalRate() const override { return 8000; }
    int getInternalChannels() const override { return 1; }
    // The callback is neither stored nor called; a fake whose code under test depends on ticks has
    // to override this and drive them itself.
    void registerForCoreTimer(IHighResTimerNotification*, uint64_t) override {}
    void unregisterFromHigResTimer(IHighResTimerNotification*, uint64_t) override {}
    void onGroupTxStarted(const char*, const char*) override {}
    void onGroupTxEnded(const char*, const char*) override {}
    void onGroupTxFailed(const char*, const char*) override {}
    void onGroupMaxTxTimeExceeded(const char*, const char*) override {}
    void onGroupTxMuted(const char*, const char*) override {}
    void onGroupTxUnmuted(const char*, const char*) override {}
    IPooledPacket* allocatePooledPacket(IPooledPacket::PooledPacketType_t) override { return nullptr; }
    void onNotifyGroupInboundRtpProcessorDrained(const char*, uint32_t) override {}
    // Zero for any index, so a test of any bit in the word comes out false.
    uint64_t getSysFlagsWord(int) override { return 0; }

    ConfigurationObjects::EnginePolicy policy;
    ConfigurationObjects::Identity identity;
};
