// The tool's fixed texts on standard output, as the tests expect them. One
// place to change when a message changes.
#pragma once

#include <string>

namespace kit {

inline const std::string kMenu = ">> Enter command!: \n"
                                 ">> 1 -> Readbuffer; 2 -> Slotbuffer; \n"
                                 ">> 3 -> Check; 4 -> Dump; \n"
                                 ">> 6 -> Break; 7 -> Restart; \n"
                                 ">> 8 -> Return to Loader; ESC -> Exit!\n";
// The pause's prompt, shown while it waits for a key; the line ends after.
inline const std::string kPausePrompt = "Press any key to continue . . .";
inline const std::string kPause = kPausePrompt + "\n";
inline const std::string kDumpStart = ">> Sending Dump-Command!\n>> Dumping data!\n";
inline const std::string kConnectError =
    "Error: Couldn't connect to USB Ulvo. Please check Installation\n";

} // namespace kit
