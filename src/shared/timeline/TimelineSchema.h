#pragma once

#include <string>

struct sqlite3;

namespace TimelineSchema
{
    // Creates the timeline_events table and its twelve indexes in the primary database, adding the
    // tx_id column to a table made before it existed. Stops at the first failure and puts the line
    // the database's owner logs for it into failureLine.
    bool setupTimelineEventsTable(sqlite3* db, std::string& failureLine);
}
