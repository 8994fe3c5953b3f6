// Reading the server's event log in tests: each line's level, event name and key=value fields,
// so a test matches on what happened and with which fields, never on whole lines.
#pragma once

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace testutil {

struct LogEvent {
    std::string line;                           // the whole line as written
    int priority = -1;                          // the syslog priority: 3 error, 4 warning, 6 info, 7 debug
    bool bJournal = false;                      // "<N>" prefix rather than a time stamp
    std::string event;                          // the text before the first ": " after the prefix
    std::map<std::string, std::string> fields;  // quoted values unquoted (\" and \\ undone)
};

inline int PriorityOfLevel(const std::string& level) {
    if (level == "error") return 3;
    if (level == "warning") return 4;
    if (level == "info") return 6;
    if (level == "debug") return 7;
    return -1;
}

// One line, or nullopt when it has neither the journal prefix nor "<ISO time> <level>: ".
inline std::optional<LogEvent> ParseLogLine(const std::string& line) {
    LogEvent ev;
    ev.line = line;
    std::string rest;
    if (line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>') {
        ev.bJournal = true;
        ev.priority = line[1] - '0';
        rest = line.substr(3);
    } else {
        // 2026-01-02T03:04:05.678+00:00 info: ...
        const auto sp = line.find(' ');
        if (sp == std::string::npos || sp < 19 || line[4] != '-' || line[10] != 'T') return std::nullopt;
        const auto colon = line.find(": ", sp + 1);
        if (colon == std::string::npos) return std::nullopt;
        ev.priority = PriorityOfLevel(line.substr(sp + 1, colon - sp - 1));
        if (ev.priority < 0) return std::nullopt;
        rest = line.substr(colon + 2);
    }
    const auto colon = rest.find(": ");
    ev.event = rest.substr(0, colon);
    if (colon == std::string::npos) return ev;
    const std::string f = rest.substr(colon + 2);
    size_t i = 0;
    while (i < f.size()) {
        while (i < f.size() && f[i] == ' ') ++i;
        const auto eq = f.find('=', i);
        const auto sp = f.find(' ', i);
        if (eq == std::string::npos || (sp != std::string::npos && sp < eq)) {
            i = sp == std::string::npos ? f.size() : sp;  // a word that is no field
            continue;
        }
        const std::string key = f.substr(i, eq - i);
        std::string value;
        i = eq + 1;
        if (i < f.size() && f[i] == '"') {
            for (++i; i < f.size() && f[i] != '"'; ++i) {
                if (f[i] == '\\' && i + 1 < f.size() && (f[i + 1] == '"' || f[i + 1] == '\\')) ++i;
                value += f[i];
            }
            ++i;
        } else {
            const auto end = f.find(' ', i);
            value = f.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? f.size() : end;
        }
        ev.fields.emplace(key, value);
    }
    return ev;
}

// Every line of a log text; lines that are no log line are kept with priority -1 and the line as
// the event, so a test can see them too.
inline std::vector<LogEvent> ParseLog(const std::string& text) {
    std::vector<LogEvent> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (std::optional<LogEvent> ev = ParseLogLine(line)) {
            out.push_back(*ev);
        } else {
            LogEvent raw;
            raw.line = raw.event = line;
            out.push_back(raw);
        }
    }
    return out;
}

// The first event of that name whose fields include all of want (same values), or nullopt.
inline std::optional<LogEvent> FindEvent(const std::vector<LogEvent>& log, const std::string& event,
                                         const std::map<std::string, std::string>& want = {}) {
    for (const LogEvent& ev : log) {
        if (ev.event != event) continue;
        bool bAll = true;
        for (const auto& [k, v] : want) {
            auto it = ev.fields.find(k);
            if (it == ev.fields.end() || it->second != v) bAll = false;
        }
        if (bAll) return ev;
    }
    return std::nullopt;
}

}  // namespace testutil
