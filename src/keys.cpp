#include "keys.h"

#include "platform.h"

int keys_decode(key_byte_reader read_byte, void *source, int decode, int *pending)
{
    if (*pending >= 0) {
        int key = *pending;
        *pending = -1;
        return key;
    }
    int b = read_byte(source, -1);
    if (b < 0)
        return KEY_EOF;
    if (b != 27 || !decode)
        return b;

    // Esc alone, or the start of a sequence whose bytes follow at once.
    unsigned char seq[16];
    size_t n = 0;
    for (;;) {
        int c = read_byte(source, KEY_SEQUENCE_WAIT_MS);
        if (c < 0)
            break;
        if (n == 0 && c == 27) {
            // Esc pressed twice quickly: two Esc keys, not Alt+Esc.
            *pending = 27;
            return 27;
        }
        if (n < sizeof seq)
            seq[n++] = (unsigned char)c;
        else
            seq[n - 1] = (unsigned char)c; // overlong: keep looking for its end
        if (key_sequence_done(seq, n))
            break;
    }
    if (n == 0)
        return 27;
    *pending = key_sequence_code(seq, n);
    return KEY_PREFIX;
}

bool key_sequence_done(const unsigned char *seq, size_t n)
{
    if (n == 0)
        return false;
    if (seq[0] == '[') {
        if (n == 1)
            return false;
        if (seq[1] == '[') // Linux console F1 to F5: Esc [ [ A
            return n >= 3;
        return seq[n - 1] >= 0x40 && seq[n - 1] <= 0x7E;
    }
    if (seq[0] == 'O')
        return n >= 2;
    return true; // Alt with a key
}

// The codes are the PC keyboard's scan codes, as a DOS-style key read gives them.
static int letter_code(unsigned char c)
{
    switch (c) {
    case 'A': return 72; // up
    case 'B': return 80; // down
    case 'C': return 77; // right
    case 'D': return 75; // left
    case 'E': return 76; // keypad 5
    case 'H': return 71; // home
    case 'F': return 79; // end
    case 'P': return 59; // F1
    case 'Q': return 60; // F2
    case 'R': return 61; // F3
    case 'S': return 62; // F4
    default: return 0;
    }
}

static int tilde_code(int number)
{
    switch (number) {
    case 1:
    case 7: return 71; // home
    case 2: return 82; // insert
    case 3: return 83; // delete
    case 4:
    case 8: return 79; // end
    case 5: return 73; // page up
    case 6: return 81; // page down
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: return 59 + number - 11; // F1 to F5
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: return 64 + number - 17; // F6 to F10
    case 23: return 133;              // F11
    case 24: return 134;              // F12
    default: return 0;
    }
}

int key_sequence_code(const unsigned char *seq, size_t n)
{
    if (n < 2)
        return 0;
    if (seq[0] == 'O')
        return letter_code(seq[1]);
    if (seq[0] != '[')
        return 0;
    if (seq[1] == '[')
        return n >= 3 && seq[2] >= 'A' && seq[2] <= 'E' ? 59 + (seq[2] - 'A') : 0;
    unsigned char last = seq[n - 1];
    if (last != '~')
        return letter_code(last);
    int number = 0;
    for (size_t i = 1; i < n && seq[i] >= '0' && seq[i] <= '9' && number < 1000; i++)
        number = number * 10 + (seq[i] - '0');
    return tilde_code(number);
}
