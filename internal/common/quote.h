// %q: a text in double quotes with backslash escapes. Printable characters (valid UTF-8)
// stand as they are; '"' and '\\' get a backslash; \a \b \f \n \r \t \v use their short
// escapes; other bytes below 0x20, 0x7F and bytes that are not valid UTF-8 are \xHH;
// non-printable code points are \uHHHH or \UHHHHHHHH. All hex is lower case.
//
// UTF-8 is decoded strictly: overlong forms, surrogates and values above U+10FFFF are
// invalid, and then every byte of them is escaped on its own. Non-printable code points are
// the C1 controls, the spaces other than U+0020, format characters, private use,
// noncharacters and the planes with nothing assigned (see the table in quote.cpp).
// The result holds no control bytes, so it is safe inside a log line whatever the input.
#pragma once

#include <string>
#include <string_view>

namespace vx {

std::string quote(std::string_view bytes);

}  // namespace vx
