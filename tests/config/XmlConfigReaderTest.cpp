// The reader against real files: each case writes its start.xml into a fresh
// directory, makes a new reader as the launcher does (Init, one Lookup) and
// checks the value and everything written to stderr.
#include "config/XmlConfigReader.h"
#include "config/ReaderTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct LookupResult
{
    std::string value;
    std::string errors; // everything written to stderr during the lookup
};

LookupResult LookupWithNewReader(const std::string& path, const std::string& file)
{
    XmlConfigReader reader;
    EXPECT_TRUE(reader.Init());
    testing::internal::CaptureStderr();
    LookupResult result;
    result.value = reader.Lookup(path, file);
    result.errors = testing::internal::GetCapturedStderr();
    return result;
}

const std::string kOrdinary = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<start>\n"
                              "    <server>patch.example.com:10000</server>\n"
                              "    <start_prog>  game.exe -window  -lang=en  </start_prog>\n"
                              "</start>\n";

const std::string kLong(10000, 'x');

// As Windows Notepad saves "Unicode": CR LF line ends, text running over two
// lines, and characters with a byte 0x0A (U+4E0A) or 0x00 (U+4E00) in them.
const std::u16string kChinese = u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
                                u"<start>\r\n"
                                u"  <server>上海.example.cn:10000</server>\r\n"
                                u"  <start_prog>游戏.exe\r\n"
                                u"      -lang=中文  -title=\"一《天》\"</start_prog>\r\n"
                                u"</start>\r\n";
const std::string kChineseServer = "上海.example.cn:10000";
const std::string kChineseStartProg = "游戏.exe -lang=中文  -title=\"一《天》\"";

const std::u16string kUtf16WithError = u"\uFEFF<start>\n<server>a:1</server>\n\n<oops></start>\n</start>\n";

// Three levels of entities; the value of &c; is 100,000 times `outer` bytes.
std::string NestedEntities(int outer)
{
    std::string document = "<!DOCTYPE start [\n<!ENTITY a \"" + std::string(1000, 'x') + "\">\n<!ENTITY b \"";
    for (int i = 0; i < 100; ++i)
        document += "&a;";
    document += "\">\n<!ENTITY c \"";
    for (int i = 0; i < outer; ++i)
        document += "&b;";
    return document + "\">\n]>\n<start>\n<server>h:1</server>\n<server>&c;</server>\n</start>\n";
}

struct Case
{
    const char* name;
    std::string xml;
    const char* path;
    std::string expected;
    std::string errors; // exact stderr output, "" for none
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    // Layout
    {"OrdinaryServer", kOrdinary, "start/server", "patch.example.com:10000", ""},
    {"OrdinaryStartProgKeepsInnerBlanks", kOrdinary, "start/start_prog", "  game.exe -window  -lang=en  ", ""},
    {"IndentationAndBlankLinesBeforeDeclaration",
     "\n  \n\t<?xml version=\"1.0\"?>\n\n\t\t<start>\n  \t\n      <server>h:1</server>  \t\n\n</start>\n",
     "start/server", "h:1", ""},
    {"OrderOfChildrenIsFree",
     "<start>\n<other a=\"1\">x</other>\n<!-- note -->\n<?pi data?>\n<start_prog>p</start_prog>\n"
     "<server>h:1</server>\n</start>\n",
     "start/server", "h:1", ""},
    {"Latin1DeclaredYieldsUtf8",
     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<start><server>caf\xe9:1</server></start>\n",
     "start/server", "caf\xc3\xa9:1", ""},
    {"UnsupportedEncodingRejected",
     "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<start><server>h:1</server></start>\n",
     "start/server", "", ErrorLine(1, "unknown encoding")},

    // Absent or without text
    {"Absent", "<start>\n<start_prog>p</start_prog>\n</start>\n", "start/server", "", ""},
    {"Empty", "<start>\n<server></server>\n</start>\n", "start/server", "", ""},
    {"EmptyElementTag", "<start>\n<server/>\n<start_prog />\n</start>\n", "start/server", "", ""},

