/*
 * Records what readers ask of a JSON document and what they find wrong in it, then turns that into
 * warnings or lists of faults. While a ReadAudit lives it is the current one on its thread, and
 * the note methods store the addresses of the JSON values concerned. Reporting walks the document
 * again and looks those addresses up, so it needs the very object that was read, alive and
 * unchanged, not a copy. The remaining code joins lists of faults into one text and explains why a
 * text could not be parsed.
 */
#include "ConfigJson.h"

#include <mutex>
#include <set>

namespace ConfigurationObjects
{
    namespace ConfigJson
    {
        namespace
        {
            // The innermost audit on this thread, or null when there is none. Being per thread, it
            // keeps simultaneous reads from mixing their notes.
            thread_local ReadAudit* t_current = nullptr;

            // Documents are read again and again (a policy per engine, a descriptor per join, one
            // from each peer): each distinct complaint is written once per process, and the memory
            // of what was written is bounded.
            constexpr size_t MAX_REMEMBERED_WARNINGS = 4096;

            // True when the line should be written. The set is shared by all threads. Once it
            // holds 4096 lines nothing more is added: remembered lines stay silent, but a new line
            // then counts as first at every call.
            bool firstTime(const std::string& line)
            {
                static std::mutex lock;               // guards warned
                static std::set<std::string> warned;
                std::lock_guard<std::mutex> g(lock);
                if (warned.size() >= MAX_REMEMBERED_WARNINGS)
                    return warned.count(line) == 0;
                return warned.insert(line).second;
            }

            void warnOnce(const std::string& line)
            {
                // firstTime() must come last, because it marks the line as written. Asked earlier,
                // it would use up a line that the log level suppresses, and the line would stay
                // missing after the level is changed.
                if (g_logger == nullptr || !g_logger->proceedAtLevel(ILogger::warning) || !firstTime(line))
                    return;
                LOG_W("ConfigurationObjects", "%s", line.c_str());
            }

            std::string pathOf(const std::string& path)
            {
                return path.empty() ? std::string("(document)") : path;
            }

            // The value a warning names: a secret's only as "***", a long one cut.
            constexpr size_t MAX_SHOWN_VALUE_CHARS = 60;

            // For an array element, walk() passes the name of the array, so the entries of
            // "passwords" are masked as well.
            std::string shownValue(const json& v, const std::string& key)
            {
                if (isSecretKeyName(key))
                    return "***";
                std::string text = renderDocument(v, -1);
                // A text of 100 characters keeps its first 57 and gains three dots, 60 in all.
                if (text.size() > MAX_SHOWN_VALUE_CHARS)
                    text = text.substr(0, MAX_SHOWN_VALUE_CHARS - 3) + "...";
                return text;
            }
        }

        // Remembers the audit it displaces, which receives no notes through current() until this
        // one is destroyed. Audits must therefore end on the thread that made them, in reverse
        // order of creation, as local variables do.
        ReadAudit::ReadAudit(bool everyRead, std::string source)
            : _outer(t_current), _everyRead(everyRead), _source(std::move(source))
        {
            t_current = this;
        }

        ReadAudit::~ReadAudit()
        {
            t_current = _outer;
        }

        ReadAudit* ReadAudit::current()
        {
            return t_current;
        }

        // Notes the key that was asked for. walk() later calls a key unknown when its object has
        // an entry here but the key is not in it.
        void ReadAudit::noteLookup(const json& object, const char* key)
        {
            _looked[&object].insert(key);
        }

        void ReadAudit::noteProblem(const json& value, std::string what, std::string defaultText, const char* outcome,
                                    ProblemKind_t kind)
        {
            _problems.emplace(&value, Problem_t{std::move(what), std::move(defaultText), outcome, kind});
        }

        // Takes the object's unread keys out of the findings; the keys that were looked up are
        // still walked.
        void ReadAudit::noteAbandoned(const json& object)
        {
            _abandoned.insert(&object);
        }

        void ReadAudit::report(const json& document, bool skipNumberFaults) const
        {
            reportFindings(document, false, skipNumberFaults);
        }

        void ReadAudit::reportUnknownKeys(const json& document) const
        {
            reportFindings(document, true, false);
        }

        void ReadAudit::reportFindings(const json& document, bool unknownKeysOnly, bool skipNumberFaults) const
        {
            // Checked before the walk, which would be wasted if no warning can be written.
            if (g_logger == nullptr || !g_logger->proceedAtLevel(ILogger::warning))
                return;
            std::string path;
            std::vector<Finding_t> found;
            walk(document, path, std::string(), found);
            for (const Finding_t& f : found)
            {
                // Unknown keys pass in both modes. Other problems pass only in a full report, and
                // number faults among them only when the caller did not ask to skip them.
                if (f.unknownKey || (!unknownKeysOnly && !(skipNumberFaults && isNumberFault(f.kind))))
                    warn(f.line);
            }
        }

        // Collects up to max texts but counts every match: five matches with max 3 give three
        // texts and a total of 5. A null total is allowed.
        template <typename Wanted>
        std::vector<std::string> ReadAudit::firstNamed(const std::vector<Finding_t>& found, size_t max, size_t* total,
                                                       Wanted wanted)
        {
            std::vector<std::string> out;
            size_t n = 0;
            for (const Finding_t& f : found)
            {
                if (!wanted(f))
                    continue;
                if (out.size() < max)
                    out.push_back(f.what);
                n++;
            }
            if (total != nullptr)
                *total = n;
            return out;
        }

