/*
 * Brings the timeline_events table to its current shape by creating the table, adding the tx_id
 * column where it is absent, and then creating the indexes. Each step leaves alone what is already
 * there, so the setup can run again on an existing database. The order matters, because one index
 * covers tx_id and can't be built before that column exists.
 */
#include "TimelineSchema.h"

#include <cstdint>

#include "SqlUtils.h"

namespace TimelineSchema
{
    namespace
    {
        // The name is used only in the failure line, so it has to match the name written inside
        // sql.
        struct IndexDef
        {
            const char* name;
            const char* sql;
        };

        // Because of IF NOT EXISTS, a changed definition under an old name has no effect on a
        // database that already has that index; it needs a new name. The gts index serves an exact
        // group_id and type with a range or order on ts_started.
        const IndexDef INDEXES[] = {
            {"idx_timeline_events_event_id",
             "CREATE UNIQUE INDEX IF NOT EXISTS idx_timeline_events_event_id ON timeline_events(event_id);"},
            {"idx_timeline_events_group_id",
             "CREATE INDEX IF NOT EXISTS idx_timeline_events_group_id ON timeline_events(group_id);"},
            {"idx_timeline_events_type", "CREATE INDEX IF NOT EXISTS idx_timeline_events_type ON timeline_events(type);"},
            {"idx_timeline_events_direction",
             "CREATE INDEX IF NOT EXISTS idx_timeline_events_direction ON timeline_events(direction);"},
            {"idx_timeline_events_ts_started",
             "CREATE INDEX IF NOT EXISTS idx_timeline_events_ts_started ON timeline_events(ts_started);"},
            {"idx_timeline_events_ts_ended",
             "CREATE INDEX IF NOT EXISTS idx_timeline_events_ts_ended ON timeline_events(ts_ended);"},
            {"idx_timeline_events_in_progress",
             "CREATE INDEX IF NOT EXISTS idx_timeline_events_in_progress ON timeline_events(in_progress);"},
            {"idx_timeline_events_node_id",
             "CREATE INDEX IF NOT EXISTS idx_timeline_events_node_id ON timeline_events(node_id);"},
            {"idx_timeline_events_alias", "CREATE INDEX IF NOT EXISTS idx_timeline_events_alias ON timeline_events(alias);"},
            {"idx_timeline_events_gts",
             "CREATE INDEX IF NOT EXISTS idx_timeline_events_gts ON timeline_events(group_id, type, ts_started);"},
            {"idx_timeline_events_archived",
             "CREATE INDEX IF NOT EXISTS idx_timeline_events_archived ON timeline_events(archived);"},
            {"idx_timeline_events_tx_id", "CREATE INDEX IF NOT EXISTS idx_timeline_events_tx_id ON timeline_events(tx_id);"},
        };
    }

    bool setupTimelineEventsTable(sqlite3* db, std::string& failureLine)
    {
        std::string err;
        failureLine.clear();

        // Leaves an existing table as it is, older column set included, which is why the column is
        // checked separately below.
        if (!SqlUtils::executeSql(
                db, nullptr, nullptr,
                "CREATE TABLE IF NOT EXISTS timeline_events( event_id CHAR(38) PRIMARY KEY NOT NULL, group_id CHAR(38) "
                "NOT NULL, type INT NOT NULL, direction INT NOT NULL, this_node_id CHAR(38) NULL, ts_started DATETIME "
                "NOT NULL, ts_ended DATETIME NULL, in_progress BOOL NOT NULL, file_uri TEXT NULL, node_id CHAR(38) NULL, "
                "alias CHAR(16) NULL, rxtx_flags INT NULL, metadata TEXT NULL, archived BOOL NULL, tx_id INT NULL);",
                &err))
        {
            failureLine = "database: failed to create table 'timeline_events' (" + err + ")";
            return false;
        }

        uint64_t count = 0;
        if (!SqlUtils::getSingleVar(
                db, "SELECT COUNT(*) AS the_count FROM pragma_table_info('timeline_events') WHERE name = 'tx_id'",
                "the_count", &count))
        {
            failureLine = "database: failed to determine if timeline_events/tx_id exists (" + err + ")";
            return false;
        }
        // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding the column twice is an error, so
        // the count guards it. Existing rows read NULL in the new column.
        if (count == 0 &&
            !SqlUtils::executeSql(db, nullptr, nullptr, "ALTER TABLE timeline_events ADD COLUMN tx_id INT NULL;", &err))
        {
            failureLine = "database: failed to add tx_id column to 'timeline_events' (" + err + ")";
            return false;
        }

        // No transaction is opened around these steps: indexes made before a failure stay, and a
        // later call passes over them.
        for (const IndexDef& idx : INDEXES)
        {
            if (!SqlUtils::executeSql(db, nullptr, nullptr, idx.sql, &err))
            {
                failureLine = std::string("database: failed to create index '") + idx.name + "' (" + err + ")";
                return false;
            }
        }
        return true;
    }
}
