// Names shown on a terminal: control bytes and broken UTF-8 are escaped, everything else kept.
#include <gtest/gtest.h>

#include "cli/printable.h"

namespace {

// The inputs are std::string so that one can hold a NUL, built with an explicit length. The name
// becomes part of the test's name, so it must be unique and keep to letters, digits and
// underscores.
struct Row {
    const char* name;
    std::string in;
    std::string out;
};

// GoogleTest finds this by argument type and shows the name instead of the row's raw bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

const Row ROWS[] = {
    {"plain_path", "/tmp/up.auc", "/tmp/up.auc"},
    {"windows_path_keeps_backslashes", "C:\\images\\up.auc", "C:\\images\\up.auc"},
    {"utf8_kept", "caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x93\xa1", "caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x93\xa1"},
    {"terminal_title_and_clear", "run/\x1b]2;OWNED\x07\x1b[2J", "run/\\x1b]2;OWNED\\x07\\x1b[2J"},
    {"newline_tab_return", "a\nb\tc\rd", "a\\x0ab\\x09c\\x0dd"},
    {"nul_inside", std::string("a\0b", 3), "a\\x00b"},
    {"del", "a\x7f", "a\\x7f"},
    {"c1_csi_as_utf8", "a\xc2\x9b" "2J", "a\\u009b2J"},
    {"c1_first_and_last", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
    {"first_after_c1_kept", "\xc2\xa0", "\xc2\xa0"},
    {"raw_c1_byte_is_invalid_utf8", "a\x9b" "2J", "a\\x9b2J"},
    {"latin1_byte", "caf\xe9.auc", "caf\\xe9.auc"},
    {"lone_continuation", "\x80", "\\x80"},
    {"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
    {"overlong_three_bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"beyond_u10ffff", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"truncated_at_the_end", "ab\xe2\x82", "ab\\xe2\\x82"},
    {"lead_then_ascii", "\xc3" "a", "\\xc3a"},
    {"ff_fe", "\xff\xfe", "\\xff\\xfe"},
};

class PrintableName : public ::testing::TestWithParam<Row> {};

TEST_P(PrintableName, EscapesWhatATerminalWouldActOn) {
    EXPECT_EQ(Printable(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Rows, PrintableName, ::testing::ValuesIn(ROWS),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
