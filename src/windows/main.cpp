// The entry on Windows: the arguments as Windows has them, in UTF-16, so that
// any file name a user types reaches the tool, which takes UTF-8 throughout.
#include "menu.h"
#include "text.h"

#include <cwchar>
#include <string>
#include <vector>

int wmain(int argc, wchar_t **argv)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; i++) {
        // "/?" is how Windows asks for help; no file can be named so.
        if (i > 0 && wcscmp(argv[i], L"/?") == 0)
            args.emplace_back("--help");
        else
            args.push_back(wide_to_utf8(argv[i]));
    }
    std::vector<char *> utf8_argv;
    for (std::string &arg : args)
        utf8_argv.push_back(arg.data());
    utf8_argv.push_back(nullptr);
    return trawler_main(argc, utf8_argv.data());
}
