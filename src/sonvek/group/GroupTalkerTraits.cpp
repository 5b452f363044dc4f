/*
 * Turns the application's JSON rules into audio traits and gives a talker the one that fits it.
 * setRules files the rules in three maps on the queue; resolve matches one talker against them and
 * stores a copy of the winner under the talker's pointer; find hands that copy to the mixer under
 * the lock. New rules therefore reach a talker only when resolve runs for it again. The entries
 * are keyed by address, so a talker that is destroyed must have its entry dropped through forget
 * or forgetAll.
 */
#include "GroupTalkerTraits.h"

#include "GroupContext.h"
#include "InboundRtpProcessor.h"
#include "Log.h"
#include "QueueAssert.h"
#include "UtilsText.h"

#include <nlohmann/json.hpp>

#include <cstring>

namespace
{
    const char* TAG = "Group";

    // One rule's traits, each key read only when it has its type.
    GroupTalkerTraits::AudioTraits_t traitsOf(const nlohmann::json& e)
    {
        // A value of another type counts as absent: "leftPerc": "80" or 80.5 gives the default of
        // 100, while 80 is taken.
        auto num = [&e](const char* k, int dflt) -> int {
            auto it = e.find(k);
            return (it != e.end() && it->is_number_integer()) ? it->get<int>() : dflt;
        };
        GroupTalkerTraits::AudioTraits_t t;
        t._leftVolumePerc = num("leftPerc", 100);
        t._rightVolumePerc = num("rightPerc", 100);
        t._gainPerc = num("gainPerc", 0);
        auto m = e.find("muted");
        t._muted = (m != e.end() && m->is_boolean()) ? m->get<bool>() : false;
        return t;
    }

    std::string textOf(const nlohmann::json& e, const char* k)
    {
        auto it = e.find(k);
        return (it != e.end() && it->is_string()) ? it->get<std::string>() : std::string();
    }
}

GroupTalkerTraits::GroupTalkerTraits(GroupContext& ctx) : _ctx(ctx)
{
}

void GroupTalkerTraits::setRules(const char* pszJsonParams)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    _audioTraitsBySsrc.clear();
    _audioTraitsByNodeId.clear();
    _audioTraitsByAlias.clear();

    // With exceptions turned off, text that cannot be parsed gives a discarded document; the maps
    // cleared above then stay empty.
    nlohmann::json doc = nlohmann::json::parse(pszJsonParams != nullptr ? pszJsonParams : "", nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
    {
        return;
    }
    auto rx = doc.find("rxAudio");
    if (rx == doc.end() || !rx->is_array())
    {
        return;
    }

    for (const nlohmann::json& e : *rx)
    {
        if (!e.is_object())
        {
            continue;
        }
        const std::string alias = textOf(e, "alias");
        const std::string nodeId = textOf(e, "nodeId");
        uint32_t ssrc = 0;
        auto s = e.find("ssrc");
        // A negative number or one beyond 32 bits leaves ssrc at 0, which means no SSRC. Without
        // the range test 4294967297 would be cut to 1 and hit a stranger.
        if (s != e.end() && s->is_number_unsigned() && s->get<uint64_t>() <= 0xffffffffULL)
        {
            ssrc = static_cast<uint32_t>(s->get<uint64_t>());
        }
        const AudioTraits_t t = traitsOf(e);

        // A rule is filed under one key: alias before node id before SSRC. With both an alias and
        // an SSRC it matches by alias alone.
        if (!alias.empty())
        {
            // resolve compares the complete alias field of the header, so the key gets the same
            // width: "Bob" is followed by 13 blanks, and a longer name is cut at 16 characters. A
            // later rule with the same key replaces the earlier one.
            std::string key = alias.substr(0, 16);
            key.resize(16, ' ');
            _audioTraitsByAlias[key] = t;
            LOG_D(TAG, "set audio traits %d/%d/%d/%d for alias '%s'", t._leftVolumePerc, t._rightVolumePerc, t._gainPerc,
                  t._muted ? 1 : 0, alias.c_str());
        }
        else if (!nodeId.empty())
        {
            _SonvekNodeId_t nid = {};
            // A node id that does not parse drops the rule, even if it also carries an SSRC.
            if (Utils::nodeIdFromString(nodeId.c_str(), &nid))
            {
                _audioTraitsByNodeId[nodeId] = t;
                LOG_D(TAG, "set audio traits %d/%d/%d/%d for nodeId '%s'", t._leftVolumePerc, t._rightVolumePerc,
                      t._gainPerc, t._muted ? 1 : 0, nodeId.c_str());
            }
        }
        else if (ssrc != 0)
        {
            _audioTraitsBySsrc[ssrc] = t;
            LOG_D(TAG, "set audio traits %d/%d/%d/%d for ssrc %u", t._leftVolumePerc, t._rightVolumePerc, t._gainPerc,
                  t._muted ? 1 : 0, ssrc);
        }
    }
}

void GroupTalkerTraits::resolve(const InboundRtpProcessor* p)
{
    SV_ASSERT_ON_QUEUE(_ctx.te());
    const AudioTraits_t* hit = nullptr;
    if (!_audioTraitsByAlias.empty() || !_audioTraitsByNodeId.empty() || !_audioTraitsBySsrc.empty())
    {
        const RtpUtils::_ExtendedParsedSonvekRtpHeaderExtension_t& hdr = p->getCachedSonvekHeader();
        auto a = _audioTraitsByAlias.find(
            std::string(reinterpret_cast<const char*>(hdr.fixed.alias.id), sizeof(hdr.fixed.alias.id)));
        if (a != _audioTraitsByAlias.end())
        {
            hit = &a->second;
        }
        if (hit == nullptr)
        {
            // The keys are text and the header holds bytes, so each key is converted before the
            // comparison; the cost grows with the number of node id rules.
            for (const auto& n : _audioTraitsByNodeId)
            {
                _SonvekNodeId_t id = {};
                if (Utils::nodeIdFromString(n.first.c_str(), &id) && memcmp(id.id, hdr.fixed.nodeId.id, sizeof(id.id)) == 0)
                {
                    hit = &n.second;
                    break;
                }
            }
        }
        if (hit == nullptr)
        {
            auto s = _audioTraitsBySsrc.find(p->getSsrc());
            if (s != _audioTraitsBySsrc.end())
            {
                hit = &s->second;
            }
        }
    }

    // The matching above needs no lock because the rule maps stay on the queue; the mixer waits
    // for this short update at most.
    std::lock_guard<std::mutex> g(_resolvedAudioTraitsLock);
    if (hit != nullptr)
    {
        // A copy, not a pointer into the rule maps: setRules can clear those while the mixer still
        // asks for the entry.
        _resolvedAudioTraits[p] = *hit;
    }
    else
    {
        _resolvedAudioTraits.erase(p);
    }
}

void GroupTalkerTraits::forget(const InboundRtpProcessor* p)
{
    std::lock_guard<std::mutex> g(_resolvedAudioTraitsLock);
    _resolvedAudioTraits.erase(p);
}

void GroupTalkerTraits::forgetAll()
{
    std::lock_guard<std::mutex> g(_resolvedAudioTraitsLock);
    _resolvedAudioTraits.clear();
}

bool GroupTalkerTraits::find(const InboundRtpProcessor* p, AudioTraits_t* out)
{
    std::lock_guard<std::mutex> g(_resolvedAudioTraitsLock);
    auto it = _resolvedAudioTraits.find(p);
    if (it == _resolvedAudioTraits.end())
    {
        // The caller's out is left untouched here.
        return false;
    }
    *out = it->second;
    return true;
}
