// UTF-8 and the text normalisations records apply (trim, case).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvane {

bool is_valid_utf8(std::string_view text);
// Number of code points of valid UTF-8 text (what length rules count).
std::size_t utf8_length(std::string_view text);
// Decodes valid UTF-8; invalid input yields U+FFFD for each bad byte.
std::vector<char32_t> utf8_decode(std::string_view text);
void utf8_append(std::string& out, char32_t cp);

// Unicode whitespace as str.isspace() knows it (ASCII blanks, \x1c-\x1f, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t cp);
// Removes that whitespace from both ends.
std::string trim(std::string_view text);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace halvane
