#include "quenby/hstring.h"

#include <algorithm>
#include <cstring>

namespace {

using Text = std::basic_string<HChar>;

// Upper-case mapping for case-insensitive comparison: ordinal, one code unit at a time, as
// Windows compares file names. Covers ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic,
// which is what file names and version texts hold in practice.
HChar fold(HChar c) {
    const unsigned u = static_cast<unsigned>(c);
    if (u < 0x80) {
        return (u >= 'a' && u <= 'z') ? static_cast<HChar>(u - 0x20) : c;
    }
    if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return static_cast<HChar>(u - 0x20);
    if (u == 0xFF) return static_cast<HChar>(0x178);
    if (u >= 0x100 && u <= 0x17F) {
        // Latin Extended-A pairs upper/lower on even/odd code points, except the 0x139..0x148 and
        // 0x179..0x17E runs, which pair odd/even.
        if ((u >= 0x139 && u <= 0x148) || (u >= 0x179 && u <= 0x17E)) {
            return (u % 2 == 0) ? static_cast<HChar>(u - 1) : c;
        }
        if (u == 0x131 || u == 0x138 || u == 0x149 || u == 0x17F) return c;
        return (u % 2 == 1) ? static_cast<HChar>(u - 1) : c;
    }
    if (u >= 0x3B1 && u <= 0x3C9 && u != 0x3C2) return static_cast<HChar>(u - 0x20);  // Greek
    if (u >= 0x430 && u <= 0x44F) return static_cast<HChar>(u - 0x20);                // Cyrillic
    if (u >= 0x450 && u <= 0x45F) return static_cast<HChar>(u - 0x50);
    return c;
}

inline bool same(HChar a, HChar b, bool case_sensitive) {
    if (a == b) return true;
    if (case_sensitive) return false;
    const unsigned ua = static_cast<unsigned>(a), ub = static_cast<unsigned>(b);
    if ((ua | ub) < 0x80) {
        // ASCII, the common case in file names: letters differ only in bit 0x20.
        const unsigned la = ua | 0x20u;
        return la == (ub | 0x20u) && la >= 'a' && la <= 'z';
    }
    return fold(a) == fold(b);
}

bool is_blank(HChar c) { return c == u' ' || c == u'\t'; }

void append_code_point(Text& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
    }
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<HChar>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<HChar>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<HChar>(cp));
    }
}

Text number_text(unsigned long long magnitude, bool negative, int radix) {
    if (radix < 2 || radix > 36) {
        radix = 10;
    }
    HChar digits[72];
    int n = 0;
    do {
        const unsigned d = static_cast<unsigned>(magnitude % static_cast<unsigned>(radix));
        digits[n++] = static_cast<HChar>(d < 10 ? u'0' + d : u'a' + (d - 10));
        magnitude /= static_cast<unsigned>(radix);
    } while (magnitude != 0);
    Text out;
    if (negative) {
        out.push_back(u'-');
    }
    while (n > 0) {
        out.push_back(digits[--n]);
    }
    return out;
}

}  // namespace

HString::HString() = default;

HString::HString(const wchar_t* text) {
    if (text == nullptr) {
        return;
    }
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    if constexpr (sizeof(wchar_t) == 2) {
        text_.assign(reinterpret_cast<const HChar*>(text), n);
    } else {
        text_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const char32_t c = static_cast<char32_t>(text[i]);
            if (c < 0xD800) {
                text_.push_back(static_cast<HChar>(c));
            } else {
                append_code_point(text_, c);
            }
        }
    }
}

HString::HString(const char16_t* text) {
    if (text == nullptr) {
        return;
    }
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    text_.assign(text, text + n);
}

HString::HString(const HChar* text, std::size_t count) {
    if (text != nullptr) {
        text_.assign(text, count);
    }
}

HString::HString(int value, int radix) {
    const bool negative = value < 0;
    // Widen before negating: -INT_MIN does not fit an int.
    const long long wide = value;
    text_ = number_text(static_cast<unsigned long long>(negative ? -wide : wide), negative, radix);
}

HString::HString(unsigned int value) : text_(number_text(value, false, 10)) {}

HString::HString(const HString& other) = default;
HString::HString(HString&& other) noexcept = default;
HString::~HString() = default;
HString& HString::operator=(const HString& other) = default;
HString& HString::operator=(HString&& other) noexcept = default;

HString& HString::operator=(const wchar_t* text) {
    *this = HString(text);
    return *this;
}

const HChar* HString::wc_str() const { return text_.c_str(); }

std::size_t HString::length() const { return text_.size(); }

HChar HString::at(std::size_t i) const { return i < text_.size() ? text_[i] : HChar(0); }

HString& HString::operator<<(const HString& tail) {
    text_ += tail.text_;
    return *this;
}

HString operator+(const HString& left, const HString& right) {
    HString out(left);
    out << right;
    return out;
}

