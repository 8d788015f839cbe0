// remote-sim: plays the remote unit on a pseudo-terminal, for trawler to
// dump from through TRAWLER_PORT, or on a link made by someone else.
#include "remote_sim.h"

#include "link_model.h"
#include "links.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <getopt.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rs = remote_sim;

namespace {

const char kUsage[] =
    "Usage: remote-sim [OPTIONS] [-- COMMAND [ARGS...]]\n"
    "       remote-sim --make-image FILE --size SIZE [--seed N]\n"
    "\n"
    "Plays the remote unit (the console program trawler dumps from) on the\n"
    "master side of a pseudo-terminal. With -- it runs COMMAND (normally\n"
    "build/trawler OUT) with TRAWLER_PORT set to the pseudo-terminal and this\n"
    "terminal as its keyboard, and ends when it ends. Without it, it prints the\n"
    "pseudo-terminal's path on standard output and serves until interrupted.\n"
    "A report of what was sent and acknowledged goes to standard error.\n"
    "\n"
    "What is served:\n"
    "  --image FILE        serve FILE as the disc image on the Dump command\n"
    "  --sample SIZE       serve the sample image of SIZE bytes, made on the fly\n"
    "  --seed N            seed of the sample image (default 1)\n"
    "  --payload N         payload bytes per frame, 1..63416 (default 63416)\n"
    "  --pace RATE,LATENCY_MS[,TURNAROUND_US]\n"
    "                      send frames no faster than a real FTDI adapter would\n"
    "                      deliver them: RATE in bytes/s (k, M, G are powers of\n"
    "                      1000), the latency timer that holds back each frame's\n"
    "                      last partly filled USB packet, and the turnaround of\n"
    "                      the acknowledgement (default 1000 us up to 1.5 MB/s,\n"
    "                      else 250 us); e.g. --pace 8M,16\n"
    "  Without --image or --sample, a dump sends only the end frame.\n"
    "\n"
    "Replies (each command answers 0xF0 unless told otherwise):\n"
    "  --reply CMD=REPLY   CMD: readbuffer, slotbuffer, check, dump, restart,\n"
    "                      loader or all. REPLY: ok (0xF0), retry (0xF1), none,\n"
    "                      or hex bytes separated by commas (55 or f0,f1 sends\n"
    "                      both bytes). May be given more than once.\n"
    "\n"
    "Faults (frames counted from 0; a resent frame keeps its number; the end\n"
    "frame's number is the count of data frames). May be given more than once:\n"
    "  --fault KIND[,frame=N][,count=N][,dump=N][,...]\n"
    "      bad-a      check byte A differs from the first payload byte\n"
    "      bad-b      check byte B differs from the last payload byte\n"
    "      oversize   the length field says more than 63416 (,length=N,\n"
    "                 default 63417)\n"
    "      stray      a stray byte goes out just before the frame (,byte=HEX,\n"
    "                 default aa)\n"
    "      silence    nothing more is sent from this frame on (,sends=N: after\n"
    "                 N sends of it, default 0)\n"
    "      cut        only the first bytes of the frame are sent, then nothing\n"
    "                 (,bytes=N, default 31724)\n"
    "      hangup     the first bytes of the frame are sent, then the link is\n"
    "                 closed (,bytes=N, default 31724)\n"
    "      lead       given bytes go out just before the frame (,hex=HEX, two\n"
    "                 digits a byte, default 00)\n"
    "      trail      given bytes go out just after the frame, the end frame\n"
    "                 too (,hex=HEX, default 00)\n"
    "      count=N    how many sends of the frame carry a bad-a, bad-b,\n"
    "                 oversize, stray, lead or trail fault (default 1); later\n"
    "                 sends are sound\n"
    "      dump=N     only in the Nth dump of the session (default: every dump)\n"
    "\n"
    "Other:\n"
    "  --make-image FILE   write the sample image (--size, --seed) to FILE and end\n"
    "  --size SIZE         size for --make-image; K, M, G suffixes allowed\n"
    "  --link PATH         also make PATH a symbolic link to the pseudo-terminal\n"
    "                      (removed at the end)\n"
    "  --socket PATH       serve on the Unix socket another program listens on at\n"
    "                      PATH (e.g. a virtual machine's emulated USB serial\n"
    "                      adapter) instead of a pseudo-terminal, until that\n"
    "                      program closes it\n"
    "  --device PATH       serve on the existing serial device PATH (e.g. one end\n"
    "                      of a null-modem pair), in raw mode, until interrupted\n"
    "  -v, --verbose       report each command, rejected frame and dump end\n"
    "  -q, --quiet         no report at the end\n"
    "  -h, --help          show this text\n"
    "\n"
    "Examples:\n"
    "  remote-sim --make-image disc.img --size 32M\n"
    "  remote-sim --image disc.img -- build/trawler dump.bin\n"
    "  remote-sim --sample 1M --fault bad-b,frame=3 --reply check=retry\n";

// Set only when serving without a command, just before the signal handlers are installed; it must
// point at a StopSignal that outlives serving.
const rs::StopSignal *g_stop = nullptr;

// Turns SIGINT or SIGTERM into a byte on the stop pipe. write() is async-signal-safe, and the pipe
// is non-blocking, so the handler cannot hang even if the pipe is full.
extern "C" void on_stop_signal(int)
{
    if (g_stop)
        g_stop->raise();
}

void say(const std::string &line)
{
    std::fprintf(stderr, "remote-sim: %s\n", line.c_str());
}

// Used only by the verbose dump-end report; each DumpEnd gets a short phrase.
const char *dump_end_text(rs::DumpEnd end)
{
    switch (end) {
    case rs::DumpEnd::kComplete: return "complete, end frame sent";
    case rs::DumpEnd::kSilent: return "left silent by a fault";
    case rs::DumpEnd::kHangUp: return "ended by hanging up";
    case rs::DumpEnd::kInterrupted: return "interrupted by a command";
    case rs::DumpEnd::kStopped: return "stopped";
    case rs::DumpEnd::kLinkClosed: return "ended: the link failed";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

// The options as parsed; an empty string or an unset optional means the option was not given.
// command holds pointers into argv for the words after --.
struct Args {
    std::string image, make_image, link, socket, device;
    std::optional<std::uint64_t> sample, size;
    std::uint64_t seed = 1;
    std::uint32_t payload = rs::kPayloadMax;
    std::optional<rs::LinkModel> pace;
    // Starts with 0xF0 for every known command; each --reply overwrites one entry or all of them.
    rs::Replies replies = rs::default_replies();
    std::vector<rs::Fault> faults;
    bool verbose = false, quiet = false;
    std::vector<char *> command;
};

// Returns 2, the exit status for a usage error, so callers can return it directly.
int usage_error(const std::string &msg)
{
    std::fprintf(stderr, "remote-sim: %s\nTry 'remote-sim --help'.\n", msg.c_str());
    return 2;
}

// Returns -1 when the arguments are fine, else the exit status.
int parse_args(int argc, char **argv, Args &a)
{
    // Long-only option codes start at 256 so they can never equal a short option character such as
    // 'v', 'q' or 'h'.
    enum {
        kImage = 256,
        kSample,
        kSeed,
        kPayload,
        kReply,
        kFault,
        kMakeImage,
        kSize,
        kLink,
        kPace,
        kSocket,
        kDevice
    };
    static const option kOptions[] = {
        {"image", required_argument, nullptr, kImage},
        {"sample", required_argument, nullptr, kSample},
        {"seed", required_argument, nullptr, kSeed},
        {"payload", required_argument, nullptr, kPayload},
        {"reply", required_argument, nullptr, kReply},
        {"fault", required_argument, nullptr, kFault},
        {"make-image", required_argument, nullptr, kMakeImage},
        {"size", required_argument, nullptr, kSize},
        {"link", required_argument, nullptr, kLink},
        {"pace", required_argument, nullptr, kPace},
        {"socket", required_argument, nullptr, kSocket},
        {"device", required_argument, nullptr, kDevice},
        {"verbose", no_argument, nullptr, 'v'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // getopt prints nothing itself; an unknown option or a missing value comes back as '?' and is
    // reported by the default case in this program's own words.
    opterr = 0;
    int c;
    // '+' stops at the first non-option, so the command after -- keeps its own options.
    while ((c = getopt_long(argc, argv, "+vqh", kOptions, nullptr)) != -1) {
        // The parse helpers report bad values by throwing std::invalid_argument, which becomes a
        // usage error with exit status 2.
        try {
            switch (c) {
            case kImage: a.image = optarg; break;
            case kSample: a.sample = rs::parse_size(optarg); break;
            // The seed goes through parse_size too, so suffixes work: --seed 1k gives 1024.
            case kSeed: a.seed = rs::parse_size(optarg); break;
            case kPayload: {
                // parse_size allows suffixes, so "4k" gives 4096 and is accepted, while "62k"
                // gives 63488, above the maximum, and is refused.
                std::uint64_t p = rs::parse_size(optarg);
                if (p == 0 || p > rs::kPayloadMax)
                    return usage_error("--payload must be 1..63416");
                a.payload = static_cast<std::uint32_t>(p);
                break;
            }
            case kReply: rs::parse_reply(optarg, a.replies); break;
            case kFault: a.faults.push_back(rs::parse_fault(optarg)); break;
            case kMakeImage: a.make_image = optarg; break;
            case kSize: a.size = rs::parse_size(optarg); break;
            case kLink: a.link = optarg; break;
            case kPace: a.pace = rs::parse_link_model(optarg); break;
            case kSocket: a.socket = optarg; break;
            case kDevice: a.device = optarg; break;
            case 'v': a.verbose = true; break;
            case 'q': a.quiet = true; break;
            case 'h': std::fputs(kUsage, stdout); return 0;
            default:
                // argv[optind - 1] is usually the word getopt has just taken: the unknown option,
                // or the option left without a value at the end of the line.
                return usage_error(std::string("unknown option or missing value: ") +
                                   argv[optind - 1]);
            }
        } catch (const std::invalid_argument &e) {
            return usage_error(e.what());
        }
    }
    // getopt_long consumes a "--" and steps past it, so any word left without "--" just before it
    // is a stray argument. Example: for "remote-sim foo", optind is 1 and argv[0] is the program
    // name, so "foo" is refused.
    if (optind < argc && std::strcmp(argv[optind - 1], "--") != 0)
        return usage_error(std::string("unexpected argument '") + argv[optind] +
                           "' (put the command after --)");
    // The command keeps pointing into argv, which lives as long as the process.
    for (int i = optind; i < argc; ++i)
        a.command.push_back(argv[i]);
    // --size and --make-image go together in both directions: one without the other is refused.
    if (!a.make_image.empty()) {
        if (!a.size)
            return usage_error("--make-image needs --size");
    } else if (a.size) {
        return usage_error("--size goes with --make-image (use --sample to serve a made image)");
    }
    if (!a.image.empty() && a.sample)
        return usage_error("--image and --sample exclude each other");
    if (!a.socket.empty() && !a.device.empty())
        return usage_error("--socket and --device exclude each other");
    // A socket or device has no path the tool could open as TRAWLER_PORT, and --link names only a
    // pseudo-terminal, so both are refused here.
    if (!a.socket.empty() || !a.device.empty()) {
        if (!a.command.empty())
            return usage_error(
                "a command after -- needs the pseudo-terminal, not --socket or --device");
        if (!a.link.empty())
            return usage_error("--link names the pseudo-terminal, not --socket or --device");
    }
    return -1;
}

// Forks. The child sets TRAWLER_PORT and replaces itself with the command; the parent gets the
// child's pid, or -1 if fork failed.
pid_t start_command(const Args &a, const std::string &port)
{
    pid_t pid = fork();
    if (pid < 0) {
        say(std::string("fork: ") + std::strerror(errno));
        return -1;
    }
    if (pid == 0) {
        // As system() does: the command gets back the keyboard signals ignored
        // here, else it could not act on them (a program keeps ignored signals
        // ignored across exec, and trawler leaves those alone).
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGQUIT, SIG_DFL);
        ::setenv("TRAWLER_PORT", port.c_str(), 1);
        // A copy is made so the nullptr terminator that execvp needs can be appended without
        // touching Args.
        std::vector<char *> argv = a.command;
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "remote-sim: cannot run %s: %s\n", argv[0], std::strerror(errno));
        // Reached only if execvp failed. 127 is the status a shell uses for a command it cannot
        // run, and _exit skips the exit handlers and the stdio buffers copied from the parent.
        _exit(127);
    }
    return pid;
}

} // namespace

int main(int argc, char **argv)
{
    Args a;
    // -1 means go on; 0 (after --help) and 2 (usage error) are exit statuses.
    int rc = parse_args(argc, argv, a);
    if (rc >= 0)
        return rc;

    try {
        // --make-image only writes the file and ends; nothing is served.
        if (!a.make_image.empty()) {
            rs::write_sample_image(a.make_image, *a.size, a.seed);
            if (!a.quiet)
                say("wrote " + std::to_string(*a.size) + " bytes to " + a.make_image);
            return 0;
        }

        std::unique_ptr<rs::ImageSource> image;
        // --image and --sample were checked to exclude each other. With neither, image stays null
        // and serve() uses an empty image, so a dump sends only the end frame.
        if (!a.image.empty())
            image = std::make_unique<rs::FileImage>(a.image);
        if (a.sample)
            image = std::make_unique<rs::SampleImage>(*a.sample, a.seed);

        std::unique_ptr<rs::ServedLink> port;
        if (!a.socket.empty()) {
            // A socket closed by the other side is the end of the session to
            // report, not of the process. (Only here: a command run after -- would
            // inherit the ignored signal.)
            ::signal(SIGPIPE, SIG_IGN);
            port = std::make_unique<rs::SocketLink>(a.socket);
        } else if (!a.device.empty())
            port = std::make_unique<rs::DeviceLink>(a.device);
        else
            port = std::make_unique<rs::PtyLink>();
        // Created before --link and the signal handlers, so its pipe exists before anything can
        // raise it.
        rs::StopSignal stop;
        if (!a.link.empty()) {
            ::unlink(a.link.c_str());
            if (::symlink(port->path().c_str(), a.link.c_str()) != 0)
                throw std::system_error(errno, std::generic_category(),
                                        "cannot make link " + a.link);
        }

        rs::Stats stats;
        rs::Hooks hooks;
        if (a.verbose) {
            hooks.on_command = [](std::uint8_t cmd) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "command 0x%02X (%s)", cmd,
                              rs::command_name(cmd).c_str());
                say(buf);
            };
            // Only rejections are reported; an acknowledged frame says nothing.
            hooks.on_ack = [](std::uint64_t frame, std::uint8_t ack, std::uint64_t) {
                if (ack != rs::kOk)
                    say("frame " + std::to_string(frame) + " rejected, sending it again");
            };
        }
        // Captures stats by reference. serve_dump() increments stats.dumps when a dump starts, so
        // the number printed is this dump's 1-based count.
        hooks.on_dump_end = [&](const rs::DumpResult &r) {
            if (a.verbose)
                say(std::string("dump ") + std::to_string(stats.dumps) + " " +
                    dump_end_text(r.end));
        };

        rs::ServeOptions opts;
        opts.replies = a.replies;
        opts.image = image.get();
        opts.dump.payload = a.payload;
        // Points into the optional held by Args, which outlives serving.
        opts.dump.link = a.pace ? &*a.pace : nullptr;
        opts.dump.faults = a.faults;
        opts.dump.stats = &stats;
        opts.dump.hooks = &hooks;
        // The same stop pipe reaches every wait in serve() and serve_dump(), so one raise() ends
        // serving wherever it is blocked.
        opts.dump.stop_fd = stop.fd();

        // Stays kStopped unless serve() returns or fails; that is the value for a session stopped
        // by the signal or by the end of the command.
        rs::ServeEnd end = rs::ServeEnd::kStopped;
        // Runs on the main thread when there is no command, otherwise on its own thread while the
        // main thread waits for the command.
        auto run_serve = [&] {
            try {
                // serve_dump() reads the image, and a failed read throws std::system_error; the
                // catch below turns that into a hang-up.
                end = rs::serve(port->fd(), opts);
            } catch (const std::exception &e) {
                // The image could not be read: the tool must not wait for frames
                // that will never come, so the link is closed.
                say(std::string(e.what()) + "; hanging up");
                port->hang_up();
                end = rs::ServeEnd::kLinkClosed;
                return;
            }
            // A planned hangup fault closes the link here, after serving has returned, so the tool
            // sees its end.
            if (end == rs::ServeEnd::kHangUp) {
                port->hang_up();
                if (!a.quiet)
                    say("hung up the link as planned");
            }
        };

        int status = 0;
        if (a.command.empty()) {
            g_stop = &stop;
            // A zero-initialised sigaction has no flags. A blocked poll() interrupted by the
            // signal returns EINTR and is retried, and the byte the handler writes to the stop
            // pipe is what ends the wait.
            struct sigaction sa {};
            sa.sa_handler = on_stop_signal;
            ::sigaction(SIGINT, &sa, nullptr);
            ::sigaction(SIGTERM, &sa, nullptr);
            // Only a pseudo-terminal's path goes to standard output, flushed at once, so a script
            // reading the pipe gets it before serving starts.
            if (port->tool_opens_path()) {
                std::printf("%s\n", port->path().c_str());
                std::fflush(stdout);
                if (!a.quiet)
                    say("serving on " + port->path() + "; run TRAWLER_PORT=" + port->path() +
                        " build/trawler OUT, Ctrl+C ends");
            } else if (!a.quiet) {
                say("serving on " + port->path() +
                    (a.socket.empty() ? ", Ctrl+C ends" : " until it is closed"));
            }
            run_serve();
        } else {
            // Like system(): the keyboard's Ctrl+C is for the tool, which decides.
            struct sigaction ign {
            }, old_int{}, old_quit{};
            // The parent ignores the keyboard signals while the command runs; start_command() puts
            // them back to the default in the child.
            ign.sa_handler = SIG_IGN;
            ::sigaction(SIGINT, &ign, &old_int);
            ::sigaction(SIGQUIT, &ign, &old_quit);
            // The fork happens before the server thread exists, so the child starts from a
            // single-threaded process.
            pid_t pid = start_command(a, port->path());
            if (pid < 0)
                return 1;
            // Serving starts only once the command is running; bytes the tool sends before then
            // wait in the link.
            std::thread server(run_serve);
            int ws = 0;
            // waitpid() is retried while a signal interrupts it, so the wait ends only when the
            // child has ended.
            while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
            }
            // Wakes the server thread if it is still blocked, so join() returns; if serve() has
            // already ended, the byte is simply left unread.
            stop.raise();
            server.join();
            ::sigaction(SIGINT, &old_int, nullptr);
            ::sigaction(SIGQUIT, &old_quit, nullptr);
            // The command's own exit status, or 128 plus the signal number as shells report it: a
            // command killed by SIGINT (2) gives 130.
            status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        }

        // Removes the symbolic link made at start, now that the pseudo-terminal is going away.
        if (!a.link.empty())
            ::unlink(a.link.c_str());
        // kLinkClosed comes from a failed read or write, or from an image that could not be read.
        if (end == rs::ServeEnd::kLinkClosed)
            say(a.socket.empty() ? "the link failed" : "the other side closed the link");
        if (!a.quiet)
            std::fprintf(stderr, "remote-sim: report\n%s", rs::format_stats(stats).c_str());
        // Without a command, status stays 0 however serving ended.
        return status;
    } catch (const std::exception &e) {
        say(e.what());
        return 1;
    }
}