    // Repeated element: the last occurrence with text wins
    {"RepeatedLastWins", "<start>\n<server>a:1</server>\n<server>b:2</server>\n</start>\n", "start/server", "b:2", ""},
    {"RepeatedEmptySecondKeepsFirst", "<start>\n<server>a:1</server>\n<server></server>\n</start>\n", "start/server",
     "a:1", ""},
    {"RepeatedEmptyTagSecondKeepsFirst", "<start>\n<server>a:1</server>\n<server/>\n</start>\n", "start/server", "a:1",
     ""},
    {"RepeatedOnOneLine", "<start><server>a:1</server><server>b:2</server></start>\n", "start/server", "b:2", ""},

    // Only the exact path from the root matches
    {"WrongParent", "<start>\n<net><server>a:1</server></net>\n</start>\n", "start/server", "", ""},
    {"WrongRoot", "<begin>\n<server>a:1</server>\n</begin>\n", "start/server", "", ""},
    {"ElementNameDiffersInCase", "<start>\n<Server>a:1</Server>\n</start>\n", "start/server", "", ""},
    {"RootNameDiffersInCase", "<Start>\n<server>a:1</server>\n</Start>\n", "start/server", "", ""},
    {"DeeperPathNotPresent", kOrdinary, "start/server/port", "", ""},

    // The text of the requested element only, all of it
    {"EntityReference", "<start><server>a&amp;b</server></start>\n", "start/server", "a&b", ""},
    {"SeveralReferences", "<start><start_prog>run &quot;a b&quot; &lt;in&gt; &#65;&#x42;C</start_prog></start>\n",
     "start/start_prog", "run \"a b\" <in> ABC", ""},
    {"CdataSection", "<start><start_prog><![CDATA[a<b & c]]></start_prog></start>\n", "start/start_prog", "a<b & c",
     ""},
    {"TextAfterEndTagOnSameLine", "<start><server>a:1</server> <start_prog>p</start_prog></start>\n", "start/server",
     "a:1", ""},
    {"WordAfterEndTagOnSameLine", "<start><server>a:1</server>tail</start>\n", "start/server", "a:1", ""},
    {"ChildTextNotTaken", "<start><start_prog>run<opt>-x</opt> now</start_prog></start>\n", "start/start_prog",
     "run now", ""},
    {"OuterPathHasNoTextOfItsOwn", kOrdinary, "start", "", ""},

    // Text over several lines: one blank per line end between pieces
    {"TwoLines", "<start>\n<start_prog>prog\n--arg</start_prog>\n</start>\n", "start/start_prog", "prog --arg", ""},
    {"ThreeLinesIndented", "<start>\n  <start_prog>prog   \n      --arg  --b\n\t--c</start_prog>\n</start>\n",
     "start/start_prog", "prog --arg  --b --c", ""},
    {"TextOnItsOwnLine", "<start>\n<start_prog>\n   prog --arg\n</start_prog>\n</start>\n", "start/start_prog",
     "prog --arg", ""},
    {"BlankLineInsideText", "<start>\n<start_prog>prog\n\n--arg</start_prog>\n</start>\n", "start/start_prog",
     "prog  --arg", ""},
    {"LineEndAfterClosingBracket", "<start>\n<start_prog>prog [x]\n--arg</start_prog>\n</start>\n",
     "start/start_prog", "prog [x] --arg", ""},
    {"LineEndAfterReference", "<start>\n<start_prog>a &amp;\nb</start_prog>\n</start>\n", "start/start_prog",
     "a & b", ""},
    {"LineEndAfterComment", "<start>\n<start_prog>a<!-- c -->\nb</start_prog>\n</start>\n", "start/start_prog",
     "a b", ""},
    {"LineEndInsideChildBetweenPieces", "<start>\n<start_prog>a<opt\n/>b</start_prog>\n</start>\n",
     "start/start_prog", "a b", ""},
    {"LineEndInsideCharacterGoesAfterIt",
     "<start>\n<start_prog>caf\xC3\n\xA9, ab\xF0\x9F\n\x98\n\x80" "cd</start_prog>\n</start>\n", "start/start_prog",
     "café , ab😀  cd", ""},
    {"LineEndsOfEarlierOccurrenceNotCarried",
     "<start>\n<start_prog>a\nb</start_prog>\n\n<start_prog>c\nd</start_prog>\n</start>\n", "start/start_prog",
     "c d", ""},

