/*
 * Pins the manifest CSV down to its bytes and checks that both ways of reading it agree. Records
 * are built in memory, written with write_manifest into a temporary folder, and the file is
 * compared with literal text. Reading is tested through parse_manifest, which takes the whole
 * text, and ManifestReader, which gives one line per call to next(); the same inputs go through
 * both, and they must yield the same fields and the same errors. Values read back are text, not
 * numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/manifest.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

// The twelve columns in the order they are written. Lines end in CRLF, so expected texts need \r\n
// after each record.
constexpr const char* HEADER =
    "source,split,segment_index,start_sec,end_sec,dbfs,status,output_path,duplicate_of,"
    "region_type,arousal,valence\r\n";

// Binary mode keeps \r\n as it is on disk. A file that cannot be opened gives an empty string,
// which then fails the comparison.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Fills the seven fields that each record here needs; the output path, duplicate and region fields
// keep their defaults until a test sets them.
SegmentRecord fixed(std::string source, std::string split, long long index, double start,
                    double end, double dbfs, std::string status) {
    SegmentRecord r;
    r.source = std::move(source);
    r.split = std::move(split);
    r.segment_index = index;
    r.start_sec = start;
    r.end_sec = end;
    r.dbfs = dbfs;
    r.status = std::move(status);
    return r;
}

TEST(Manifest, LinesByColumnTable) {
    const double NEG_INF = -std::numeric_limits<double>::infinity();
    SegmentRecord written = fixed("/data/in/rain.wav", "", 0, 0.0, 5.0, -31.27, "written");
    written.output_path = "/out/run/corpus/rain_seg0000.wav";
    // 2.675 has no exact double and the nearest one lies just below it, so two decimals give 2.67,
    // not 2.68.
    SegmentRecord dup = fixed("/data/in/rain.wav", "", 2, 10.0, 15.0, 2.675, "skipped_duplicate");
    dup.duplicate_of = "/out/run/corpus/rain_seg0000.wav";
    SegmentRecord region = fixed("/data/in/park.wav", "", 3, 4.458, 5.458, -35.1, "written");
    region.output_path = "/out/run/corpus/park_fore_seg0003.wav";
    region.region_type = "fore";
    region.arousal = "0.412";
    region.valence = "0.290";

    struct Case { SegmentRecord record; const char* line; };
    // Edge cases of the number format: minus infinity is written as -inf, 1.0005 becomes 1.000
    // because its double is slightly smaller, and -0.004 keeps its sign as -0.00. A field with a
    // comma, quote or line break is quoted, with inner quotes doubled; UTF-8 bytes pass through
    // unquoted.
    const Case cases[] = {
        {fixed("/data/in/rain.wav", "train", 1, 5.0, 10.0, NEG_INF, "skipped_silent"),
         "/data/in/rain.wav,train,1,5.000,10.000,-inf,skipped_silent,,,,,\r\n"},
        {written, "/data/in/rain.wav,,0,0.000,5.000,-31.27,written,"
                  "/out/run/corpus/rain_seg0000.wav,,,,\r\n"},
        {dup, "/data/in/rain.wav,,2,10.000,15.000,2.67,skipped_duplicate,,"
              "/out/run/corpus/rain_seg0000.wav,,,\r\n"},
        {region, "/data/in/park.wav,,3,4.458,5.458,-35.10,written,"
                 "/out/run/corpus/park_fore_seg0003.wav,,fore,0.412,0.290\r\n"},
        {fixed("/d/x.wav", "", 12345, 0.125, 1.0005, -0.004, "skipped_not_selected"),
         "/d/x.wav,,12345,0.125,1.000,-0.00,skipped_not_selected,,,,,\r\n"},
        {fixed("/d/a,b.wav", "val", 0, 0.0, 1.0, 0.0, "skipped_silent"),
         "\"/d/a,b.wav\",val,0,0.000,1.000,0.00,skipped_silent,,,,,\r\n"},
        {fixed("/d/say \"hi\".wav", "", 0, 0.0, 1.0, -6.0, "skipped_silent"),
         "\"/d/say \"\"hi\"\".wav\",,0,0.000,1.000,-6.00,skipped_silent,,,,,\r\n"},
        {fixed("/d/line\nbreak.wav", "", 0, 0.0, 1.0, -6.0, "skipped_silent"),
         "\"/d/line\nbreak.wav\",,0,0.000,1.000,-6.00,skipped_silent,,,,,\r\n"},
        {fixed("/d/Grüße ü 雨.wav", "test", 0, 0.0, 1.0, -6.0, "skipped_silent"),
         "/d/Gr\xc3\xbc\xc3\x9f" "e \xc3\xbc \xe9\x9b\xa8.wav,test,0,0.000,1.000,-6.00,"
         "skipped_silent,,,,,\r\n"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        std::string path = dir.path() + "/manifest.csv";
        write_manifest({c.record}, path);
        EXPECT_EQ(read_bytes(path), std::string(HEADER) + c.line) << c.line;
    }
}

TEST(Manifest, KeepsTheGivenOrderAndReplacesAnOldFile) {
    TempDir dir;
    std::string path = dir.path() + "/manifest.csv";
    { std::ofstream(path) << "old contents that are much longer than the new ones\n"; }
    // Index 2 of /b.wav comes before index 0 of /a.wav, so sorting by either source or index would
    // change the file.
    write_manifest({fixed("/b.wav", "", 2, 0, 1, -1, "written"),
                    fixed("/a.wav", "", 0, 0, 1, -1, "written")},
                   path);
    EXPECT_EQ(read_bytes(path), std::string(HEADER) +
                                    "/b.wav,,2,0.000,1.000,-1.00,written,,,,,\r\n"
                                    "/a.wav,,0,0.000,1.000,-1.00,written,,,,,\r\n");
    // No records still gives a header, and nothing of the earlier two lines may remain.
    write_manifest({}, path);
    EXPECT_EQ(read_bytes(path), HEADER);
}

TEST(Manifest, UnwritableFolderThrowsWithTheSystemText) {
    TempDir dir;
    // The parent folder does not exist, and write_manifest must report that instead of creating
    // it.
    std::string path = dir.path() + "/missing/manifest.csv";
    try {
        write_manifest({}, path);
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
            << e.what();
    }
}

TEST(Manifest, ReadsBackWhatItWrites) {
    TempDir dir;
    const std::string path = dir.path() + "/manifest.csv";
    // The comma and quotes force quoting: the field is stored as "/in/a, ""b"".wav" and must come
    // back without the added quotes.
    SegmentRecord region = fixed("/in/a, \"b\".wav", "val", 3, 4.458, 5.458, -35.1, "written");
    region.output_path = "/out/corpus/val/fore/a_fore_seg0003.wav";
    region.region_type = "fore";
    region.arousal = "0.412";
    region.valence = "-0.290";
    write_manifest({region, fixed("/in/b.wav", "", 0, 0, 1, -1, "skipped_silent")}, path);
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto lines = parse_manifest(text.str(), path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].source, region.source);
    EXPECT_EQ(lines[0].split, "val");
    EXPECT_EQ(lines[0].segment_index, "3");
    EXPECT_EQ(lines[0].start_sec, "4.458");
    // The text comes back as written, so -35.1 returns with its two decimals.
    EXPECT_EQ(lines[0].dbfs, "-35.10");
    EXPECT_EQ(lines[0].output_path, region.output_path);
    EXPECT_EQ(lines[0].region_type, "fore");
    EXPECT_EQ(lines[0].valence, "-0.290");
    EXPECT_EQ(lines[1].status, "skipped_silent");
    EXPECT_EQ(lines[1].region_type, "");
}

// Columns are found by name; the three region columns may be missing, no other may.
TEST(Manifest, ReadsColumnsByName) {
    // A case has either a source and type, for text that gives exactly one line, or an error; the
    // unused pointers are null.
    struct Case { const char* text; const char* source; const char* type; const char* error; };
    // The first case also has plain \n endings and a blank last line that must not count as a
    // record. The second lacks the region columns, so its type reads as empty.
    const Case cases[] = {
        {"status,extra,source,split,segment_index,start_sec,end_sec,dbfs,output_path,duplicate_of,"
         "region_type,arousal,valence\nwritten,x,/a.wav,,0,0,1,-3,o,,back,,\n\n",
         "/a.wav", "back", nullptr},
        {"source,split,segment_index,start_sec,end_sec,dbfs,status,output_path,duplicate_of\r\n"
         "/b.wav,,0,0,1,-3,written,o,\r\n",
         "/b.wav", "", nullptr},
        {"source,split,segment_index,start_sec,end_sec,status,output_path,duplicate_of\r\n", nullptr,
         nullptr, "m.csv: no column dbfs"},
        {"", nullptr, nullptr, "m.csv: no column source"},
        // Cut short inside a quoted source: refused, not read as a line that swallows the rest.
        {"source,split,segment_index,start_sec,end_sec,dbfs,status,output_path,duplicate_of\r\n"
         "/b.wav,,0,0,1,-3,written,o,\r\n\"/c,d.wav,,1,1,2,-3,writ",
         nullptr, nullptr, "m.csv: line 3: a quoted field does not end"},
    };
    TempDir dir;
    const std::string path = dir.path() + "/m.csv";
    for (const Case& c : cases) {
        // The unnamed stream closes at the end of this statement, so the contents are on disk
        // before the reader opens the file.
        std::ofstream(path, std::ios::binary) << c.text;
        // The whole text, and the file read one line at a time.
        for (bool streamed : {false, true}) {
            try {
                std::vector<ManifestLine> lines;
                if (streamed) {
                    ManifestReader reader(path);
                    // In the cut-short case the first next() can succeed and a later one throw, so
                    // lines collected before an error are not checked.
                    for (ManifestLine line; reader.next(line);) lines.push_back(line);
                } else {
                    lines = parse_manifest(c.text, path);
                }
                // Getting here means nothing was thrown, which is right only for a case without an
                // error.
                ASSERT_EQ(c.error, nullptr) << c.text;
                ASSERT_EQ(lines.size(), 1u) << c.text;
                EXPECT_EQ(lines[0].source, c.source) << c.text;
                EXPECT_EQ(lines[0].region_type, c.type) << c.text;
            } catch (const std::runtime_error& e) {
                // An error must be expected here. The comparison below drops the five characters
                // of "m.csv" from the expected message and puts the real path in their place.
                ASSERT_NE(c.error, nullptr) << c.text << ": " << e.what();
                // The cases name the file "m.csv"; here it is the path written.
                EXPECT_EQ(std::string(e.what()), path + std::string(c.error).substr(5)) << streamed;
            }
        }
    }
}

// The streamed reader gives parse_manifest's lines over a file longer than its read-ahead, with a
// quoted field across every boundary, escaped bytes, and a column beyond the twelve.
TEST(Manifest, StreamedReaderReadsAsTheWholeText) {
    TempDir dir;
    const std::string path = dir.path() + "/manifest.csv";
    std::string text = "source,split,segment_index,start_sec,end_sec,dbfs,status,output_path,duplicate_of,"
                       "region_type,arousal,valence,confidence\r\n";
    // Each source holds a comma, quotes and a line break; for i = 5 it reads /in/a,"5", a line
    // break, then b.wav. The varying number shows up a line that is lost, repeated or joined
    // wrongly.
    for (int i = 0; text.size() < 3'500'000; ++i)
        text += "\"/in/a,\"\"" + std::to_string(i) + "\"\"\nb.wav\",train," + std::to_string(i) +
                ",0.000,1.000,-inf,written,/r/%FF" + std::to_string(i) + ".wav,,fore,0.1,-0.2,0." +
                std::to_string(i % 10) + "\r\n";
    std::ofstream(path, std::ios::binary) << text;
    const auto whole = parse_manifest(text, path);
    ManifestReader reader(path);
    // The columns are known before the first next().
    EXPECT_TRUE(reader.has_column("confidence"));
    EXPECT_FALSE(reader.has_column("label"));
    std::size_t n = 0;
    for (ManifestLine line; reader.next(line); ++n) {
        // Guards the indexing below if the reader gives too many lines; the count after the loop
        // catches too few.
        ASSERT_LT(n, whole.size());
        ASSERT_EQ(line.source, whole[n].source) << n;
        ASSERT_EQ(line.output_path, whole[n].output_path) << n;
        ASSERT_EQ(line.valence, "-0.2") << n;
        // ManifestLine has no member used for this column, so it is fetched by name from the line
        // just read.
        ASSERT_EQ(reader.field("confidence"), "0." + std::to_string(n % 10)) << n;
        // The header is 1 and the first record 2. Line breaks inside quoted sources do not add to
        // the number, or it would run ahead by one per record.
        ASSERT_EQ(reader.line_number(), n + 2);
    }
    EXPECT_EQ(n, whole.size());
    // %FF is decoded to the single byte 0xFF. The literal is split because the 5 would otherwise
    // be read as part of the hex escape.
    EXPECT_EQ(whole[5].output_path, "/r/\xFF" "5.wav");
}

}  // namespace
}  // namespace corvane
