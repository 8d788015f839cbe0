// The command line: the options and the output file, parsed once into one
// value that is handed to whatever needs it.
#pragma once

#include <string>
#include <vector>

struct Options {
    const char *file = nullptr;      // the output file (also kept in c_Path)
    std::vector<std::string> dats;   // TRAWLER_DAT, then every --dat, in order
    std::vector<std::string> verify; // the images of --verify; empty without it
    const char *port = nullptr;      // --port, else TRAWLER_PORT; null: neither
    bool list = false;               // --list: print the attached adapters
};

// What options_parse leaves for the caller: go on, or end with a status.
enum { OPTIONS_GO_ON = -1 };

// Parses argv into *options: options until "--", the first other argument as
// the output file (later ones are ignored). -h and --version print their text
// and return EXIT_DONE; an unknown option or a missing value says so on
// standard error with the usage and returns EXIT_USAGE. Otherwise returns
// OPTIONS_GO_ON.
int options_parse(int argc, char **argv, Options *options);