bool HString::operator==(const HString& other) const { return text_ == other.text_; }

bool HString::is_equal(const HString& other, bool case_sensitive) const {
    if (text_.size() != other.text_.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text_.size(); ++i) {
        if (!same(text_[i], other.text_[i], case_sensitive)) {
            return false;
        }
    }
    return true;
}

bool HString::is_begin_by(const HString& prefix, bool case_sensitive) const {
    if (prefix.text_.size() > text_.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.text_.size(); ++i) {
        if (!same(text_[i], prefix.text_[i], case_sensitive)) {
            return false;
        }
    }
    return true;
}

bool HString::is_match_me(const HString& subject, bool case_sensitive) const {
    // Greedy matching that remembers only the last '*': on a mismatch the last star absorbs one
    // more character and matching resumes after it. Each text position is revisited at most once
    // per star, so the cost is bounded by pattern x text and hostile patterns cannot blow up.
    const Text& p = text_;
    const Text& t = subject.text_;
    std::size_t pi = 0, ti = 0;
    std::size_t star = Text::npos, resume = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == u'*') {
            star = pi++;
            resume = ti;
        } else if (pi < p.size() && (p[pi] == u'?' || same(p[pi], t[ti], case_sensitive))) {
            ++pi;
            ++ti;
        } else if (star != Text::npos) {
            pi = star + 1;
            ti = ++resume;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == u'*') {
        ++pi;
    }
    return pi == p.size();
}

int HString::find(const HString& sub, int start) const {
    if (start < 0) {
        start = 0;
    }
    if (static_cast<std::size_t>(start) > text_.size()) {
        return -1;
    }
    const std::size_t at = text_.find(sub.text_, static_cast<std::size_t>(start));
    if (at == Text::npos || at > static_cast<std::size_t>(0x7FFFFFFF)) {
        return -1;
    }
    return static_cast<int>(at);
}

bool HString::not_empty() const { return !text_.empty(); }

void HString::clear() { text_.clear(); }

HString HString::get_short_name() const {
    const HChar separators[] = {HChar('\\'), HChar('/'), HChar(0)};
    const std::size_t sep = text_.find_last_of(separators);
    if (sep == Text::npos) {
        return *this;
    }
    return HString(text_.data() + sep + 1, text_.size() - sep - 1);
}

int HString::get_vt_str_by_sep(HList<HString>& out, const HString& sep) const {
    int added = 0;
    auto take = [&](std::size_t from, std::size_t to) {
        while (from < to && is_blank(text_[from])) ++from;
        while (to > from && is_blank(text_[to - 1])) --to;
        if (to > from) {
            out.push_back(HString(text_.data() + from, to - from));
            ++added;
        }
    };
    if (sep.text_.empty()) {
        take(0, text_.size());
        return added;
    }
    std::size_t pieces = 1;
    for (std::size_t at = text_.find(sep.text_); at != Text::npos; at = text_.find(sep.text_, at + sep.text_.size())) {
        ++pieces;
    }
    out.reserve(out.size() + pieces);
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text_.find(sep.text_, from);
        if (at == Text::npos) {
            take(from, text_.size());
            break;
        }
        take(from, at);
        from = at + sep.text_.size();
    }
    return added;
}

std::string HString::to_utf8() const {
    std::string out;
    out.reserve(text_.size());
    std::size_t i = 0;
    while (i < text_.size() && static_cast<char16_t>(text_[i]) < 0x80) {
        ++i;
    }
    out.assign(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(i));  // the ASCII run, byte for byte
    for (; i < text_.size(); ++i) {
        char32_t cp = static_cast<char16_t>(text_[i]);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text_.size()) {
            const char32_t lo = static_cast<char16_t>(text_[i + 1]);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // a lone surrogate
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

HString HString::from_utf8(std::string_view in) {
    HString out;
    out.text_.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const unsigned char b = static_cast<unsigned char>(in[i]);
        int extra = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b < 0x80) {
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1;
            cp = b & 0x1F;
            min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            cp = b & 0x0F;
            min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            cp = b & 0x07;
            min = 0x10000;
        } else {
            append_code_point(out.text_, 0xFFFD);
            ++i;
            continue;
        }
        if (i + static_cast<std::size_t>(extra) >= in.size()) {
            append_code_point(out.text_, 0xFFFD);  // a sequence cut off by the end of the text
            break;
        }
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            const unsigned char c = static_cast<unsigned char>(in[i + static_cast<std::size_t>(k)]);
            if ((c & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok || cp < min) {
            append_code_point(out.text_, 0xFFFD);
            ++i;
            continue;
        }
        append_code_point(out.text_, cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

std::u16string HString::to_u16() const { return std::u16string(text_.begin(), text_.end()); }

HString HString::from_u16(std::u16string_view text) {
    HString out;
    out.text_.assign(text.begin(), text.end());
    return out;
}
