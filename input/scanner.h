// The free-format scanner of the parameter file: characters through a block
// buffer with a line count, then values of a kind (integer or real) group by
// group, with the messages about what does not read and the warnings about
// what reads but looks mistyped. Used by the reader in params.cpp only.
#pragma once

#include "parameters.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <string>

namespace scan {

// Reads the file character by character through a block buffer, counting lines.
struct scanner {
    std::FILE* in = nullptr;
    char buf[1 << 16];
    std::size_t pos = 0, len = 0;
    int line = 1;
    bool nul = false; // a NUL byte was met
    bool failed = false;
    int err = 0;

    int peek();
    int get();
    // Skips what is left of the current line, line end included, keeping its
    // first characters in rest; stops at a NUL byte, which makes the file
    // invalid (a device of endless NULs ends the reading too).
    void skip_line(std::string& rest);
    static constexpr std::size_t rest_kept = 200;
    // Skips a UTF-8 byte-order mark at the start of the file.
    void skip_bom();
};

bool blank(int c);
bool separator(int c);

enum class kind { integer, real };

// Whether t is a real number as the reader takes it: [sign] digits [. digits]
// or [sign] . digits, then [E|D [sign] digits]. The exponent letter becomes
// 'e', for strtod.
bool real_text(std::string& t);

// The values of the file in groups: each group starts on a new line, and what
// follows its last value on that line is ignored. Every failure is kept in
// r (status and message) and answered with false.
class value_reader {
  public:
    value_reader(std::FILE* in, const char* name) : name_(name) { s_.in = in; }

    read_result r;

    // Starts group number (2 to 11) of values names ("xs, ys, y1"), for
    // the messages about a value that does not read.
    void begin_group(int number, std::string names);
    // Group 1: the whole first line into title (title_length characters,
    // padded with blanks), a byte-order mark before it skipped.
    bool title(char* title);
    // The next value of the current group; where receives its line.
    bool integer(int& v, const char* what, int* where = nullptr);
    bool real(double& v, const char* what, int* where = nullptr);
    // Ends the current group: the rest of its line is ignored, with a warning
    // when it starts like a number.
    bool end_group();
    // The last value of the group ended last as written, with the comma and
    // the digits after it ("0,01"), when a comma stood between digits there;
    // else empty.
    const std::string& joined() const { return joined_; }
    // After the last bar: warns of lines that look like bar lines beyond nbar.
    void check_leftover_bars(int nbar);

  private:
    scanner s_;
    const char* name_;
    bool first_in_group_ = true;
    const char* last_ = ""; // the value read last, for messages about the rest of its line
    std::string last_text_; // as it stands in the file
    kind last_kind_ = kind::real;
    std::string group_; // the names of the current group's values, "xd, yd"
    int group_size_ = 0;
    int group_number_ = 1;
    std::string group_names_ = "title";
    int group_line_ = 1; // where the current group's first value stands
    // The first group whose values came from more than one line: a line
    // missing above, or a value missing on a line, makes a group take values
    // from the next one.
    int span_number_ = 0, span_from_ = 0, span_to_ = 0;
    std::string span_names_, span_value_;
    std::string joined_;
    // The current group's values as they stand on its line, separators
    // included, and what they read as ("q = 0, rx0 = 002"); whether one of
    // them follows the one before after a bare comma between digits, and
    // whether every one is a real.
    std::string group_text_, group_reads_;
    bool comma_between_digits_ = false, all_reals_ = true;

    bool fail_reading(int line, const std::string& what);
    std::string reading_context() const;

    bool fail(int line, const std::string& what);
    bool io_failed(const std::string& expected);
    bool token(std::string& tok, int& line, const char* what, kind k);
    std::string line_hint(const std::string& tok) const;
    bool check_decimal_comma(int line, const std::string& rest);
    void warn(int line, const std::string& what);
    void check_rest(int line, const std::string& rest);
};

} // namespace scan
