/*
 * Checks ParseLineSettings against a table of texts, each run as its own parameterized test. An
 * accepted text must return 1 and give the four expected values; a refused one must return 0 and
 * leave the caller's struct exactly as it was. A separate test feeds it text built with snprintf.
 */
#include "serial/line_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

namespace {

// The four value fields are compared only when nResult is 1; refused rows fill them with zeros
// that are not read.
struct SettingsCase {
    const char* text;
    int nResult;
    int nBaud;
    char cParity;
    int nDataBits;
    int nStopBits;
};

std::ostream& operator<<(std::ostream& os, const SettingsCase& c) {
    return os << '"' << c.text << '"';
}

class LineSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(LineSettingsTest, ParsesOrRefuses) {
    const SettingsCase& c = GetParam();
    // Filled with values no case produces, so that a refused text visibly leaves them alone.
    LineSettings settings;
    settings.nBaud = -7;
    settings.cParity = '?';
    settings.nDataBits = -7;
    settings.nStopBits = -7;

    // Fatal on a mismatch, because nResult decides which set of field checks below makes sense.
    ASSERT_EQ(ParseLineSettings(c.text, settings), c.nResult) << '"' << c.text << '"';
    if (c.nResult == 1) {
        EXPECT_EQ(settings.nBaud, c.nBaud);
        EXPECT_EQ(settings.cParity, c.cParity);
        EXPECT_EQ(settings.nDataBits, c.nDataBits);
        EXPECT_EQ(settings.nStopBits, c.nStopBits);
    } else {
        EXPECT_EQ(settings.nBaud, -7);
        EXPECT_EQ(settings.cParity, '?');
        EXPECT_EQ(settings.nDataBits, -7);
        EXPECT_EQ(settings.nStopBits, -7);
    }
}

// Lower-case parity must come back in upper case, so "19200,n,6,2" expects 'N', and spaces around
// fields are accepted. The rate 99999999999 does not fit a 32-bit int, whose maximum is
// 2147483647, and must be refused instead of wrapped.
const SettingsCase SETTINGS_CASES[] = {
    {"115200,N,8,1", 1, 115200, 'N', 8, 1},
    {"9600,E,7,2", 1, 9600, 'E', 7, 2},
    {"57600,O,5,1", 1, 57600, 'O', 5, 1},
    {"19200,n,6,2", 1, 19200, 'N', 6, 2},
    {" 115200 , N , 8 , 1 ", 1, 115200, 'N', 8, 1},
    {"300,e,8,1", 1, 300, 'E', 8, 1},
    {"", 0, 0, 0, 0, 0},
    {"115200", 0, 0, 0, 0, 0},
    {"115200,N,8", 0, 0, 0, 0, 0},
    {"115200,N,8,1,1", 0, 0, 0, 0, 0},
    {"115200,N,8,1,", 0, 0, 0, 0, 0},
    {",N,8,1", 0, 0, 0, 0, 0},
    {"fast,N,8,1", 0, 0, 0, 0, 0},
    {"115200x,N,8,1", 0, 0, 0, 0, 0},
    {"-9600,N,8,1", 0, 0, 0, 0, 0},
    {"+9600,N,8,1", 0, 0, 0, 0, 0},
    {"0,N,8,1", 0, 0, 0, 0, 0},
    {"99999999999,N,8,1", 0, 0, 0, 0, 0},
    {"115200,X,8,1", 0, 0, 0, 0, 0},
    {"115200,M,8,1", 0, 0, 0, 0, 0},
    {"115200,S,8,1", 0, 0, 0, 0, 0},
    {"115200,NN,8,1", 0, 0, 0, 0, 0},
    {"115200,,8,1", 0, 0, 0, 0, 0},
    {"115200,N,4,1", 0, 0, 0, 0, 0},
    {"115200,N,9,1", 0, 0, 0, 0, 0},
    {"115200,N,8,0", 0, 0, 0, 0, 0},
    {"115200,N,8,3", 0, 0, 0, 0, 0},
    {"115200,N,8,1.5", 0, 0, 0, 0, 0},
    {"115200;N;8;1", 0, 0, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Texts, LineSettingsTest, ::testing::ValuesIn(SETTINGS_CASES));

// The engine builds its text by formatting "%d,N,8,1" with the line rate.
TEST(LineSettingsFormatted, EngineTextGivesTheFixedLine) {
    // The longest int text, "-2147483648", takes 11 characters; with the 6 of ",N,8,1" and the
    // terminator that is 18, so 32 bytes hold any rate.
    char text[32];
    std::snprintf(text, sizeof text, "%d,N,8,1", 115200);
    LineSettings settings;
    ASSERT_EQ(ParseLineSettings(text, settings), 1);
    EXPECT_EQ(settings.nBaud, 115200);
    EXPECT_EQ(settings.cParity, 'N');
    EXPECT_EQ(settings.nDataBits, 8);
    EXPECT_EQ(settings.nStopBits, 1);
}

}  // namespace
