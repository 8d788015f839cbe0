// DAT files and the verdicts on an image against them: one table of small
// DATs, each case's loaded in turn, then judged against the image "abc".
#include "dat.h"
#include "dat_build.h"
#include "dat_verdict.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#ifdef _WIN32
#include <share.h>
#endif
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using namespace kit::dat;

namespace {

// Builds the image every table case is judged against: size 3 and the three ABC_ fingerprints,
// each given as hex.
DatImage abc()
{
    return image_from_hex(3, ABC_CRC, ABC_MD5, ABC_SHA1);
}

// The one rom of most games here.
std::string disc(const std::string &attrs)
{
    // Every single-rom game below is named "disc.iso", so cases differ only in the attributes
    // passed here.
    return rom("disc.iso", attrs);
}

// Carries the image's size and all three fingerprints, so a game holding it verifies by SHA-1.
const std::string ABC_ROM = disc(std::string("size=\"3\" crc=\"") + ABC_CRC + "\" md5=\"" +
                                 ABC_MD5 + "\" sha1=\"" + ABC_SHA1 + "\"");
// Agrees with the image on size, CRC32 and MD5 but not SHA-1. The case using it expects
// DAT_SAME_SIZE, not a match, because the SHA-1 decides.
const std::string SAME_SIZE_ROM = disc(std::string("size=\"3\" crc=\"") + ABC_CRC + "\" md5=\"" +
                                       ABC_MD5 + "\" sha1=\"" + OTHER_SHA1 + "\"");
// Has the image's SHA-1 but size 4. The "no match" case counts two such games without naming them,
// so a differing size rules an entry out before any fingerprint is compared.
const std::string BIGGER_ROM = disc(std::string("size=\"4\" sha1=\"") + ABC_SHA1 + "\"");

const std::string BILLION_LAUGHS = "<?xml version=\"1.0\"?>\n"
                                   "<!DOCTYPE datafile [\n"
                                   "  <!ENTITY a \"lollollollollollollollollollol\">\n"
                                   "  <!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
                                   "  <!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n"
                                   "  <!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">\n"
                                   "  <!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">\n"
                                   "  <!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">\n"
                                   "  <!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">\n"
                                   "  <!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">\n"
                                   "  <!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">\n"
                                   "  <!ENTITY j \"&i;&i;&i;&i;&i;&i;&i;&i;&i;&i;\">\n"
                                   "]>\n"
                                   "<datafile>\n  <game name=\"&j;\">\n" +
                                   ABC_ROM + "  </game>\n</datafile>\n";

// One DAT's text, or several loaded one after the other.
struct DatTexts : std::vector<std::string> {
    // The constructors are implicit, so a case's dats can be written as one std::string, a bare
    // literal or a braced list.
    DatTexts(const std::string &one) : std::vector<std::string>{one} {}
    // Needed for bare literals such as "" and the RomCenter text. Reaching DatTexts from a char
    // array through std::string would take two user-defined conversions, which copy-initialisation
    // does not allow.
    DatTexts(const char *one) : std::vector<std::string>{one} {}
    // A braced list picks this overload, even with one element, and each text is loaded in list
    // order.
    DatTexts(std::initializer_list<std::string> several) : std::vector<std::string>(several) {}
};

// Aggregate-initialised in CASES; fields after the last one written take their defaults, so most
// cases leave xmllite_stderr null.
struct Case {
    const char *name;
    DatTexts dats;
    bool loaded;         // false where a load fails
    // Matched with std::regex_match against the whole capture, so "" demands that nothing at all
    // was written, and the dot in test.dat is escaped.
    const char *stderr_; // regular expression for the whole of standard error
    int verdict;         // when loaded: dat_check's result for "abc"
    const char *text;    //   and its words
    size_t entries;      //   and the entries kept
    // Where Windows' XmlLite words the refusal differently, a regular
    // expression for its standard error; dat_load's result stays the same.
    const char *xmllite_stderr = nullptr;
};

// Standard error as the reader in this build words it.
const char *expected_stderr(const Case &c)
{
#ifdef _WIN32
    // Only Windows builds consult the XmlLite wording, and only where a case gives one; a null
    // pointer means every platform must write the same.
    if (c.xmllite_stderr)
        return c.xmllite_stderr;
#endif
    return c.stderr_;
}

// gtest finds this by argument-dependent lookup and prints a failing parameter by its name rather
// than as raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// A set for "one file of a set": the cue has another SHA-1 and track 1 has the image's. Track 2 is
// size 7, so only track 1 can match. The cue is not a data file, so the verdict reads "one of 2
// data files", while all three are kept as entries.
const std::string SET_CUE = rom3("Set Disc.cue", OTHER_SHA1);
const std::string TRACK_1 = rom3("Set Disc (Track 01).bin", ABC_SHA1);
const std::string TRACK_2 =
    rom("Set Disc (Track 02).bin", "size=\"7\" sha1=\"" + std::string(OTHER_SHA1) + "\"");

// Each case runs under both TEST_P bodies, once loaded whole and once cut into pieces, and must
// give the same result both ways. The stderr patterns always start "trawler: test\\.dat" because
// every text is loaded under the name test.dat.
const Case CASES[] = {
    {"match", datafile(game("Sample Disc", ABC_ROM) + game("Other Disc", BIGGER_ROM)), true, "",
     DAT_VERIFIED, "verified: Sample Disc", 2},
    {"several matches, each name once",
     datafile(game("Disc A", ABC_ROM) + game("Disc B", BIGGER_ROM) + game("Disc C", ABC_ROM) +
              game("Disc A", ABC_ROM)),
     true, "", DAT_VERIFIED, "verified: Disc A; Disc C", 4},
    {"SHA-1 decides over an MD5 and CRC32 that match",
     datafile(game("Revision 1", SAME_SIZE_ROM) + game("Other Disc", BIGGER_ROM)), true, "",
     DAT_SAME_SIZE, "no match; same size as Revision 1, but the fingerprints differ", 2},
    {"several entries of the same size",
     datafile(game("Revision 1", SAME_SIZE_ROM) + game("Revision 2", SAME_SIZE_ROM) +
              game("Revision 3", SAME_SIZE_ROM)),
     true, "", DAT_SAME_SIZE,
     "no match; same size as Revision 1, Revision 2 and Revision 3, but the fingerprints differ",
     3},
    {"no match", datafile(game("Bigger Disc", BIGGER_ROM) + game("Other Disc", BIGGER_ROM)), true,
     "", DAT_NO_MATCH, "no match in 2 games", 2},
    {"MD5 where there is no SHA-1",
     datafile(game("By MD5", disc(std::string("size=\"3\" md5=\"") + ABC_MD5 + "\"")) +
              game("Wrong MD5", disc(std::string("size=\"3\" md5=\"") + OTHER_MD5 + "\" crc=\"" +
                                     ABC_CRC + "\""))),
     true, "", DAT_VERIFIED, "verified: By MD5", 2},
    {"CRC32 where there is nothing else, in capitals",
     datafile(game("By CRC", disc("size=\"3\" crc=\"352441C2\""))), true, "", DAT_VERIFIED,
     "verified by CRC32 only: By CRC", 1},
    {"machine elements",
     "<?xml version=\"1.0\"?>\n<datafile>\n" + game("Machine Disc", ABC_ROM, "machine") +
         "</datafile>\n",
     true, "", DAT_VERIFIED, "verified: Machine Disc", 1},
    {"DOCTYPE naming an external DTD",
     "<?xml version=\"1.0\"?>\n<!DOCTYPE datafile PUBLIC \"-//Logiqx//DTD ROM Management "
     "Datafile//EN\" \"http://www.logiqx.com/Dats/datafile.dtd\">\n" +
         datafile(game("Sample Disc", ABC_ROM)).substr(22),
     true, "", DAT_VERIFIED, "verified: Sample Disc", 1},
    {"bad hex, wrong lengths and no size are skipped and counted",
     datafile(
         game("Good", ABC_ROM) + game("Bad CRC", disc("size=\"3\" crc=\"35244zc2\"")) +
         game("Short SHA-1",
              disc(std::string("size=\"3\" sha1=\"") + std::string(ABC_SHA1).substr(1) + "\"")) +
         game("Long MD5", disc(std::string("size=\"3\" md5=\"") + ABC_MD5 + "0\"")) +
         game("No size", disc(std::string("sha1=\"") + ABC_SHA1 + "\"")) +
         game("Size not a number", disc(std::string("size=\"3k\" sha1=\"") + ABC_SHA1 + "\"")) +
         game("No fingerprint", disc("size=\"3\""))),
     true,
     "trawler: test\\.dat: 6 entries skipped: no size, or a fingerprint that is not hex of the "
     "right length\n",
     DAT_VERIFIED, "verified: Good", 1},
    // 2^64 + 3 would wrap around to the image's size of 3.
    {"a size beyond 64 bits is skipped, not wrapped",
     datafile(game("Too Big",
                   disc(std::string("size=\"18446744073709551619\" sha1=\"") + ABC_SHA1 + "\"")) +
              game("Good", ABC_ROM)),
     true,
     "trawler: test\\.dat: 1 entry skipped: no size, or a fingerprint that is not hex of the "
     "right length\n",
     DAT_VERIFIED, "verified: Good", 1},
    // An empty size is no size, never 0 bytes.
    {"an empty size is skipped and counted",
     datafile(game("Empty Size", disc(std::string("size=\"\" sha1=\"") + ABC_SHA1 + "\"")) +
              game("Good", ABC_ROM)),
     true,
     "trawler: test\\.dat: 1 entry skipped: no size, or a fingerprint that is not hex of the "
     "right length\n",
     DAT_VERIFIED, "verified: Good", 1},
    {"control characters in a name become spaces",
     datafile(game("Two&#10;&gt;&gt; DAT: verified: Lines&#9;&#x85;", ABC_ROM)), true, "",
     DAT_VERIFIED, "verified: Two >> DAT: verified: Lines  ", 1},
    {"malformed XML with its line",
     "<?xml version=\"1.0\"?>\n<datafile>\n  <game name=\"x\">\n" + ABC_ROM +
         "  </gmae>\n</datafile>\n",
     false, "trawler: test\\.dat: line 5: mismatched tag\n", 0, "", 0},
    // Text that does not start with "<" is read as the clrmamepro form.
    {"text that is neither form", "size 3 sha1 a9993e36\n", false,
     "trawler: test\\.dat: line 1: not a DAT: a name that is not followed by a \"\\(\" block\n", 0,
     "", 0},
    {"empty file", "", false, "trawler: test\\.dat: line 1: no game or machine with a rom in it\n",
     0, "", 0},
    // Wine's XmlLite refuses any DOCTYPE with declarations inside it.
    {"billion laughs", BILLION_LAUGHS, false,
     "trawler: test\\.dat: line 15: limit on entity expansion breached\n", 0, "", 0,
     "trawler: test\\.dat: line [0-9]+: (limit on entity expansion breached|XML this system's "
     "reader does not support)\n"},
    {"XML without games", datafile(""), false,
     "trawler: test\\.dat: line 7: no game or machine with a rom in it\n", 0, "", 0},
    {"every entry skipped", datafile(game("No size", disc("crc=\"352441c2\""))), false,
     "trawler: test\\.dat: line 11: no usable entry: .*\n", 0, "", 0},
    {"a single file",
     {bare(game("Sample Disc", rom3("Sample Disc.iso", ABC_SHA1)))},
     true,
     "",
     DAT_VERIFIED,
     "verified: Sample Disc",
     1},
    {"one file of a set names the file and the set's size",
     {bare(game("Set Disc", SET_CUE + TRACK_1 + TRACK_2))},
     true,
     "",
     DAT_VERIFIED,
     "verified: Set Disc: Set Disc (Track 01).bin (one of 2 data files)",
     3},
    {"a sheet is not counted among the data files",
     {bare(game("Sheet Disc",
                rom3("Sheet Disc.CUE", OTHER_SHA1) + rom3("Sheet Disc.bin", ABC_SHA1)))},
     true,
     "",
     DAT_VERIFIED,
     "verified: Sheet Disc",
     2},
    {"the sheet itself",
     {bare(game("Sheet Disc",
                rom3("Sheet Disc.gdi", ABC_SHA1) +
                    rom("track01.bin", "size=\"9\" sha1=\"" + std::string(OTHER_SHA1) + "\"")))},
     true,
     "",
     DAT_VERIFIED,
     "verified: Sheet Disc: Sheet Disc.gdi (its sheet; 1 data file)",
     2},
    {"a known bad dump",
     {bare(game("Bad Disc", rom3("Bad Disc.iso", ABC_SHA1, " status=\"baddump\"")))},
     true,
     "",
     DAT_BAD_DUMP,
     "matches a known bad dump: Bad Disc",
     1},
    {"a good entry wins over a bad one of the same fingerprints",
     {bare(game("Bad Disc", rom3("Bad Disc.iso", ABC_SHA1, " status=\"baddump\"")) +
           game("Good Disc", rom3("Good Disc.iso", ABC_SHA1)))},
     true,
     "",
     DAT_VERIFIED,
     "verified: Good Disc",
     2},
    {"a nodump never matches and is not counted",
     {bare(game("Undumped", rom3("Undumped.iso", ABC_SHA1, " status=\"nodump\"")) +
           game("Bigger", rom("b.iso", "size=\"9\" sha1=\"" + std::string(ABC_SHA1) + "\"")))},
     true,
     "",
     DAT_NO_MATCH,
     "no match in 1 game",
     1},
    {"the same entry in two DATs is named once",
     {bare(game("Sample Disc", rom3("Sample Disc.iso", ABC_SHA1))),
      bare(game("Sample Disc", rom3("Sample Disc.iso", ABC_SHA1)))},
     true,
     "",
     DAT_VERIFIED,
     "verified: Sample Disc (in test.dat)",
     2},
    {"one same-size entry",
     {bare(game("Revision 1", rom3("r1.iso", OTHER_SHA1)))},
     true,
     "",
     DAT_SAME_SIZE,
     "no match; same size as Revision 1, but the fingerprints differ",
     1},
    {"two same-size entries",
     {bare(game("Revision 1", rom3("r1.iso", OTHER_SHA1)) +
           game("Revision 2", rom3("r2.iso", "0000000000000000000000000000000000000002")))},
     true,
     "",
     DAT_SAME_SIZE,
     "no match; same size as Revision 1 and Revision 2, but the fingerprints differ",
     2},
    {"three same-size entries, each in two DATs",
     {bare(game("A", rom3("a", OTHER_SHA1)) + game("B", rom3("b", OTHER_SHA1)) +
           game("C", rom3("c", OTHER_SHA1))),
      bare(game("A", rom3("a", OTHER_SHA1)) + game("B", rom3("b", OTHER_SHA1)) +
           game("C", rom3("c", OTHER_SHA1)))},
     true,
     "",
     DAT_SAME_SIZE,
     "no match; same size as A (in test.dat), B (in test.dat) and C (in test.dat), but the "
     "fingerprints differ",
     6},
    {"two files of one set share a name, not their fingerprints",
     {bare(game("Set Disc",
                rom3("Set Disc (Track 1).bin", OTHER_SHA1) +
                    rom3("Set Disc (Track 2).bin", "0000000000000000000000000000000000000002")))},
     true,
     "",
     DAT_SAME_SIZE,
     "no match; same size as Set Disc: Set Disc (Track 1).bin (one of 2 data files) and Set "
     "Disc: Set Disc (Track 2).bin (one of 2 data files), but the fingerprints differ",
     2},
    {"many same-size entries are counted, not named",
     {bare(game("A", rom3("a", OTHER_SHA1)) + game("B", rom3("b", OTHER_SHA1)) +
           game("C", rom3("c", OTHER_SHA1)) + game("D", rom3("d", OTHER_SHA1)) +
           game("E", rom3("e", OTHER_SHA1)))},
     true,
     "",
     DAT_SAME_SIZE,
     "no match; 5 entries have this size",
     5},
    // A known bad dump, however the DAT marks it.
    {"status on the game applies to its roms",
     bare(game("Bad Disc", rom3("b.iso", ABC_SHA1), "game", " status=\"baddump\"")), true, "",
     DAT_BAD_DUMP, "matches a known bad dump: Bad Disc", 1},
    {"a rom's own status wins over its game's",
     bare(game("Mixed Disc", rom3("m.iso", ABC_SHA1, " status=\"good\""), "game",
               " status=\"baddump\"")),
     true, "", DAT_VERIFIED, "verified: Mixed Disc", 1},
    {"nodump on the game leaves its roms out",
     bare(game("Undumped", rom3("u.iso", ABC_SHA1), "game", " status=\"nodump\"") +
          game("Bigger Disc", BIGGER_ROM)),
     true, "", DAT_NO_MATCH, "no match in 1 game", 1},
    {"the bad-dump flag in the game's name",
     bare(game("Some Game (1988)(Maker)(NTSC)[b]",
               rom3("Some Game (1988)(Maker)(NTSC).a78", ABC_SHA1))),
     true, "", DAT_BAD_DUMP, "matches a known bad dump: Some Game (1988)(Maker)(NTSC)[b]", 1},
    {"a numbered bad-dump flag in the rom's name",
     bare(game("Some Game (1988)(Maker)", rom3("Some Game (1988)(Maker)[a][b12].a78", ABC_SHA1))),
     true, "", DAT_BAD_DUMP, "matches a known bad dump: Some Game (1988)(Maker)", 1},
    {"a bad-dump flag with more words",
     bare(game("Other Game (1989)(Maker)[b1 corrupt file]", rom3("o.a78", ABC_SHA1))), true, "",
     DAT_BAD_DUMP, "matches a known bad dump: Other Game (1989)(Maker)[b1 corrupt file]", 1},
    {"brackets that are not the bad-dump flag",
     bare(game("Disc [bios] [a] [!] (b) [hb] [b", rom3("x[b.a78", ABC_SHA1))), true, "",
     DAT_VERIFIED, "verified: Disc [bios] [a] [!] (b) [hb] [b", 1},
    {"a good entry wins over one flagged by its name",
     bare(game("Some Game[b]", rom3("s.a78", ABC_SHA1)) +
          game("Some Game", rom3("s.a78", ABC_SHA1))),
     true, "", DAT_VERIFIED, "verified: Some Game", 2},
    // A set counts the files that can verify: not its sheet, not a nodump.
    {"a set's nodump files are not counted",
     bare(game("Arcade", rom3("a.bin", ABC_SHA1) + rom3("b.bin", OTHER_SHA1) +
                             rom("c.bin", "size=\"32\" status=\"nodump\""))),
     true, "", DAT_VERIFIED, "verified: Arcade: a.bin (one of 2 data files)", 2},
    {"a set with one file that can verify is named without it",
     bare(game("Arcade", rom3("a.bin", ABC_SHA1) + rom("c.bin", "size=\"32\" status=\"nodump\"") +
                             rom3("a.cue", OTHER_SHA1))),
     true, "", DAT_VERIFIED, "verified: Arcade", 2},
    // Several DATs: each entry named with its own.
    {"several DATs, each entry named with its DAT",
     {datafile(game("Disc A", ABC_ROM), Header{"First", "1"}),
      datafile(game("Disc B", ABC_ROM), Header{"Second", ""}), bare(game("Disc C", BIGGER_ROM))},
     true,
     "",
     DAT_VERIFIED,
     "verified: Disc A (in First, version 1); Disc B (in Second)",
     3},
    {"several DATs, the size named with the DAT's file name",
     {datafile(game("Disc A", BIGGER_ROM), Header{"First", "1"}),
      bare(game("Disc C", SAME_SIZE_ROM))},
     true,
     "",
     DAT_SAME_SIZE,
     "no match; same size as Disc C (in test.dat), but the fingerprints differ",
     2},
    // Where a cut into pieces falls inside a game, a comment or a broken
    // part, the text is read whole: the same entries and the same error.
    {"malformed XML in a later game",
     datafile(game("Good Disc", ABC_ROM) + game("Other Disc", BIGGER_ROM) +
              "  <game name=\"Broken\">\n" + ABC_ROM + "  </gmae>\n"),
     false, "trawler: test\\.dat: line 17: mismatched tag\n", 0, "", 0},
    {"games inside a comment",
     datafile(game("Disc A", BIGGER_ROM) + "  <!--\n" + game("Old Disc", ABC_ROM) +
              game("Older Disc", ABC_ROM) + "  -->\n" + game("Disc B", ABC_ROM)),
     true, "", DAT_VERIFIED, "verified: Disc B", 2},
    // A whole DAT that ends inside a comment, a CDATA section or a
    // processing instruction is refused, not waited on for more (Wine's
    // XmlLite waits for ever).
    {"a DAT that ends inside a comment",
     "<?xml version=\"1.0\"?>\n<datafile>\n" + game("Disc A", ABC_ROM) +
         "  <!-- never ended\n>> DAT: verified: Disc A\n",
     false, "trawler: test\\.dat: line 9: Comment not terminated\n", 0, "", 0,
     "trawler: test\\.dat: line 7: unexpected end of the document\n"},
    {"a DAT that ends inside a CDATA section",
     "<?xml version=\"1.0\"?>\n<datafile>\n" + game("Disc A", ABC_ROM) + "  <![CDATA[ x\n", false,
     "trawler: test\\.dat: line 7: Extra content at the end of the document\n", 0, "", 0,
     "trawler: test\\.dat: line 7: unexpected end of the document\n"},
    {"a DAT that ends inside a processing instruction",
     "<?xml version=\"1.0\"?>\n<datafile>\n" + game("Disc A", ABC_ROM) + "  <?pi x\n", false,
     "trawler: test\\.dat: line 8: ParsePI: PI pi never end \\.\\.\\.\n", 0, "", 0,
     "trawler: test\\.dat: line 7: unexpected end of the document\n"},
    {"a game inside a text block",
     "clrmamepro ( name x )\ngame ( name \"Disc A\" rom ( name a size 4 crc 00000000 )\n"
     "game ( name \"Nested\" )\n)\ngame ( name \"Disc B\" rom ( name b size 3 crc " +
         std::string(ABC_CRC) + " ) )\n",
     true, "", DAT_VERIFIED, "verified by CRC32 only: Disc B", 2},
    // Forms that are not read are refused by their names.
    {"a MAME software list",
     "<?xml version=\"1.0\"?>\n<softwarelist name=\"x\" description=\"X\">\n  <software "
     "name=\"a\">\n    <part name=\"cart\" interface=\"x_cart\">\n      <dataarea name=\"rom\" "
     "size=\"3\">\n" +
         rom("a.bin", "size=\"3\" crc=\"352441c2\"") +
         "      </dataarea>\n    </part>\n  </software>\n</softwarelist>\n",
     false, "trawler: test\\.dat: a software list: trawler reads logiqx XML and clrmamepro DATs\n",
     0, "", 0},
    {"a RomCenter file",
     "[CREDITS]\r\nauthor=x\r\n[DAT]\r\nversion=2.50\r\n[GAMES]\r\n\xac"
     "Disc\xac"
     "Disc\xac"
     "Disc\xac"
     "Disc\xac"
     "disc.iso\xac"
     "352441c2\xac"
     "3\xac\xac\xac\r\n",
     false, "trawler: test\\.dat: a RomCenter file: trawler reads logiqx XML and clrmamepro DATs\n",
     0, "", 0},
};

// Loaded DATs accumulate across loads, as the DatFiles tests show, so TearDown clears them and
// every parameter starts with none.
class DatCase : public testing::TestWithParam<Case> {
protected:
    void TearDown() override { dat_reset(); }
};

// Shared by both parameterised tests. It loads every text of the case, checks the load result and
// the captured standard error, then either checks that nothing was kept or judges the abc image.
void loads_and_judges(const Case &c)
{
    // Capturing covers every load of the case, so a warning from any text lands in the one string
    // matched at 414.
    testing::internal::CaptureStderr();
    bool loaded = true;
    // The load is written before "&& loaded" so a failure cannot short-circuit the loads of later
    // texts; each text is loaded and the result is true only if all loaded.
    for (const std::string &dat : c.dats)
        loaded = dat_load_memory("test.dat", dat.data(), dat.size()) && loaded;
    std::string err = testing::internal::GetCapturedStderr();
    // ASSERT returns from this helper only, so the caller still runs its own following lines. The
    // captured error is printed to explain a wrong result.
    ASSERT_EQ(loaded, c.loaded) << err;
    EXPECT_TRUE(std::regex_match(err, std::regex(expected_stderr(c)))) << err;
    // Each failing case has a single text, so a refused load must leave no DAT and no entry
    // behind.
    if (!loaded) {
        EXPECT_EQ(dat_count(), 0u);
        EXPECT_EQ(dat_entries(), 0u);
        return;
    }
    // When all loads succeed, there is one DAT per text, even when two texts hold the same
    // entries; entries counts every kept rom in all of them.
    EXPECT_EQ(dat_count(), c.dats.size());
    EXPECT_EQ(dat_entries(), c.entries);
    DatImage image = abc();
    // The verdict code and its words are checked together because dat_verdict_text reports the
    // last dat_check.
    EXPECT_EQ(dat_check(&image), c.verdict);
    EXPECT_EQ(std::string(dat_verdict_text()), c.text);
}

TEST_P(DatCase, LoadsAndJudgesTheImage)
{
    loads_and_judges(GetParam());
}

// Every text cut into pieces read on threads, as a large DAT is: the same
// entries, verdicts and errors.
TEST_P(DatCase, LoadsInPiecesTheSame)
{
    // A threshold of 1 makes even these tiny texts be cut into pieces. It is set back to 4 << 20,
    // 4194304, afterwards, and that line still runs when an assertion fails because ASSERT only
    // leaves loads_and_judges.
    dat_set_pieces_from(1);
    loads_and_judges(GetParam());
    dat_set_pieces_from(4 << 20);
}

// gtest parameter names may hold only letters, digits and underscores, so each other character
// becomes '_', e.g. "SHA-1 decides" gives "SHA_1_decides".
INSTANTIATE_TEST_SUITE_P(Dats, DatCase, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case> &info) {
                             std::string n;
                             // The cast keeps bytes above 0x7F from reaching isalnum as negative
                             // values, which it does not accept.
                             for (const char *p = info.param.name; *p; p++)
                                 n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

// One entry carries only a SHA-1 and one only a CRC32. Each image below is checked against both,
// and only the words are compared, not the returned code.
TEST(DatImageFingerprints, CapitalsMatchAndAMissingOrBrokenOneMatchesNothing)
{
    // Both roms have size 3, so an image matching neither is still named under the same-size
    // wording, as the last case expects.
    std::string dat =
        datafile(game("By SHA-1", disc(std::string("size=\"3\" sha1=\"") + ABC_SHA1 + "\"")) +
                 game("By CRC", disc(std::string("size=\"3\" crc=\"") + ABC_CRC + "\"")));
    ASSERT_TRUE(dat_load_memory("test.dat", dat.data(), dat.size()));
    struct {
        DatImage image;
        const char *text;
    } cases[] = {
        {image_from_hex(3, "352441C2", ABC_MD5, "A9993E364706816ABA3E25717850C26C9CD0D89D"),
         "verified: By SHA-1; By CRC"},
        {image_from_hex(3, nullptr, ABC_MD5, ABC_SHA1), "verified: By SHA-1"},
        {image_from_hex(3, ABC_CRC, ABC_MD5, "a9993e"), "verified by CRC32 only: By CRC"},
        {image_from_hex(3, "", "", ""),
         "no match; same size as By SHA-1 and By CRC, but the fingerprints differ"},
    };
    // Capital hex in the first image still matches both entries. A null CRC leaves only the SHA-1
    // entry. A six-digit SHA-1 matches nothing, leaving only the CRC entry and the "by CRC32 only"
    // words. Empty strings match neither.
    for (const auto &c : cases) {
        dat_check(&c.image);
        EXPECT_STREQ(dat_verdict_text(), c.text);
    }
    // A plain TEST has no TearDown, so the DAT is cleared here; otherwise the next test would
    // start with it loaded.
    dat_reset();
}

// An entry with a SHA-1 is judged by its SHA-1 alone: an image without one
// (or with a broken one) does not match it by its MD5 or CRC32 instead.
TEST(DatImageFingerprints, AnEntryWithASha1NeedsTheImagesSha1)
{
    // ABC_ROM has every fingerprint, so only the SHA-1 is compared even though the image's MD5 and
    // CRC32 agree.
    std::string dat = datafile(game("Full", ABC_ROM));
    ASSERT_TRUE(dat_load_memory("test.dat", dat.data(), dat.size()));
    // Three ways an image can lack a usable SHA-1: none, empty and too short. Each must fall to
    // DAT_SAME_SIZE.
    for (const char *sha1 : {(const char *)nullptr, "", "a9993e"}) {
        DatImage image = image_from_hex(3, ABC_CRC, ABC_MD5, sha1);
        EXPECT_EQ(dat_check(&image), DAT_SAME_SIZE) << (sha1 ? sha1 : "(none)");
    }
    dat_reset();
}

// Names reach the terminal and the record: every C1 control character
// (U+0080 to U+009F, the 8-bit terminal commands such as CSI U+009B) becomes a
// space, whether written as a reference or as UTF-8; the characters on either
// side of that range stay.
TEST(DatNames, EveryC1ControlBecomesASpaceAndItsNeighboursStay)
{
    // The first four and the raw UTF-8 pair cover both ends of the C1 range and one byte in
    // between. 0x7F also becomes a space. 0x7E, U+00A0 and U+0100 stay as they are. "&#xC2;&#x9F;"
    // becomes "Â " followed by a space: U+00C2 is kept and written as UTF-8, so characters are
    // judged, not bytes.
    struct {
        const char *name; // as written in the DAT's name attribute
        const char *shown;
    } cases[] = {
        {"A&#x80;B", "A B"},
        {"A&#x85;B", "A B"},
        {"A&#x9B;2J", "A 2J"},
        {"A&#x9F;B", "A B"},
        {"A\xc2\x9f\xc2\x80"
         "B",
         "A  B"},
        {"A&#x7F;B", "A B"},
        {"A&#xA0;B", "A\xc2\xa0"
                     "B"},
        {"A&#x7E;B", "A~B"},
        {"&#xC2;&#x9F;", "\xc3\x82 "},
        {"A&#x100;B", "A\xc4\x80"
                      "B"},
    };
    // Each name gets its own DAT, reset at the end of the iteration, so both verdicts see that one
    // entry only.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The name is written as raw attribute text, so character references are resolved by the
        // XML reader before the name is cleaned.
        std::string dat = datafile(game(c.name, ABC_ROM));
        ASSERT_TRUE(dat_load_memory("test.dat", dat.data(), dat.size()));
        DatImage image = abc();
        EXPECT_EQ(dat_check(&image), DAT_VERIFIED);
        EXPECT_EQ(std::string(dat_verdict_text()), std::string("verified: ") + c.shown);
        // Changing only the SHA-1 turns the verdict into same-size words, which must carry the
        // same cleaned name.
        image = image_from_hex(3, ABC_CRC, ABC_MD5, OTHER_SHA1); // the same-size words name it too
        dat_check(&image);
        EXPECT_EQ(std::string(dat_verdict_text()), std::string("no match; same size as ") +
                                                       c.shown + ", but the fingerprints differ");
        dat_reset();
    }
}

// A set of several files under one game name: a .cue and its image, or the
// tracks of a disc. Each file verifies as itself, whichever place it has in
// the set; a file listed in two DATs is named once.
TEST(DatSets, EachFileOfASetVerifiesAsItselfAndTwoDatsNameAFileOnce)
{
    // Every file in these cases has size 3, the image's size, and differs only in the one
    // fingerprint attribute passed in.
    auto file = [](const std::string &name, const std::string &fingerprint) {
        return rom(name, "size=\"3\" " + fingerprint);
    };
    // The cue's SHA-1 differs from the image's, so the image matches track1. The other_sha1 image
    // matches the cue instead.
    const std::string cue = file("Disc.cue", std::string("sha1=\"") + OTHER_SHA1 + "\"");
    const std::string track1 = file("Disc (Track 1).bin", std::string("sha1=\"") + ABC_SHA1 + "\"");
    const std::string track2 =
        file("Disc (Track 2).bin", std::string("sha1=\"") + OTHER_SHA1 + "\"");
    // Track 3 has only an MD5, so other_md5 matches it without any SHA-1 and whatever its CRC32.
    const std::string track3 = file("Disc (Track 3).bin", std::string("md5=\"") + OTHER_MD5 + "\"");
    const DatImage other_sha1 = image_from_hex(3, ABC_CRC, ABC_MD5, OTHER_SHA1);
    // No SHA-1, so the entries that have one (track1 and track2) cannot match it; only track3, by
    // MD5, can.
    const DatImage other_md5 = image_from_hex(3, "00000000", OTHER_MD5, nullptr);
    struct {
        const char *name;
        std::vector<std::string> dats;
        DatImage image;
        int verdict;
        const char *text;
    } cases[] = {
        {"the image after its cue",
         {datafile(game("Disc", cue + track1))},
         abc(),
         DAT_VERIFIED,
         "verified: Disc"},
        {"the cue before its image",
         {datafile(game("Disc", cue + track1))},
         other_sha1,
         DAT_VERIFIED,
         "verified: Disc: Disc.cue (its sheet; 1 data file)"},
        {"the first of three tracks",
         {datafile(game("Disc", track1 + track2 + track3))},
         abc(),
         DAT_VERIFIED,
         "verified: Disc: Disc (Track 1).bin (one of 3 data files)"},
        {"the last of three tracks",
         {datafile(game("Disc", track1 + track2 + track3))},
         other_md5,
         DAT_VERIFIED,
         "verified: Disc: Disc (Track 3).bin (one of 3 data files)"},
        {"none of the set",
         {datafile(game("Disc", track2 + track3))},
         abc(),
         DAT_SAME_SIZE,
         "no match; same size as Disc: Disc (Track 2).bin (one of 2 data files) and Disc: Disc "
         "(Track 3).bin (one of 2 data files), but the fingerprints differ"},
        {"the same file in two DATs, named with the first",
         {datafile(game("Disc", cue + track1)),
          datafile(game("Disc", cue + track1), Header{"Later", "2"})},
         abc(),
         DAT_VERIFIED,
         "verified: Disc (in Test & Co, version 2026-12-12)"},
        {"the same file under two names in two DATs",
         {datafile(game("Disc", track1)), datafile(game("Disc (Europe)", track1))},
         abc(),
         DAT_VERIFIED,
         "verified: Disc (in Test & Co, version 2026-12-12); Disc (Europe) (in Test & Co, "
         "version 2026-12-12)"},
    };
    // Each case loads its own DATs and is reset before the next, so no entry carries over.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &dat : c.dats)
            ASSERT_TRUE(dat_load_memory("test.dat", dat.data(), dat.size()));
        // The verdict for a match inside a set names the file and the set's count of data files
        // only when the set has more than one. A cue, as a sheet, is never among them.
        EXPECT_EQ(dat_check(&c.image), c.verdict);
        // In the two-DAT cases, the expected words name the header that datafile writes when no
        // Header is passed, not "Later": the first DAT to hold a file is the one named.
        EXPECT_STREQ(dat_verdict_text(), c.text);
        dat_reset();
    }
}

