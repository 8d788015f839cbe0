#include "menu.h"

#include "dat.h"
#include "device.h"
#include "dumplog.h"
#include "files.h"
#include "options.h"
#include "output.h"
#include "platform.h"
#include "remote.h"
#include "report.h"
#include "verify.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// Reads every DAT the options name, each reported where it fails. Returns 0
// when all were read, else EXIT_USAGE.
static int load_dats(const Options &options)
{
    int result = 0;
    dat_reset();
    for (const std::string &path : options.dats)
        if (dat_load(path.c_str()) != 0)
            result = EXIT_USAGE;
    return result;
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
    Options options;
    int parsed = options_parse(argc, argv, &options);
    if (parsed != OPTIONS_GO_ON)
        return parsed;
    if (options.list)
        return ulvo_listdevices() > 0 ? EXIT_DONE : EXIT_FAILED;
    c_Path = const_cast<char *>(options.file);
    c_Port = options.port;
    // The DATs are read before the adapter is opened: a DAT that cannot be
    // read is told at once, not after an hour-long dump.
    if ((!options.verify.empty() || c_Path) && load_dats(options) != 0)
        return EXIT_USAGE;
    if (!options.verify.empty()) {
        plat_expand_wildcards(&options.verify);
        std::vector<const char *> images;
        for (const std::string &image : options.verify)
            images.push_back(image.c_str());
        int verdict = verify_images(images.data(), images.size());
        return verdict == 0 ? EXIT_DONE : verdict == 1 ? EXIT_FAILED : EXIT_USAGE;
    }
    if (!c_Path) {
        printf(">> No file parameter!\n>> Usage: TRAWLER [file]\n");
        plat_pause();
        return EXIT_USAGE;
    }
    // The image is opened only when the first frame arrives; a folder that
    // cannot take it is told now rather than in the middle of a dump.
    int folder_error = file_folder_writable(c_Path);
    if (folder_error)
        report(c_Path,
               "cannot be created: %s; a dump will be refused frame by frame until that is "
               "mended",
               strerror(folder_error));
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
    // With DATs, the last dump counts as done only where one verifies it.
    bool last_dump_good = last_dump_ended && (dat_count() == 0 || dumplog_last_verified());
    return adapter_open && (!dumped || last_dump_good) ? EXIT_DONE : EXIT_FAILED;
}
