// Why a DAT's bytes could not be read, as its readers hand it back:
// archive_unpack() (archive.h), the encoding_ conversions (encoding.h),
// xml_parse() (xml.h) and cmpro_parse() (cmpro.h). Each returns true when it
// read, false with this filled in. The readers know no file name; dat_read.cpp
// puts the reason beside the file's, and dat.cpp tells it once.
#pragma once

#include <string>

struct ReadError {
    std::string why;        // what is wrong, in words
    unsigned long line = 0; // the text's line where it was found (1 for the first); 0: none known
};