        // Examines a value inside a larger document, with path telling where it sits. The part
        // after the last dot serves as its key, so "relay.password" is masked by "password".
        std::vector<std::string> ReadAudit::problemsWithin(const json& v, const std::string& path, size_t max,
                                                           size_t* total, bool unknownKeys) const
        {
            std::string p = path;
            const size_t slash = p.rfind('.');
            std::vector<Finding_t> found;
            walk(v, p, slash == std::string::npos ? p : p.substr(slash + 1), found);
            return firstNamed(found, max, total, [unknownKeys](const Finding_t& f) { return unknownKeys || !f.unknownKey; });
        }

        std::vector<std::string> ReadAudit::numberFaults(const json& document, size_t max, size_t* total) const
        {
            std::string path;
            std::vector<Finding_t> found;
            walk(document, path, std::string(), found);
            return firstNamed(found, max, total, [](const Finding_t& f) { return !f.unknownKey && isNumberFault(f.kind); });
        }

        void ReadAudit::warn(const std::string& line) const
        {
            // The source is part of the remembered text, so the same complaint about two named
            // documents is written once for each.
            const std::string text = _source.empty() ? line : "document '" + _source + "': " + line;
            if (_everyRead)
                LOG_W("ConfigurationObjects", "%s", text.c_str());
            else
                warnOnce(text);
        }

        // Depth-first search that shares one path buffer: each child appends its name or index,
        // and resize(mark) cuts it off again, so the caller gets path back as it was.
        void ReadAudit::walk(const json& v, std::string& path, const std::string& key, std::vector<Finding_t>& found) const
        {
            // A value with a recorded problem gives one finding, and nothing below it is examined.
            auto problem = _problems.find(&v);
            if (problem != _problems.end())
            {
                const Problem_t& p = problem->second;
                // line is composed before the number is appended to what, so the two texts can
                // differ.
                std::string what = "\"" + pathOf(path) + "\" " + p.what;
                std::string line = what + "; " + p.outcome;
                if (!p.defaultText.empty())
                    line += ": " + p.defaultText + " in place of " + shownValue(v, key);
                // A refusal names the number it refuses: no default stands in to show it.
                if (isNumberFault(p.kind))
                    what += ": " + shownValue(v, key);
                found.push_back(Finding_t{false, p.kind, std::move(line), std::move(what)});
                return;
            }
            const size_t mark = path.size();
            if (v.is_object())
            {
                auto looked = _looked.find(&v);
                const bool abandoned = _abandoned.count(&v) != 0;
                for (auto it = v.begin(); it != v.end(); ++it)
                {
                    if (!path.empty())
                        path += '.';
                    path += it.key();
                    // Writers add "_attached" for the host's own use; no reader is meant to take it.
                    const bool unread = looked != _looked.end() && looked->second.count(it.key()) == 0;
                    // An object nobody asked anything of has no entry, so none of its keys count
                    // as unread and all are descended into. An unread key in an object that was
                    // read is reported or skipped, and its contents are not walked.
                    if (unread && !abandoned && it.key() != "_attached")
                        found.push_back(Finding_t{true, pkOther, "unknown key \"" + path + "\" ignored",
                                                  "unknown key \"" + path + "\""});
                    else if (!unread)
                        walk(it.value(), path, it.key(), found);
                    path.resize(mark);
                }
            }
            else if (v.is_array())
            {
                for (size_t i = 0; i < v.size(); ++i)
                {
                    path += '[' + std::to_string(i) + ']';
                    walk(v[i], path, key, found);
                    path.resize(mark);
                }
            }
        }

        // total grows even when the text is not kept, so it is never behind the number of texts
        // added here.
        void NamedFaults::add(std::string what)
        {
            if (naming())
                named.push_back(std::move(what));
            total++;
        }

        // Two texts "a" and "b" with a total of 5 give "a; b; and 3 more". The comparison also
        // keeps the unsigned subtraction from wrapping.
        std::string NamedFaults::text(const std::vector<std::string>& named, size_t total)
        {
            std::string s;
            for (const std::string& n : named)
                s += (s.empty() ? "" : "; ") + n;
            if (total > named.size())
                s += "; and " + std::to_string(total - named.size()) + " more";
            return s;
        }

        // Meant for a text that was already refused. The cheap checks run first, and a text nested
        // too deeply is not parsed again.
        std::string describeParseFailure(const char* text)
        {
            if (text == nullptr || *text == '\0')
                return "the document is empty";
            if (!textNestsWithin(text, MAX_NESTING_DEPTH))
                return "nested deeper than " + std::to_string(MAX_NESTING_DEPTH) + " levels";
            // Only the refused text is parsed a second time, to learn the parser's reason and place.
            try
            {
                const json parsed = json::parse(text, nullptr, true, false);
                (void)parsed;
            }
            catch (const json::parse_error& e)
            {
                std::string reason = e.what();
                // Cuts the library's bracketed exception tag, leaving the message from "parse
                // error at line" onwards.
                const size_t close = reason.find("] ");
                if (close != std::string::npos)
                    reason = reason.substr(close + 2);
                // The parser quotes the text it last read: a document may hold a private key or a
                // password, so the reason keeps only the parser's words and the position.
                const size_t quoted = reason.find("; last read:");
                return quoted == std::string::npos ? reason : reason.substr(0, quoted);
            }
            catch (const std::exception& e)
            {
                return e.what();
            }
            // Reached when the parser accepts the text after all, so the refusal had another
            // ground than its syntax.
            return "not one JSON document";
        }
    }
}
