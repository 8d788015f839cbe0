// The entry point and the single-key menu.
#pragma once

extern char *c_Path; // the output file's path, from the command line

// The whole program: argument check, adapter, menu until Esc, pause.
int trawler_main(int argc, char **argv);
