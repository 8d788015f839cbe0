// How long trawler takes to read large DATs, as users keep them:
//  - one DAT of 100,000 games (about 20 MB, shaped like the preservation
//    projects' disc DATs) in each form users download, logiqx XML,
//    clrmamepro text, the XML gzipped and the XML in a zip;
//  - a folder of eight DATs totalling 400,000 games in mixed forms and
//    nested folders, loaded with the folder's name and judged against a small
//    image, as `trawler --verify IMAGE --dat FOLDER` does; and the same eight
//    named one by one.
// Each is loaded several times with the tool's own reader; each load's wall
// and CPU time, the medians, and the memory the entries take per 100,000
// games are printed.
//
//   dat-load-bench [--entries N] [--runs N] [--keep FILE] [--smoke]
//
// --entries N is the single DAT's games (the folder holds four times as
// many); --keep FILE keeps the single XML form there.
//
// Figures are printed, never judged.
#include "dat.h"
#include "dat_build.h"
#include "dat_table.h"
#include "dat_verdict.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Peak resident memory so far, in KiB.
long peak_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// What the loaded table holds on to, in bytes: entries, games, DATs, names.
size_t table_bytes()
{
    return dat_table.arena.capacity() + dat_table.entries.capacity() * sizeof(DatEntry) +
           dat_table.games.capacity() * sizeof(DatGame) +
           dat_table.dats.capacity() * sizeof(DatSource);
}

std::string hex(std::mt19937_64 &rng, int digits)
{
    static const char H[] = "0123456789abcdef";
    std::string s(digits, '0');
    for (auto &c : s)
        c = H[rng() & 15];
    return s;
}

const char *const REGIONS[] = {"USA", "Europe", "Japan", "Korea"};

// A DAT's text of `games` games in XML or in the clrmamepro form, the names
// starting at `first`; with `abc`, the last entry is "abc".
std::string dat_text(size_t first, size_t games, bool xml, bool abc, const char *title)
{
    std::mt19937_64 rng(13 + first);
    std::string out;
    out.reserve(games * 260 + 512);
    if (!xml)
        out += std::string("clrmamepro (\n\tname \"") + title + "\"\n\tversion 2026-12-13\n)\n\n";
    char name[64];
    for (size_t i = first; i + 1 < first + games; i++) {
        snprintf(name, sizeof name, "Disc %07zu (%s)", i, REGIONS[i % 4]);
        std::string crc = hex(rng, 8), md5 = hex(rng, 32), sha1 = hex(rng, 40);
        if (xml)
            out += kit::dat::game(name,
                                  kit::dat::rom(std::string(name) + ".iso",
                                                "size=\"1459978240\" crc=\"" + crc + "\" md5=\"" +
                                                    md5 + "\" sha1=\"" + sha1 + "\""));
        else
            out += std::string("game (\n\tname \"") + name + "\"\n\trom ( name \"" + name +
                   ".iso\" size 1459978240 crc " + crc + " md5 " + md5 + " sha1 " + sha1 +
                   " )\n)\n";
    }
    const std::string last = abc ? "Sample &amp; Disc" : "Last Disc " + std::to_string(first);
    const std::string sha1 = abc ? "a9993e364706816aba3e25717850c26c9cd0d89d" : hex(rng, 40);
    if (xml)
        out += kit::dat::game(last, kit::dat::rom("abc.iso", "size=\"3\" crc=\"352441c2\" "
                                                             "md5=\"900150983cd24fb0d6963f7d28e17f"
                                                             "72\" sha1=\"" +
                                                                 sha1 + "\""));
    else
        out += "game (\n\tname \"" + std::string(abc ? "Sample & Disc" : last) +
               "\"\n\trom ( name abc.iso size 3 crc 352441c2 md5 "
               "900150983cd24fb0d6963f7d28e17f72 sha1 " +
               sha1 + " )\n)\n";
    return xml ? kit::dat::datafile(out, kit::dat::Header{title, "2026-12-13", true}) : out;
}