    // Tags broken across lines: the pieces join without a separator
    {"StartTagBrokenBeforeAttributeRejected", "<start>\n<server\nid=\"1\">a:1</server>\n</start>\n",
     "start/server", "", ErrorLine(3, "not well-formed (invalid token)")},
    {"StartTagBrokenInsideNameMakesOtherName", "<start>\n<server\nport>a:1</serverport>\n</start>\n",
     "start/server", "", ""},
    {"StartTagBrokenBeforeClosingBracket", "<start>\n<server id=\"1\"\n>a:1</server>\n</start>\n", "start/server",
     "a:1", ""},

    // Parse errors: one line with the file's own line number, value kept
    {"ErrorAfterValueCountsBlankLines",
     "<start>\n<server>a:1</server>\n\n<start_prog>p</start_prog>\n<oops></start>\n</start>\n", "start/server", "a:1",
     ErrorLine(5, "mismatched tag")},
    {"ErrorAfterValueInvalidToken", "\n<start>\n<server>a:1</server>\n<start_prog>a & b</start_prog>\n</start>\n",
     "start/server", "a:1", ErrorLine(4, "not well-formed (invalid token)")},
    {"ErrorInsideElementKeepsCaptured", "<start>\n<server>a:1\nb<x></server>\n</start>\n", "start/server", "a:1 b",
     ErrorLine(3, "mismatched tag")},
    {"ErrorBeforeElement", "<start>\n<x></y>\n<server>a:1</server>\n</start>\n", "start/server", "",
     ErrorLine(2, "mismatched tag")},
    {"ErrorLineAfterLongLine", "<start>\n<note>" + kLong + "</note>\n<oops></start>\n", "start/server", "",
     ErrorLine(3, "mismatched tag")},

    // Unterminated document: rejected only when the last line has no line end
    {"UnterminatedWithoutFinalLineEnd", "<start>\n<server>a:1</server>", "start/server", "a:1",
     ErrorLine(2, "no element found")},
    {"UnterminatedWithFinalLineEnd", "<start>\n<server>a:1</server>\n", "start/server", "a:1", ""},
    {"UnterminatedInsideElement", "<start>\n<server>a:1", "start/server", "a:1", ErrorLine(2, "no element found")},
    {"UnterminatedTrailingBlanksAfterLineEnd", "<start>\n<server>a:1</server>\n  \t", "start/server", "a:1", ""},
    {"CompleteWithoutFinalLineEnd", "<start>\n<server>a:1</server>\n</start>", "start/server", "a:1", ""},

    // Long lines and long pieces are read whole
    {"VeryLongText", "<start>\n<start_prog>" + kLong + "</start_prog>\n</start>\n", "start/start_prog", kLong, ""},
    {"ElementsAfterVeryLongLine",
     "<start>\n<note>" + kLong + "</note>\n<start_prog>p --x</start_prog>\n</start>\n", "start/start_prog", "p --x",
     ""},

    // CR LF line ends
    {"CrLf", "<?xml version=\"1.0\"?>\r\n<start>\r\n\t<server>h:1</server>\r\n</start>\r\n", "start/server", "h:1", ""},
    {"CrLfTextOverLines", "<start>\r\n<start_prog>prog \r\n--arg</start_prog>\r\n</start>\r\n", "start/start_prog",
     "prog --arg", ""},
    {"CrLfErrorLine", "<start>\r\n\r\n<server>h:1</server>\r\n<x></start>\r\n", "start/server", "h:1",
     ErrorLine(4, "mismatched tag")},
    {"CrLfUnterminatedWithFinalLineEnd", "<start>\r\n<server>h:1</server>\r\n", "start/server", "h:1", ""},

    // Path forms: every component must equal an element name
    {"LeadingSlash", kOrdinary, "/start/server", "", ""},
    {"TrailingSlash", kOrdinary, "start/server/", "", ""},
    {"DoubledSlash", kOrdinary, "start//server", "", ""},

