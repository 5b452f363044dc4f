#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

// Small helpers over an open SQLite connection. A result code of OK (0) or ABORT (4, a row callback
// asked to stop) counts as success; failures carry SQLite's message and " [dberror=%d]".
namespace SqlUtils
{
    typedef int (*RowCallback_t)(void* ctx, int argc, char** argv, char** colname);

    bool executeSql(sqlite3* db, RowCallback_t callback, void* ctx, const char* sql, std::string* errMsg);

    // Context: uint64_t*. Stores the first column (NULL reads 0) and stops.
    int cb_uint64_var(void* ctx, int argc, char** argv, char** colname);
    bool getSingleVar(sqlite3* db, const char* sql, const char* varName, uint64_t* value);

    // Context: std::string*. Stores the first column (NULL reads empty) and stops.
    int cb_string_var(void* ctx, int argc, char** argv, char** colname);
    bool getSingleVar(sqlite3* db, const char* sql, const char* varName, std::string* value);
    bool cb_string_var(sqlite3* db, const char* sql, const char* varName, std::string* value);

    // Context: RecordsContext_t*. Appends each row as a JSON object of its columns' texts.
    typedef struct _RecordsContext_t
    {
        uint64_t        count;
        std::string*    json;
    } RecordsContext_t;
    int cb_records_as_json_array(void* ctx, int argc, char** argv, char** colname);
    // "{[" then the rows' objects separated by ",\n", then "]}"; empty on failure.
    bool getRecordsAsJson(sqlite3* db, const char* sql, std::string* json);

    // Key and value are bound, never spliced into the statement; the table must be a plain name
    // (letters, digits, underscores) with the columns key_name (unique) and key_value.
    bool setKvpValue(sqlite3* db, const char* table, const char* key, const char* value, std::string* errMsg);
    // A missing key leaves value as it was.
    bool getKvpValue(sqlite3* db, const char* table, const char* key, std::string* value, std::string* errMsg);

    // Appends " [dberror=%d]" to the text.
    void appendDbError(std::string* errMsg, int rc);
}
