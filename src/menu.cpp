#include "menu.h"

#include "dat.h"
#include "device.h"
#include "dumplog.h"
#include "output.h"
#include "platform.h"
#include "remote.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char MENU_TEXT[] = ">> Enter command!: \n"
                                ">> 1 -> Readbuffer; 2 -> Slotbuffer; \n"
                                ">> 3 -> Check; 4 -> Dump; \n"
                                ">> 6 -> Break; 7 -> Restart; \n"
                                ">> 8 -> Return to Loader; ESC -> Exit!\n";

static const unsigned char REPLY_SET[2] = {REPLY_OK, REPLY_RETRY};

// Sends one command and reports its reply; any other reply prints nothing more.
static void command(const char *sending, int cmd, const char *done)
{
    printf("%s", sending);
    sendCmd2USB(cmd);
    int reply = waitForResponse(REPLY_SET, 2);
    if (reply == REPLY_OK)
        printf("%s", done);
    else if (reply == REPLY_RETRY)
        printf(">> Something wrong -> Retry!\n");
}

#ifndef TRAWLER_VERSION
#define TRAWLER_VERSION "unknown"
#endif

static const char USAGE_TEXT[] = "Usage: trawler [--dat DAT]... [--] FILE\n"
                                 "       trawler --verify IMAGE [--dat DAT]...\n"
                                 "       trawler -h | --help | --version\n";

static const char HELP_TEXT[] =
    "trawler receives a dump of a DVD from the console's remote unit through an\n"
    "FTDI USB adapter, and appends it to FILE.\n"
    "\n"
    "Usage: trawler [--dat DAT]... [--] FILE\n"
    "       trawler --verify IMAGE [--dat DAT]...\n"
    "       trawler -h | --help | --version\n"
    "\n"
    "Options:\n"
    "  --dat DAT       check each whole dump against DAT, a list of known discs\n"
    "                  (logiqx XML from a disc-preservation project); may be\n"
    "                  given more than once; read before the adapter is opened\n"
    "  --verify IMAGE  fingerprint an image already on disk and check it against\n"
    "                  the DATs, without the adapter\n"
    "  -h, --help      this help\n"
    "  --version       the version\n"
    "  --              ends the options: a FILE starting with '-' follows\n"
    "\n"
    "Keys, one keystroke each:\n"
    "  1  ReadBuffer         2  SlotBuffer       3  Check\n"
    "  4  Dump into FILE     6  Break            7  Restart\n"
    "  8  Return to Loader   Esc  close the adapter and quit\n"
    "\n"
    "Each dump appends its payloads to FILE, and a record of the dump (bytes,\n"
    "frames, how it ended, CRC32, MD5 and SHA-1) to FILE.log.\n"
    "\n"
    "Exit status:\n"
    "  0  ended by Esc with the adapter open, the last dump (if any) complete;\n"
    "     with --verify: a DAT entry verifies the image\n"
    "  1  the adapter could not be opened or set up, a transfer failed and\n"
    "     closed it, or the last dump ended without its end frame; with\n"
    "     --verify: no DAT knows the image, or no DAT was given\n"
    "  2  no FILE, an unknown option, or a DAT that cannot be read; with\n"
    "     --verify, also an image that cannot be read\n"
    "  A signal such as Ctrl+C ends the process by that signal.\n"
    "\n"
    "Environment:\n"
    "  TRAWLER_PORT  the serial device to use (for example /dev/ttyUSB1) instead\n"
    "                of the adapter with the serial number DODORAR0\n"
    "  TRAWLER_DAT   one more DAT, read before those given with --dat\n";

// What an option does. It returns OPTION_GO_ON for the program to go on, or
// the status the program ends with at once.
enum { OPTION_GO_ON = -1 };

static int option_help(const char *)
{
    printf("%s", HELP_TEXT);
    return EXIT_DONE;
}

static int option_version(const char *)
{
    printf("trawler %s\n", TRAWLER_VERSION);
    return EXIT_DONE;
}

// The DATs named on the command line, read once the options are all known.
static const char **dat_paths;
static int dat_paths_n;
// The image of --verify, or null.
static const char *verify_image;

static int option_dat(const char *value)
{
    const char **more = (const char **)realloc(dat_paths, (size_t)(dat_paths_n + 1) * sizeof *more);
    if (!more) {
        fprintf(stderr, "trawler: out of memory\n");
        return EXIT_USAGE;
    }
    dat_paths = more;
    dat_paths[dat_paths_n++] = value;
    return OPTION_GO_ON;
}

static int option_verify(const char *value)
{
    verify_image = value;
    return OPTION_GO_ON;
}

struct Option {
    const char *name;
    bool takes_value; // the next argument is the option's value
    int (*act)(const char *value);
};

