#include "TrelliswareParser.h"

#include "Log.h"

std::string TrelliswareParser::_TrelliswareChannel_t::nameForDigest() const
{
    return name + "|" + comsecKey + "|" + ingress.address + "|" + egress.address;
}

bool TrelliswareParser::parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& assets,
                                      const char* twwConfig, const char* vgConfig)
{
    TrelliswareConfiguration cfg;
    if (!internalParse(cfg, twwConfig, vgConfig))
    {
        assets.clear();
        return false;
    }
    return true;
}

bool TrelliswareParser::internalParse(TrelliswareConfiguration&, const char*, const char*)
{
    LOG_E(TAG, "internalParse some kind of exception");
    return false;
}
