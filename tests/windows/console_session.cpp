// A person at a terminal, for trawler.exe under Wine: runs a command with its
// standard input, output and error on a new pseudo-terminal (its controlling
// terminal, as a shell gives a program), then waits for texts to appear and
// types keys, one step after another. Wine runs a console program started
// so in its console on the terminal: what the terminal receives is what a
// person would see, and the keys typed reach the program's console input.
// Built for the build machine, beside remote-sim.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

const char USAGE[] =
    "Usage: console-session [OPTIONS] STEP... -- COMMAND [ARG...]\n"
    "\n"
    "Runs COMMAND with standard input, output and error on a new pseudo-terminal,\n"
    "its controlling terminal, and plays the steps in order:\n"
    "  --await TEXT   wait until TEXT has come since the last awaited text, in\n"
    "                 what the terminal received with its escape sequences\n"
    "                 (cursor moves, erasing, colours, title) and carriage\n"
    "                 returns taken out\n"
    "  --type KEYS    type KEYS: \\e is Esc, \\xHH a byte, \\n Enter, \\\\ a\n"
    "                 backslash; \\x03 is the terminal's interrupt character,\n"
    "                 which the terminal turns into SIGINT for COMMAND\n"
    "  --sleep MS     wait MS milliseconds\n"
    "then waits for COMMAND to end.\n"
    "\n"
    "Options:\n"
    "  --cols N       the terminal's width (default 200; 50 rows)\n"
    "  --raw FILE     write everything the terminal received to FILE\n"
    "  --text FILE    write it to FILE as --await sees it\n"
    "  --limit S      how long a step or the end may take (default 30 s)\n"
    "\n"
    "Exit status: COMMAND's (128+N when a signal N ended it); 124 when a step\n"
    "or the end did not come in time (COMMAND is then killed); 125 when\n"
    "COMMAND ended before an awaited text came; 2 on a wrong command line.\n"
    "What went wrong, and the last text received, go to standard error.\n";

enum StepKind { AWAIT, TYPE, SLEEP };
struct Step {
    StepKind kind;
    std::string arg;
};

using Clock = std::chrono::steady_clock;

// What the terminal received, raw and as a person reads it.
struct Screen {
    std::string raw;
    std::string text;
    size_t cleaned = 0; // how much of raw is in text
    size_t seen = 0;    // where in text the next await looks from

    void add(const char *data, size_t n)
    {
        raw.append(data, n);
        clean();
    }

    // Escape sequences and carriage returns out; an escape sequence cut off
    // at the end of what came so far waits for the rest.
    void clean()
    {
        size_t i = cleaned;
        while (i < raw.size()) {
            unsigned char c = (unsigned char)raw[i];
            if (c == '\r') {
                i++;
                continue;
            }
            if (c != 0x1b) {
                text += (char)c;
                i++;
                continue;
            }
            size_t end = sequence_end(i);
            if (end == std::string::npos)
                break; // incomplete: wait for more
            i = end;
        }
        cleaned = i;
    }

    // Where the escape sequence starting at raw[at] ends, npos while it is
    // not whole yet.
    size_t sequence_end(size_t at) const
    {
        size_t i = at + 1;
        if (i >= raw.size())
            return std::string::npos;
        char kind = raw[i++];
        if (kind == '[') { // CSI: parameters and intermediates, then a final byte
            for (; i < raw.size(); i++) {
                unsigned char c = (unsigned char)raw[i];
                if (c >= 0x40 && c <= 0x7e)
                    return i + 1;
            }
            return std::string::npos;
        }
        if (kind == ']') { // OSC: up to BEL or ESC backslash
            for (; i < raw.size(); i++) {
                if (raw[i] == '\a')
                    return i + 1;
                if (raw[i] == 0x1b && i + 1 < raw.size() && raw[i + 1] == '\\')
                    return i + 2;
            }
            return std::string::npos;
        }
        return i; // a two-byte sequence (ESC 7, ESC =, ...)
    }
};

std::string parse_keys(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'e')
            out += '\x1b';
        else if (c == 'n')
            out += '\n';
        else if (c == 'x' && i + 2 < s.size()) {
            out += (char)std::stoi(s.substr(i + 1, 2), nullptr, 16);
            i += 2;
        } else
            out += c;
    }
    return out;
}

void show_tail(const Screen &screen)
{
    const size_t tail = 1500;
    std::string t =
        screen.text.size() > tail ? screen.text.substr(screen.text.size() - tail) : screen.text;
    fprintf(stderr, "--- what the terminal showed last:\n%s\n---\n", t.c_str());
}

