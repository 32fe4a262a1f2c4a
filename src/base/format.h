// Text forms that the agent's messages and metrics share with peers written
// against Go's formatting rules: quoted strings, shortest float forms, lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Double-quoted with backslash escapes; printable UTF-8 kept as is, invalid
// bytes as \xNN, other control and non-printable runes as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);

// Float formatting with the shortest digits that round-trip.
//   'g': exponent form when the exponent is < -4 or >= 6 (or >= prec), e.g. 1e+06
//   'e': d.ddde+XX        'f': plain decimal
// prec < 0 means shortest. Infinities and NaN read "+Inf", "-Inf", "NaN".
std::string FormatFloat(double v, char fmt = 'g', int prec = -1);

// Elements separated by blanks inside square brackets: [a b c].
std::string FormatList(const std::vector<std::string>& items);

}  // namespace base
