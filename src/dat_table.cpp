#include "dat_table.h"

#include <utility>

DatTable dat_table;

void dat_table_append(DatTable &to, DatTable &from)
{
    if (to.dats.empty() && to.entries.empty() && to.games.empty() && to.arena.empty()) {
        std::swap(to, from);
        return;
    }
    const size_t arena_at = to.arena.size(), games_at = to.games.size(), dats_at = to.dats.size();
    to.arena += from.arena;
    to.games.reserve(to.games.size() + from.games.size());
    for (DatGame g : from.games) {
        g.name += arena_at;
        g.dat += (uint32_t)dats_at;
        to.games.push_back(g);
    }
    to.entries.reserve(to.entries.size() + from.entries.size());
    for (DatEntry e : from.entries) {
        e.game += games_at;
        e.file += arena_at;
        to.entries.push_back(e);
    }
    for (DatSource d : from.dats) {
        d.name += arena_at;
        d.version += arena_at;
        d.label += arena_at;
        to.dats.push_back(d);
    }
    to.games_with_entries += from.games_with_entries;
}
