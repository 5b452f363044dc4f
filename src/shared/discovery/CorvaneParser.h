#pragma once

#include "ConfigurationObjects.h"

#include <vector>

// Turns a discovery core's configuration text, whose "talkGroups" are complete group descriptors,
// into talkgroup assets owned by the core named in "thingInfo"."id". Stateless; called on the
// discovery manager's queue.
class CorvaneParser
{
public:
    static constexpr const char* TAG = "CorvaneParser";

    // Appends one asset per readable talkgroup element, in element order. On failure the list is
    // emptied and false returned; a document whose elements are all unreadable is not a failure.
    static bool parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& assets, const char* json);
};