double ms_between(std::chrono::steady_clock::time_point t0,
                  std::chrono::steady_clock::time_point t1)
{
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const DatImage ABC = kit::dat::image_from_hex(3, "352441c2", "900150983cd24fb0d6963f7d28e17f72",
                                              "a9993e364706816aba3e25717850c26c9cd0d89d");

// Runs load (then a verdict on "abc") `runs` times; prints each run and the
// medians; counts a run that fails. Returns the median wall time.
double measure(const char *what, int runs, size_t games, const std::function<bool()> &load,
               int *failures)
{
    std::vector<double> wall, cpu;
    size_t table = 0;
    for (int r = 0; r < runs; r++) {
        dat_reset();
        auto t0 = std::chrono::steady_clock::now();
        std::clock_t c0 = std::clock();
        bool loaded = load();
        int verdict = dat_check(&ABC);
        auto t1 = std::chrono::steady_clock::now();
        double cpu_ms = (double)(std::clock() - c0) * 1000.0 / CLOCKS_PER_SEC;
        table = table_bytes();
        if (!loaded || dat_games() != games || verdict != DAT_VERIFIED) {
            fprintf(stderr, "dat-load-bench: %s: run %d %s with %zu games: %s\n", what, r + 1,
                    loaded ? "loaded" : "failed", dat_games(), dat_verdict_text());
            (*failures)++;
        }
        wall.push_back(ms_between(t0, t1));
        cpu.push_back(cpu_ms);
        printf("  run %d: %.1f ms, CPU %.1f ms\n", r + 1, wall.back(), cpu_ms);
    }
    printf("  median %.1f ms wall, %.1f ms CPU; fastest %.1f ms; %.2f us per game; the loaded "
           "table takes %.1f MiB, %.1f MiB per 100,000 games; peak resident so far %.0f MiB\n",
           median(wall), median(cpu), *std::min_element(wall.begin(), wall.end()),
           median(wall) * 1000 / games, table / 1048576.0, table / 1048576.0 * 100000 / games,
           peak_kib() / 1024.0);
    return median(wall);
}

void write(const std::string &path, const std::string &bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace

int main(int argc, char **argv)
{
    size_t games = 100000;
    int runs = 7;
    std::string keep;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--entries" && i + 1 < argc)
            games = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--runs" && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (a == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else if (a == "--smoke")
            games = 1000, runs = 1;
        else {
            fprintf(stderr,
                    "usage: dat-load-bench [--entries N] [--runs N] [--keep FILE] [--smoke]\n");
            return 2;
        }
    }
    if (games < 8 || runs < 1) {
        fprintf(stderr, "dat-load-bench: --entries must be at least 8, --runs at least 1\n");
        return 2;
    }
    char tmpl[] = "/tmp/dat-load-bench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    printf("machine: %ld CPUs\n", sysconf(_SC_NPROCESSORS_ONLN));
    int failures = 0;

    // One DAT in each form.
    const std::string xml = dat_text(0, games, true, true, "Benchmark Discs");
    const struct {
        const char *name, *file;
        std::string bytes;
    } forms[] = {
        {"logiqx XML", "one.dat", xml},
        {"clrmamepro text", "one.dat", dat_text(0, games, false, true, "Benchmark Discs")},
        {"XML gzipped", "one.dat.gz", kit::dat::gzip(xml, 6)},
        {"XML in a zip", "one.zip",
         kit::dat::zip({{"Benchmark Discs.dat", xml, 8, false, false, false, 0, -1, 6}})},
    };
    if (!keep.empty())
        write(keep, xml);
    for (const auto &form : forms) {
        const std::string path = dir + "/" + form.file;
        write(path, form.bytes);
        printf("one DAT, %s: %zu games, %.1f MB\n", form.name, games, form.bytes.size() / 1e6);
        measure(
            form.name, runs, games, [&] { return dat_load(path.c_str()); }, &failures);
        std::filesystem::remove(path);
    }

    // Eight DATs of games / 2 each, in mixed forms, nested.
    const std::string folder = dir + "/dats";
    std::vector<std::string> paths;
    size_t total = 0, bytes = 0;
    for (int d = 0; d < 8; d++) {
        size_t n = games / 2;
        std::string title = "Benchmark System " + std::to_string(d);
        bool is_xml = d % 3 != 1;
        std::string text = dat_text(total, n, is_xml, d == 5, title.c_str());
        std::string path, file;
        switch (d % 4) {
        case 0: path = folder + "/" + title + ".dat", file = text; break;
        case 1: path = folder + "/text/" + title + ".dat", file = text; break;
        case 2: path = folder + "/gz/" + title + ".dat.gz", file = kit::dat::gzip(text, 6); break;
        default:
            path = folder + "/zip/deeper/" + title + ".zip";
            file = kit::dat::zip({{title + ".dat", text, 8, false, false, false, 0, -1, 6}});
        }
        write(path, file);
        paths.push_back(path);
        total += n;
        bytes += file.size();
    }
    printf("a folder of 8 DATs in 4 forms: %zu games, %.1f MB on disk; loaded and \"abc\" judged\n",
           total, bytes / 1e6);
    measure(
        "folder", runs, total, [&] { return dat_load(folder.c_str()); }, &failures);
    printf("the same 8 DATs named one by one\n");
    measure(
        "one by one", runs, total,
        [&] {
            bool all = true;
            for (const std::string &p : paths)
                all = dat_load(p.c_str()) && all;
            return all;
        },
        &failures);
    std::filesystem::remove_all(dir);
    dat_reset();
    return failures ? 1 : 0;
}
