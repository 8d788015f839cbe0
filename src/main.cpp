/*
 * Passes the command line to trawler_main and returns its exit status unchanged.
 */
#include "menu.h"

int main(int argc, char **argv)
{
    return trawler_main(argc, argv);
}
