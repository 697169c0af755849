#include "error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvex {
namespace {

TEST(VisibleText, EscapesWhatWouldActOnTheTerminalOrHide) {
  struct {
    std::string text, shown;
  } cases[] = {
      {"chr1 at line 3\n", "chr1 at line 3\n"},
      {"meanMI:0.1\tsdMI:0.2\n", "meanMI:0.1\tsdMI:0.2\n"},  // tabs and line ends are the messages' own
      {"SM:a\x1b[31mred", "SM:a\\x1b[31mred"},
      {"a\rb\x07\x7f", "a\\x0db\\x07\\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\xef\xbb\xbf"
       "chr1",
       "\\xef\\xbb\\xbfchr1"},  // a byte-order mark
      {"x\xc2\x9b"
       "31m",
       "x\\xc2\\x9b31m"},  // U+009B, the one-character CSI
      {"x\x9b"
       "31m",
       "x\\x9b31m"},  // the same code as a raw byte: not UTF-8
      {"G\xc3\xa8ne \xe2\x80\x93 \xf0\x9f\xa7\xac", "G\xc3\xa8ne \xe2\x80\x93 \xf0\x9f\xa7\xac"},  // UTF-8 stays
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
      {"rtl\xe2\x80\xaeoverride", "rtl\\xe2\\x80\\xaeoverride"},
      {"cut \xe2\x80", "cut \\xe2\\x80"},  // a sequence cut short
      {"latin1 \xe9t\xe9", "latin1 \\xe9t\\xe9"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, visible_text(c.text)) << c.text;
}

}  // namespace
}  // namespace corvex
