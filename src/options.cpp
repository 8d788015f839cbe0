/*
 * Turns the command line into one Options value. Environment defaults are read first; then each
 * argument starting with '-' is matched against a table whose handlers fill the value, or print
 * the help or the version and stop. The first other argument becomes the output file. A mistake
 * names the argument and prints the usage on standard error. Checks after the loop refuse an empty
 * port and --verify given with an output file.
 */
#include "options.h"

#include "message.h"
#include "platform.h"
#include "report.h"
#include "version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The short form, printed on standard error after each usage mistake; HELP_TEXT repeats it within
// the full help.
static const char USAGE_TEXT[] = "Usage: trawler [-p PORT] [--dat DAT]... [--] FILE\n"
                                 "       trawler --list\n"
                                 "       trawler --verify IMAGE... [--dat DAT]...\n"
                                 "       trawler -h | --help | --version\n";

static const char HELP_TEXT[] =
    "trawler receives a dump of a DVD from the console's remote unit through an\n"
    "FTDI USB adapter, and appends it to FILE.\n"
    "\n"
    "Usage: trawler [-p PORT] [--dat DAT]... [--] FILE\n"
    "       trawler --list\n"
    "       trawler --verify IMAGE... [--dat DAT]...\n"
    "       trawler -h | --help | --version\n"
    "\n"
    "Options:\n"
    "  -p, --port PORT the adapter to use, as --list shows it: on Linux its port\n"
    "                  (/dev/ttyUSB1, a /dev/serial/by-path/... or /dev/trawler-...\n"
    "                  link, any serial device) or its USB path (1-2.3); on\n"
    "                  Windows its location, or a COM port (COM5); needed when\n"
    "                  several adapters are attached\n"
    "  --list          list the attached adapters, one a line: port, USB path,\n"
    "                  and whether another program holds it; opens none\n"
    "  --dat DAT       check each whole dump against DAT, a list of known discs\n"
    "                  as a disc-preservation project publishes it: logiqx XML\n"
    "                  or clrmamepro text, plain, .gz or in a .zip; or a folder\n"
    "                  of them (every .dat, .xml, .zip and .gz in it and its\n"
    "                  subfolders); may be given more than once; read before the\n"
    "                  adapter is opened. A known bad dump is an entry marked\n"
    "                  baddump (its own status, or its game's) or whose game or\n"
    "                  file name holds the flag [b], [b1], [b2]... or [b ...]\n"
    "  --verify IMAGE...\n"
    "                  fingerprint images already on disk and check each against\n"
    "                  the DATs, without the adapter; the images are the\n"
    "                  arguments after it up to the next option or --, and more\n"
    "                  may follow another --verify (on Windows, * and ? in an\n"
    "                  IMAGE are expanded)\n"
    "  -h, --help      this help (on Windows also /?)\n"
    "  --version       the version\n"
    "  --              ends the options: a FILE starting with '-' follows\n"
    "\n"
    "Keys, one keystroke each:\n"
    "  1  ReadBuffer         2  SlotBuffer       3  Check\n"
    "  4  Dump into FILE     6  Break            7  Restart\n"
    "  8  Return to Loader   Esc  close the adapter and quit\n"
    "\n"
    "Each dump appends its payloads to FILE, and a record of the dump (bytes,\n"
    "frames, how it ended, CRC32, MD5 and SHA-1) to FILE.log. A FILE that already\n"
    "holds bytes is not the disc's image after a dump, and the summary says so:\n"
    "for a clean image, use a new name. FILE is opened (made when missing) at\n"
    "start-up and held for the session: a second trawler on it refuses at once.\n"
    "\n"
    "Exit status:\n"
    "  0  ended by Esc with the adapter open, the last dump (if any) complete\n"
    "     in a FILE that held nothing before it and, with DATs, verified; with --verify: a DAT "
    "entry verifies every\n"
    "     image; with --list: adapters were listed\n"
    "  1  the adapter could not be opened or set up, several are attached and\n"
    "     no --port chose one, a transfer failed and closed it, the last dump\n"
    "     ended without its end frame or went into a FILE that held bytes\n"
    "     before it, with DATs it was not verified (no match, a known bad\n"
    "     dump), or another trawler is writing to FILE; with --verify: no DAT\n"
    "     verifies an image, or no DAT was given (not checked); with --list:\n"
    "     no adapter is attached\n"
    "  2  no FILE, an unknown option, a DAT that cannot be read, or a FILE that\n"
    "     cannot be written at start-up; with --verify, also any image that\n"
    "     cannot be read\n"
    "  A signal such as Ctrl+C ends the process by that signal; on Windows,\n"
    "  Ctrl+C, Ctrl+Break or closing the window end it with 0xC000013A.\n"
    "\n"
    "Environment:\n"
    "  TRAWLER_PORT  a PORT as --port takes it, for when --port is not given\n"
    "  TRAWLER_DAT   one more DAT or folder of DATs, read before those given\n"
    "                with --dat\n";

