#include "dat_verdict.h"

#include "dat_table.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

std::string verdict;
size_t verdict_names_at; // where the names start in verdict

// An entry and an image agree on the strongest fingerprint the entry has.
bool matches(const DatEntry &e, const DatImage &image)
{
    if (e.size != image.size)
        return false;
    const Digests &sums = image.sums;
    if (e.has & DAT_HAS_SHA1)
        return (sums.known & DAT_HAS_SHA1) && memcmp(e.sha1, sums.sha1, sizeof e.sha1) == 0;
    if (e.has & DAT_HAS_MD5)
        return (sums.known & DAT_HAS_MD5) && memcmp(e.md5, sums.md5, sizeof e.md5) == 0;
    return (sums.known & DAT_HAS_CRC32) && e.crc32 == sums.crc32;
}

// The same entry in several DATs is one: its game's name and fingerprints.
std::string identity(const DatEntry &e)
{
    std::string id(dat_text_at(dat_table.games[e.game].name));
    id += '\0';
    id.append((const char *)&e.has, 1);
    id.append((const char *)&e.crc32, sizeof e.crc32);
    id.append((const char *)e.md5, sizeof e.md5);
    id.append((const char *)e.sha1, sizeof e.sha1);
    return id;
}

// An entry as a verdict names it: its game, and the file where the game has
// more than one data file or the file is the sheet; where several DATs are
// loaded, the DAT it comes from.
std::string named(const DatEntry &e)
{
    const DatGame &g = dat_table.games[e.game];
    std::string s = dat_text_at(g.name);
    if (e.sheet || g.data_files > 1) {
        s += ": ";
        s += dat_text_at(e.file);
        s += e.sheet ? " (its sheet; " : " (one of ";
        s += std::to_string(g.data_files);
        s += g.data_files == 1 ? " data file)" : " data files)";
    }
    if (dat_table.dats.size() > 1) {
        s += " (in ";
        s += dat_text_at(dat_table.dats[g.dat].label);
        s += ")";
    }
    return s;
}

// Names joined as a list: "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string> &names)
{
    std::string s;
    for (size_t i = 0; i < names.size(); i++) {
        if (i)
            s += i + 1 == names.size() ? " and " : ", ";
        s += names[i];
    }
    return s;
}

} // namespace

int dat_check(const DatImage *image)
{
    std::vector<std::string> good, bad, same_size;
    std::set<std::string> seen_good, seen_bad, seen_size;
    // Whether a good match rests on more than a CRC32, which a damaged image
    // can share by chance far more easily than an MD5 or a SHA-1.
    bool strong = false;
    for (const DatEntry &e : dat_table.entries) {
        if (e.size != image->size)
            continue;
        std::string id = identity(e);
        if (matches(e, *image)) {
            if (e.status == ENTRY_GOOD && seen_good.insert(id).second) {
                good.push_back(named(e));
                strong = strong || (e.has & (DAT_HAS_SHA1 | DAT_HAS_MD5));
            } else if (e.status == ENTRY_BAD_DUMP && seen_bad.insert(id).second)
                bad.push_back(named(e));
        } else if (seen_size.insert(id).second && same_size.size() < 4) {
            same_size.push_back(named(e));
        }
    }
    verdict.clear();
    verdict_names_at = 0;
    const std::vector<std::string> *names = !good.empty() ? &good : !bad.empty() ? &bad : nullptr;
    if (names) {
        verdict = names != &good ? "matches a known bad dump: "
                  : strong       ? "verified: "
                                 : "verified by CRC32 only: ";
        verdict_names_at = verdict.size();
        for (size_t i = 0; i < names->size(); i++)
            verdict += (i ? "; " : "") + (*names)[i];
        return names == &good ? DAT_VERIFIED : DAT_BAD_DUMP;
    }
    if (!seen_size.empty()) {
        if (seen_size.size() <= 3)
            verdict =
                "no match; same size as " + listed(same_size) + ", but the fingerprints differ";
        else
            verdict = "no match; " + std::to_string(seen_size.size()) + " entries have this size";
        return DAT_SAME_SIZE;
    }
    verdict = "no match in " + std::to_string(dat_table.games_with_entries) +
              (dat_table.games_with_entries == 1 ? " game" : " games");
    return DAT_NO_MATCH;
}

const char *dat_verdict_text(void)
{
    return verdict.c_str();
}

const char *dat_verdict_names(void)
{
    return verdict_names_at ? verdict.c_str() + verdict_names_at : "";
}
