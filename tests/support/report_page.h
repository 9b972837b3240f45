#pragma once
// Reading back what report.html embeds: the JSON data between its script tags.

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "util/json.h"

namespace corvane::fixture {

inline const char* const REPORT_DATA_OPEN = "<script type=\"application/json\" id=\"corvane-data\">";

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The data text of a report page (what the page's script parses).
inline std::string report_data_text(const std::string& page) {
    const auto open = page.find(REPORT_DATA_OPEN);
    if (open == std::string::npos) throw std::runtime_error("no data script in the page");
    const auto begin = open + std::string(REPORT_DATA_OPEN).size();
    const auto end = page.find("</script>", begin);
    if (end == std::string::npos) throw std::runtime_error("data script not closed");
    return page.substr(begin, end - begin);
}

inline JsonValue report_data(const std::string& report_path) {
    return json_parse(report_data_text(read_file(report_path)));
}

}  // namespace corvane::fixture
