/*
 * Compares the phr_ parse functions with a table of HTTP heads and the results expected for them.
 * loadCases reads the table, parse calls the function for a response or for bare header fields,
 * and folded joins continuation lines so that the fields can be compared with Python's reading.
 * The accepted rows are used a second time, cut to growing lengths, to imitate a head that arrives
 * slowly. Parsed holds pointers into the text given to parse, so that text must outlive any use of
 * them.
 */
#include "HttpHeadParser.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{
    struct HeadCase
    {
        std::string name;
        bool response = true;
        std::string bytes;
        // -1 stands for a refused head and -2 for one that is still incomplete.
        int result = 0;                 // -1, -2, or 1 for "ok" (the whole text is the head)
        // The minor version, status and reason are filled in only for accepted responses; other
        // rows keep these defaults.
        int minor = -1;
        int status = 0;
        std::string reason;
        std::vector<std::pair<std::string, std::string>> fields;
    };

    // The JSON file stores bytes as Latin-1 text; nlohmann hands it over as UTF-8.
    std::string latin1(const std::string& utf8)
    {
        std::string out;
        for (size_t i = 0; i < utf8.size(); ++i)
        {
            const unsigned char c = static_cast<unsigned char>(utf8[i]);
            if (c < 0x80)
            {
                out += static_cast<char>(c);
            }
            else
            {
                // Joins the two low bits of the lead byte with the six of the next one: C3 A9
                // gives C0 | 29 = E9. This holds for code points up to U+00FF, which are at most
                // two bytes long in UTF-8.
                out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3f));
                ++i;
            }
        }
        return out;
    }

    // Written by http_head_cases.py: the table, with the fields of accepted cases as Python reads them.
    std::vector<HeadCase> loadCases()
    {
        std::ifstream f(std::string(SV_TEST_SOURCE_DIR) + "/data/http_heads.json", std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        // With exceptions off, bad or empty text gives a discarded value, which is not an array. A
        // missing file therefore leads to an empty table instead of a throw.
        nlohmann::json rows = nlohmann::json::parse(ss.str(), nullptr, false);
        std::vector<HeadCase> cases;
        if (!rows.is_array())
            return cases;
        for (const auto& r : rows)
        {
            HeadCase c;
            c.name = r["name"].get<std::string>();
            c.response = r["kind"] == "response";
            c.bytes = latin1(r["bytes"].get<std::string>());
            // A string in this column means acceptance; refused and incomplete heads carry the
            // parser's negative number.
            c.result = r["result"].is_string() ? 1 : r["result"].get<int>();
            if (c.result == 1 && c.response)
            {
                c.minor = r["minor"].get<int>();
                c.status = r["status"].get<int>();
                c.reason = latin1(r["reason"].get<std::string>());
            }
            if (r.contains("fields"))
            {
                for (const auto& fv : r["fields"])
                    c.fields.emplace_back(latin1(fv[0].get<std::string>()), latin1(fv[1].get<std::string>()));
            }
            cases.push_back(c);
        }
        return cases;
    }

    // The outputs start at 99, a value that differs from the parser's reset values, so a test can
    // tell a reset output from an untouched one.
    struct Parsed
    {
        int rc = 0;
        int minor = 99;
        int status = 99;
        const char* msg = nullptr;
        size_t msgLen = 99;
        std::vector<phr_header> headers;
    };

    // lastLen is the number of bytes an earlier, incomplete call has already seen, and 0 for a
    // first call. For bare header fields minor, status and msg keep their starting values.
    Parsed parse(bool response, const std::string& text, size_t len, size_t lastLen, size_t capacity = 64)
    {
        Parsed p;
        p.headers.resize(capacity);
        // Goes in as the room in the array and comes back as the number of entries filled, to
        // which the vector is then cut.
        size_t num = capacity;
        p.rc = response ? phr_parse_response(text.data(), len, &p.minor, &p.status, &p.msg, &p.msgLen,
                                             p.headers.data(), &num, lastLen)
                        : phr_parse_headers(text.data(), len, p.headers.data(), &num, lastLen);
        p.headers.resize(num);
        return p;
    }

    std::string rstripBlanks(std::string s)
    {
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
            s.pop_back();
        return s;
    }

    // The fields as Python reports them: a field and its continuation lines become one value running
    // from the field's value to the end of its last continuation line. A continuation line is
    // returned whole, so only a folded value loses its trailing blanks here; a plain value must come
    // trimmed from the parser.
    std::vector<std::pair<std::string, std::string>> folded(const std::vector<phr_header>& headers)
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (size_t i = 0; i < headers.size(); ++i)
        {
            const phr_header& h = headers[i];
            // Reported as a failure and then skipped, since a string cannot be built from a null
            // name.
            EXPECT_NE(nullptr, h.name) << "a continuation line with no field before it";
            if (h.name == nullptr)
                continue;
            const char* end = h.value + h.value_len;
            bool continued = false;
            while (i + 1 < headers.size() && headers[i + 1].name == nullptr)
            {
                // Moves the outer index too, so the continuation lines taken here are not visited
                // again as fields.
                ++i;
                end = headers[i].value + headers[i].value_len;
                continued = true;
            }
            // Works because the entries point into one text: the value spans the line ends between
            // them, so "A: x", a line end and " y" give "x\r\n y".
            std::string value(h.value, end);
            out.emplace_back(std::string(h.name, h.name_len), continued ? rstripBlanks(value) : value);
        }
        return out;
    }
}