    // A byte-order mark decides the encoding over the declaration; values
    // come out in UTF-8, lines join as in a UTF-8 file
    {"Utf16LeServer", LittleEndian(kChinese), "start/server", kChineseServer, ""},
    {"Utf16LeStartProgOverLines", LittleEndian(kChinese), "start/start_prog", kChineseStartProg, ""},
    {"Utf16BeServer", BigEndian(kChinese), "start/server", kChineseServer, ""},
    {"Utf16BeStartProgOverLines", BigEndian(kChinese), "start/start_prog", kChineseStartProg, ""},
    {"Utf16LeSurrogatePair", LittleEndian(u"\uFEFF<start>\n<server>😀 \U00010348</server>\n</start>\n"),
     "start/server", "😀 \U00010348", ""},
    {"Utf16BeSurrogatePair", BigEndian(u"\uFEFF<start>\n<server>😀 \U00010348</server>\n</start>\n"),
     "start/server", "😀 \U00010348", ""},
    {"Utf16WithoutDeclarationOrFinalLineEnd", LittleEndian(u"\uFEFF<start>\n <server>h:1</server>\n</start>"),
     "start/server", "h:1", ""},
    {"Utf16DeclaredLatin1",
     BigEndian(u"\uFEFF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<start><server>café</server></start>\n"),
     "start/server", "café", ""},
    {"Utf16ByteOrderMarkOnly", LittleEndian(u"\uFEFF"), "start/server", "", ""},
    {"Utf16LeErrorLineCountsBlankLines", LittleEndian(kUtf16WithError), "start/server", "a:1",
     ErrorLine(4, "mismatched tag")},
    {"Utf16BeErrorLineCountsBlankLines", BigEndian(kUtf16WithError), "start/server", "a:1",
     ErrorLine(4, "mismatched tag")},
    {"Utf8ByteOrderMark", "\xEF\xBB\xBF" + kOrdinary, "start/server", "patch.example.com:10000", ""},
    {"Utf8ByteOrderMarkThenIndentedDeclaration",
     "\xEF\xBB\xBF \t<?xml version=\"1.0\"?>\n\n<start><server>h:1</server></start>\n", "start/server", "h:1", ""},
    {"Utf8ByteOrderMarkOverDeclaredLatin1",
     "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<start><server>café</server></start>\n",
     "start/server", "café", ""},
    {"Utf8ByteOrderMarkOverDeclaredUtf16",
     "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<start><server>中文</server></start>\n",
     "start/server", "中文", ""},
    {"DeclaredUtf16WithoutByteOrderMarkRejected",
     "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<start><server>h:1</server></start>\n", "start/server", "",
     ErrorLine(1, "encoding specified in XML declaration is incorrect")},

    // Input that is not UTF-16 after all: an error on its line, text before kept
    {"Utf16UnpairedHighSurrogate",
     LittleEndian(u"\uFEFF<start>\n<server>a:1</server>\n<start_prog>x\xD800y</start_prog>\n</start>\n"),
     "start/server", "a:1", ErrorLine(3, "not well-formed (invalid token)")},
    {"Utf16HighSurrogateBeforeHighSurrogate",
     LittleEndian(u"\uFEFF<start>\n<server>a:1</server>\n<start_prog>\xD800\xD800\xDC00</start_prog>\n</start>\n"),
     "start/server", "a:1", ErrorLine(3, "not well-formed (invalid token)")},
    {"Utf16LoneLowSurrogateKeepsTextBefore",
     BigEndian(u"\uFEFF<start>\n<start_prog>run\n  now\xDC00</start_prog>\n</start>\n"), "start/start_prog",
     "run now", ErrorLine(3, "not well-formed (invalid token)")},
    {"Utf16HighSurrogateAtEnd", LittleEndian(u"\uFEFF<start>\n<server>a:1</server>\n\xD83D"), "start/server",
     "a:1", ErrorLine(3, "not well-formed (invalid token)")},
    {"Utf16OddByteCount", LittleEndian(u"\uFEFF<start>\n<server>a:1</server>\n</start>\n") + "<",
     "start/server", "a:1", ErrorLine(4, "not well-formed (invalid token)")},

    // Entities may expand a small file into text without end; past twice
    // the file bound the parse stops and the value read before stays
    {"NestedEntitiesExpand", NestedEntities(3), "start/server", std::string(300000, 'x'), ""},
    {"NestedEntitiesBeyondBoundStop", NestedEntities(30), "start/server", "h:1",
     ErrorLine(8, "parsing aborted")},
};

