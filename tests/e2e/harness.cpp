/*
 * Starts the tool, or another program, through kit::Child and collects what it wrote. Process
 * turns a Launch into kit::Options (environment, keys on a pipe or a given descriptor, file-size
 * limit, watchdog), and run_tool fills a Launch from a Unit and waits in finish. Finished::exited
 * reads the wait status that finish returns. If the child cannot start, a test failure is recorded
 * and later calls return empty results.
 */
#include "harness.h"

#include <cstdlib>

#include <sys/wait.h>

namespace e2e {

// TRAWLER_E2E_BINARY runs the suite against another build of the tool.
const char *trawler_path()
{
    const char *other = std::getenv("TRAWLER_E2E_BINARY");
    // An empty TRAWLER_E2E_BINARY counts as unset.
    return other && *other ? other : TRAWLER_BINARY;
}
const char *remote_sim_path()
{
    return REMOTE_SIM_BINARY;
}

// ------------------------------------------------------------ the tool

bool Finished::exited(int code) const
{
    // A process ended by a signal, such as SIGKILL, matches no code.
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
}

Process::Process(const Launch &l)
{
    kit::Options o;
    o.program = l.program.empty() ? trawler_path() : l.program;
    o.args = l.args;
    // Without a port, TRAWLER_PORT is removed rather than inherited from the test's environment.
    if (l.set_port && !l.port.empty())
        o.env = {{"TRAWLER_PORT", l.port}};
    else
        o.unset_env = {"TRAWLER_PORT"};
    if (l.stdin_fd >= 0) {
        o.keys = kit::Keys::Given;
        o.given_fd = l.stdin_fd;
        o.controlling_terminal = l.controlling_terminal;
    }
    o.fsize = l.file_size_limit;
    o.watchdog_ms += l.own_waits_ms;
    try {
        child_ = std::make_unique<kit::Child>(o);
    } catch (const std::exception &e) {
        ADD_FAILURE() << "cannot start " << o.program << ": " << e.what();
        return;
    }
    // Set before any keys go out, so a unit hook waiting on the pid can go on.
    if (l.pid_out)
        *l.pid_out = child_->pid();
    if (l.stdin_fd < 0) {
        try {
            child_->send_keys(l.keys);
        } catch (const std::exception &) {
            // The tool ended before it read them all; its output tells the rest.
        }
        // Closing the pipe gives the tool end of input, which it takes as Esc.
        child_->close_keys();
    }
}

bool Process::wait_output(const std::string &needle, int times, int timeout_ms)
{
    return child_ && child_->out().wait_for(needle, static_cast<std::size_t>(times), timeout_ms);
}

Finished Process::finish(int timeout_ms)
{
    if (!child_)
        return {"", "", -1};
    int status = child_->wait_exit(timeout_ms);
    if (status == -1)
        ADD_FAILURE() << "the process did not end within " << timeout_ms << " ms; killed it";
    if (!child_->hung().empty())
        ADD_FAILURE() << child_->hung();
    return {child_->out().text(), child_->err().text(), status};
}

Finished run_tool(Unit &unit, const std::vector<std::string> &args, const std::string &keys,
                  rlim_t file_size_limit, std::atomic<pid_t> *pid_out, int own_waits_ms)
{
    Launch l;
    l.args = args;
    l.keys = keys;
    l.port = unit.port();
    l.file_size_limit = file_size_limit;
    l.pid_out = pid_out;
    l.own_waits_ms = own_waits_ms;
    Process p(l);
    return p.finish();
}

} // namespace e2e