// clang-format off: one option a row
static const Option OPTIONS[] = {
    {"-h", false, option_help},           {"--help", false, option_help},
    {"--version", false, option_version}, {"--dat", true, option_dat},
    {"--verify", true, option_verify},
};
// clang-format on

static int usage_error(const char *what, const char *arg)
{
    fprintf(stderr, "trawler: %s: %s\n%s", what, arg, USAGE_TEXT);
    return EXIT_USAGE;
}

// Goes through the arguments in order: options until "--", and the first
// other argument as the output file (later ones are ignored). Returns
// OPTION_GO_ON, or the status to end with.
static int parse_arguments(int argc, char **argv)
{
    bool options_ended = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (options_ended || arg[0] != '-') {
            if (!c_Path)
                c_Path = argv[i];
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
        if (option->takes_value) {
            if (i + 1 >= argc)
                return usage_error("option needs a value", arg);
            value = argv[++i];
        }
        int result = option->act(value);
        if (result != OPTION_GO_ON)
            return result;
    }
    return OPTION_GO_ON;
}

// Reads TRAWLER_DAT, then every --dat in order, each reported where it
// fails. Returns OPTION_GO_ON when all were read, else EXIT_USAGE.
static int load_dats(void)
{
    int result = OPTION_GO_ON;
    const char *env = getenv("TRAWLER_DAT");
    if (env && *env && dat_load(env) != 0)
        result = EXIT_USAGE;
    for (int i = 0; i < dat_paths_n; i++)
        if (dat_load(dat_paths[i]) != 0)
            result = EXIT_USAGE;
    return result;
}

// The options, then the DATs they name, before anything else happens.
static int prepare(int argc, char **argv)
{
    c_Path = nullptr;
    verify_image = nullptr;
    dat_paths_n = 0;
    dat_reset();
    int parsed = parse_arguments(argc, argv);
    if (parsed == OPTION_GO_ON && verify_image && c_Path)
        parsed = usage_error("--verify takes no output file", c_Path);
    if (parsed == OPTION_GO_ON && (verify_image || c_Path))
        parsed = load_dats();
    free(dat_paths);
    dat_paths = nullptr;
    return parsed;
}

// Whether a key's command waits on the remote unit (a reply, a dump).
static bool talks_to_remote(int key)
{
    switch (key) {
    case '1':
    case '2':
    case '3':
    case '4':
    case '7':
    case '8': return true;
    default: return false;
    }
}

int trawler_main(int argc, char **argv)
{
    plat_init();
    int prepared = prepare(argc, argv);
    if (prepared != OPTION_GO_ON)
        return prepared;
    if (verify_image) {
        int verdict = dumplog_verify(verify_image);
        return verdict == 0 ? EXIT_DONE : verdict == 1 ? EXIT_FAILED : EXIT_USAGE;
    }
    if (!c_Path) {
        printf(">> No file parameter!\n>> Usage: TRAWLER [file]\n");
        plat_pause();
        return EXIT_USAGE;
    }
    ulvo_opendevice();

    bool dumped = false, last_dump_ended = false;
    bool quit = false;
    while (!quit) {
        ulvo_flush();
        printf("%s", MENU_TEXT);
        int key = plat_getkey();
        switch (key) {
        case 27:
        case KEY_EOF: // a closed keyboard cannot say anything more
            quit = true;
            break;
        case '1':
            command(">> Sending ReadBuffer-Command!\n", CMD_READBUFFER, ">> ReadBuffer was set!\n");
            break;
        case '2':
            command(">> Sending SlotBuffer-Command!\n", CMD_SLOTBUFFER, ">> SlotBuffer was set!\n");
            break;
        case '3': command(">> Sending Check-Command!\n", CMD_CHECK, ">> Checking OK!\n"); break;
        case '4':
            printf(">> Sending Dump-Command!\n");
            sendCmd2USB(CMD_DUMP);
            waitForResponse(REPLY_SET, 2);
            dumped = true;
            last_dump_ended = waitForDumpData() != 0;
            break;
        case '5': break;
        case '6': printf(">> Sorry! Not working yet! Use 'B' on Console!\n"); break;
        case '7': command(">> Sending Restart-Command!\n", CMD_RESTART, ">> Restart OK!\n"); break;
        case '8':
            command(">> Sending Return-To-Loader-Command!\n", CMD_RETURN_TO_LOADER,
                    ">> Shutdown OK!\n");
            break;
        default: printf(">> Unknown Key!\n"); break;
        }
        // Keys typed while the remote unit was busy are not commands for the next menu.
        if (talks_to_remote(key))
            plat_discard_typeahead();
    }

    // A failed transfer has already closed the adapter.
    bool adapter_open = fthandle != nullptr;
    ulvo_close();
    plat_pause();
    return adapter_open && (!dumped || last_dump_ended) ? EXIT_DONE : EXIT_FAILED;
}
