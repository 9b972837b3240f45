/*
 * Pins down how read_table turns a text file into a header, a feature matrix X and a target y, and
 * which errors it raises. The tests write small files through the fixture and read them back by
 * full path. Content errors are expected as std::runtime_error with an exact message, while file
 * system errors are expected as std::system_error with its code.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "models/table_fixture.h"
#include "models/table.h"

namespace corvane {
namespace {

using Tables = testing::ResourceDir;

TEST_F(Tables, LineOneIsTheHeaderWhateverItHolds) {
    struct Case { const char* name; const char* text; std::vector<std::string> header; int rows; };
    // The width comes from the data rows, not the header: these inputs have three fields per row,
    // so X has 2 columns whether the header names one column or five.
    const Case cases[] = {
        {"names", "a,b,target\n1,2,3\n4,5,6\n", {"a", "b", "target"}, 2},
        {"numbers are still the header", "7,8,9\n1,2,3\n4,5,6\n", {"7", "8", "9"}, 2},
        {"fewer names than columns", "only\n1,2,3\n", {"only"}, 1},
        {"more names than columns", "a,b,c,d,e\n1,2,3\n", {"a", "b", "c", "d", "e"}, 1},
        {"CR LF line ends", "a,b,t\r\n1,2,3\r\n4,5,6\r\n", {"a", "b", "t"}, 2},
        {"blank lines at the end", "a,b,t\n1,2,3\n\n\n", {"a", "b", "t"}, 1},
        {"no newline after the last row", "a,b,t\n1,2,3", {"a", "b", "t"}, 1},
        {"empty header", "\n1,2,3\n", {""}, 1},
    };
    for (const auto& c : cases) {
        write("t.csv", c.text);
        ml::Table t = ml::read_table(table_path("t.csv"));
        EXPECT_EQ(t.header, c.header) << c.name;
        EXPECT_EQ(t.X.rows(), c.rows) << c.name;
        EXPECT_EQ(t.X.cols(), 2) << c.name;
    }
}

TEST_F(Tables, TargetIsTheLastFieldAndNumbersReadAsDoubles) {
    // The fields cover spaces around a number, a leading plus, a negative exponent and a value
    // near the top of the double range. The exact comparisons below require correctly rounded
    // parsing.
    write("t.csv", "h\n1.5, -2e-3 ,+4,0.1\n-0,1e300,7,9\n");
    ml::Table t = ml::read_table(table_path("t.csv"));
    ASSERT_EQ(t.X.rows(), 2);
    ASSERT_EQ(t.X.cols(), 3);
    EXPECT_EQ(t.X(0, 0), 1.5);
    EXPECT_EQ(t.X(0, 1), -2e-3);
    EXPECT_EQ(t.X(0, 2), 4.0);
    EXPECT_EQ(t.y[0], 0.1);
    EXPECT_EQ(t.X(1, 1), 1e300);
    EXPECT_EQ(t.y[1], 9.0);
}

TEST_F(Tables, BadContentNamesFileLineAndColumn) {
    struct Case { const char* name; const char* text; std::string message; };
    const std::string path = table_path("bad.csv");
    const Case cases[] = {
        {"text field", "a,b,t\n1,2,3\n4,x5,6\n", path + ": line 3, column 2: \"x5\" is not a number"},
        {"empty field", "a,b,t\n1,,3\n", path + ": line 2, column 2: \"\" is not a number"},
        {"trailing garbage", "a,b,t\n1,2,3abc\n", path + ": line 2, column 3: \"3abc\" is not a number"},
        {"not finite", "a,b,t\n1,nan,3\n", path + ": line 2, column 2: \"nan\" is not a finite number"},
        {"short row", "a,b,t\n1,2,3\n4,5,6\n7,8\n", path + ": line 4 has 2 fields, expected 3 as on line 2"},
        {"long row", "a,b,t\n1,2,3\n4,5,6,7\n", path + ": line 3 has 4 fields, expected 3 as on line 2"},
        {"blank line counts in numbering", "a,b,t\n1,2,3\n\n4,5\n", path + ": line 4 has 2 fields, expected 3 as on line 2"},
        {"header only", "a,b,t\n", path + ": no data rows after the header"},
        {"empty file", "", path + ": no data rows after the header"},
        {"target only", "t\n1\n2\n", path + ": line 2 has 1 field; a row needs features and a target"},
    };
    for (const auto& c : cases) {
        write("bad.csv", c.text);
        try {
            ml::read_table(path);
            // Unlike FAIL, this does not return from the test, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message) << c.name;
        }
    }
}

TEST_F(Tables, MissingFileGivesTheFileSystemError) {
    const std::string path = table_path("features_BF90.csv");
    try {
        ml::read_table(path);
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        // The path becomes the prefix and the system's own wording follows, which ties this text
        // to POSIX platforms.
        EXPECT_EQ(std::string(e.what()), path + ": No such file or directory");
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    // On Linux a directory can be opened for reading and fails only at the first read, so a check
    // made only on opening would miss this case.
    std::filesystem::create_directories(path);  // a folder where the file should be
    EXPECT_THROW(ml::read_table(path), std::system_error);
}

}  // namespace
}  // namespace corvane
