/*
 * Writes row times as fixed-width UTC text and turns a user's date into a prefix of that text, so
 * that plain string comparison selects by time.
 */
#include <cctype>
#include <cstdio>

#include "record_host.h"

std::string FormatRecordTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // floor rounds down before the epoch too: 1 ms before it gives 23:59:59.999 of the day before,
    // not a negative time.
    auto ms = floor<milliseconds>(t);
    auto day = floor<days>(ms);
    year_month_day ymd{day};
    hh_mm_ss<milliseconds> hms{ms - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                  static_cast<long>(hms.minutes().count()), static_cast<long>(hms.seconds().count()),
                  static_cast<long>(hms.subseconds().count()));
    return text;
}

int NormaliseRecordSince(const std::string& strIn, std::string& strOut) {
    // Digits where the row times have them, the separators as given or a space for the T.
    static const char kPattern[] = "dddd-dd-ddTdd:dd:dd.ddd";
    std::string out;
    size_t n = 0;
    for (; n < strIn.size(); ++n) {
        char c = strIn[n];
        // Past the 23 characters of the pattern only a closing Z may follow.
        if (n >= sizeof kPattern - 1) {
            if (c == 'Z' && n + 1 == strIn.size()) break;
            return 0;
        }
        char want = kPattern[n];
        if (want == 'd') {
            if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
        } else if (want == 'T') {
            if (c != 'T' && c != ' ') return 0;
            c = 'T';
        } else if (c != want) {
            // "2026-12-19T05:41:55Z" has its Z where the pattern wants "."; the Z is dropped,
            // since as part of a prefix it would sort wrongly against the milliseconds.
            if (c == 'Z' && n + 1 == strIn.size()) break;
            return 0;
        }
        out += c;
    }
    // A whole date at least, and nothing cut inside a field.
    size_t len = out.size();
    // Ends after the day, minute, second or millisecond; "2026-12-19T05" has 13 characters and is
    // refused.
    if (len != 10 && len != 16 && len != 19 && len != 23) return 0;
    int month = (out[5] - '0') * 10 + (out[6] - '0');
    int day = (out[8] - '0') * 10 + (out[9] - '0');
    if (month < 1 || month > 12 || day < 1 || day > 31) return 0;
    strOut = out;
    return 1;
}
