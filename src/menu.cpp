#include "menu.h"

#include "dat.h"
#include "device.h"
#include "dumplog.h"
#include "platform.h"
#include "remote.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

char *c_Path = nullptr;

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

static const char HELP_TEXT[] =
    "trawler receives a dump of a DVD from the console's remote unit through an\n"
    "FTDI USB adapter, and appends it to FILE.\n"
    "\n"
    "Usage: trawler [--dat DAT]... FILE\n"
    "       trawler --verify IMAGE [--dat DAT]...\n"
    "       trawler -h | --help | --version\n"
    "\n"
    "Keys, one keystroke each:\n"
    "  1  ReadBuffer         2  SlotBuffer       3  Check\n"
    "  4  Dump into FILE     6  Break            7  Restart\n"
    "  8  Return to Loader   Esc  close the adapter and quit\n"
    "\n"
    "Each dump appends its payloads to FILE, and a record of the dump (bytes,\n"
    "frames, how it ended, CRC32, MD5 and SHA-1) to FILE.log.\n"
    "\n"
    "Options:\n"
    "  --dat DAT      check each whole dump against DAT, a list of known discs\n"
    "                 (logiqx XML from a disc-preservation project); may be\n"
    "                 given more than once; read before the adapter is opened\n"
    "  --verify IMAGE fingerprint an image already on disk and check it against\n"
    "                 the DATs, without the adapter; exits 0 when a DAT knows it,\n"
    "                 1 when none does, 2 on a usage or DAT error\n"
    "  --             ends the options\n"
    "\n"
    "Environment:\n"
    "  TRAWLER_PORT  the serial device to use (for example /dev/ttyUSB1) instead\n"
    "                of the adapter with the serial number DODORAR0\n"
    "  TRAWLER_DAT   one more DAT, read before those given with --dat\n";

static const char USAGE_TEXT[] = "Usage: trawler [--dat DAT]... FILE\n"
                                 "       trawler --verify IMAGE [--dat DAT]...\n"
                                 "       trawler -h | --help | --version\n";

// A wrong command line: why, then the short usage; exit status 2.
static int usage_error(const char *why, const char *arg)
{
    fprintf(stderr, "trawler: %s%s\n%s", why, arg, USAGE_TEXT);
    return 2;
}

// The value of an option that takes one: "--opt VALUE" or "--opt=VALUE".
// Null when arg is not that option; *missing is set when its value is.
static const char *option_value(int argc, char **argv, int *i, const char *opt, bool *missing)
{
    size_t n = strlen(opt);
    const char *arg = argv[*i];
    if (strncmp(arg, opt, n) != 0)
        return nullptr;
    if (arg[n] == '=')
        return arg + n + 1;
    if (arg[n] != '\0')
        return nullptr;
    if (*i + 1 >= argc) {
        *missing = true;
        return nullptr;
    }
    return argv[++*i];
}

// Reads TRAWLER_DAT and then every --dat, in order, each reported where it
// fails. Returns 0 when all were read, else 2.
static int load_dats(const char **paths, int n)
{
    int result = 0;
    const char *env = getenv("TRAWLER_DAT");
    if (env && *env && dat_load(env) != 0)
        result = 2;
    for (int i = 0; i < n; i++)
        if (dat_load(paths[i]) != 0)
            result = 2;
    return result;
}

// The options before the file; returns -1 to go on, else the exit status.
static int parse_options(int argc, char **argv, int *first_arg, const char **verify,
                         const char **dat_paths, int *dat_n)
{
    int i = 1;
    for (; i < argc; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "--") == 0) {
            i++;
            break;
        }
        if (arg[0] != '-')
            break;
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            printf("%s", HELP_TEXT);
            return 0;
        }
        if (strcmp(arg, "--version") == 0) {
            printf("trawler %s\n", TRAWLER_VERSION);
            return 0;
        }
        bool missing = false;
        const char *value;
        if ((value = option_value(argc, argv, &i, "--dat", &missing)))
            dat_paths[(*dat_n)++] = value;
        else if ((value = option_value(argc, argv, &i, "--verify", &missing)))
            *verify = value;
        else if (missing)
            return usage_error("missing value for ", arg);
        else
            return usage_error("unknown option: ", arg);
        if (!*value)
            return usage_error("empty value for ", arg);
    }
    *first_arg = i;
    return -1;
}

int trawler_main(int argc, char **argv)
{
    plat_init();
    const char *verify = nullptr;
    const char **dat_paths = (const char **)calloc((size_t)argc, sizeof *dat_paths);
    int dat_n = 0, first_arg = 1;
    if (!dat_paths) {
        fprintf(stderr, "trawler: out of memory\n");
        return 2;
    }
    int status = parse_options(argc, argv, &first_arg, &verify, dat_paths, &dat_n);
    if (status < 0 && verify && first_arg < argc)
        status = usage_error("unexpected argument after the options: ", argv[first_arg]);
    // Arguments after the file are ignored; one that looks like an option
    // was most likely meant as one.
    for (int i = first_arg + 1; status < 0 && !verify && i < argc; i++)
        if (argv[i][0] == '-')
            fprintf(stderr, "trawler: %s after the file is ignored: options come before it\n",
                    argv[i]);
    if (status < 0 && (verify || first_arg < argc))
        status = load_dats(dat_paths, dat_n) ? 2 : -1;
    free(dat_paths);
    if (status >= 0)
        return status;
    if (verify)
        return dumplog_verify(verify);
    if (first_arg >= argc) {
        printf(">> No file parameter!\n>> Usage: TRAWLER [file]\n");
        plat_pause();
        return 0;
    }
    c_Path = argv[first_arg];
    ulvo_opendevice();

    bool quit = false;
    while (!quit) {
        ulvo_flush();
        printf("%s", MENU_TEXT);
        switch (plat_getkey()) {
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
        case '3':
            command(">> Sending Check-Command!\n", CMD_CHECK, ">> Checking OK!\n");
            break;
        case '4':
            printf(">> Sending Dump-Command!\n");
            sendCmd2USB(CMD_DUMP);
            waitForResponse(REPLY_SET, 2);
            waitForDumpData();
            break;
        case '5':
            break;
        case '6':
            printf(">> Sorry! Not working yet! Use 'B' on Console!\n");
            break;
        case '7':
            command(">> Sending Restart-Command!\n", CMD_RESTART, ">> Restart OK!\n");
            break;
        case '8':
            command(">> Sending Return-To-Loader-Command!\n", CMD_RETURN_TO_LOADER,
                    ">> Shutdown OK!\n");
            break;
        default:
            printf(">> Unknown Key!\n");
            break;
        }
    }

    ulvo_close();
    plat_pause();
    return 0;
}
