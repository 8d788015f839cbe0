// trawler-bench: how fast the real trawler takes a dump from the simulated
// remote unit over a pseudo-terminal, side by side with a minimal reference
// receiver on the same kind of link; and how long a dump takes on real FTDI
// adapters according to the link model.
#include "bench.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <sys/prctl.h>

using namespace bench;

int main(int argc, char **argv)
{
    Config cfg;
    int rc = parse_args(argc, argv, cfg);
    if (rc >= 0)
        return rc;
    ::signal(SIGPIPE, SIG_IGN);
    // Sleeps of the paced link end when asked, not up to 50 us later.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    try {
        std::printf("trawler-bench: trawler %s, reference %s, output in %s; %s\n",
                    cfg.trawler.c_str(), cfg.reference.c_str(),
                    cfg.null_output ? "/dev/null" : cfg.dir.c_str(), cpus_text().c_str());
        if (cfg.smoke) {
            cfg.size = cfg.size_given ? cfg.size : 4 * kMiB;
            Summary s = measure(cfg, cfg.size, 1);
            // One paced dump through the link model, end to end.
            rs::LinkModel m = model_of(8e6, 1);
            Run paced = run_trawler(cfg, kMiB, m);
            if (!paced.ok)
                fail("paced trawler", paced);
            else
                std::printf("paced dump (%s), 1 MiB: %.3f s, model %.3f s\n",
                            rs::describe(m).c_str(), paced.seconds, model_seconds(m, kMiB));
            bool ok = s.ok && paced.ok;
            std::printf("smoke: %s\n",
                        ok ? "every dump complete and every file equal to the image" : "FAILED");
            return ok ? 0 : 1;
        }
        if (cfg.model)
            return run_model(cfg) ? 0 : 1;
        if (cfg.explain)
            return run_explain(cfg) ? 0 : 1;
        if (cfg.pace)
            return run_paced(cfg) ? 0 : 1;
        if (!cfg.sizes) {
            Summary s = measure(cfg, cfg.size, cfg.pairs);
            if (s.ok)
                print_targets(s);
            return s.ok ? 0 : 1;
        }

        std::vector<Summary> all;
        double t0 = now();
        for (std::uint64_t size : {64 * kMiB, 512 * kMiB, 4 * kGiB}) {
            // The 4 GiB dumps are long; fewer pairs keep the whole run reasonable.
            int pairs = size >= 4 * kGiB ? std::min(cfg.pairs, 3) : cfg.pairs;
            all.push_back(measure(cfg, size, pairs));
        }
        std::printf("\nhow time and peak memory grow (medians):\n");
        std::printf("size      pairs  trawler s  trawler s/GiB  ref s/GiB  trawler CPU s/GiB  "
                    "trawler peak KiB  same-work ref peak KiB\n");
        bool ok = true;
        for (const Summary &s : all) {
            ok = ok && s.ok;
            double gib = static_cast<double>(s.size) / kGiB;
            std::printf("%-8s  %5d  %9.2f  %13.3f  %9.3f  %17.3f  %16ld  %21ld\n",
                        size_text(s.size).c_str(), s.pairs, s.tool_s, s.tool_s / gib, s.ref_s / gib,
                        s.tool_cpu, s.peak_kib, s.same_work.memory.peak);
        }
        if (all.front().ok && all.back().ok) {
            long growth = all.back().peak_kib - all.front().peak_kib;
            std::printf(
                "peak memory from 64 MiB to 4 GiB: %+ld KiB (target: flat within 256 KiB: %s)\n",
                growth, verdict(std::labs(growth) <= 256));
            auto s_per_gib = [](const Summary &s) {
                return s.tool_s / (static_cast<double>(s.size) / kGiB);
            };
            std::printf("trawler's time per GiB from 64 MiB to 4 GiB: x%.3f\n",
                        s_per_gib(all.back()) / s_per_gib(all.front()));
            for (const Summary &s : all)
                print_targets(s);
        }
        std::printf("\nthe whole run took %s\n", duration_text(now() - t0).c_str());
        return ok ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "trawler-bench: %s\n", e.what());
        return 1;
    }
}
