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

// What options_parse leaves for the caller.
enum OptionsResult {
    OPTIONS_GO_ON,    // the program goes on with the options
    OPTIONS_ANSWERED, // -h or --version: its text is printed, nothing more to do
    OPTIONS_WRONG,    // a mistake, said on standard error with the usage
};

// Parses argv into *options: options until "--", the first other argument as
// the output file (later ones are ignored).
OptionsResult options_parse(int argc, char **argv, Options *options);
