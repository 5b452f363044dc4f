#pragma once

// The bridge console's views as text: the table of bridges with each one's groups, their states and
// traffic. Built on "bridgeSrvMainQ", where the trackers change.

#include "BridgeTrackers.h"

#include <string>

namespace BridgeConsoleViews
{
    // s unchanged when it fits width; otherwise its first width characters, or with ellipsis its
    // first width - 3 followed by "...".
    std::string truncate(const std::string& s, unsigned int width, bool ellipsis);

    // The whole "b" view, every line ended.
    std::string bridgesTable(const BridgeTrackers& trackers);
}