TEST(HttpHeadParser, TableAgreesWithPythonFieldReading)
{
    const std::vector<HeadCase> cases = loadCases();
    // Without this check an empty table would pass, as the loop below would have nothing to
    // compare.
    ASSERT_GE(cases.size(), 40u) << "data/http_heads.json is missing or unreadable";

    for (const HeadCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Parsed p = parse(c.response, c.bytes, c.bytes.size(), 0);
        // For a refused or incomplete head only the return code is compared.
        if (c.result != 1)
        {
            EXPECT_EQ(c.result, p.rc);
            continue;
        }
        // The return value is the length of the head, which for these rows is the whole text. It
        // must match before the outputs are read.
        ASSERT_EQ(static_cast<int>(c.bytes.size()), p.rc);
        if (c.response)
        {
            EXPECT_EQ(c.minor, p.minor);
            EXPECT_EQ(c.status, p.status);
            ASSERT_NE(nullptr, p.msg);
            EXPECT_EQ(c.reason, std::string(p.msg, p.msgLen));
        }
        for (const phr_header& h : p.headers)
        {
            // Results point into the caller's text; nothing is copied.
            EXPECT_TRUE(h.value >= c.bytes.data() && h.value + h.value_len <= c.bytes.data() + c.bytes.size());
        }
        EXPECT_EQ(c.fields, folded(p.headers));
    }
}

TEST(HttpHeadParser, HeadArrivingOneByteAtATime)
{
    for (const HeadCase& c : loadCases())
    {
        if (c.result != 1)
            continue;
        SCOPED_TRACE(c.name);
        const std::string text = c.bytes + "hello";         // body bytes behind the head are not part of it
        const size_t head = c.bytes.size();

        for (size_t len = 1; len <= text.size(); ++len)
        {
            // A head of 19 bytes gives -2 for lengths 1 to 18, then 19 for length 19 and for the
            // longer ones that include body bytes.
            const int expected = (len < head) ? -2 : static_cast<int>(head);
            ASSERT_EQ(expected, parse(c.response, text, len, 0).rc) << "length " << len;
            // Resumed from the previous, incomplete length up to the moment the head is complete.
            if (len <= head)
            {
                // Starts from the length of the previous round, as a caller does after each
                // received byte; at length 1 that is 0, the same as a first call.
                const Parsed resumed = parse(c.response, text, len, len - 1);
                ASSERT_EQ(expected, resumed.rc) << "length " << len << " resumed";
                if (len == head)
                {
                    // The call that completes the head must return the fields from its start, not
                    // only those in the newly arrived bytes.
                    EXPECT_EQ(c.fields, folded(resumed.headers));
                }
            }
        }
    }
}

TEST(HttpHeadParser, FieldCapacityAndFailedParseOutputs)
{
    // Builds n numbered fields and the empty line that ends a head.
    auto fields = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += "X-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
        return s + "\r\n";
    };

    // 64 fields fill the array exactly, and the last one must still be there at index 63.
    const std::string sixtyFour = "HTTP/1.1 200 OK\r\n" + fields(64);
    const Parsed full = parse(true, sixtyFour, sixtyFour.size(), 0, 64);
    EXPECT_EQ(static_cast<int>(sixtyFour.size()), full.rc);
    ASSERT_EQ(64u, full.headers.size());
    EXPECT_EQ("X-63", std::string(full.headers[63].name, full.headers[63].name_len));

    const std::string sixtyFive = "HTTP/1.1 200 OK\r\n" + fields(65);
    // One field more than the array holds refuses the whole head; the list is not silently cut to
    // 64. With no room at all, a single field is enough for that.
    EXPECT_EQ(-1, parse(true, sixtyFive, sixtyFive.size(), 0, 64).rc);
    EXPECT_EQ(-1, parse(false, fields(65), fields(65).size(), 0, 64).rc);
    EXPECT_EQ(-1, parse(false, fields(1), fields(1).size(), 0, 0).rc);

    // A refused status line leaves the outputs as reset, whatever the caller had in them.
    const Parsed refused = parse(true, "HTTP/2.0 200 OK\r\n\r\n", 19, 0);
    EXPECT_EQ(-1, refused.rc);
    // The 99s that Parsed put in must be gone: a caller that reads the outputs after a failure
    // finds -1, 0, null and no fields.
    EXPECT_EQ(-1, refused.minor);
    EXPECT_EQ(0, refused.status);
    EXPECT_EQ(nullptr, refused.msg);
    EXPECT_EQ(0u, refused.msgLen);
    EXPECT_TRUE(refused.headers.empty());
}
