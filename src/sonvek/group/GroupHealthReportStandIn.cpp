// Stand-in for the group's health report until "Reports" brings the group's reports: the counters
// as they stand, under the group's id.

#include "Group.h"

#include "IGroupEngine.h"

void Group::generateHealthReport()
{
    _healthReport.id = _id;
    const std::string json = _healthReport.serializeWrapped(-1);
    _pEngine->onGroupHealthReport(_id.c_str(), json.c_str(), nullptr);
}
