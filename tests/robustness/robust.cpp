#include "robust.h"

#include <sys/wait.h>

namespace robust {

kit::Options tool(const std::string &port, std::vector<std::string> args, kit::Keys keys)
{
    kit::Options o;
    o.program = TRAWLER_BIN;
    o.args = std::move(args);
    if (!port.empty())
        o.env = {{"TRAWLER_PORT", port}};
    o.keys = keys;
    return o;
}

testing::AssertionResult exited_with(int st, int code)
{
    if (st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == code)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << kit::describe_status(st) << ", not exited " << code;
}

} // namespace robust
