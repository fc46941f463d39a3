#pragma once

#include <QString>

namespace halvex {

// Texts that come from outside (a host's names, websites and applications, certificate
// and token names, back-end messages) pass through here before they reach the screen,
// a notification or a menu. Hosts choose these texts themselves, so nothing in them may
// change how the text around them reads.

// The text without bidirectional controls (U+202A–U+202E, U+2066–U+2069, U+200E, U+200F,
// U+061C) and invisible characters (U+200B–U+200D, U+2060–U+2064, U+FEFF, U+00AD), with
// every other control character (newlines and tabs included) turned into a space.
QString cleanOutsideText(const QString& text);

// cleanOutsideText, then wrapped in a first-strong isolate (U+2068 … U+2069), so the
// value cannot reorder the text beside it. For values put inside a longer sentence.
QString isolatedOutsideText(const QString& text);

// A website's short form: its real host and port, parsed as a URL ("https://user@a.b:8443/x"
// → "a.b:8443"). The user-info part is never part of it; a host that mixes scripts is
// given in its ASCII (punycode) form. A text that is no URL is cut at its first "/" as
// before, with anything up to its last "@" removed.
QString websiteHost(const QString& website);
// The path after websiteHost, as context: "/contracts" for
// "https://portal.example/contracts/" (one trailing "/" dropped); "" when there is none
// or the text is no URL. Never the query or the fragment.
QString websitePath(const QString& website);

// The whole address without its user-info part, for where the full address is shown.
QString websiteWithoutUserInfo(const QString& website);

// The common name of a distinguished name written as text, read with its escapes
// ("CN=Trusted Bank\, Legal Dept, O=Bank" → "Trusted Bank, Legal Dept"); a text without
// a "CN=" attribute is given back whole.
QString commonNameOfDn(const QString& dn);

} // namespace halvex
