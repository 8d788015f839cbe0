#include "menu.h"

#include "device.h"
#include "platform.h"
#include "remote.h"

#include <cstdio>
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
    "Usage: trawler FILE\n"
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
    "Environment:\n"
    "  TRAWLER_PORT  the serial device to use (for example /dev/ttyUSB1) instead\n"
    "                of the adapter with the serial number DODORAR0\n";

int trawler_main(int argc, char **argv)
{
    plat_init();
    if (argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        printf("%s", HELP_TEXT);
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
        printf("trawler %s\n", TRAWLER_VERSION);
        return 0;
    }
    if (argc < 2) {
        printf(">> No file parameter!\n>> Usage: TRAWLER [file]\n");
        plat_pause();
        return 0;
    }
    c_Path = argv[1];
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
