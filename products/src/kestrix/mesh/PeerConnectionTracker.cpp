/*
 * Turns a link state into its enumerator's name for log lines; a value outside the enum gives
 * "unknown".
 */
#include "PeerConnectionTracker.h"

const char* PeerConnectionTracker::stateName(ConnectionState_t s)
{
    switch (s)
    {
        case pcsNotLinked: return "pcsNotLinked";
        case pcsInprogress: return "pcsInprogress";
        case pcsLinkedOutbound: return "pcsLinkedOutbound";
        case pcsLinkedInbound: return "pcsLinkedInbound";
    }
    return "unknown";
}
