#include "common/log_escape.h"


namespace {

bool continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Length of the well-formed UTF-8 sequence that starts at text[at] (2 to 4), or 0.
std::size_t utf8_length(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char c = byte(0);
    std::size_t n = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;  // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0)
            lo = 0xa0;  // no overlong forms
        if (c == 0xed)
            hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0)
            lo = 0x90;
        if (c == 0xf4)
            hi = 0x8f;
    } else {
        return 0;
    }
    if (at + n > text.size() || byte(1) < lo || byte(1) > hi)
        return 0;
    for (std::size_t i = 2; i < n; ++i) {
        if (!continuation(byte(i)))
            return 0;
    }
    // U+0080 to U+009F are the C1 controls (0x9b starts an escape sequence on some terminals).
    if (c == 0xc2 && byte(1) <= 0x9f)
        return 0;
    return n;
}

void append_hex(std::string& out, unsigned char c)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
}

}  // namespace

std::string log_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() < kLogEscapeMax ? text.size() : kLogEscapeMax);
    std::string piece;
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        std::size_t used = 1;
        piece.clear();
        const std::size_t n = c >= 0x80 ? utf8_length(text, at) : 0;
        if (c == '\n') {
            piece = "\\n";
        } else if (c == '\r') {
            piece = "\\r";
        } else if (c == '\t') {
            piece = "\\t";
        } else if (n > 0) {
            piece = text.substr(at, n);
            used = n;
        } else if (c < 0x20 || c >= 0x7f) {
            append_hex(piece, c);  // a control character, DEL, or a byte that is not UTF-8
        } else {
            piece = static_cast<char>(c);
        }
        if (out.size() + piece.size() > kLogEscapeMax) {
            out += " … (" + std::to_string(text.size()) + " bytes)";
            return out;
        }
        out += piece;
        at += used;
    }
    return out;
}