// What an option does with its value (null for an option without one).

static OptionsResult option_help(Options *, const char *)
{
    message_text(HELP_TEXT);
    return OPTIONS_ANSWERED;
}

static OptionsResult option_version(Options *, const char *)
{
    message("trawler %s\n", TRAWLER_VERSION);
    return OPTIONS_ANSWERED;
}

static OptionsResult option_dat(Options *options, const char *value)
{
    // Appends after any TRAWLER_DAT entry added before the loop, so DATs keep their
    // environment-then-command-line order and repeats accumulate.
    options->dats.emplace_back(value);
    return OPTIONS_GO_ON;
}

static OptionsResult option_port(Options *options, const char *value)
{
    // Overwrites rather than appends: TRAWLER_PORT was read first, so any --port replaces it, and
    // of several --port or -p options the last wins; the pointer is into argv.
    options->port = value;
    return OPTIONS_GO_ON;
}

static OptionsResult option_list(Options *options, const char *)
{
    options->list = true;
    return OPTIONS_GO_ON;
}

static OptionsResult option_verify(Options *options, const char *value)
{
    // Called once for the value after --verify, and again for each plain argument the loop in
    // options_parse takes after it.
    options->verify.emplace_back(value);
    return OPTIONS_GO_ON;
}

// One row of OPTIONS: an argument must equal name exactly, so neither abbreviations nor
// --opt=value forms are recognized.
struct Option {
    const char *name;
    bool takes_value; // the next argument is the option's value
    OptionsResult (*act)(Options *options, const char *value);
    bool takes_more = false; // so are the arguments after it, up to an option or "--"
};

// clang-format off: one option a row
static const Option OPTIONS[] = {
    {"-h", false, option_help},
    {"--help", false, option_help},
    {"--version", false, option_version},
    {"--dat", true, option_dat},
    {"--verify", true, option_verify, true},
    {"-p", true, option_port},
    {"--port", true, option_port},
    {"--list", false, option_list},
};
// clang-format on

static OptionsResult usage_error(const char *what, const char *arg)
{
    // Names the offending argument, then the short usage, and returns the result that makes the
    // caller stop.
    report(what, "%s", arg);
    report_usage(USAGE_TEXT);
    return OPTIONS_WRONG;
}

OptionsResult options_parse(int argc, char **argv, Options *options)
{
    *options = Options{};
    // Environment defaults come before the arguments so that --dat entries follow TRAWLER_DAT and
    // --port overrides TRAWLER_PORT; a variable that is set but empty counts as unset.
    const char *env = plat_getenv("TRAWLER_DAT");
    if (env && *env)
        options->dats.emplace_back(env);
    const char *port = plat_getenv("TRAWLER_PORT");
    if (port && *port)
        options->port = port;
    bool options_ended = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // After --, and for any argument not starting with '-', the argument is plain: only the
        // first becomes the file, and later ones are dropped. A lone - is not plain and fails as
        // an unknown option.
        if (options_ended || arg[0] != '-') {
            if (!options->file)
                options->file = argv[i];
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            options_ended = true;
            continue;
        }
        const Option *option = nullptr;
        for (const Option &o : OPTIONS)
            if (strcmp(arg, o.name) == 0)
                option = &o;
        if (!option)
            return usage_error("unknown option", arg);
        const char *value = nullptr;
        // Example: --dat as the last argument fails here. --dat -x takes -x as its DAT, but
        // --verify --dat x fails, because options that take several values refuse a first value
        // starting with '-'.
        if (option->takes_value) {
            // An option that takes several values takes no option as its first.
            if (i + 1 >= argc || (option->takes_more && argv[i + 1][0] == '-'))
                return usage_error("option needs a value", arg);
            value = argv[++i];
        }
        OptionsResult result = option->act(options, value);
        // Trace: for --verify a.iso b.iso --dat d, a.iso came as the value above, b.iso is taken
        // here, and the loop stops at --dat, which the outer loop then parses.
        while (result == OPTIONS_GO_ON && option->takes_more && i + 1 < argc &&
               argv[i + 1][0] != '-')
            result = option->act(options, argv[++i]);
        // OPTIONS_ANSWERED stops here at once, so -h --bogus prints the help and returns without
        // reporting the unknown option.
        if (result != OPTIONS_GO_ON)
            return result;
    }
    // Only an explicit empty value can reach this, since an empty TRAWLER_PORT was skipped above;
    // for example, -p "" is refused here, after all arguments were parsed.
    if (options->port && !*options->port)
        return usage_error("option needs a value", "--port");
    // Arguments after -- are plain too, so --verify a -- b leaves b as the file and is refused
    // here.
    if (!options->verify.empty() && options->file)
        return usage_error("--verify takes no output file", options->file);
    return OPTIONS_GO_ON;
}
