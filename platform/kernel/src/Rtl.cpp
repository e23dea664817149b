// Counted strings, wide formatting and conversions.
#include "Internal.h"

#include <cstdarg>
#include <cstring>

using namespace orvik::kernel;
using namespace orvik::kernel::detail;

SIZE_T wcslen(PCWSTR s) {
    SIZE_T n = 0;
    while (s[n])
        n++;
    return n;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR c) {
    return (c >= u'a' && c <= u'z') ? WCHAR(c - 32) : c;
}

void RtlInitUnicodeString(PUNICODE_STRING d, PCWSTR s) {
    d->Buffer = (PWSTR)s;
    if (!s) {
        d->Length = d->MaximumLength = 0;
        return;
    }
    SIZE_T n = wcslen(s) * sizeof(WCHAR);
    if (n > 0xFFFC)
        n = 0xFFFC;
    d->Length = (USHORT)n;
    d->MaximumLength = (USHORT)(n + sizeof(WCHAR));
}

void RtlInitAnsiString(PANSI_STRING d, PCSTR s) {
    d->Buffer = (PCHAR)s;
    if (!s) {
        d->Length = d->MaximumLength = 0;
        return;
    }
    SIZE_T n = strlen(s);
    if (n > 0xFFFE)
        n = 0xFFFE;
    d->Length = (USHORT)n;
    d->MaximumLength = (USHORT)(n + 1);
}

