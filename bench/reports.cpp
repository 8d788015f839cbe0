// What the benchmark prints: pairs of runs and their medians, the targets,
// and the link model's expected times on real adapters.
#include "bench.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Whole GiB is tested before whole MiB, so a size that is both prints in GiB, and 0 bytes prints
// as "0 GiB".
std::string size_text(std::uint64_t bytes)
{
    if (bytes % kGiB == 0)
        return std::to_string(bytes / kGiB) + " GiB";
    if (bytes % kMiB == 0)
        return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// Below 120 s the text keeps one decimal; from there on the seconds are rounded to a whole number
// before being split.
std::string duration_text(double s)
{
    char buf[64];
    if (s < 120) {
        std::snprintf(buf, sizeof buf, "%.1f s", s);
    } else {
        long total = std::lround(s);
        // The hours form rounds the leftover seconds to the nearest minute: 7290 s gives 2 h and
        // (90 + 30) / 60 = 2, so "2 h 02 min".
        std::snprintf(buf, sizeof buf, "%ld h %02ld min", total / 3600, (total % 3600 + 30) / 60);
        // Under an hour the buffer is written again as minutes and seconds, so 150 s reads "2 min
        // 30 s".
        if (total < 3600)
            std::snprintf(buf, sizeof buf, "%ld min %02ld s", total / 60, total % 60);
    }
    return buf;
}

// Takes the vector by value so that sorting leaves the caller's order alone; an empty vector gives
// NaN, which prints as "nan".
double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    // An even count averages the two middle values: 1, 3, 2, 4 sorts to 1, 2, 3, 4 and gives (2 +
    // 3) / 2 = 2.5.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ------------------------------------------------------------ reports

double mb_per_s(std::uint64_t bytes, double s)
{
    // Decimal megabytes: 50,000,000 bytes in 2 s give 25 MB/s.
    return static_cast<double>(bytes) / 1e6 / s;
}
double per_gib(double cpu, std::uint64_t bytes)
{
    // CPU seconds scaled to one GiB of image: 0.5 s over half a GiB is 1.0 s/GiB.
    return cpu / (static_cast<double>(bytes) / kGiB);
}

void fail(const char *who, const Run &r)
{
    // Only reports the failure; the caller decides whether the summary or round still counts.
    std::fprintf(stderr, "trawler-bench: %s run failed: %s\n", who, r.error.c_str());
}

// Runs interleaved pairs at one size and prints a line per pair and the medians.
Summary measure(const Config &cfg, std::uint64_t size, int pairs)
{
    Summary s;
    s.size = size;
    s.pairs = pairs;
    // Start of the wall time for this size, which also covers the extra same-work run below.
    double t0 = now();
    std::printf("\n%s image, %d interleaved pair%s%s\n", size_text(size).c_str(), pairs,
                pairs == 1 ? "" : "s", cfg.null_output ? ", trawler writing to /dev/null" : "");
    std::printf("pair  first      trawler MB/s  ref MB/s  ratio   trawler CPU s/GiB  ref CPU s/GiB "
                " ratio   "
                "unit CPU s/GiB  trawler peak KiB  ref peak KiB\n");
    // Each vector holds one value per successful pair, so all of them have the same length when
    // the medians are taken.
    std::vector<double> tr, rr, ratio, tc, rc, cratio, ts, rs_, tu, tsys, ru, rsys;
    std::vector<long> peaks;
    for (int i = 0; i < pairs; ++i) {
        Run tool, ref;
        // Alternate which receiver goes first, so that neither always gets the
        // machine in the same state.
        if (i % 2 == 0) {
            tool = run_trawler(cfg, size, cfg.pace);
            ref = run_reference(cfg, size, cfg.pace);
        } else {
            ref = run_reference(cfg, size, cfg.pace);
            tool = run_trawler(cfg, size, cfg.pace);
        }
        if (!tool.ok)
            fail("trawler", tool);
        if (!ref.ok)
            fail("reference", ref);
        // A failed pair marks the whole summary not ok but is left out of the medians while the
        // remaining pairs still run.
        if (!tool.ok || !ref.ok) {
            s.ok = false;
            continue;
        }
        double t = mb_per_s(size, tool.seconds), r = mb_per_s(size, ref.seconds);
        double tcpu = per_gib(tool.cpu, size), rcpu = per_gib(ref.cpu, size);
        tr.push_back(t);
        rr.push_back(r);
        // The ratio is taken within each pair and its median used later, so each ratio compares
        // two runs made back to back.
        ratio.push_back(t / r);
        tc.push_back(tcpu);
        rc.push_back(rcpu);
        cratio.push_back(tcpu / rcpu);
        ts.push_back(tool.seconds);
        tu.push_back(per_gib(tool.user, size));
        tsys.push_back(per_gib(tool.sys, size));
        ru.push_back(per_gib(ref.user, size));
        rsys.push_back(per_gib(ref.sys, size));
        rs_.push_back(ref.seconds);
        peaks.push_back(tool.peak_kib);
        // The memory breakdown kept is that of the run with the highest peak; with >=, a tie takes
        // the later run.
        if (tool.peak_kib >= s.memory.peak)
            s.memory = tool.memory;
        s.ru_maxrss_kib = std::max(s.ru_maxrss_kib, tool.ru_maxrss_kib);
        s.ref_peak_kib = std::max(s.ref_peak_kib, ref.peak_kib);
        std::printf(
            "%-4d  %-9s  %12.1f  %8.1f  %5.3f   %17.3f  %13.3f  %5.3f   %14.3f  %16ld  %12ld\n",
            i + 1, i % 2 == 0 ? "trawler" : "reference", t, r, t / r, tcpu, rcpu, tcpu / rcpu,
            per_gib((tool.sender_cpu + ref.sender_cpu) / 2, size), tool.peak_kib, ref.peak_kib);
        std::fflush(stdout);
    }
    // With no successful pair there is nothing to take a median of, and max_element on the empty
    // peaks would return end, which must not be dereferenced.
    if (tr.empty()) {
        s.ok = false;
        return s;
    }
    // Memory beside a receiver that does the same work: one more run, outside
    // the pairs, so that the rates above stay against the plain reference.
    s.same_work = run_reference(cfg, size, cfg.pace, kSameWork);
    if (!s.same_work.ok) {
        fail("reference (same work)", s.same_work);
        s.ok = false;
    }
    s.tool_rate = median(tr);
    s.ref_rate = median(rr);
    s.rate_ratio = median(ratio);
    s.tool_cpu = median(tc);
    s.ref_cpu = median(rc);
    s.cpu_ratio = median(cratio);
    s.tool_s = median(ts);
    s.ref_s = median(rs_);
    // Peak memory is the highest of all successful trawler runs, with the lowest kept beside it to
    // show the spread.
    s.peak_kib = *std::max_element(peaks.begin(), peaks.end());
    s.peak_kib_min = *std::min_element(peaks.begin(), peaks.end());
    s.wall = now() - t0;
    std::printf("median      %12.1f  %8.1f  %5.3f   %17.3f  %13.3f  %5.3f\n", s.tool_rate,
                s.ref_rate, s.rate_ratio, s.tool_cpu, s.ref_cpu, s.cpu_ratio);
    std::printf("CPU s/GiB, user + system (medians): trawler %.3f + %.3f, reference %.3f + %.3f\n",
                median(tu), median(tsys), median(ru), median(rsys));
    std::printf("trawler peak resident memory: %ld KiB (%.2f MiB; lowest run %ld KiB); after the "
                "dump it held %ld KiB "
                "private and %ld KiB of mapped files (libraries); wait4's ru_maxrss %ld KiB also "
                "counts this "
                "benchmark's memory at fork\n",
                s.peak_kib, s.peak_kib / 1024.0, s.peak_kib_min, s.memory.anon, s.memory.file,
                s.ru_maxrss_kib);
    const Memory &same = s.same_work.memory;
    std::printf("reference peak resident memory: %ld KiB plain (highest run); doing the same work "
                "(append, progress line, CRC32/MD5/SHA-1, fsync; %.1f MB/s, one run) %ld KiB "
                "(%.2f MiB), after the dump %ld KiB private and %ld KiB of mapped files; trawler "
                "%+ld KiB\n",
                s.ref_peak_kib, s.same_work.ok ? mb_per_s(size, s.same_work.seconds) : 0.0,
                same.peak, same.peak / 1024.0, same.anon, same.file, s.peak_kib - same.peak);
    std::printf("dump time (median): trawler %.2f s, reference %.2f s; this size took %s in all\n",
                s.tool_s, s.ref_s, duration_text(s.wall).c_str());
    return s;
}

const char *verdict(bool met)
{
    return met ? "met" : "MISSED";
}

void print_targets(const Summary &s)
{
    std::printf("\ntargets at %s (measured, not asserted):\n", size_text(s.size).c_str());
    // Each target compares a median against a fixed threshold; the figures are printed, and
    // nothing is enforced.
    std::printf(
        "  throughput: trawler/reference %.3f (median of pair ratios), target >= 0.95: %s\n",
        s.rate_ratio, verdict(s.rate_ratio >= 0.95));
    std::printf(
        "  CPU per byte: trawler/reference %.3f (median of pair ratios), target <= 1.10: %s\n",
        s.cpu_ratio, verdict(s.cpu_ratio <= 1.10));
    std::printf("  peak resident memory: %ld KiB, target < 4096 KiB: %s\n", s.peak_kib,
                verdict(s.peak_kib < 4096));
    // If the same-work run failed, the verdict is MISSED whatever the difference shows.
    std::printf("  peak beside the reference doing the same work: %+ld KiB, target <= 1024 KiB: "
                "%s\n",
                s.peak_kib - s.same_work.memory.peak,
                verdict(s.same_work.ok && s.peak_kib - s.same_work.memory.peak <= 1024));
}

// ------------------------------------------------------------ link model

struct Adapter {
    const char *name;
    double rate;
};
// Rates are in bytes per second, so the MB/s column below divides by 1e6 like mb_per_s.
constexpr Adapter kAdapters[] = {{"full-speed, 1 MB/s", 1e6}, {"high-speed, 8 MB/s", 8e6}};
// Latency timer values in milliseconds; each adapter is paired with each, giving four rows per
// table.
constexpr double kLatencies[] = {16, 1};

rs::LinkModel model_of(double rate, double latency)
{
    rs::LinkModel m;
    m.bytes_per_second = rate;
    m.latency_ms = latency;
    // The turnaround is not a fixed number here; it comes from the rate through the link model's
    // own rule.
    m.turnaround_us = rs::default_turnaround_us(rate);
    return m;
}

double model_seconds(const rs::LinkModel &m, std::uint64_t bytes)
{
    // Frames carry at most kPayloadMax payload bytes, while every frame costs kFrameSize bytes on
    // the wire.
    return m.dump_seconds(bytes, rs::kPayloadMax, rs::kFrameSize);
}

bool run_model(Config cfg)
{
    // The first table is pure arithmetic from the model; the second checks it against real runs on
    // the simulated unit.
    std::printf(
        "Expected dump times on real adapters (link model: per frame, %zu bytes at the chip's "
        "rate,\n"
        "the latency timer's wait for the last partly filled packet, and the acknowledgement's\n"
        "turnaround; turnaround 1 ms at full speed, 250 us at high speed)\n\n",
        rs::kFrameSize);
    std::printf(
        "| adapter | latency timer | MB/s | 4.7 GB disc | 8.5 GB disc |\n|---|---|---|---|---|\n");
    for (const Adapter &a : kAdapters)
        for (double lat : kLatencies) {
            rs::LinkModel m = model_of(a.rate, lat);
            double t5 = model_seconds(m, kDvd5), t9 = model_seconds(m, kDvd9);
            // The MB/s column is derived from the 4.7 GB disc's time alone.
            std::printf("| %s | %g ms | %.2f | %s | %s |\n", a.name, lat, kDvd5 / 1e6 / t5,
                        duration_text(t5).c_str(), duration_text(t9).c_str());
        }

    // Without an explicit size the check uses a 4 MiB image, so the four paced rows stay short.
    const std::uint64_t size = cfg.size_given ? cfg.size : 4 * kMiB;
    std::printf("\nChecked against the simulated unit paced by the same model, %s image, one dump "
                "each:\n\n",
                size_text(size).c_str());
    std::printf("| adapter | latency timer | model s | trawler s | reference s | trawler/model |\n"
                "|---|---|---|---|---|---|\n");
    bool ok = true;
    for (const Adapter &a : kAdapters)
        for (double lat : kLatencies) {
            rs::LinkModel m = model_of(a.rate, lat);
            // Each row runs both receivers once on the unit paced by the same model as the
            // prediction, with no pairing or medians.
            Run tool = run_trawler(cfg, size, m);
            Run ref = run_reference(cfg, size, m);
            if (!tool.ok)
                fail("trawler", tool);
            if (!ref.ok)
                fail("reference", ref);
            // One failed row makes the whole result false, but the remaining rows still run and
            // print.
            ok = ok && tool.ok && ref.ok;
            double predicted = model_seconds(m, size);
            std::printf("| %s | %g ms | %.3f | %.3f | %.3f | %.3f |\n", a.name, lat, predicted,
                        tool.seconds, ref.seconds, tool.seconds / predicted);
            std::fflush(stdout);
        }
    return ok;
}

// Where trawler's time and CPU go beyond the reference receiver's: the same
// link with trawler's steps added to the reference one at a time, in rounds
// whose order rotates.
bool run_explain(const Config &cfg)
{
    // The reference must stay at index 0: every ratio below divides by that round's runs[0].
    struct Variant {
        const char *name;
        bool trawler, null_output;
        std::vector<std::string> extra;
        std::vector<double> rate, cpu, rate_ratio,
            cpu_ratio; // ratios: to the same round's reference
    };
    std::vector<Variant> v = {
        {"reference", false, false, {}, {}, {}, {}, {}},
        {"reference + progress line", false, false, {"--progress"}, {}, {}, {}, {}},
        {"reference + file append", false, false, {"--append", "FILE"}, {}, {}, {}, {}},
        {"reference + append + progress",
         false,
         false,
         {"--append", "FILE", "--progress"},
         {},
         {},
         {},
         {}},
        {"reference, trawler's work", false, false, kSameWork, {}, {}, {}, {}},
        {"trawler to /dev/null", true, true, {}, {}, {}, {}, {}},
        {"trawler", true, false, {}, {}, {}, {}, {}},
    };
    std::printf("\nwhere the time goes: %s image, %d rounds of %zu receivers, order rotating\n",
                size_text(cfg.size).c_str(), cfg.pairs, v.size());
    bool ok = true;
    for (int round = 0; round < cfg.pairs; ++round) {
        std::vector<Run> runs(v.size());
        for (std::size_t k = 0; k < v.size(); ++k) {
            // The start rotates by one each round: with seven variants, round 2 runs 2, 3, 4, 5,
            // 6, 0, 1, while results stay at each variant's own index.
            std::size_t i = (k + static_cast<std::size_t>(round)) % v.size();
            runs[i] = v[i].trawler ? run_trawler(cfg, cfg.size, cfg.pace, v[i].null_output)
                                   : run_reference(cfg, cfg.size, cfg.pace, v[i].extra);
            if (!runs[i].ok)
                fail(v[i].name, runs[i]);
        }
        // Without the round's reference none of its ratios can be formed, so the whole round is
        // dropped.
        if (!runs[0].ok) {
            ok = false;
            continue;
        }
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (!runs[i].ok) {
                ok = false;
                continue;
            }
            v[i].rate.push_back(mb_per_s(cfg.size, runs[i].seconds));
            v[i].cpu.push_back(per_gib(runs[i].cpu, cfg.size));
            // Reference time over variant time equals variant rate over reference rate, so the
            // reference itself scores 1 and a slower variant scores below 1.
            v[i].rate_ratio.push_back(runs[0].seconds / runs[i].seconds);
            // CPU is the other way round, variant over reference, so a costlier step scores above
            // 1.
            v[i].cpu_ratio.push_back(runs[i].cpu / runs[0].cpu);
        }
    }
    std::printf(
        "medians; 'vs ref' is the median of each round's ratio to that round's reference\n");
    std::printf("receiver                        MB/s  vs ref   CPU s/GiB  vs ref\n");
    // A variant that never succeeded has empty vectors and prints nan in every column.
    for (const Variant &x : v)
        std::printf("%-30s %6.1f  %6.3f  %10.3f  %6.3f\n", x.name, median(x.rate),
                    median(x.rate_ratio), median(x.cpu), median(x.cpu_ratio));
    return ok;
}

bool run_paced(const Config &cfg)
{
    // Requires a pace to be set: the optional is dereferenced without a check.
    const rs::LinkModel &m = *cfg.pace;
    double predicted = model_seconds(m, cfg.size);
    std::printf("paced link: %s; the model expects %.3f s (%.2f MB/s) for %s\n",
                rs::describe(m).c_str(), predicted, mb_per_s(cfg.size, predicted),
                size_text(cfg.size).c_str());
    Summary s = measure(cfg, cfg.size, cfg.pairs);
    // The time ratio uses the median trawler dump time, and it is printed only when every pair and
    // the same-work run succeeded.
    if (s.ok)
        std::printf("trawler/model time: %.3f\n", s.tool_s / predicted);
    return s.ok;
}

} // namespace bench
