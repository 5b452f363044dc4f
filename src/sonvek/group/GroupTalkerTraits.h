#pragma once

#include <map>
#include <mutex>
#include <string>

#include <cstdint>

class GroupContext;
class InboundRtpProcessor;

// Runs on: engineMainQ for the rules; the speaker's mixer asks on the audio thread. The per-talker
// audio traits the application sets (mute, left and right volume, gain), chosen by alias, node id or
// SSRC, and each live talker's resolved entry. The rule maps change on the queue while the mixer asks
// on its own thread, so the mixer reads only the resolved entries, under their own lock.
class GroupTalkerTraits
{
public:
    typedef struct _tagAudioTraits_t
    {
        bool _muted = false;
        int _leftVolumePerc = 100;
        int _rightVolumePerc = 100;
        int _gainPerc = 0;
    } AudioTraits_t;

    explicit GroupTalkerTraits(GroupContext& ctx);

    GroupTalkerTraits(const GroupTalkerTraits&) = delete;
    GroupTalkerTraits& operator=(const GroupTalkerTraits&) = delete;

    // Replaces the rules with those of the document's "rxAudio" list; an unreadable document clears
    // them. The caller resolves every talker again afterwards.
    void setRules(const char* pszJsonParams);
    // The talker's entry after its identity or the rules changed.
    void resolve(const InboundRtpProcessor* p);
    void forget(const InboundRtpProcessor* p);
    void forgetAll();
    // Audio thread: the talker's resolved traits; false when no rule names it.
    bool find(const InboundRtpProcessor* p, AudioTraits_t* out);

private:
    GroupContext& _ctx;
    std::map<uint32_t, AudioTraits_t> _audioTraitsBySsrc;
    std::map<std::string, AudioTraits_t> _audioTraitsByNodeId;
    std::map<std::string, AudioTraits_t> _audioTraitsByAlias;      // 16 characters, blank padded
    std::mutex _resolvedAudioTraitsLock;                             // guards _resolvedAudioTraits only
    std::map<const InboundRtpProcessor*, AudioTraits_t> _resolvedAudioTraits;
};