// A folder of its own, removed at the end.
class DatFiles : public testing::Test {
protected:
    // Each test gets a fresh folder, and dir keeps its path as a string for building file paths
    // with "/".
    void SetUp() override
    {
        temp = std::make_unique<kit::TempDir>("trawler-dat-test");
        dir = temp->path().string();
    }
    // Loaded DATs are cleared first, then the folder is removed when the TempDir is destroyed.
    void TearDown() override
    {
        dat_reset();
        temp.reset();
    }
    // The file is opened in binary mode so the "\r\n" and raw bytes some tests write reach the
    // disk unchanged. The returned path is the one the error messages quote.
    std::string write(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::unique_ptr<kit::TempDir> temp;
    std::string dir;
};

// The first DAT's header comes from datafile with no Header argument. The second header has a name
// but no version, which must read back as an empty string, not null.
TEST_F(DatFiles, SeveralDatsAddUpAndKeepTheirHeaders)
{
    std::string first = write("first.dat", datafile(game("Bigger Disc", BIGGER_ROM)));
    std::string second = write("second.dat", "<datafile><header><name>Second</name></header>" +
                                                 game("Sample Disc", ABC_ROM) + "</datafile>");
    ASSERT_TRUE(dat_load(first.c_str()));
    ASSERT_TRUE(dat_load(second.c_str()));
    EXPECT_EQ(dat_count(), 2u);
    EXPECT_EQ(dat_entries(), 2u);
    // Indexes follow load order: 0 is first.dat.
    EXPECT_STREQ(dat_name(0), "Test & Co");
    EXPECT_STREQ(dat_version(0), "2026-12-12");
    EXPECT_STREQ(dat_name(1), "Second");
    EXPECT_STREQ(dat_version(1), "");
    DatImage image = abc();
    EXPECT_EQ(dat_check(&image), DAT_VERIFIED);
    EXPECT_STREQ(dat_verdict_text(), "verified: Sample Disc (in Second)");
    // Size 5 matches neither the size-4 nor the size-3 rom, so there are no same-size words, only
    // the count of games across both DATs.
    image.size = 5;
    EXPECT_EQ(dat_check(&image), DAT_NO_MATCH);
    EXPECT_STREQ(dat_verdict_text(), "no match in 2 games");
}

TEST_F(DatFiles, AFailedDatLeavesTheOnesBeforeIt)
{
    std::string good = write("good.dat", datafile(game("Sample Disc", ABC_ROM)));
    // Only the first 200 bytes of a whole DAT are written, so the document ends partway through
    // and must be refused.
    std::string bad = write("bad.dat", datafile(game("Half", ABC_ROM)).substr(0, 200));
    ASSERT_TRUE(dat_load(good.c_str()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dat_load(bad.c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    // Only the prefix is checked because the line reported depends on where the 200-byte cut
    // falls.
    EXPECT_NE(err.find("trawler: " + bad + ": line "), std::string::npos) << err;
    // The refused DAT adds no DAT and no entry, and the one loaded before it stays usable.
    EXPECT_EQ(dat_count(), 1u);
    EXPECT_EQ(dat_entries(), 1u);
    DatImage image = abc();
    EXPECT_EQ(dat_check(&image), DAT_VERIFIED);
    EXPECT_STREQ(dat_verdict_text(), "verified: Sample Disc");
}

// Wine's XmlLite stops at a DOCTYPE with declarations inside it, on the
// DOCTYPE's line, before anything it declares is read: such a DAT is refused
// there rather than read without them.
bool refused_at_internal_subset(bool loaded, const std::string &err, const std::string &path)
{
#ifdef _WIN32
    return !loaded &&
           err == "trawler: " + path + ": line 2: XML this system's reader does not support\n";
#else
    (void)loaded, (void)err, (void)path;
    return false;
#endif
}

// The DOCTYPE points at both a broken DTD and an entity file in the test's own folder; both files
// are written first so a read of either would show.
TEST_F(DatFiles, NothingTheDocumentPointsToIsRead)
{
    // Were the DTD read, the broken DTD would fail the parse; were the
    // entity read, its text would become the DAT's name.
    write("broken.dtd", "<!ELEMENT this is not a DTD");
    // If the entity were expanded, this text would become the DAT's name and the game's
    // description.
    write("name.txt", "Read From Disk");
    std::string path = write(
        "sample.dat", "<?xml version=\"1.0\"?>\n<!DOCTYPE datafile SYSTEM \"" + dir +
                          "/broken.dtd\" [\n  <!ENTITY outside SYSTEM \"" + dir +
                          "/name.txt\">\n]>\n<datafile>\n  <header>\n    <name>&outside;</name>\n"
                          "  </header>\n  <game name=\"Sample Disc\">\n"
                          "    <description>&outside;</description>\n" +
                          ABC_ROM + "  </game>\n</datafile>\n");
    testing::internal::CaptureStderr();
    bool loaded = dat_load(path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    // Where the DOCTYPE is refused outright, nothing is loaded and the remaining checks do not
    // apply.
    if (!refused_at_internal_subset(loaded, err, path)) {
        ASSERT_TRUE(loaded) << err;
        EXPECT_EQ(err, "");
        // The header name holds only &outside;, so an empty name means the entity was left unread.
        EXPECT_STREQ(dat_name(0), "");
        DatImage image = abc();
        EXPECT_EQ(dat_check(&image), DAT_VERIFIED);
        EXPECT_STREQ(dat_verdict_text(), "verified: Sample Disc");
    }

    // In an attribute, an outside entity is an error rather than a read.
    std::string in_name =
        write("in-name.dat",
              "<?xml version=\"1.0\"?>\n<!DOCTYPE datafile [\n  <!ENTITY outside SYSTEM \"" + dir +
                  "/name.txt\">\n]>\n<datafile>\n  <game name=\"&outside;\">\n" + ABC_ROM +
                  "  </game>\n</datafile>\n");
    // The second document puts the outside entity in the game's name attribute, where it must fail
    // the load.
    testing::internal::CaptureStderr();
    loaded = dat_load(in_name.c_str());
    err = testing::internal::GetCapturedStderr();
    // This is checked on every platform: whether refused at the DOCTYPE or at the attribute, the
    // DAT is not loaded.
    EXPECT_FALSE(loaded);
    if (!refused_at_internal_subset(loaded, err, in_name)) {
        EXPECT_EQ(err,
                  "trawler: " + in_name + ": line 6: reference to external entity in attribute\n");
    }
}

#ifndef _WIN32
// libxml2 words some refusals over two lines, the second quoting the
// document: the reason stays on one line, without control characters. (Wine's
// XmlLite reads this DAT without a word.)
TEST_F(DatFiles, TheParsersWordsStayOnOneLine)
{
    std::string path = write("bytes.dat", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<datafile>\n"
                                          "<game name=\"a\xc3(b\">" +
                                              ABC_ROM + "</game>\n</datafile>\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dat_load(path.c_str()));
    // The parser's own message must arrive as a single line, with the path and line added before
    // it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "trawler: " + path + ": line 3: Input is not proper UTF-8, indicate encoding !\n");
}
#endif

TEST_F(DatFiles, AnUnreadableDatSaysWhy)
{
    // Each entry pairs a path with the system's reason expected after "cannot read:".
    const struct {
        std::string path;
        const char *why;
    } cases[] = {
        {dir + "/missing.dat", "No such file or directory"},
        // (A folder is read as a folder of DATs: DatFiles.AFolder...)
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(dat_load(c.path.c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "trawler: " + c.path + ": cannot read: " + c.why + "\n");
    }
    // After every case no DAT is loaded, because a file that cannot be read adds nothing.
    EXPECT_EQ(dat_count(), 0u);
}

// A folder of DATs as users keep them: every form, nested, with a DAT that
// is broken and files that are not DATs.
TEST_F(DatFiles, AFolderIsReadWholeInTheByteOrderOfItsPaths)
{
#ifdef _WIN32
    // Files found inside a folder are reported with the platform's separator after dir, even
    // though dir itself was built here with "/".
    const std::string sep = "\\";
#else
    const std::string sep = "/";
#endif
    std::filesystem::create_directories(dir + "/sub/deeper");
    // The paths sort by bytes as Z.DAT, a.xml, b.dat, broken.dat, then sub/, because 'Z' (0x5A)
    // comes before 'a' and '.' comes before 'r'. The verdict at 798 names the discs in that order.
    write("b.dat", datafile(game("Disc B", ABC_ROM), Header{"B DAT", ""}));
    // Text in the parenthesised form under an .xml name: it is read as a DAT all the same, so the
    // form is decided by content.
    write("a.xml", "clrmamepro ( name \"A DAT\" version 1 )\ngame ( name \"Disc A\" rom ( name a "
                   "size 3 crc " +
                       std::string(ABC_CRC) + " ) )\n");
    // A capitalised extension still counts as .dat.
    write("Z.DAT", datafile(game("Disc Z", ABC_ROM), Header{"Z DAT", ""}));
    write("sub/c.zip", zip({{"c.dat", datafile(game("Disc C", ABC_ROM), Header{"C DAT", ""})}}));
    // No header, so the verdict names this DAT by its file name, d.dat.gz.
    write("sub/deeper/d.dat.gz", gzip(bare(game("Disc D", ABC_ROM))));
    write("broken.dat", "<datafile>\n<game name=\"x\">\n</datafile>\n");
    // Together with sub/notes.nfo, these are the "2 files left out" reported at the end of the
    // error text.
    write("readme.txt", "not a DAT");
    write("sub/notes.nfo", "not a DAT either");
    std::string err_links;
#ifdef _WIN32
    // A DAT another program holds without sharing cannot be read: told and
    // left out, the rest used.
    write("locked.dat", datafile(game("Disc L", ABC_ROM), Header{"L DAT", ""}));
    // _SH_DENYRW opens the file without sharing, so the folder load cannot read it until fclose at
    // 790.
    FILE *holder = _fsopen((dir + "\\locked.dat").c_str(), "rb", _SH_DENYRW);
    ASSERT_NE(holder, nullptr);
    err_links = "trawler: " + dir + "\\locked.dat: cannot read: Permission denied; left out\n";
#else
    // A link to a folder is not followed (Disc C would be read twice); a
    // link to nothing is told and left out.
    std::filesystem::create_directory_symlink(dir + "/sub", dir + "/link-to-sub");
    std::filesystem::create_symlink(dir + "/missing.dat", dir + "/dangling.dat");
    // A device is no DAT, whatever its name: /dev/zero would never end.
    std::filesystem::create_symlink("/dev/null", dir + "/device.dat");
    err_links = "trawler: " + dir +
                "/dangling.dat: cannot read: No such file or directory; left "
                "out\ntrawler: " +
                dir + "/device.dat: cannot read: not a regular file; left out\n";
#endif
    testing::internal::CaptureStderr();
    // The folder load succeeds because at least one DAT was read, even with files left out along
    // the way.
    EXPECT_TRUE(dat_load(dir.c_str()));
    std::string err = testing::internal::GetCapturedStderr();
#ifdef _WIN32
    fclose(holder);
#endif
    // Messages come in this order: each refused file as met, then the links or locked file, then
    // one summary counting the files whose extensions were skipped.
    EXPECT_EQ(err, "trawler: " + dir + sep + "broken.dat: line 3: mismatched tag; left out\n" +
                       err_links + "trawler: " + dir +
                       ": 2 files left out: not .dat, .xml, .zip or .gz\n");
    // Five DATs: Z.DAT, a.xml, b.dat, c.dat inside the zip, and d.dat.gz. The broken one is not
    // counted.
    EXPECT_EQ(dat_count(), 5u);
    DatImage image = abc();
    EXPECT_EQ(dat_check(&image), DAT_VERIFIED);
    EXPECT_STREQ(dat_verdict_text(),
                 "verified: Disc Z (in Z DAT); Disc A (in A DAT, version 1); Disc B (in B DAT); "
                 "Disc C (in C DAT); Disc D (in d.dat.gz)");
}

// Two folders that yield no DAT, for different reasons: no file with a DAT extension, and one DAT
// that cannot be read. Each has its own closing message.
TEST_F(DatFiles, AFolderWithoutADatIsAnError)
{
    std::filesystem::create_directories(dir + "/empty");
    write("empty/readme.txt", "not a DAT");
    std::filesystem::create_directories(dir + "/only-broken");
    write("only-broken/broken.xml", "<datafile>\n</datafile>\n");
    const struct {
        std::string folder, err;
    } cases[] = {
        {dir + "/empty", "trawler: " + dir +
                             "/empty: 1 file left out: not .dat, .xml, .zip or "
                             ".gz\ntrawler: " +
                             dir +
                             "/empty: no DAT in this folder or its subfolders (.dat, .xml, .zip "
                             "or .gz)\n"},
        {dir + "/only-broken",
         "trawler: " + dir + "/only-broken" +
#ifdef _WIN32
             "\\" +
#else
             "/" +
#endif
             "broken.xml: line 2: no game or machine with a rom in it; left out\ntrawler: " + dir +
             "/only-broken: no DAT in this folder could be read\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        testing::internal::CaptureStderr();
        // The load fails as a whole and leaves no DAT behind, as the count check after it
        // confirms.
        EXPECT_FALSE(dat_load(c.folder.c_str()));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(dat_count(), 0u);
    }
}

} // namespace
