#include "CorvaneParser.h"

#include "Log.h"

bool CorvaneParser::parseToAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& assets, const char*)
{
    assets.clear();
    return false;
}
