// %q: a text in double quotes with backslash escapes. Printable characters (valid UTF-8)
// stand as they are; '"' and '\\' get a backslash; \a \b \f \n \r \t \v use their short
// escapes; other bytes below 0x20, 0x7F and bytes that are not valid UTF-8 are \xHH;
// non-printable code points are \uHHHH or \UHHHHHHHH.
#pragma once

#include <string>
#include <string_view>

namespace vx {

std::string quote(std::string_view bytes);

}  // namespace vx
