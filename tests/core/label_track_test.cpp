#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/label_track.h"

namespace corvane {
namespace {

// A text a reader refuses, and the message it gives.
struct Refusal {
    const char* text;
    const char* message;
};

// Compares the whole message, so rewording one in a reader means changing its case too. Only
// std::runtime_error and its subclasses are caught; another exception type leaves the helper and
// fails the calling test.
void expect_refused(const std::vector<Refusal>& cases, const std::function<void(const std::string&)>& read) {
    for (const Refusal& c : cases) {
        try {
            read(c.text);
            // Reached only if the reader accepted the text. ADD_FAILURE does not return, so the
            // remaining cases still run.
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.text;
        }
    }
}

TEST(LabelTrack, WritesWhatItReads) {
    // The times have at most six decimals, the precision of the written text, so nothing is lost
    // on the way back. The last span has neither length nor label and must survive too.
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
    // The byte order mark is a literal of its own because a hex escape takes every hex digit after
    // it, so the 0 of 0,500000 would otherwise join \xBF.
    const auto spans = read_audacity_labels(
        "\xEF\xBB\xBF" "0,500000\t1,250000\tfore\r\n"
        "\\\t100.000000\t8000.000000\r\n"
        "\r\n"
        "2.0\t3.5\tbäck  \n"
        "4\t5\n",
        "x.txt");
    // Five lines go in: the one starting with a backslash and the blank one give no span, and
    // neither is refused.
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_DOUBLE_EQ(spans[0].start, 0.5);
    EXPECT_DOUBLE_EQ(spans[0].end, 1.25);
    EXPECT_EQ(spans[0].label, "fore");
    EXPECT_EQ(spans[1].label, "bäck  ");  // the text as written
    EXPECT_EQ(spans[2].label, "");
}

TEST(LabelTrack, RefusesWithFileAndLine) {
    expect_refused(
        {
            {"0\t1\tfore\nhello\n", "x.txt, line 2: not a label (start<TAB>end<TAB>label)"},
            {"abc\t1\tfore\n", "x.txt, line 1: the start 'abc' is not a time in seconds"},
            {"0\t1s\tfore\n", "x.txt, line 1: the end '1s' is not a time in seconds"},
            {"-1\t1\tfore\n", "x.txt, line 1: the start '-1' is not a time in seconds"},
            {"0\tinf\tfore\n", "x.txt, line 1: the end 'inf' is not a time in seconds"},
            {"\n2\t1\tfore\n", "x.txt, line 2: the label ends before it starts"},
        },
        [](const std::string& text) { read_audacity_labels(text, "x.txt"); });
}

TEST(RavenSelections, ReadTheirTimesAndLabelWhereverTheColumnsAre) {
    // As a run's labels/ writes it, and as Raven saves one (other columns, another order).
    const std::string ours =
        "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh Freq (Hz)\tLabel\tConfidence\tStatus\n"
        "1\tSpectrogram 1\t1\t0.000000\t1.486077\t0.0\t11025.0\tfore\t0.932\twritten\n"
        "2\tSpectrogram 1\t1\t1.486077\t2.500000\t0.0\t11025.0\tback\t\tskipped_too_short\r\n";
    // End stands before Begin here and the label column is called Annotation, so reading by
    // position would swap 4.5 and 3.
    const std::string raven =
        "\xEF\xBB\xBF" "Selection\tView\tChannel\tEnd Time (s)\tBegin Time (s)\tAnnotation\n"
        "1\tWaveform 1\t1\t4.5\t3\tbackfore calls\n";
    ASSERT_TRUE(is_raven_selections(ours));
    ASSERT_TRUE(is_raven_selections(raven));
    EXPECT_FALSE(is_raven_selections("0\t1\tfore\n"));
    const auto a = read_raven_selections(ours, "a.txt");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_DOUBLE_EQ(a[1].start, 1.486077);
    EXPECT_DOUBLE_EQ(a[1].end, 2.5);
    EXPECT_EQ(a[1].label, "back");
    EXPECT_EQ(a[1].line, 3);
    const auto b = read_raven_selections(raven, "b.txt");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_DOUBLE_EQ(b[0].start, 3.0);
    EXPECT_DOUBLE_EQ(b[0].end, 4.5);
    EXPECT_EQ(b[0].label, "backfore calls");
    EXPECT_EQ(b[0].begin_path, "");

    // Files laid end to end: each span within its own file.
    const std::string run_wide =
        "Selection\tBegin Time (s)\tEnd Time (s)\tBegin Path\tFile Offset (s)\tLabel\n"
        "1\t0.000000\t2.000000\t/in/a.wav\t0.000000\tfore\n"
        "2\t12.500000\t14.000000\t/in/b.wav\t2.500000\tback\n";
    const auto c = read_raven_selections(run_wide, "run.txt");
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].begin_path, "/in/a.wav");
    EXPECT_EQ(c[1].begin_path, "/in/b.wav");
    // The span starts at the file offset and keeps its length: 2.5 to 2.5 + (14.0 - 12.5) = 4.0.
    EXPECT_DOUBLE_EQ(c[1].start, 2.5);
    EXPECT_DOUBLE_EQ(c[1].end, 4.0);

