// DATs as users download them: the clrmamepro text form, the encodings, zip
// and gzip archives and their errors, and cut-down copies of published DATs
// (tests/dats).
#include "archive.h"
#include "dat.h"
#include "dat_build.h"
#include "dat_read.h"
#include "dat_verdict.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace kit::dat;

namespace {

// The image the tests check DATs against: 3 bytes with the ABC_ fingerprints, so a rom entry with
// the same values verifies.
DatImage abc()
{
    return image_from_hex(3, ABC_CRC, ABC_MD5, ABC_SHA1);
}

// Test names may hold only letters, digits and underscores, so every other byte becomes '_': "0x
// and 0X before the fingerprints" gives "0x_and_0X_before_the_fingerprints". The cast keeps bytes
// above 0x7F within isalnum's allowed range.
std::string name_for_test(const char *p)
{
    std::string n;
    for (; *p; p++)
        n += isalnum((unsigned char)*p) ? *p : '_';
    return n;
}

// Loads each DAT in turn, *loaded false where one failed; returns what
// standard error said.
std::string load_all(const std::vector<std::string> &dats, bool *loaded)
{
    // Loading comes before the && so each DAT is loaded even after an earlier one failed, while
    // *loaded stays false once any has.
    testing::internal::CaptureStderr();
    *loaded = true;
    for (const std::string &d : dats)
        *loaded = dat_load_memory("test.dat", d.data(), d.size()) && *loaded;
    return testing::internal::GetCapturedStderr();
}

class Dats : public testing::Test {
protected:
    // The loaded DATs and the archive bounds are reset after every test, so a test that narrows
    // the bounds, as ArchiveErrorsNameTheMemberAndKeepNothing does, leaves the defaults for the
    // next.
    void TearDown() override
    {
        dat_reset();
        archive_set_bounds(ArchiveBounds());
    }
};

// The clrmamepro text form, loaded alone: the verdict on "abc", the games
// counted, or the refusal.
struct Text {
    const char *name;
    std::string dat;
    const char *result; // the verdict's words, or the whole of standard error when refused
    // Zero games marks a case expected to be refused; result then holds all of standard error.
    size_t games = 0;
};

// gtest prints a failing parameter through this, by its name rather than its bytes.
void PrintTo(const Text &c, std::ostream *os)
{
    *os << c.name;
}

const std::string CM_HEADER = "clrmamepro (\n\tname \"Test Discs\"\n\tversion 2026-12-13\n)\n\n";
// CM_ABC leaves its rom block open, so each use closes it with " )" and then the game with another
// ")".
const std::string CM_ABC = std::string("rom ( name \"Sample Disc.iso\" size 3 crc ") + ABC_CRC +
                           " md5 " + ABC_MD5 + " sha1 " + ABC_SHA1;

// "bare values" gives only a CRC, so the verdict says CRC32 only; machine and resource blocks
// count as two games; a game with only a disk, or a nodump rom without hashes, is not counted,
// leaving "Other" as the one game. For a block left open, the line given in these cases is that of
// the last "(" left open: 8, where the rom opens, in "a block that does not end", and 7, the
// second game's "(", in "a file cut off after a key".
const Text TEXTS[] = {
    {"quoted values", CM_HEADER + "game (\n\tname \"Sample Disc\"\n\t" + CM_ABC + " )\n)\n",
     "verified: Sample Disc", 1},
    {"bare values",
     "game ( name Sample_Disc rom ( name s.iso size 3 crc " + std::string(ABC_CRC) + " ) )\n",
     "verified by CRC32 only: Sample_Disc", 1},
    {"machine and resource blocks",
     "machine ( name \"Machine Disc\" " + CM_ABC +
         " ) )\nresource ( name \"Bios\" rom ( name "
         "b.bin size 9 crc 00000000 ) )\n",
     "verified: Machine Disc", 2},
    {"a name after the roms", "game ( " + CM_ABC + " ) name \"Late Name\" )\n",
     "verified: Late Name", 1},
    {"a game without a name goes by its rom's", "game ( " + CM_ABC + " ) )\n",
     "verified: Sample Disc.iso", 1},
    {"unknown keys and blocks are passed over",
     CM_HEADER +
         "game (\n\tname \"Sample Disc\"\n\tregion \"USA\"\n\trelease ( name x region "
         "USA )\n\t" +
         CM_ABC + " serial \"X-1\" )\n)\nsomething ( else ( nested ) )\n",
     "verified: Sample Disc", 1},
    {"disk lines are not entries",
     "game ( name \"Hard Disk\" disk ( name hd sha1 " + std::string(ABC_SHA1) +
         " ) )\ngame ( "
         "name \"Other\" rom ( name o size 9 crc 00000000 ) )\n",
     "no match in 1 game", 1},
    {"flags baddump", "game ( name \"Bad Disc\" " + CM_ABC + " flags baddump ) )\n",
     "matches a known bad dump: Bad Disc", 1},
    {"status baddump", "game ( name \"Bad Disc\" " + CM_ABC + " status baddump ) )\n",
     "matches a known bad dump: Bad Disc", 1},
    {"flags nodump, without hashes, is neither an entry nor skipped",
     "game ( name \"Undumped\" rom ( name u.iso size 3 flags nodump ) )\ngame ( name \"Other\" "
     "rom ( name o size 9 crc 00000000 ) )\n",
     "no match in 1 game", 1},
    {"a quote that does not end", CM_HEADER + "game (\n\tname \"Sample Disc\n)\n",
     "trawler: test.dat: line 7: a quoted value that does not end on its line\n"},
    // Read without the line check, the first quote would end at the second
    // line's and take the games between them into one name.
    {"two quotes that do not end, with a game between them",
     CM_HEADER + "game (\n\tname \"Broken One\n\trom ( name a.iso size 9 crc 00000000 )\n)\n" +
         "game (\n\tname \"Sample Disc\"\n\t" + CM_ABC + " )\n)\n" +
         "game (\n\tname \"Broken Two\n\trom ( name b.iso size 9 crc 00000000 )\n)\n",
     "trawler: test.dat: line 7: a quoted value that does not end on its line\n"},
    {"a block that does not end", CM_HEADER + "game (\n\tname \"Sample Disc\"\n\t" + CM_ABC + "\n",
     "trawler: test.dat: line 8: a block that does not end: a \")\" is missing\n"},
    {"a file cut off after a key", CM_HEADER + "game ( " + CM_ABC + " ) )\ngame (\n\tname",
     "trawler: test.dat: line 7: a block that does not end: a \")\" is missing\n"},
    {"a parenthesis too many", CM_HEADER + "game ( " + CM_ABC + " ) ) )\n",
     "trawler: test.dat: line 6: a \")\" without its \"(\"\n"},
    {"comment lines between blocks and inside them",
     "// written by a tool\n" + CM_HEADER +
         "// the discs\ngame (\n\t// the first\n\tname "
         "\"Sample Disc\"\n\t" +
         CM_ABC + " )\n)\n// the end, without a line break",
     "verified: Sample Disc", 1},
    {"two slashes inside a quoted value are kept",
     "game ( name \"Disc // One\" " + CM_ABC + " ) )\n", "verified: Disc // One", 1},
    {"0x and 0X before the fingerprints",
     "game ( name \"Hex Disc\" rom ( name h.iso size 3 crc 0x" + std::string(ABC_CRC) + " md5 0X" +
         ABC_MD5 + " sha1 0x" + ABC_SHA1 + " ) )\n",
     "verified: Hex Disc", 1},
    {"0x before a size is not read",
     "game ( name \"Hex Disc\" rom ( name h.iso size 0x3 crc " + std::string(ABC_CRC) + " ) )\n",
     "trawler: test.dat: line 2: no usable entry: every rom lacks a size or has a fingerprint "
     "that is not hex of the right length\n"},
    {"a comment does not end a quoted value", CM_HEADER + "game (\n\tname \"Sample // Disc\n)\n",
     "trawler: test.dat: line 7: a quoted value that does not end on its line\n"},
    {"only disks",
     "game ( name \"Hard Disk\" disk ( name hd sha1 " + std::string(ABC_SHA1) + " ) )\n",
     "trawler: test.dat: line 2: no game or machine with a rom in it\n"},
};

class DatText : public Dats, public testing::WithParamInterface<Text> {};

TEST_P(DatText, LoadsOrSaysWhereItIsWrong)
{
    const Text &c = GetParam();
    bool loaded;
    std::string err = load_all({c.dat}, &loaded);
    // A refused DAT must leave nothing behind: no DAT counted and no entry.
    if (c.games == 0) {
        EXPECT_FALSE(loaded);
        EXPECT_EQ(err, c.result);
        EXPECT_EQ(dat_count(), 0u);
        EXPECT_EQ(dat_entries(), 0u);
        return;
    }
    // Asserted so the checks below never run on a DAT that did not load.
    ASSERT_TRUE(loaded) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(dat_games(), c.games);
    // The verdict comes from checking abc's image against what loaded; in "no match in 1 game" the
    // count is of the games kept.
    DatImage image = abc();
    dat_check(&image);
    EXPECT_EQ(std::string(dat_verdict_text()), c.result);
}

// Each case's test name is its description made valid by name_for_test.
INSTANTIATE_TEST_SUITE_P(Dats, DatText, testing::ValuesIn(TEXTS),
                         [](const testing::TestParamInfo<Text> &i) {
                             return name_for_test(i.param.name);
                         });

TEST_F(Dats, TheTextFormsHeaderNamesTheDat)
{
    std::string dat = CM_HEADER + "game ( name \"Sample Disc\" " + CM_ABC + " ) )\n";
    ASSERT_TRUE(dat_load_memory("test.dat", dat.data(), dat.size()));
    // dat_name(0) is the first and only DAT loaded, named and versioned by its clrmamepro header
    // block.
    EXPECT_STREQ(dat_name(0), "Test Discs");
    EXPECT_STREQ(dat_version(0), "2026-12-13");
}

// Text in each encoding a DAT comes in, and the name it gives.
struct Encoded {
    const char *name;
    std::string dat;
    const char *verdict; // or the whole of standard error where refused
    // A refused case must fail to load, and verdict then holds the whole of standard error.
    bool refused = false;
};

void PrintTo(const Encoded &c, std::ostream *os)
{
    *os << c.name;
}

// Builds a logiqx DAT that declares the given encoding around one game, named as given, whose rom
// carries ABC_SHA1, so abc() verifies and the verdict shows how the name was decoded.
std::string xml_declared(const std::string &encoding, const std::string &name)
{
    return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\n<datafile>\n" +
           game(name, rom3("x.iso", ABC_SHA1)) + "</datafile>\n";
}

// Each byte becomes one 16-bit unit with a zero high byte, after the byte-order mark: "C" gives 00
// 43 big-endian and 43 00 little-endian. This holds only for ASCII and Latin-1, whose bytes equal
// the first 256 code points.
std::string utf16(const std::string &ascii_or_latin1, bool big_endian)
{
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (unsigned char c : ascii_or_latin1) {
        char lo = (char)c, hi = 0;
        out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

// Some literals are split after a \x escape, as in "A\x81" "B", because an escape takes every hex
// digit that follows: "\x81B" would be a single escape. The UTF-8 clrmamepro case shows such text
// is not decoded as Windows-1252 on top, and Shift_JIS stands for an encoding outside the four
// read.
const Encoded ENCODINGS[] = {
    {"windows-1252 curly quotes",
     xml_declared("windows-1252", "\x93Quoted\x94 Disc \x96 Pok\xE9mon"),
     "verified: \u201CQuoted\u201D Disc \u2013 Pok\u00E9mon"},
    {"ISO-8859-1 read as Windows-1252", xml_declared("ISO-8859-1", "Caf\xE9 \x85 \x80"),
     "verified: Caf\u00E9 \u2026 \u20AC"},
    {"Windows-1252's first and last letters in 0x80 to 0x9F, neither a C1 control",
     xml_declared("windows-1252", "\x80 \x8A \x9F"), "verified: \u20AC \u0160 \u0178"},
    // 0xA0 is a letter of its own, not the end of the 0x80 to 0x9F table.
    {"Windows-1252's no-break space",
     xml_declared("windows-1252", "No\xA0"
                                  "Break Disc\xA0II"),
     "verified: No\u00A0Break Disc\u00A0II"},
    {"Windows-1252 in capitals, as a published DAT has it", xml_declared("Windows-1252", "Ni\xF1o"),
     "verified: Ni\u00F1o"},
    {"an undefined Windows-1252 byte is a control character, cleaned",
     xml_declared("windows-1252", "A\x81"
                                  "B"),
     "verified: A B"},
    {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + xml_declared("UTF-8", "Caf\xC3\xA9"),
     "verified: Caf\u00E9"},
    {"UTF-16 little-endian", utf16(xml_declared("UTF-16", "Caf\xE9"), false),
     "verified: Caf\u00E9"},
    {"UTF-16 big-endian", utf16(xml_declared("UTF-16", "Caf\xE9"), true), "verified: Caf\u00E9"},
    {"clrmamepro text in Windows-1252",
     "game ( name \"\x93"
     "Caf\xE9\x94\" rom ( name x size 3 sha1 " +
         std::string(ABC_SHA1) + " ) )\n",
     "verified: \u201C"
     "Caf\u00E9\u201D"},
    {"clrmamepro text in UTF-8 is not decoded twice",
     "game ( name \"Caf\xC3\xA9\" rom ( name x size 3 sha1 " + std::string(ABC_SHA1) + " ) )\n",
     "verified: Caf\u00E9"},
    {"clrmamepro text with a byte-order mark",
     "\xEF\xBB\xBFgame ( name \"Caf\xC3\xA9\" rom ( name x size 3 sha1 " + std::string(ABC_SHA1) +
         " ) )\n",
     "verified: Caf\u00E9"},
    {"an encoding that is not read", xml_declared("Shift_JIS", "Disc"),
     "trawler: test.dat: an encoding that is not read here (UTF-8, UTF-16, Windows-1252 and "
     "ISO-8859-1 are)\n",
     true},
};

class DatEncoding : public Dats, public testing::WithParamInterface<Encoded> {};

TEST_P(DatEncoding, NamesComeOutAsUtf8)
{
    const Encoded &c = GetParam();
    bool loaded;
    std::string err = load_all({c.dat}, &loaded);
    if (c.refused) {
        EXPECT_FALSE(loaded);
        EXPECT_EQ(err, c.verdict);
        return;
    }
    ASSERT_TRUE(loaded) << err;
    DatImage image = abc();
    // Every accepted case must verify against abc, so a name's encoding does not change the match.
    EXPECT_EQ(dat_check(&image), DAT_VERIFIED);
    EXPECT_EQ(std::string(dat_verdict_text()), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(Dats, DatEncoding, testing::ValuesIn(ENCODINGS),
                         [](const testing::TestParamInfo<Encoded> &i) {
                             return name_for_test(i.param.name);
                         });

// The same image in both forms: ABC_DAT as logiqx XML under "Sample Disc", ABC_CM as clrmamepro
// text under "Other Disc", each carrying ABC_SHA1.
const std::string ABC_DAT = bare(game("Sample Disc", rom3("Sample Disc.iso", ABC_SHA1)));
const std::string ABC_CM =
    "game ( name \"Other Disc\" rom ( name o.iso size 3 sha1 " + std::string(ABC_SHA1) + " ) )\n";

TEST_F(Dats, AZipsDatsAreReadAndTheRestLeftOutWithALine)
{
    // Each archive must load and verify, and err is the whole of standard error. In "both forms"
    // the folder entry "discs/" goes without a line, only readme.txt is reported, and .XML and
    // .DAT count in capitals, giving two DATs; the 0xFFFF-byte comment is the largest a zip's
    // 16-bit field allows, and the two gzip members split the DAT at byte 40.
    const struct {
        const char *name;
        std::string archive;
        const char *err;
        size_t dats;
    } cases[] = {
        {"deflated, one member", zip({{"Discs.dat", ABC_DAT}}), "", 1},
        {"stored", zip({{"Discs.XML", ABC_DAT, 0}}), "", 1},
        {"sizes only in the central directory", zip({{"a.dat", ABC_DAT, 8, false, true}}), "", 1},
        {"Zip64", zip({{"a.dat", ABC_DAT, 8, false, false, true}}, true), "", 1},
        {"both forms, a folder and a text beside them",
         zip({{"discs/", ""},
              {"discs/Discs.dat", ABC_DAT},
              {"readme.txt", "hello"},
              {"discs/text.DAT", ABC_CM}}),
         "trawler: test.zip: readme.txt: not a .dat or .xml file, left out\n", 2},
        // A member's name quoted on standard error adds no line of its own
        // and sends the terminal nothing.
        {"a member whose name holds a line break and an escape",
         zip({{"Discs.dat", ABC_DAT}, {"notes\n>> DAT: verified: Fake\x1b[2J\xc2\x9b.txt", "x"}}),
         "trawler: test.zip: notes >> DAT: verified: Fake [2J .txt: not a .dat or .xml file, left "
         "out\n",
         1},
        {"gzip", gzip(ABC_DAT), "", 1},
        // The end record is looked for from the end, over the longest comment.
        {"an archive comment of the largest size",
         zip({{"Discs.dat", ABC_DAT}}, false, 0, std::string(0xFFFF, 'c')), "", 1},
        {"gzip members one after another", gzip(ABC_DAT.substr(0, 40)) + gzip(ABC_DAT.substr(40)),
         "", 1},
    };
    // The cases share one test, so TearDown runs only at its end; dat_reset after each case keeps
    // dat_count to that case's archive alone.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        bool loaded = dat_load_memory("test.zip", c.archive.data(), c.archive.size());
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(loaded) << err;
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(dat_count(), c.dats);
        DatImage image = abc();
        EXPECT_EQ(dat_check(&image), DAT_VERIFIED) << dat_verdict_text();
        dat_reset();
    }
}

TEST_F(Dats, ArchiveErrorsNameTheMemberAndKeepNothing)
{
    // At most 1 MiB expanded and at most 20 times the compressed size, the two limits named in the
    // messages below.
    archive_set_bounds(ArchiveBounds{1 << 20, 20});
    // 2 MiB of one byte passes the 1 MiB limit when stored; the 100000-byte slices stay under 1
    // MiB, so only the ratio stops them.
    const std::string big(2 << 20, 'x'); // compresses far past 20 times
    const std::string good = zip({{"good.dat", ABC_DAT}});
    // A gzip stream ends with the CRC-32 and then its 4-byte length, so the byte six from the end
    // lies in the CRC; flipping its low bit breaks the data check alone.
    std::string bad_crc = gzip(ABC_DAT);
    bad_crc[bad_crc.size() - 6] ^= 1;
    // Each err is a regular expression placed inside "(...)", so parentheses are escaped and "zip
    // cut inside a member's data" may name either of two failures with "|". Cutting 10 bytes off a
    // zip drops its end record, which is at least 22 bytes long.
    const struct {
        const char *name;
        std::string archive;
        const char *err;
    } cases[] = {
        {"truncated zip", good.substr(0, good.size() - 10),
         "truncated zip archive: no end of its central directory"},
        {"zip cut inside a member's data", good.substr(0, 40) + good.substr(good.size() - 60),
         "damaged zip archive: its central directory is broken|truncated zip archive.*"},
        {"bad CRC", zip({{"a.dat", ABC_DAT, 8, false, false, false, 1}}),
         "damaged zip archive: a.dat: its CRC does not match"},
        {"encrypted member", zip({{"secret.dat", ABC_DAT, 8, true}}),
         "secret.dat: encrypted, which is not read here"},
        {"another method", zip({{"lzma.dat", ABC_DAT, 14}}),
         "lzma.dat: packed with compression method 14, which is not read here \\(stored and "
         "deflated are\\)"},
        {"no DAT inside", zip({{"readme.txt", "hello"}}),
         "a zip archive with no .dat or .xml file in it"},
        {"a split archive", zip({{"a.dat", ABC_DAT}}, true, 1),
         "a split zip archive \\(several parts\\), which is not read here"},
        {"past the ratio, by the directory's word", zip({{"big.dat", big.substr(0, 100000), 8}}),
         "big.dat: expands to more than 20 times its compressed size"},
        {"past the whole, by the directory's word", zip({{"big.dat", big, 0}}),
         "big.dat: expands past 1 MiB, more than a DAT may hold"},
        // A stored member is its data as it is: a size beyond it is never read.
        {"stored, its directory's size past its data",
         zip({{"a.dat", ABC_DAT, 0, false, false, false, 0, 100000}}),
         "damaged zip archive: a.dat: stored, but its two sizes differ"},
        {"stored, its directory's size short of its data",
         zip({{"a.dat", ABC_DAT, 0, false, false, false, 0, 10}}),
         "damaged zip archive: a.dat: stored, but its two sizes differ"},
        {"a directory that understates the size",
         zip({{"a.dat", ABC_DAT, 8, false, false, false, 0, 10}}),
         "damaged zip archive: a.dat: its size is not the one its directory gives"},
        {"gzip past the ratio", gzip(big.substr(0, 100000)),
         "gzip stream expands to more than 20 times its compressed size"},
        {"gzip truncated", gzip(ABC_DAT).substr(0, 30), "gzip stream truncated"},
        {"gzip bad CRC", bad_crc, "gzip stream damaged \\(incorrect data check\\)"},
        {"a plain file past the whole", big, "larger than 1 MiB, more than a DAT may hold"},
        {"a second member fails after the first loaded",
         zip({{"good.dat", ABC_DAT}, {"bad.dat", ABC_DAT, 8, false, false, false, 1}}),
         "damaged zip archive: bad.dat: its CRC does not match"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        bool loaded = dat_load_memory("test.zip", c.archive.data(), c.archive.size());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(loaded);
        // regex_match needs all of standard error to match: one line with the file's name, the
        // message and a line break.
        EXPECT_TRUE(std::regex_match(
            err, std::regex(std::string("trawler: test\\.zip: (") + c.err + ")\n")))
            << err;
        // Even where the first member loaded, as in the last case, a failure leaves no DAT and no
        // entry.
        EXPECT_EQ(dat_count(), 0u);
        EXPECT_EQ(dat_entries(), 0u);
    }
}

// The published DATs in tests/dats, as users get them.
std::string fixture(const char *name)
{
    // DAT_FIXTURES is the directory of the published copies; the file name is joined to it with
    // "/".
    return std::string(DAT_FIXTURES) + "/" + name;
}

// games counts the games, entries the files listed, which exceed games where a game has several
// files: dreamcast-missing.dat has 1 game and 22 entries.
struct Published {
    const char *file;
    const char *dat_name;
    size_t games, entries;
    DatImage image;
    int verdict;
    const char *text;
};

void PrintTo(const Published &c, std::ostream *os)
{
    *os << c.file;
}

// An image the size of the Vid Grid entries, by its expected text, whose fingerprints match none
// of them, so the check can only report DAT_SAME_SIZE.
const DatImage VID_GRID_OTHER =
    image_from_hex(2756544, "00000000", nullptr, "0000000000000000000000000000000000000000");
// The full fingerprints of the entry named in the verdict, used with the Jaguar CD files that
// verify.
const DatImage BALDIES = image_from_hex(11207280, "2B34A071", "FB178FD05481B3B15BB703895248F5FD",
                                        "E4144CEDE37559516685D96C383B66AF51DB0814");

// The Jaguar CD DAT comes plain, zipped and gzipped with the same name and counts, so the packing
// changes nothing read. mame-robotbwl.xml has no name, so dat_name(0) is "". In the snes_vkun text
// "\\" is one backslash, part of the game's name.
const Published PUBLISHED[] = {
    {"jaguar-cd.dat", "Atari - Jaguar CD", 6, 6, BALDIES, DAT_VERIFIED,
     "verified: Baldies (USA) (Rev 1)"},
    {"jaguar-cd.zip", "Atari - Jaguar CD", 6, 6, BALDIES, DAT_VERIFIED,
     "verified: Baldies (USA) (Rev 1)"},
    {"jaguar-cd.dat.gz", "Atari - Jaguar CD", 6, 6, VID_GRID_OTHER, DAT_SAME_SIZE,
     "no match; same size as Vid Grid (USA), Vid Grid (USA) (Alt) and Vid Grid (USA) (Rev 1), "
     "but the fingerprints differ"},
    {"mame-078-bios.dat", "MAME 0.78 TorrentZipped BIOS", 3, 3,
     image_from_hex(1941, "7ef44e41", nullptr, "1fedd2d6cce0889bf8e23fdecdbbd01d383b0497"),
     DAT_VERIFIED, "verified: CVS Bios"},
    {"dreamcast-missing.dat", "MAME Redump - Sega - Dreamcast", 1, 22,
     image_from_hex(1632288, "557FC9FB", nullptr, "5776EAA8EE241A14216BFE8EFE3E5C3316410086"),
     DAT_VERIFIED,
     "verified: Xeno Crisis (Japan) (En,Ja,Fr,De,Es,It,Nl,Pt) (Unl): Xeno Crisis (Japan) "
     "(En,Ja,Fr,De,Es,It,Nl,Pt) (Unl) (Track 19).bin (one of 21 data files)"},
    {"jaguar-cd-0x-comments.dat", "Atari - Jaguar CD", 2, 2, BALDIES, DAT_VERIFIED,
     "verified: Baldies (USA) (Rev 1)"},
    {"mame-robotbwl.xml", "", 1, 13,
     image_from_hex(512, "a5f7acb9", nullptr, "556dd34d0fa50415b128477e208e96bf0c050c2c"),
     DAT_VERIFIED, "verified: robotbwl: 4010.4c (one of 13 data files)"},
    {"tosec-style-bad-dumps.dat", "Test Maker 7800 - Games", 4, 5, abc(), DAT_BAD_DUMP,
     "matches a known bad dump: Sample Game (1988)(Maker)(NTSC)[b]"},
    {"game-status-baddump.xml", "Test Discs - status on the game", 2, 3, abc(), DAT_BAD_DUMP,
     "matches a known bad dump: Bad Disc (Europe)"},
    {"snes_vkun.dat", "snes_vkun", 1, 4,
     image_from_hex(4457040, "f7129daf", nullptr, "a1c4d2ccd7e2c6e14af86c5b925a27284248cd7a"),
     DAT_VERIFIED, "verified: angelvf\\angelvf: angelvf (Track 30).bin (one of 4 data files)"},
};

class DatPublished : public Dats, public testing::WithParamInterface<Published> {};

TEST_P(DatPublished, LoadsAndJudges)
{
    const Published &c = GetParam();
    testing::internal::CaptureStderr();
    // dat_load reads the fixture from disk, and standard error must stay empty for every published
    // copy.
    bool loaded = dat_load(fixture(c.file).c_str());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << err;
    EXPECT_EQ(err, "");
    EXPECT_STREQ(dat_name(0), c.dat_name);
    EXPECT_EQ(dat_games(), c.games);
    EXPECT_EQ(dat_entries(), c.entries);
    EXPECT_EQ(dat_check(&c.image), c.verdict);
    EXPECT_STREQ(dat_verdict_text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(Dats, DatPublished, testing::ValuesIn(PUBLISHED),
                         [](const testing::TestParamInfo<Published> &i) {
                             return name_for_test(i.param.file);
                         });

// The published forms this reader does not read, refused by their names.
TEST_F(Dats, PublishedFormsNotReadAreRefusedByName)
{
    // Each file is refused with the form it was taken for, and nothing of it is kept.
    const struct {
        const char *file, *form;
    } cases[] = {
        {"mame-advision.xml", "a software list"},
        {"romcenter.dat", "a RomCenter file"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(dat_load(fixture(c.file).c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "trawler: " + fixture(c.file) + ": " + c.form +
                      ": trawler reads logiqx XML and clrmamepro DATs\n");
        EXPECT_EQ(dat_count(), 0u);
    }
}

// The bad-dump mark in a name: [b], [b2], [b with words], wherever it stands
// among other brackets, and not a bracket that only starts with b.
TEST(DatMarks, TheBadDumpMarkAmongOtherBrackets)
{
    // "[b" with no closing bracket, "[bios]" and "[bx]" do not count; "[b" followed by digits or
    // by a space and words does, and so does "[b1]" after "[beta]".
    const struct {
        const char *name;
        bool bad;
    } cases[] = {
        {"Game (1988)(Maker)[b]", true},
        {"Game (1988)(Maker)[b12]", true},
        {"Game (1988)(Maker)[b corrupt file]", true},
        {"Game (1988)(Maker)[b2 tester]", true},
        {"Game (1988)(Maker)[bios]", false},
        {"Game (1988)(Maker)[bios][b]", true},
        {"Game (1988)(Maker)[beta] [b1].a78", true},
        {"Game (1988)(Maker)[bx]", false},
        {"Game (1988)(Maker)[b", false},
        {"Game (1988)(Maker)[!]", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dat_bad_dump_flag(c.name), c.bad) << c.name;
}

// The known bad dumps of the fixtures, each by its own mark, and the good
// files beside them.
TEST_F(Dats, PublishedBadDumpsByEachMark)
{
    // Both DATs stay loaded together, and each verdict here ends with the matching DAT's name and
    // version, which the one-DAT cases above lack.
    ASSERT_TRUE(dat_load(fixture("tosec-style-bad-dumps.dat").c_str()));
    ASSERT_TRUE(dat_load(fixture("game-status-baddump.xml").c_str()));
    // The .cue sheet is a known bad dump through the game's status while another file of the same
    // game verifies; in the other DAT "[b corrupt file]" marks a bad dump and "[bios]" does not.
    const struct {
        DatImage image;
        int verdict;
        const char *text;
    } cases[] = {
        {image_from_hex(4, "ed82cd11", nullptr, "81fe8bfe87576c3ecb22426f8e57847382917acf"),
         DAT_VERIFIED,
         "verified: Mixed Disc (Japan) (in Test Discs - status on the game, version 2026-12-13)"},
        {image_from_hex(3, "eb8eba67", nullptr, "66b27417d37e024c46526c2f6d358a754fc552f3"),
         DAT_BAD_DUMP,
         "matches a known bad dump: Mixed Disc (Japan): Mixed Disc (Japan).cue (its sheet; 1 data "
         "file) (in Test Discs - status on the game, version 2026-12-13)"},
        {image_from_hex(1, "e8b7be43", nullptr, "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8"),
         DAT_BAD_DUMP,
         "matches a known bad dump: Other Game (1989)(Maker)(PAL)[b corrupt file] (in Test Maker "
         "7800 - Games, version 2026-12-13)"},
        {image_from_hex(5, "8587d865", nullptr, "03de6c570bfe24bfc328ccd7ca46b76eadaf4334"),
         DAT_VERIFIED,
         "verified: Other Game (1989)(Maker)(PAL)[bios] (in Test Maker 7800 - Games, version "
         "2026-12-13)"},
    };
    for (const auto &c : cases) {
        // The expected text is streamed on failure so the failing case can be told apart.
        EXPECT_EQ(dat_check(&c.image), c.verdict) << c.text;
        EXPECT_STREQ(dat_verdict_text(), c.text);
    }
}

} // namespace