void RtlCopyUnicodeString(PUNICODE_STRING d, PCUNICODE_STRING s) {
    if (!s || !s->Buffer) {
        d->Length = 0;
        return;
    }
    USHORT n = s->Length < d->MaximumLength ? s->Length : d->MaximumLength;
    n &= ~1;
    RtlMoveMemory(d->Buffer, s->Buffer, n);
    d->Length = n;
    if (n + sizeof(WCHAR) <= d->MaximumLength)
        d->Buffer[n / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING d, PCWSTR s) {
    if (!s)
        return STATUS_SUCCESS;
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, s);
    return RtlAppendUnicodeStringToString(d, &u);
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING d, PCUNICODE_STRING s) {
    if ((ULONG)d->Length + s->Length > d->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    RtlMoveMemory((PUCHAR)d->Buffer + d->Length, s->Buffer, s->Length);
    d->Length = USHORT(d->Length + s->Length);
    if (d->Length + sizeof(WCHAR) <= d->MaximumLength)
        d->Buffer[d->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN ci) {
    SIZE_T na = a->Length / 2, nb = b->Length / 2;
    for (SIZE_T i = 0; i < na && i < nb; i++) {
        WCHAR x = a->Buffer[i], y = b->Buffer[i];
        if (ci) {
            x = RtlUpcaseUnicodeChar(x);
            y = RtlUpcaseUnicodeChar(y);
        }
        if (x != y)
            return (LONG)x - (LONG)y;
    }
    return (LONG)na - (LONG)nb;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN ci) {
    return a->Length == b->Length && RtlCompareUnicodeString(a, b, ci) == 0;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING d, PCANSI_STRING s, BOOLEAN allocate) {
    std::u16string w = Widen(std::string(s->Buffer ? s->Buffer : "", s->Length));
    SIZE_T bytes = w.size() * sizeof(WCHAR);
    if (bytes > 0xFFFC)
        return STATUS_INVALID_PARAMETER;
    if (allocate) {
        d->Buffer =
            (PWSTR)ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), ORVIK_POOL_TAG("Strg"));
        if (!d->Buffer)
            return STATUS_INSUFFICIENT_RESOURCES;
        d->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
    } else if (bytes + sizeof(WCHAR) > d->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    RtlCopyMemory(d->Buffer, w.data(), bytes);
    d->Buffer[w.size()] = 0;
    d->Length = (USHORT)bytes;
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING d, PCUNICODE_STRING s, BOOLEAN allocate) {
    std::string n = Narrow(std::u16string(s->Buffer ? s->Buffer : u"", s->Length / 2));
    if (n.size() > 0xFFFE)
        return STATUS_INVALID_PARAMETER;
    if (allocate) {
        d->Buffer = (PCHAR)ExAllocatePoolWithTag(PagedPool, n.size() + 1, ORVIK_POOL_TAG("Strg"));
        if (!d->Buffer)
            return STATUS_INSUFFICIENT_RESOURCES;
        d->MaximumLength = (USHORT)(n.size() + 1);
    } else if (n.size() + 1 > d->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    memcpy(d->Buffer, n.data(), n.size());
    d->Buffer[n.size()] = 0;
    d->Length = (USHORT)n.size();
    return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(PUNICODE_STRING s) {
    if (s->Buffer)
        ExFreePool(s->Buffer);
    s->Buffer = nullptr;
    s->Length = s->MaximumLength = 0;
}

void RtlFreeAnsiString(PANSI_STRING s) {
    if (s->Buffer)
        ExFreePool(s->Buffer);
    s->Buffer = nullptr;
    s->Length = s->MaximumLength = 0;
}

// ---------------------------------------------------------------------------
// Formatting

namespace {

void AppendPadded(std::u16string* out, const std::u16string& body, int width, bool zero,
                  bool left) {
    int pad = width - (int)body.size();
    if (pad <= 0 || left) {
        *out += body;
        if (pad > 0)
            out->append((size_t)pad, u' ');
        return;
    }
    if (zero && !body.empty() && body[0] == u'-') {
        *out += u'-';
        out->append((size_t)pad, u'0');
        out->append(body, 1);
        return;
    }
    out->append((size_t)pad, zero ? u'0' : u' ');
    *out += body;
}

std::u16string Digits(unsigned long long v, unsigned base, bool upper) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::u16string s;
    do {
        s.insert(s.begin(), (char16_t)set[v % base]);
        v /= base;
    } while (v);
    return s;
}

std::u16string FormatV(const char16_t* f, va_list ap) {
    std::u16string out;
    for (; *f; f++) {
        if (*f != u'%') {
            out += *f;
            continue;
        }
        f++;
        bool zero = false, left = false;
        while (*f == u'0' || *f == u'-') {
            zero |= *f == u'0';
            left |= *f == u'-';
            f++;
        }
        int width = 0;
        while (*f >= u'0' && *f <= u'9')
            width = width * 10 + (*f++ - u'0');
        int longs = 0;
        bool wide = false;
        while (*f == u'l' || *f == u'h' || *f == u'w' || *f == u'I') {
            if (*f == u'l')
                longs++;
            if (*f == u'w')
                wide = true;
            f++;
        }
        std::u16string body;
        switch (*f) {
        case u'd':
        case u'i': {
            long long v = longs >= 2 ? va_arg(ap, long long)
                          : longs    ? va_arg(ap, long)
                                     : va_arg(ap, int);
            body = v < 0 ? u"-" + Digits(0ULL - (unsigned long long)v, 10, false)
                         : Digits((unsigned long long)v, 10, false);
            break;
        }
        case u'u':
        case u'x':
        case u'X': {
            unsigned long long v = longs >= 2 ? va_arg(ap, unsigned long long)
                                   : longs    ? va_arg(ap, unsigned long)
                                              : va_arg(ap, unsigned);
            body = Digits(v, *f == u'u' ? 10 : 16, *f == u'X');
            break;
        }
        case u'c':
            body = std::u16string(1, (char16_t)va_arg(ap, int));
            break;
        case u's':
        case u'S': {
            if (wide || longs || *f == u'S') {
                const char16_t* s = va_arg(ap, const char16_t*);
                body = s ? s : u"(null)";
            } else {
                const char* s = va_arg(ap, const char*);
                body = Widen(s ? s : "(null)");
            }
            break;
        }
        case u'%':
            body = u"%";
            break;
        case 0:
            return out;
        default:
            body = std::u16string(1, *f);
            break;
        }
        AppendPadded(&out, body, width, zero, left);
    }
    return out;
}

} // namespace

int swprintf(WCHAR* buffer, PCWSTR format, ...) {
    va_list ap;
    va_start(ap, format);
    std::u16string s = FormatV(format, ap);
    va_end(ap);
    memcpy(buffer, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    return (int)s.size();
}

NTSTATUS RtlStringCbPrintfW(WCHAR* buffer, SIZE_T bytes, PCWSTR format, ...) {
    if (bytes < sizeof(WCHAR))
        return STATUS_INVALID_PARAMETER;
    va_list ap;
    va_start(ap, format);
    std::u16string s = FormatV(format, ap);
    va_end(ap);
    SIZE_T room = bytes / sizeof(WCHAR) - 1;
    bool cut = s.size() > room;
    if (cut)
        s.resize(room);
    memcpy(buffer, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    return cut ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

namespace orvik::kernel {

std::u16string Widen(const std::string& text) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = (unsigned char)text[i];
        uint32_t cp = 0xFFFD;
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > text.size()) {
            i++;
        } else {
            cp = len == 1 ? c : c & (0x7F >> len);
            bool ok = true;
            for (size_t k = 1; k < len; k++) {
                unsigned char n = (unsigned char)text[i + k];
                ok &= (n >> 6) == 2;
                cp = (cp << 6) | (n & 0x3F);
            }
            if (!ok)
                cp = 0xFFFD;
            i += len;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += (char16_t)(0xD800 + (cp >> 10));
            out += (char16_t)(0xDC00 + (cp & 0x3FF));
        } else {
            out += (char16_t)cp;
        }
    }
    return out;
}

std::string Narrow(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        }
        if (cp < 0x80) {
            out += (char)cp;
        } else if (cp < 0x800) {
            out += (char)(0xC0 | (cp >> 6));
            out += (char)(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += (char)(0xE0 | (cp >> 12));
            out += (char)(0x80 | ((cp >> 6) & 0x3F));
            out += (char)(0x80 | (cp & 0x3F));
        } else {
            out += (char)(0xF0 | (cp >> 18));
            out += (char)(0x80 | ((cp >> 12) & 0x3F));
            out += (char)(0x80 | ((cp >> 6) & 0x3F));
            out += (char)(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

} // namespace orvik::kernel

namespace orvik::kernel::detail {

std::u16string Format(const char16_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::u16string s = FormatV(format, ap);
    va_end(ap);
    return s;
}

PWSTR DuplicatePoolString(const std::u16string& s, ULONG tag) {
    PWSTR p = (PWSTR)ExAllocatePoolWithTag(PagedPool, (s.size() + 1) * sizeof(WCHAR), tag);
    if (p)
        memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    return p;
}

std::vector<std::u16string> SplitMultiSz(PCWSTR multi) {
    std::vector<std::u16string> out;
    while (multi && *multi) {
        std::u16string one(multi);
        multi += one.size() + 1;
        out.push_back(std::move(one));
    }
    return out;
}

} // namespace orvik::kernel::detail