    // A missing column concerns the whole table, so that message names no line; the others point
    // to the row.
    expect_refused(
        {
            {"Selection\tBegin Time (s)\tEnd Time (s)\n1\t0\t1\n",
             "x.txt: a selection table needs the columns \"Begin Time (s)\", \"End Time (s)\" and \"Label\""},
            {"Selection\tBegin Time (s)\tEnd Time (s)\tLabel\n1\t0\n", "x.txt, line 2: a selection without its times and label"},
            {"Selection\tBegin Time (s)\tEnd Time (s)\tLabel\n1\t2\t1\tfore\n", "x.txt, line 2: the label ends before it starts"},
            {"Selection\tBegin Time (s)\tEnd Time (s)\tLabel\n1\tx\t1\tfore\n", "x.txt, line 2: the start 'x' is not a time in seconds"},
            {"Selection\tBegin Time (s)\tEnd Time (s)\tBegin Path\tFile Offset (s)\tLabel\n1\t3\t4\t/a.wav\t-1\tfore\n",
             "x.txt, line 2: the file offset '-1' is not a time in seconds"},
        },
        [](const std::string& text) { read_raven_selections(text, "x.txt"); });
}

// As Label Studio's JSON export gives a project's tasks (the shape Label Studio 1.23.2 exported
// for the tasks of a run's labels/): the last annotation that was not
// cancelled is the person's; a task nobody annotated has none; the audio is the task's "source",
// else the file its local-files URL serves.
TEST(LabelStudioExport, ReadsThePersonsRegionsOfEachAnnotatedTask) {
    const std::string text = R"([
 {"id":7,"data":{"audio":"/data/local-files/?d=in/a%20b.wav","source":"/in/a b.wav"},
  "annotations":[
   {"id":1,"result":[{"type":"labels","value":{"start":0,"end":2,"labels":["fore"]}}]},
   {"id":2,"was_cancelled":true,"result":[]}],
  "predictions":[{"result":[{"type":"labels","value":{"start":0,"end":9,"labels":["back"]}}]}]},
 {"id":8,"data":{"audio":"/data/local-files/?d=in/c%25.wav"},
  "annotations":[{"id":3,"result":[
   {"type":"labels","value":{"start":4.5,"end":6,"channel":0,"labels":["back"]}},
   {"type":"textarea","value":{"start":0,"end":1,"text":["note"]}},
   {"type":"labels","value":{"start":1,"end":4.5,"labels":["backfore"]}}]}]},
 {"id":9,"data":{"source":"/in/d.wav"},"annotations":[]}
])";
    const auto tasks = read_label_studio_export(text, "e.json");
    // Three tasks go in; the one with an empty annotations list gives no entry.
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].source, "/in/a b.wav");
    // The number is the task's place in the list, counted from 1, not its id, which is 7.
    EXPECT_EQ(tasks[0].shown, "e.json, task 1");
    // Annotation 2 is cancelled, so annotation 1 counts, and the predicted 0 to 9 span is ignored.
    ASSERT_EQ(tasks[0].spans.size(), 1u);
    EXPECT_EQ(tasks[0].spans[0].label, "fore");
    // Without a "source", the path comes from the URL's d= part, with a slash in front and %25
    // decoded to a percent sign.
    EXPECT_EQ(tasks[1].source, "/in/c%.wav");
    ASSERT_EQ(tasks[1].spans.size(), 2u);  // sorted by start
    EXPECT_EQ(tasks[1].spans[0].label, "backfore");
    EXPECT_DOUBLE_EQ(tasks[1].spans[1].start, 4.5);
    EXPECT_DOUBLE_EQ(tasks[1].spans[1].end, 6.0);

    // The minimal export, as Label Studio 1.23.2 writes it: one flat object per annotation.
    const std::string minimal = R"([
{
  "audio": "\/data\/local-files\/?d=in\/c%25.wav",
  "id": 8,
  "label": [
    {"start": 4.5, "end": 6, "channel": 0, "labels": ["back"]},
    {"start": 1, "end": 4.5, "channel": 0, "labels": ["backfore"]}
  ],
  "status": [{"start": 1, "end": 4.5, "text": ["written"]}],
  "annotator": 1, "annotation_id": 3, "lead_time": null
}
])";
    // The regions sit directly under "label" here, and the result must match task 8 of the full
    // export. The status entry has times but no labels and must not become a span.
    const auto flat = read_label_studio_export(minimal, "m.json");
    ASSERT_EQ(flat.size(), 1u);
    EXPECT_EQ(flat[0].source, tasks[1].source);
    ASSERT_EQ(flat[0].spans.size(), 2u);
    EXPECT_EQ(flat[0].spans[0].label, "backfore");
    EXPECT_DOUBLE_EQ(flat[0].spans[1].start, 4.5);

    expect_refused(
        {
            {"{\"id\":1}", "x.json: not a Label Studio export (a list of tasks)"},
            {"[{\"data\":{}}]", "x.json, task 1: a task without the audio it labels (\"data\": \"source\" or \"audio\")"},
            {"[{\"data\":{\"source\":\"/a.wav\"},\"annotations\":[{\"result\":[{\"type\":\"labels\",\"value\":"
             "{\"start\":3,\"end\":1,\"labels\":[\"fore\"]}}]}]}]",
             "x.json, task 1: a region whose \"start\" and \"end\" are not times in seconds, or that ends before it starts"},
        },
        [](const std::string& text) { read_label_studio_export(text, "x.json"); });
    // Just the exception type is checked for broken JSON, not the wording.
    EXPECT_THROW(read_label_studio_export("[", "x.json"), std::runtime_error);
}

}  // namespace
}  // namespace corvane
