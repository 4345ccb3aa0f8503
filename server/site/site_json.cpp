// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/site/site_json.h"

#include "server/site/pages.h"
#include "server/site/site_text.h"

#include <nlohmann/json.hpp>

namespace server::site {

namespace {

nlohmann::json entryJson(const Entry& e)
{
    return {{"name", cp1252ToUtf8(e.name)}, {"points", e.points - 1}, {"right", e.right - 1},
            {"wrong", e.wrong - 1},         {"timeMs", e.time - 1},   {"date", dateOf(e.receivedMs)},
            {"receivedMs", e.receivedMs}};
}

}  // namespace

std::string boardJson(int mode, const BoardQuery& q, std::int64_t nowMs, const std::vector<Entry>& top)
{
    nlohmann::json entries = nlohmann::json::array();
    std::int64_t rank = 0;
    for (const Entry& e : top) {
        nlohmann::json row = entryJson(e);
        row["rank"] = ++rank;
        entries.push_back(std::move(row));
    }
    nlohmann::json doc = {{"mode", mode},
                          {"modeName", cp1252ToUtf8(modeTitle(mode))},
                          {"period", periodKey(q.period)},
                          {"n", q.length},
                          {"entries", std::move(entries)}};
    if (q.period != Period::all)
        doc["periodStartMs"] = periodStartMs(q.period, nowMs);
    return doc.dump();
}

std::string playerJson(const std::string& name, const PlayerData& d)
{
    nlohmann::json modesJson = nlohmann::json::array();
    for (const PlayerMode& m : d.modes) {
        nlohmann::json one = {{"mode", m.mode}, {"modeName", cp1252ToUtf8(modeTitle(m.mode))}, {"rounds", m.rounds}};
        if (m.rounds > 0) {
            one["best"] = entryJson(m.best);
            one["rank"] = m.rank;
            one["entriesInMode"] = m.entriesInMode;
        } else {
            one["best"] = nullptr;
        }
        modesJson.push_back(std::move(one));
    }
    nlohmann::json rounds = nlohmann::json::array();
    for (const Entry& e : d.rounds) {
        if (rounds.size() == static_cast<std::size_t>(playerRoundsShown))
            break;  // the API keeps to the latest rounds
        nlohmann::json one = entryJson(e);
        one.erase("name");
        one["mode"] = e.mode;
        rounds.push_back(std::move(one));
    }
    return nlohmann::json{{"name", cp1252ToUtf8(name)}, {"modes", std::move(modesJson)}, {"rounds", std::move(rounds)}}
        .dump();
}

}  // namespace server::site
