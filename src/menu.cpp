#include "menu.h"

#include "dat.h"
#include "device.h"
#include "dumplog.h"
#include "files.h"
#include "message.h"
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

enum { KEY_ESC = 27 };

// What a menu key does.
enum Action {
    ACT_COMMAND, // sends its command byte and reports the reply
    ACT_DUMP,    // sends its command byte, drops the reply and receives a dump
    ACT_NOTICE,  // prints its first message only
    ACT_NOTHING, // does nothing, not even print
    ACT_QUIT,    // ends the menu
};

// One menu key: the key code, its name and label in the menu text (no label:
// not shown), what it does, its command byte, the message printed before the
// command goes out (or the notice) and the one printed on the reply 0xF0.
struct MenuKey {
    int key;
    const char *name;
    const char *label;
    Action action;
    int cmd;
    const char *sending;
    const char *done;
};

// The menu in the order it is shown, two keys a line. The labels are the
// menu's own spelling ("Readbuffer"), the messages the protocol's ("ReadBuffer").
static const MenuKey MENU[] = {
    {'1', "1", "Readbuffer", ACT_COMMAND, CMD_READBUFFER, ">> Sending ReadBuffer-Command!\n",
     ">> ReadBuffer was set!\n"},
    {'2', "2", "Slotbuffer", ACT_COMMAND, CMD_SLOTBUFFER, ">> Sending SlotBuffer-Command!\n",
     ">> SlotBuffer was set!\n"},
    {'3', "3", "Check", ACT_COMMAND, CMD_CHECK, ">> Sending Check-Command!\n", ">> Checking OK!\n"},
    {'4', "4", "Dump", ACT_DUMP, CMD_DUMP, ">> Sending Dump-Command!\n", nullptr},
    {'5', "5", nullptr, ACT_NOTHING, 0, nullptr, nullptr},
    {'6', "6", "Break", ACT_NOTICE, 0, ">> Sorry! Not working yet! Use 'B' on Console!\n", nullptr},
    {'7', "7", "Restart", ACT_COMMAND, CMD_RESTART, ">> Sending Restart-Command!\n",
     ">> Restart OK!\n"},
    {'8', "8", "Return to Loader", ACT_COMMAND, CMD_RETURN_TO_LOADER,
     ">> Sending Return-To-Loader-Command!\n", ">> Shutdown OK!\n"},
    {KEY_ESC, "ESC", "Exit", ACT_QUIT, 0, nullptr, nullptr},
};

// The menu text, built once from the table: ">> K -> Label; " two to a line,
// the last entry ending in "!".
static std::string menu_text(void)
{
    std::string text = ">> Enter command!: \n";
    int shown = 0, total = 0;
    for (const MenuKey &m : MENU)
        total += m.label != nullptr;
    for (const MenuKey &m : MENU) {
        if (!m.label)
            continue;
        text += shown % 2 == 0 ? ">> " : "";
        text += std::string(m.name) + " -> " + m.label;
        ++shown;
        text += shown == total ? "!\n" : shown % 2 == 0 ? "; \n" : "; ";
    }
    return text;
}

// The table's row for key, or nullptr for a key the menu does not know.
static const MenuKey *menu_key(int key)
{
    for (const MenuKey &m : MENU)
        if (m.key == key)
            return &m;
    return nullptr;
}

static const unsigned char REPLY_SET[2] = {REPLY_OK, REPLY_RETRY};

// Sends one command and reports its reply; any other reply prints nothing more.
static void command(const char *sending, int cmd, const char *done)
{
    message_text(sending);
    sendCmd2USB(cmd);
    int reply = waitForResponse(REPLY_SET, 2);
    if (reply == REPLY_OK)
        message_text(done);
    else if (reply == REPLY_RETRY)
        message(">> Something wrong -> Retry!\n");
}