class ReaderCase : public testing::TestWithParam<Case>
{
};

TEST_P(ReaderCase, FromFile)
{
    const Case& c = GetParam();
    TempDir dir;
    dir.Write("start.xml", c.xml);
    const LookupResult result = LookupWithNewReader(c.path, dir / "start.xml");
    EXPECT_EQ(result.value, c.expected);
    EXPECT_EQ(result.errors, c.errors);
}

INSTANTIATE_TEST_SUITE_P(Xml, ReaderCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(XmlConfigReader, MissingFileYieldsEmptyQuietly)
{
    TempDir dir;
    const LookupResult result = LookupWithNewReader("start/server", dir / "start.xml");
    EXPECT_EQ(result.value, "");
    EXPECT_EQ(result.errors, "");
}

TEST(XmlConfigReader, DirectoryYieldsEmptyQuietly)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "start.xml").c_str(), 0700), 0);
    const LookupResult result = LookupWithNewReader("start/server", dir / "start.xml");
    EXPECT_EQ(result.value, "");
    EXPECT_EQ(result.errors, "");
}

TEST(XmlConfigReader, UnreadableFileYieldsEmptyQuietly)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    TempDir dir;
    dir.Write("start.xml", kOrdinary);
    ASSERT_EQ(chmod((dir / "start.xml").c_str(), 0), 0);
    EXPECT_FALSE(XmlConfigReader::CanRead(dir / "start.xml"));
    const LookupResult result = LookupWithNewReader("start/server", dir / "start.xml");
    EXPECT_EQ(result.value, "");
    EXPECT_EQ(result.errors, "");
}

// An empty path neither feeds the file nor extends the requested path, so
// the same reader still finds a value afterwards without a new Init.
TEST(XmlConfigReader, EmptyPathLeavesStateUntouched)
{
    TempDir dir;
    dir.Write("start.xml", kOrdinary);
    XmlConfigReader reader;
    ASSERT_TRUE(reader.Init());
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.Lookup("", dir / "start.xml"), "");
    EXPECT_EQ(reader.Lookup("start/server", dir / "start.xml"), "patch.example.com:10000");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The parser takes one document and the requested path only grows, so a
// second lookup needs a new Init; without one the earlier result stays.
TEST(XmlConfigReader, SecondLookupNeedsInit)
{
    TempDir dir;
    dir.Write("start.xml", "<start>\n<server>h:1</server>\n<start_prog>p</start_prog>\n</start>\n");
    const std::string file = dir / "start.xml";

    XmlConfigReader first;
    ASSERT_TRUE(first.Init());
    EXPECT_EQ(first.Lookup("start/server", file), "h:1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(first.Lookup("start/start_prog", file), "h:1");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ErrorLine(1, "junk after document element"));

    // Another reader's Init leaves this one as it was; its own starts it over.
    XmlConfigReader second;
    ASSERT_TRUE(second.Init());
    testing::internal::CaptureStderr();
    EXPECT_EQ(first.Lookup("start/start_prog", file), "h:1");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ErrorLine(1, "junk after document element"));
    ASSERT_TRUE(first.Init());
    testing::internal::CaptureStderr();
    EXPECT_EQ(first.Lookup("start/start_prog", file), "p");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(XmlConfigReader, SecondLookupWithoutInitFindsNothingNew)
{
    TempDir dir;
    dir.Write("start.xml", "<start>\n<server>h:1</server>\n</start>\n");
    XmlConfigReader reader;
    ASSERT_TRUE(reader.Init());
    EXPECT_EQ(reader.Lookup("start/start_prog", dir / "start.xml"), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.Lookup("start/server", dir / "start.xml"), "");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reader.Init());
    EXPECT_EQ(reader.Lookup("start/server", dir / "start.xml"), "h:1");
}

// After a document that ended in an error, Init gives a parser that reads
// the next file from its start.
TEST(XmlConfigReader, InitAfterParseErrorStartsAfresh)
{
    TempDir dir;
    dir.Write("bad.xml", "<start>\n<server>a:1</server>\n<x></start>\n");
    dir.Write("good.xml", kOrdinary);
    const LookupResult bad = LookupWithNewReader("start/server", dir / "bad.xml");
    EXPECT_EQ(bad.value, "a:1");
    EXPECT_EQ(bad.errors, ErrorLine(3, "mismatched tag"));
    const LookupResult good = LookupWithNewReader("start/start_prog", dir / "good.xml");
    EXPECT_EQ(good.value, "  game.exe -window  -lang=en  ");
    EXPECT_EQ(good.errors, "");
}

