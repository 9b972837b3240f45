#pragma once
// A manual page (roff, man(7) macros) made from help texts as the programs print them for
// --help, so that the page says what --help says. A help text is read as blocks between blank
// lines: "usage:" lines, paragraphs (filled), and lists of items, each a line indented by two
// spaces ("  --name VALUE", "  command   summary") with its text indented further.

#include <string>
#include <vector>

namespace corvane {

struct ManualSection {
    std::string title;  // a subsection of COMMANDS, such as "corvane-cli fixed"
    std::string help;   // that command's --help
};

struct ManualPage {
    std::string program;  // "corvane-cli"
    std::string summary;  // the NAME line's text after the dash
    std::string footer;   // "corvane 0.1.0"
    // The program's own --help: its usage lines are the SYNOPSIS, the rest the DESCRIPTION.
    std::string help;
    std::vector<ManualSection> commands;  // COMMANDS, when there are any
    std::vector<std::string> see_also;    // "corvane(1)"
};

std::string manual_page(const ManualPage& page);

}  // namespace corvane
