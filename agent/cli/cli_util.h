// Text helpers shared by the command-line programs (goldhost, goldctl, goldcheck): strict number
// parsing for command-line values. (Texts from other processes go onto the console through
// agent_text::escape_log_text.)
#pragma once

#include <string>
#include <string_view>

namespace gold_cli {

// Parses a whole decimal integer ("-12", "+7", "300") in [min_value, max_value]. Rejects empty
// text, blanks, any other character, and values outside the bounds (also those that would
// overflow on the way). The bounds must lie within +-10^18. `out` is written only on success.
bool parse_integer(std::wstring_view text, long long min_value, long long max_value, long long& out);

// Splits "--name=value" into name and value; returns false for text without '='.
bool split_option(std::wstring_view arg, std::wstring_view& name, std::wstring_view& value);

}  // namespace gold_cli