// Each reader holds a parser of its own: readers set up one after the other
// and then used in turn each read their own file.
TEST(XmlConfigReader, ReadersInterleaved)
{
    TempDir dir;
    dir.Write("a.xml", "<start>\n<server>a:1</server>\n<start_prog>pa\n--x</start_prog>\n</start>\n");
    dir.Write("b.xml", LittleEndian(kChinese));

    XmlConfigReader a;
    ASSERT_TRUE(a.Init());
    XmlConfigReader b;
    ASSERT_TRUE(b.Init());
    testing::internal::CaptureStderr();
    EXPECT_EQ(b.Lookup("start/start_prog", dir / "b.xml"), kChineseStartProg);
    EXPECT_EQ(a.Lookup("start/start_prog", dir / "a.xml"), "pa --x");

    ASSERT_TRUE(b.Init());
    ASSERT_TRUE(a.Init());
    EXPECT_EQ(a.Lookup("start/server", dir / "b.xml"), kChineseServer);
    EXPECT_EQ(b.Lookup("start/server", dir / "a.xml"), "a:1");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Init forgets everything of the document before: an error it ended in, the
// encoding a byte-order mark chose and the path asked for.
TEST(XmlConfigReader, ReusedAfterInit)
{
    TempDir dir;
    dir.Write("bad.xml", "<start>\n<start_prog>p</start_prog>\n<x></start>\n");
    dir.Write("utf16.xml", BigEndian(kChinese));
    dir.Write("latin1.xml",
              "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<start><server>caf\xe9:1</server></start>\n");
    dir.Write("plain.xml", kOrdinary);

    struct Step
    {
        const char* file;
        const char* path;
        std::string expected;
        std::string errors;
    };
    const Step steps[] = {
        {"bad.xml", "start/start_prog", "p", ErrorLine(3, "mismatched tag")},
        {"utf16.xml", "start/server", kChineseServer, ""},
        {"latin1.xml", "start/server", "caf\xc3\xa9:1", ""},
        {"utf16.xml", "start/start_prog", kChineseStartProg, ""},
        {"plain.xml", "start/server", "patch.example.com:10000", ""},
    };
    XmlConfigReader reader;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.file) + " " + step.path);
        ASSERT_TRUE(reader.Init());
        testing::internal::CaptureStderr();
        EXPECT_EQ(reader.Lookup(step.path, dir / step.file), step.expected);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), step.errors);
    }
}

// Readers in several threads at once, each on a file of its own, all read
// their own values every time.
TEST(XmlConfigReader, ReadersInParallelThreads)
{
    TempDir dir;
    const int kThreads = 4;
    std::vector<std::string> expected;
    for (int i = 0; i < kThreads; ++i) {
        const std::string id = std::to_string(i);
        expected.push_back("prog-" + id + " " + kLong + " --end-" + id);
        dir.Write(id + ".xml", "<start>\n<server>s:" + id + "</server>\n<start_prog>prog-" + id + "\n" + kLong +
                                   "\n--end-" + id + "</start_prog>\n</start>\n");
    }

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            const std::string file = dir / (std::to_string(i) + ".xml");
            for (int round = 0; round < 100; ++round) {
                XmlConfigReader reader;
                if (!reader.Init() || reader.Lookup("start/start_prog", file) != expected[i])
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
}

// The bound holds for content given from memory as for a file.
TEST(XmlConfigReader, ContentOverBoundRefused)
{
    const std::size_t bound = XmlConfigReader::kMaxFileSize;
    XmlConfigReader atBound;
    ASSERT_TRUE(atBound.Init());
    EXPECT_EQ(atBound.LookupInContent("start/server", DocumentOfSize(bound)), "h:1");
    XmlConfigReader overBound;
    ASSERT_TRUE(overBound.Init());
    EXPECT_EQ(overBound.LookupInContent("start/server", DocumentOfSize(bound + 1)), "");
}

} // namespace
