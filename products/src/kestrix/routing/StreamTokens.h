#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

// The 16-bit token space of registered streams: one token per stream key, handed out by a search
// that moves on from the last token given, skips 0 and tries every value at most once.
// Not thread-safe: the routing map keeps it on "kxMainQ".
class StreamTokens
{
public:
    // Where the next search starts (random at each start of the server).
    void seed(uint16_t nextToken) { _nextToken = nextToken; }

    // The key's token, made when it has none (*pIsNew then true); 0 when all 65535 are in use.
    uint16_t createTokenForId(const char* id, bool* pIsNew);
    void removeToken(uint16_t streamToken);
    // The key of a token; empty when no key has it.
    std::string getKeyForStreamToken(uint16_t token) const;
    // The token of a key; 0 when it has none.
    uint16_t tokenOf(const std::string& key) const;

    const std::map<std::string, uint16_t>& byKey() const { return _streamTokens; }
    const std::set<uint16_t>& used() const { return _usedTokens; }
    bool empty() const { return _streamTokens.empty() && _usedTokens.empty(); }
    void clear();

private:
    std::map<std::string, uint16_t> _streamTokens;
    std::set<uint16_t> _usedTokens;
    // The keys by token: a link's teardown looks up each of its tokens, and must not walk every
    // stream to do so.
    std::unordered_map<uint16_t, std::string> _keyByToken;
    uint16_t _nextToken = 0;
};