// Reads every DAT the options name, each reported where it fails. Returns
// whether all were read.
static bool load_dats(const Options &options)
{
    bool all = true;
    dat_reset();
    for (const std::string &path : options.dats)
        if (!dat_load(path.c_str()))
            all = false;
    return all;
}

// --verify: the images named, wildcards expanded where the system leaves
// that to the program. Returns the exit status.
static int verify_command(Options &options)
{
    plat_expand_wildcards(&options.verify);
    std::vector<const char *> images;
    for (const std::string &image : options.verify)
        images.push_back(image.c_str());
    return exit_status(verify_images(images.data(), images.size()));
}

// One writer per image: held from here to the end, and refused now, before
// the adapter is used, when it cannot be written or another session writes
// to it. Returns 0, or the exit status of a refusal.
static int hold_image(void)
{
    int held = output_hold();
    if (held != 0)
        return held;
    if (file_owner_root_by_sudo())
        report_note("running through sudo: the image and its record will belong to root. To dump "
                    "as yourself without sudo, install trawler's udev rule (60-trawler.rules) and "
                    "plug the adapter in again, or join the group that owns the port (see the "
                    "README)");
    return 0;
}

int trawler_main(int argc, char **argv)
{
    plat_init();
    Options options;
    OptionsResult parsed = options_parse(argc, argv, &options);
    if (parsed != OPTIONS_GO_ON)
        return parsed == OPTIONS_ANSWERED ? EXIT_DONE : EXIT_USAGE;
    if (options.list)
        return ulvo_listdevices() > 0 ? EXIT_DONE : EXIT_FAILED;
    c_Path = const_cast<char *>(options.file);
    c_Port = options.port;
    // The DATs are read before the adapter is opened: a DAT that cannot be
    // read is told at once, not after an hour-long dump.
    if ((!options.verify.empty() || c_Path) && !load_dats(options))
        return EXIT_USAGE;
    if (!options.verify.empty())
        return verify_command(options);
    if (!c_Path) {
        message(">> No file parameter!\n>> Usage: TRAWLER [file]\n");
        plat_pause();
        return EXIT_USAGE;
    }
    int held = hold_image();
    if (held != 0)
        return held;
    ulvo_opendevice();

    const std::string menu = menu_text();
    bool dumped = false;
    bool quit = false, told_closed = false;
    while (!quit) {
        ulvo_flush();
        message_text(menu.c_str());
        int key = plat_getkey();
        bool closed_before = fthandle == nullptr;
        // A closed keyboard cannot say anything more: it counts as Esc.
        const MenuKey *m = menu_key(key == KEY_EOF ? KEY_ESC : key);
        if (!m) {
            message(">> Unknown Key!\n");
            continue;
        }
        switch (m->action) {
        case ACT_COMMAND: command(m->sending, m->cmd, m->done); break;
        case ACT_DUMP:
            message_text(m->sending);
            dumped = true;
            dump_command();
            break;
        case ACT_NOTICE: message_text(m->sending); break;
        case ACT_NOTHING: break;
        case ACT_QUIT: quit = true; break;
        }
        bool talked = m->action == ACT_COMMAND || m->action == ACT_DUMP;
        // Keys typed while the remote unit was busy are not commands for the next menu.
        if (talked)
            plat_discard_typeahead();
        // A command after a failed transfer closed the adapter reached nobody.
        if (talked && closed_before && !told_closed) {
            told_closed = true;
            report_note("the adapter was closed after a failed transfer: quit with Esc, "
                        "reconnect the adapter and start again");
        }
    }

    // A failed transfer has already closed the adapter.
    bool adapter_open = fthandle != nullptr;
    ulvo_close();
    output_let_go();
    plat_pause();
    // The status speaks of the file the last dump left (dumplog_last_verdict).
    return exit_status(!adapter_open ? VERDICT_NOT_GOOD
                       : dumped      ? dumplog_last_verdict()
                                     : VERDICT_GOOD);
}
