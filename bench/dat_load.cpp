// How long trawler takes to read a large DAT: writes a DAT of 100,000
// games (about 20 MB, shaped like the preservation projects' disc DATs) in
// each form users download, logiqx XML, clrmamepro text, the XML gzipped and
// the XML in a zip, loads each several times with the tool's own reader, and
// prints each load's time, the median, the rate, and the memory the entries
// take. Then judges an image against it, as after a dump.
//
//   dat-load-bench [--entries N] [--runs N] [--keep FILE] [--smoke]
//
// --keep FILE keeps the XML form there.
//
// Figures are printed, never judged.
#include "dat.h"
#include "dat_build.h"
#include "dat_verdict.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

std::string hex(std::mt19937_64 &rng, int digits)
{
    static const char H[] = "0123456789abcdef";
    std::string s(digits, '0');
    for (auto &c : s)
        c = H[rng() & 15];
    return s;
}

const char *const REGIONS[] = {"USA", "Europe", "Japan", "Korea"};

// The DAT's text in XML, or in the clrmamepro form. The last entry is "abc".
std::string dat_text(size_t entries, bool xml)
{
    std::mt19937_64 rng(13);
    std::string out;
    out.reserve(entries * 220 + 512);
    out += xml ? "<?xml version=\"1.0\"?>\n"
                 "<!DOCTYPE datafile PUBLIC \"-//Logiqx//DTD ROM Management Datafile//EN\" "
                 "\"http://www.logiqx.com/Dats/datafile.dtd\">\n"
                 "<datafile>\n\t<header>\n\t\t<name>Benchmark Discs</name>\n"
                 "\t\t<version>2026-12-12</version>\n\t</header>\n"
               : "clrmamepro (\n\tname \"Benchmark Discs\"\n\tversion 2026-12-12\n)\n\n";
    char name[64];
    for (size_t i = 0; i + 1 < entries; i++) {
        snprintf(name, sizeof name, "Disc %06zu (%s)", i, REGIONS[i % 4]);
        std::string crc = hex(rng, 8), md5 = hex(rng, 32), sha1 = hex(rng, 40);
        if (xml)
            out += std::string("\t<game name=\"") + name + "\">\n\t\t<rom name=\"" + name +
                   ".iso\" size=\"1459978240\" crc=\"" + crc + "\" md5=\"" + md5 + "\" sha1=\"" +
                   sha1 + "\"/>\n\t</game>\n";
        else
            out += std::string("game (\n\tname \"") + name + "\"\n\trom ( name \"" + name +
                   ".iso\" size 1459978240 crc " + crc + " md5 " + md5 + " sha1 " + sha1 +
                   " )\n)\n";
    }
    if (xml)
        out += "\t<game name=\"Sample &amp; Disc\">\n\t\t<rom name=\"abc.iso\" size=\"3\" "
               "crc=\"352441c2\" md5=\"900150983cd24fb0d6963f7d28e17f72\" "
               "sha1=\"a9993e364706816aba3e25717850c26c9cd0d89d\"/>\n\t</game>\n</datafile>\n";
    else
        out += "game (\n\tname \"Sample & Disc\"\n\trom ( name abc.iso size 3 crc 352441c2 md5 "
               "900150983cd24fb0d6963f7d28e17f72 sha1 a9993e364706816aba3e25717850c26c9cd0d89d "
               ")\n)\n";
    return out;
}

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char **argv)
{
    size_t entries = 100000;
    int runs = 7;
    std::string keep;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--entries" && i + 1 < argc)
            entries = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--runs" && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (a == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else if (a == "--smoke")
            entries = 1000, runs = 1;
        else {
            fprintf(stderr,
                    "usage: dat-load-bench [--entries N] [--runs N] [--keep FILE] [--smoke]\n");
            return 2;
        }
    }
    if (entries < 1 || runs < 1) {
        fprintf(stderr, "dat-load-bench: --entries and --runs must be at least 1\n");
        return 2;
    }
    char tmpl[] = "/tmp/dat-load-bench.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        perror("mkstemp");
        return 1;
    }
    close(fd);
    std::string path = tmpl;
    const std::string xml = dat_text(entries, true);
    const struct {
        const char *name;
        std::string bytes;
    } forms[] = {
        {"logiqx XML", xml},
        {"clrmamepro text", dat_text(entries, false)},
        {"XML gzipped", kit::dat::gzip(xml, 6)},
        {"XML in a zip",
         kit::dat::zip({{"Benchmark Discs.dat", xml, 8, false, false, false, 0, -1, 6}})},
    };
    if (!keep.empty())
        std::ofstream(keep, std::ios::binary) << xml;

    int failures = 0;
    long peak_before = peak_kib();
    for (const auto &form : forms) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << form.bytes;
        printf("%s: %zu entries, %.1f MB (%zu bytes)\n", form.name, entries,
               form.bytes.size() / 1e6, form.bytes.size());
        std::vector<double> times, cpu_times;
        for (int r = 0; r < runs; r++) {
            dat_reset();
            auto t0 = std::chrono::steady_clock::now();
            std::clock_t c0 = std::clock();
            int rc = dat_load(path.c_str());
            double ms = ms_since(t0);
            double cpu_ms = (double)(std::clock() - c0) * 1000.0 / CLOCKS_PER_SEC;
            if (rc != 0 || dat_entries() != entries) {
                fprintf(stderr, "dat-load-bench: %s: load %d gave %d with %zu entries\n", form.name,
                        r + 1, rc, dat_entries());
                failures++;
            }
            times.push_back(ms);
            cpu_times.push_back(cpu_ms);
            printf("  load %d: %.1f ms, CPU %.1f ms\n", r + 1, ms, cpu_ms);
        }
        std::vector<double> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        double median = sorted[sorted.size() / 2];
        std::sort(cpu_times.begin(), cpu_times.end());
        printf("  median %.1f ms, fastest %.1f ms, slowest %.1f ms; %.0f MB/s of text, %.2f us "
               "per entry; median CPU %.1f ms\n",
               median, sorted.front(), sorted.back(), xml.size() / 1e6 / (median / 1000),
               median * 1000 / entries, cpu_times[cpu_times.size() / 2]);
    }
    long peak_after = peak_kib();
    printf("peak resident memory: %.1f MiB before loading, %.1f MiB after (the file and its text "
           "are held whole while it is read)\n",
           peak_before / 1024.0, peak_after / 1024.0);
    unlink(path.c_str());

    DatImage image = dat_image_from_hex(3, "352441c2", "900150983cd24fb0d6963f7d28e17f72",
                                        "a9993e364706816aba3e25717850c26c9cd0d89d");
    auto t0 = std::chrono::steady_clock::now();
    int verdict = dat_check(&image);
    double check_ms = ms_since(t0);
    printf("verdict on the last entry's image: %s (%.2f ms)\n", dat_verdict_text(), check_ms);
    if (verdict != DAT_VERIFIED)
        failures++;
    dat_reset();
    return failures ? 1 : 0;
}
