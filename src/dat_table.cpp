#include "dat_table.h"

#include <algorithm>
#include <utility>

DatTable dat_table;

namespace {

// Room for more elements at the end of v; grown at least twofold, so that a
// table built by many appends is copied a few times, not once for each.
template <class T> void make_room(std::vector<T> &v, size_t more)
{
    if (v.capacity() - v.size() < more)
        v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

} // namespace

void dat_table_reserve(DatTable &to, const std::vector<DatTable> &more)
{
    size_t arena = to.arena.size(), games = to.games.size(), entries = to.entries.size();
    for (const DatTable &t : more) {
        arena += t.arena.size();
        games += t.games.size();
        entries += t.entries.size();
    }
    to.arena.reserve(arena + 4096); // and the DAT's own names, which come after
    to.games.reserve(games);
    to.entries.reserve(entries);
}

void dat_table_append(DatTable &to, DatTable &from)
{
    // Into an empty table with no room made for more, the table itself.
    if (to.dats.empty() && to.entries.empty() && to.games.empty() && to.arena.empty() &&
        to.entries.capacity() < from.entries.size()) {
        std::swap(to, from);
        return;
    }
    const size_t arena_at = to.arena.size(), games_at = to.games.size(), dats_at = to.dats.size();
    to.arena += from.arena;
    make_room(to.games, from.games.size());
    for (DatGame g : from.games) {
        g.name += arena_at;
        g.dat += (uint32_t)dats_at;
        to.games.push_back(g);
    }
    make_room(to.entries, from.entries.size());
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
