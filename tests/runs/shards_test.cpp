// Which files a shard may write straight under their final names: only those whose excerpt names
// no other file of the run can take, whatever the other files turn out to write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runs/shards.h"

namespace corvane {
namespace {

TEST(Shards, FilesWithOwnNames) {
    const std::string long_stem(200, 'y');
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::vector<std::string> folders;  // empty: all in the corpus itself
        std::vector<bool> own;
    };
    const Case cases[] = {
        {"one stem in two folders of the input", {"/in/a/x.wav", "/in/b/x.flac"}, {}, {false, false}},
        {"one stem, other split folders", {"/in/a/x.wav", "/in/b/x.flac"}, {"train", "val"}, {true, true}},
        {"numbered without padding", {"/in/rec1.wav", "/in/rec10.wav", "/in/rec100.wav"}, {}, {true, true, true}},
        {"a stem that is another's variant", {"/in/x.wav", "/in/x_2.wav", "/in/y.wav"}, {}, {false, false, true}},
        {"a chain of stems", {"/in/a.wav", "/in/a_b.wav", "/in/a_b_c.wav", "/in/ab.wav"}, {}, {false, false, false, true}},
        {"the chain ends", {"/in/a.wav", "/in/a_1.wav", "/in/a_1x.wav", "/in/a_2.wav"}, {}, {false, false, false, false}},
        {"a stem too long to keep", {"/in/" + long_stem + ".wav", "/in/yyy.wav"}, {}, {false, true}},
        {"a long stem that begins like another's names",
         {"/in/ab.wav", "/in/ab_" + long_stem + ".wav", "/in/abc.wav"}, {}, {false, false, true}},
        {"a stem with a dot", {"/in/f.wav", "/in/f.x.wav"}, {}, {true, true}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> folders = c.folders;
        folders.resize(c.files.size());
        EXPECT_EQ(files_with_own_names(c.files, folders), c.own) << c.what;
    }
}

}  // namespace
}  // namespace corvane
