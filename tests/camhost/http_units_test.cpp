// Units of camhost's HTTP side that need no server: the escaped log field.
#include <gtest/gtest.h>

#include "http/access_log.h"

namespace {

using camhost::log_field;

TEST(LogField, ClientTextCannotPassForAnEscapeASeparatorOrAMissingField) {
    const std::pair<std::string, std::string> cases[] = {
        {"/inputs/0/controls", "/inputs/0/controls"},
        {"", "-"},
        {"-", "\\x2d"},
        {"--", "--"},
        {"a b", "a\\x20b"},
        {"\x1b[31mRED", "\\x1b[31mRED"},
        {"\\x1b", "\\x5cx1b"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\r\n\t\x7f", "\\x0d\\x0a\\x09\\x7f"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"\"quoted\" 'x'", "\"quoted\"\\x20'x'"},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(log_field(in), out) << in;
}

}  // namespace
