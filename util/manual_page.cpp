#include "util/manual_page.h"

#include <cctype>
#include <sstream>

namespace corvane {

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t indent_of(const std::string& line) {
    const std::size_t n = line.find_first_not_of(' ');
    return n == std::string::npos ? line.size() : n;
}

// Text for roff: backslashes kept, and every hyphen a minus sign, so that options and names
// copied from the page read as typed.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

// A text line of its own: one that begins with a dot or an apostrophe would read as a request.
std::string text_line(const std::string& text) {
    std::string line = escaped(text.substr(indent_of(text)));
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) line = "\\&" + line;
    return line + "\n";
}

// An item's head: its first word bold ("--name", "fixed"), the rest italic ("VALUE").
std::string item_head(const std::string& head) {
    std::stringstream in(head);
    std::string out, word;
    for (bool first = true; in >> word; first = false)
        out += (first ? "\\fB" : " \\fI") + escaped(word) + "\\fR";
    return out + "\n";
}

bool is_usage(const std::vector<std::string>& block) {
    return !block.empty() && block[0].rfind("usage: ", 0) == 0;
}

// Usage lines as they stand, without "usage: ", in no-fill mode.
std::string usage_block(const std::vector<std::string>& block) {
    std::string out = ".nf\n";
    for (const std::string& line : block) {
        const std::size_t drop = line.rfind("usage: ", 0) == 0 ? 7 : std::min<std::size_t>(indent_of(line), 7);
        std::string rest = escaped(line.substr(drop));
        if (!rest.empty() && (rest[0] == '.' || rest[0] == '\'')) rest = "\\&" + rest;
        out += rest + "\n";
    }
    return out + ".fi\n";
}

// Paragraphs and item lists of one block.
std::string text_block(const std::vector<std::string>& block) {
    std::string out;
    bool in_item = false, in_paragraph = false;
    for (const std::string& line : block) {
        const std::size_t indent = indent_of(line);
        if (indent == 2) {
            // "  head   text": the head ends at the first run of two spaces.
            const std::string rest = line.substr(2);
            const std::size_t gap = rest.find("  ");
            out += ".TP\n" + item_head(rest.substr(0, gap));
            if (gap != std::string::npos) out += text_line(rest.substr(gap));
            in_item = true;
            in_paragraph = false;
        } else if (indent > 2 && (in_item || in_paragraph)) {
            out += text_line(line);
        } else {
            if (!in_paragraph) out += ".PP\n";
            out += text_line(line);
            in_item = false;
            in_paragraph = true;
        }
    }
    return out;
}

std::vector<std::vector<std::string>> blocks_of(const std::string& help) {
    std::vector<std::vector<std::string>> blocks(1);
    for (const std::string& line : lines_of(help)) {
        if (line.find_first_not_of(' ') == std::string::npos) {
            if (!blocks.back().empty()) blocks.emplace_back();
        } else {
            blocks.back().push_back(line);
        }
    }
    if (blocks.back().empty()) blocks.pop_back();
    return blocks;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::string manual_page(const ManualPage& page) {
    std::string out = ".TH " + escaped(upper(page.program)) + " 1 \"\" \"" + escaped(page.footer) +
                      "\" \"User Commands\"\n";
    // No hyphenation: names of options and files are copied from the page.
    out += ".nh\n";
    out += ".SH NAME\n" + escaped(page.program) + " \\- " + escaped(page.summary) + "\n";
    const auto blocks = blocks_of(page.help);
    out += ".SH SYNOPSIS\n";
    for (const auto& block : blocks)
        if (is_usage(block)) out += usage_block(block);
    out += ".SH DESCRIPTION\n";
    for (const auto& block : blocks)
        if (!is_usage(block)) out += text_block(block);
    if (!page.commands.empty()) {
        out += ".SH COMMANDS\n";
        for (const ManualSection& command : page.commands) {
            out += ".SS \"" + escaped(command.title) + "\"\n";
            for (const auto& block : blocks_of(command.help))
                out += is_usage(block) ? ".PP\n" + usage_block(block) : text_block(block);
        }
    }
    if (!page.see_also.empty()) {
        out += ".SH SEE ALSO\n";
        for (std::size_t i = 0; i < page.see_also.size(); ++i) {
            const std::string& ref = page.see_also[i];
            const std::size_t paren = ref.find('(');
            out += ".BR " + escaped(ref.substr(0, paren)) + " " + ref.substr(paren) +
                   (i + 1 < page.see_also.size() ? "," : "") + "\n";
        }
    }
    return out;
}

}  // namespace corvane
