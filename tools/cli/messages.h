// The tool's texts in the user's language. The sources hold them in English
// (plain ASCII, so they show in any locale); gettext's catalogs of the domain
// "dq4410" (po/*.po, installed in share/locale) give other languages. The
// card's status codes have their English texts here too: the library's own
// texts are Chinese in GBK, which not every terminal can show.
#pragma once

#include <cstdint>
#include <string>

namespace dq4410cli {

// Sets the locale from the environment and opens the catalogs beside the
// program (../share/locale); translations come back in UTF-8. A catalog is used only where the locale's
// encoding can show every language there is a catalog for (UTF-8 or a
// Chinese encoding); elsewhere, the C locale included, the tool speaks English.
void SetUpMessages();

// `english` in the user's language.
const char* Tr(const char* english) __attribute__((format_arg(1)));

// A status code's text in the user's language; the library's own (Chinese)
// text is DQ4410_GetErrorString's.
std::string StatusMessage(int32_t code);

// The English text of a status code (the table covers every code of
// dq4410.h); an unknown code gets the text of -20006, as in the library.
const char* StatusEnglish(int32_t code);

// UTF-8 text (every text of the tool, translated or not) in the encoding of
// the user's locale; a character it lacks becomes its nearest ASCII look
// (the C locale shows "+/-10 V" for "±10 V"), bytes that are not UTF-8
// (a file name) pass as they are. Everything the tool says goes through it.
std::string ToTerminal(const std::string& utf8);

// printf-style formatting into a std::string (for translated formats).
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace dq4410cli

// _("text"): translated now. N_("text"): marked for the catalog, translated
// later (tables of texts).
#define _(text)  ::dq4410cli::Tr(text)
#define N_(text) text
