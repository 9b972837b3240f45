#include <gtest/gtest.h>

#include "util/manual_page.h"

using namespace corvane;

namespace {

std::string page_of(const std::string& help) {
    ManualPage page;
    page.program = "prog";
    page.summary = "does things";
    page.footer = "prog 1.0";
    page.help = help;
    return manual_page(page);
}

}  // namespace

// What a help text becomes in the page: the roff that must appear for each form.
TEST(ManualPage, HelpTextFormsBecomeRoff) {
    struct Case {
        const char* help;
        const char* roff;
    };
    const Case cases[] = {
        // Usage lines: the synopsis, as they stand, without "usage: ".
        {"usage: prog fixed [--run-dir DIR]\n       prog --resubmit DIR\n",
         ".SH SYNOPSIS\n.nf\nprog fixed [\\-\\-run\\-dir DIR]\nprog \\-\\-resubmit DIR\n.fi\n"},
        // An option with its text below it, and one with its text on its line.
        {"Options:\n  --run-dir DIR\n      Folder of the run.\n", ".TP\n\\fB\\-\\-run\\-dir\\fR \\fIDIR\\fR\nFolder of the run.\n"},
        {"  --shards N         Number of shards,\n                     1 to 10.\n",
         ".TP\n\\fB\\-\\-shards\\fR \\fIN\\fR\nNumber of shards,\n1 to 10.\n"},
        // Every hyphen a minus, as typed.
        {"A fixed-length cut at -40 dBFS, see --hop.\n", ".PP\nA fixed\\-length cut at \\-40 dBFS, see \\-\\-hop.\n"},
        // A line that would read as a request, and a backslash.
        {"Paragraph\n.venv beside it\n", "Paragraph\n\\&.venv beside it\n"},
        {"C:\\dir\n", "C:\\edir\n"},
    };
    for (const Case& c : cases) {
        const std::string page = page_of(c.help);
        EXPECT_NE(page.find(c.roff), std::string::npos) << c.help << "\n---\n" << page;
    }
}

TEST(ManualPage, CommandsAndSeeAlso) {
    ManualPage page;
    page.program = "prog-cli";
    page.summary = "does things";
    page.footer = "prog 1.0";
    page.help = "usage: prog-cli COMMAND\n";
    page.commands = {{"prog-cli cut", "usage: prog-cli cut FILE\n\nCuts FILE.\n"}};
    page.see_also = {"prog(1)", "other(5)"};
    const std::string text = manual_page(page);
    EXPECT_EQ(text.rfind(".TH PROG\\-CLI 1 \"\" \"prog 1.0\" \"User Commands\"\n", 0), 0u) << text;
    EXPECT_NE(text.find(".SH NAME\nprog\\-cli \\- does things\n"), std::string::npos) << text;
    EXPECT_NE(text.find(".SH COMMANDS\n.SS \"prog\\-cli cut\"\n.PP\n.nf\nprog\\-cli cut FILE\n.fi\n.PP\nCuts FILE.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(".SH SEE ALSO\n.BR prog (1),\n.BR other (5)\n"), std::string::npos) << text;
}
