#include <gtest/gtest.h>

#include <stdexcept>

#include "core/label_track.h"

namespace corvane {
namespace {

TEST(LabelTrack, WritesWhatItReads) {
    const std::vector<LabelSpan> spans{{0.0, 1.486077, "fore"}, {1.486077, 2.5, "back fore"}, {3.0, 3.0, ""}};
    const std::string text = write_audacity_labels(spans);
    EXPECT_EQ(text, "0.000000\t1.486077\tfore\n1.486077\t2.500000\tback fore\n3.000000\t3.000000\t\n");
    const auto back = read_audacity_labels(text, "a.txt");
    ASSERT_EQ(back.size(), 3u);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        EXPECT_DOUBLE_EQ(back[i].start, spans[i].start);
        EXPECT_DOUBLE_EQ(back[i].end, spans[i].end);
        EXPECT_EQ(back[i].label, spans[i].label);
    }
    // A tab or line break in a label would make another field or line.
    EXPECT_EQ(write_audacity_labels({{0, 1, "a\tb\nc"}}), "0.000000\t1.000000\ta b c\n");
}

TEST(LabelTrack, ReadsAudacityVariants) {
    const auto spans = read_audacity_labels(
        "\xEF\xBB\xBF" "0,500000\t1,250000\tfore\r\n"
        "\\\t100.000000\t8000.000000\r\n"
        "\r\n"
        "2.0\t3.5\tbäck  \n"
        "4\t5\n",
        "x.txt");
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_DOUBLE_EQ(spans[0].start, 0.5);
    EXPECT_DOUBLE_EQ(spans[0].end, 1.25);
    EXPECT_EQ(spans[0].label, "fore");
    EXPECT_EQ(spans[1].label, "bäck  ");  // the text as written
    EXPECT_EQ(spans[2].label, "");
}

TEST(LabelTrack, RefusesWithFileAndLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"0\t1\tfore\nhello\n", "x.txt, line 2: not a label (start<TAB>end<TAB>label)"},
        {"abc\t1\tfore\n", "x.txt, line 1: the start 'abc' is not a time in seconds"},
        {"0\t1s\tfore\n", "x.txt, line 1: the end '1s' is not a time in seconds"},
        {"-1\t1\tfore\n", "x.txt, line 1: the start '-1' is not a time in seconds"},
        {"0\tinf\tfore\n", "x.txt, line 1: the end 'inf' is not a time in seconds"},
        {"\n2\t1\tfore\n", "x.txt, line 2: the label ends before it starts"},
    };
    for (const Case& c : cases) {
        try {
            read_audacity_labels(c.text, "x.txt");
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace corvane