bool write_file(const std::string &path, const std::string &data)
{
    if (path.empty())
        return true;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<Step> steps;
    std::string raw_path, text_path;
    int cols = 200;
    int limit_s = 30;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--")
            break;
        if (a == "-h" || a == "--help") {
            fputs(USAGE, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "console-session: %s needs a value\n%s", a.c_str(), USAGE);
            return 2;
        }
        std::string v = argv[++i];
        if (a == "--await")
            steps.push_back({AWAIT, v});
        else if (a == "--type")
            steps.push_back({TYPE, parse_keys(v)});
        else if (a == "--sleep")
            steps.push_back({SLEEP, v});
        else if (a == "--cols")
            cols = atoi(v.c_str());
        else if (a == "--raw")
            raw_path = v;
        else if (a == "--text")
            text_path = v;
        else if (a == "--limit")
            limit_s = atoi(v.c_str());
        else {
            fprintf(stderr, "console-session: unknown option %s\n%s", a.c_str(), USAGE);
            return 2;
        }
    }
    if (i + 1 >= argc || cols <= 0 || limit_s <= 0) {
        fputs(USAGE, stderr);
        return 2;
    }
    char **command = argv + i + 1;

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("console-session: pseudo-terminal");
        return 2;
    }
    const char *slave_name = ptsname(master);
    struct winsize size = {};
    size.ws_col = (unsigned short)cols;
    size.ws_row = 50;

    pid_t child = fork();
    if (child < 0) {
        perror("console-session: fork");
        return 2;
    }
    if (child == 0) {
        // A session of its own, with the terminal as its controlling
        // terminal: Ctrl+C typed there reaches it as SIGINT.
        setsid();
        int slave = open(slave_name, O_RDWR);
        if (slave < 0)
            _exit(126);
        ioctl(slave, TIOCSCTTY, 0);
        ioctl(slave, TIOCSWINSZ, &size);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        if (slave > 2)
            close(slave);
        close(master);
        signal(SIGPIPE, SIG_DFL);
        execvp(command[0], command);
        _exit(127);
    }

    Screen screen;
    int status = -1; // the child's, once it has ended
    Clock::time_point ended_at{};
    bool eof = false;

    // Reads what the terminal has for up to ms milliseconds (less once the
    // child has ended and the terminal has nothing more).
    auto pump = [&](int ms) {
        struct pollfd p = {master, POLLIN, 0};
        int r = eof ? 0 : poll(&p, 1, ms);
        if (r > 0) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                screen.add(buf, (size_t)n);
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                eof = true; // every holder of the terminal has closed it
        } else if (eof && ms > 0) {
            usleep(1000 * (useconds_t)(ms < 10 ? ms : 10));
        }
        if (status < 0) {
            int st;
            if (waitpid(child, &st, WNOHANG) == child) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                ended_at = Clock::now();
            }
        }
    };

    auto finish = [&](int code) {
        if (status < 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        write_file(raw_path, screen.raw);
        write_file(text_path, screen.text);
        return code;
    };

    const auto limit = std::chrono::seconds(limit_s);
    for (size_t s = 0; s < steps.size(); s++) {
        const Step &step = steps[s];
        auto start = Clock::now();
        if (step.kind == AWAIT) {
            for (;;) {
                size_t at = screen.text.find(step.arg, screen.seen);
                if (at != std::string::npos) {
                    screen.seen = at + step.arg.size();
                    break;
                }
                // Once the command has ended, what it wrote comes within
                // moments: the text is not waited for any longer.
                if (status >= 0 && (eof || Clock::now() - ended_at > std::chrono::seconds(2))) {
                    fprintf(stderr,
                            "console-session: the command ended (status %d) before \"%s\" "
                            "(step %zu)\n",
                            status, step.arg.c_str(), s + 1);
                    show_tail(screen);
                    return finish(125);
                }
                if (Clock::now() - start > limit) {
                    fprintf(stderr, "console-session: no \"%s\" after %d s (step %zu)\n",
                            step.arg.c_str(), limit_s, s + 1);
                    show_tail(screen);
                    return finish(124);
                }
                pump(50);
            }
        } else if (step.kind == TYPE) {
            if (write(master, step.arg.data(), step.arg.size()) != (ssize_t)step.arg.size()) {
                perror("console-session: typing");
                return finish(2);
            }
        } else {
            auto until = start + std::chrono::milliseconds(atoi(step.arg.c_str()));
            while (Clock::now() < until)
                pump(10);
        }
    }

    // The end: the command's status, and what the terminal still receives.
    auto start = Clock::now();
    while (status < 0) {
        if (Clock::now() - start > limit) {
            fprintf(stderr,
                    "console-session: the command did not end within %d s of the last step\n",
                    limit_s);
            show_tail(screen);
            return finish(124);
        }
        pump(50);
    }
    while (!eof && Clock::now() - ended_at < std::chrono::seconds(2))
        pump(50);
    return finish(status);
}
