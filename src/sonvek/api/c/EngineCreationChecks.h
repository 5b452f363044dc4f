#pragma once

#include <string>
#include <vector>

// For the bridge service, which carries the engine in the same library: what createGroup and
// createBridge would refuse of a set of documents, asked of the engine itself and made nowhere, so
// that a service can refuse a document before taking down what runs for it. Not exported.
namespace SonvekApi
{
    // The error line of each refusal, empty for a document the engine would make (the bridges made
    // one after another on an engine without bridges whose groups are these). False when the engine
    // cannot be asked (not initialised, shutting down, or asked from its own queue): nothing is known
    // then. Waits for the engine's queue.
    bool engineCreationRefusals(const std::vector<std::string>& groups, const std::vector<std::string>& bridges,
                                std::vector<std::string>* groupRefusals, std::vector<std::string>* bridgeRefusals);
}
