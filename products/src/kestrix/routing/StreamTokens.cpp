/*
 * Tokens and keys are held in two maps, one for each direction, beside a set of the tokens in use.
 * createTokenForId() adds to all three together, and removeToken() goes through the token-to-key
 * map to find the key's entry, so the three must change together. clear() leaves _nextToken where
 * it is, so the search goes on from the last token given.
 */
#include "StreamTokens.h"

uint16_t StreamTokens::createTokenForId(const char* id, bool* pIsNew)
{
    if (pIsNew != nullptr) *pIsNew = false;
    auto it = _streamTokens.find(id);
    if (it != _streamTokens.end())
    {
        return it->second;
    }
    // Every value is tried at most once: with all 65535 in use there is no token to hand out.
    for (uint32_t tries = 0; tries < 65535; tries++)
    {
        // The cast wraps 65535 to 0, which the next check turns into 1: from 65534 the candidates
        // are 65535, 1, 2.
        _nextToken = static_cast<uint16_t>(_nextToken + 1);
        if (_nextToken == 0)
        {
            _nextToken = 1;
        }
        if (_usedTokens.count(_nextToken) == 0)
        {
            _usedTokens.insert(_nextToken);
            _streamTokens[id] = _nextToken;
            _keyByToken[_nextToken] = id;
            if (pIsNew != nullptr) *pIsNew = true;
            return _nextToken;
        }
    }
    return 0;
}

void StreamTokens::removeToken(uint16_t streamToken)
{
    _usedTokens.erase(streamToken);
    auto k = _keyByToken.find(streamToken);
    if (k != _keyByToken.end())
    {
        _streamTokens.erase(k->second);
        _keyByToken.erase(k);
    }
}

std::string StreamTokens::getKeyForStreamToken(uint16_t token) const
{
    auto k = _keyByToken.find(token);
    return k != _keyByToken.end() ? k->second : std::string();
}

uint16_t StreamTokens::tokenOf(const std::string& key) const
{
    auto it = _streamTokens.find(key);
    return it != _streamTokens.end() ? it->second : 0;
}

void StreamTokens::clear()
{
    _streamTokens.clear();
    _usedTokens.clear();
    _keyByToken.clear();
}
