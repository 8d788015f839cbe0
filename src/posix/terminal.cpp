// The keyboard on a POSIX terminal: single keys without echo or Enter, and
// the pause before the end. The terminal's settings come back however the
// process ends.
#include "cleanup.h"
#include "keys.h"
#include "platform.h"

#include <csignal>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

static struct termios saved_termios;
static volatile sig_atomic_t termios_changed;
static int pending_key = -1;

static void terminal_restore(void)
{
    if (termios_changed) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
        termios_changed = 0;
    }
}

// Single keys without echo; Ctrl+C still interrupts.
static void terminal_keys_mode(void)
{
    if (termios_changed || tcgetattr(STDIN_FILENO, &saved_termios) != 0)
        return;
    cleanup_register(terminal_restore);
    struct termios t = saved_termios;
    t.c_lflag &= ~(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0)
        termios_changed = 1;
}

int plat_getkey(void)
{
    fflush(stdout);
    int tty = isatty(STDIN_FILENO);
    if (tty)
        terminal_keys_mode();
    return keys_read(STDIN_FILENO, tty, &pending_key);
}

void plat_pause(void)
{
    printf("Press any key to continue . . .");
    fflush(stdout);
    plat_getkey();
    pending_key = -1; // a key of two codes is still one key
    printf("\n");
}
