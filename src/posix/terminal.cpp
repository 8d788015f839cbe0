// The keyboard on a POSIX terminal: single keys without echo or Enter, and
// the pause before the end. The terminal's settings come back however the
// process ends.
#include "cleanup.h"
#include "interrupts.h"
#include "keys.h"
#include "message.h"
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

static struct termios saved_termios;
static struct termios keys_termios;
static volatile sig_atomic_t termios_changed;
static int pending_key = -1;

static void terminal_restore(void)
{
    if (termios_changed) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
        termios_changed = 0;
    }
}

// Back in the foreground after Ctrl+Z: the shell has put its own settings on
// the terminal meanwhile, so single keys are set again. The pause is noted
// for the dump as well (this handler takes the place of plat_init's).
static void on_continue(int)
{
    int saved_errno = errno;
    interrupts_note_resume();
    if (termios_changed)
        tcsetattr(STDIN_FILENO, TCSANOW, &keys_termios);
    errno = saved_errno;
}

// Single keys without echo; Ctrl+C still interrupts.
static void terminal_keys_mode(void)
{
    if (termios_changed || tcgetattr(STDIN_FILENO, &saved_termios) != 0)
        return;
    keys_termios = saved_termios;
    keys_termios.c_lflag &= ~(ICANON | ECHO);
    keys_termios.c_cc[VMIN] = 1;
    keys_termios.c_cc[VTIME] = 0;
    // Marked changed before the change: a signal in between puts back what
    // is there anyway.
    cleanup_register(terminal_restore);
    termios_changed = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &keys_termios) != 0) {
        termios_changed = 0;
        return;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_continue;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &sa, nullptr);
}

int plat_getkey(void)
{
    fflush(stdout);
    int tty = isatty(STDIN_FILENO);
    if (tty)
        terminal_keys_mode();
    return keys_read(STDIN_FILENO, tty, &pending_key);
}

void plat_discard_typeahead(void)
{
    if (isatty(STDIN_FILENO))
        tcflush(STDIN_FILENO, TCIFLUSH);
}

void plat_pause(void)
{
    message_text("Press any key to continue . . .");
    pending_key = -1; // the rest of an earlier key (a second Esc) is not the key awaited
    plat_getkey();
    pending_key = -1; // a key of two codes is still one key
    message_text("\n");
}
